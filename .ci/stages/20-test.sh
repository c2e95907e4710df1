# The README's test command: plain build, whole suite.
set -euo pipefail
bash scripts/test.sh
