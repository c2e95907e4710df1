# Every C and C++ file follows .clang-format.
set -euo pipefail
git ls-files '*.c' '*.h' '*.cpp' '*.hpp' | xargs -r clang-format --dry-run -Werror
