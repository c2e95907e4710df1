# The benchmarks in their smoke setting: tiny sizes, a check that every
# scenario still runs. Never a verdict on speed.
set -euo pipefail
timeout 300 bash bench/run.sh --smoke
# The MQTT bridge's figures, with a few hundred calls and events.
timeout 300 bash bench/mqtt/run.sh 200
