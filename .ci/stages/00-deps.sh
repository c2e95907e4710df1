# Everything any later stage needs, installed when missing.
set -euo pipefail
bash scripts/deps.sh build fuzz router bench cross musl valgrind operator packaging
