# The README's main command: rareroz, corvane monitor and the two example
# modules on a temporary socket; it must end by itself with status 0.
set -euo pipefail
timeout 300 bash scripts/demo.sh
