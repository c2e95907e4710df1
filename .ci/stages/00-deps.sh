# Everything any later stage needs, installed when missing.
set -euo pipefail
bash scripts/deps.sh build fuzz router bench cross musl musl-cross vm valgrind operator mqtt \
  packaging
