#!/usr/bin/env bash
# The embedded MQTT broker of the real binary beside mosquitto, in one run:
# QoS 0 and QoS 1 messages/s and broker CPU per message with 1, 10 and 100
# publishers into one subscriber, then the same with IDLE idle clients
# connected to each broker (and the resident memory each idle client adds).
# Only what the subscriber receives counts; what never arrived is shown as
# lost. Both brokers run at once, each in a process of its own, and the
# load tool (qf-mqtt-load) alternates the two brokers' runs of each row, so
# a row's two figures are taken at the same load; every line carries the
# load average.
#
#   bench/e2e/broker.sh               (the same as scripts/bench broker)
#   MESSAGES=...   messages per QoS 0 row (default 300000; QoS 1 a third)
#   PAYLOAD=...    payload bytes (default 200)
#   REPEAT=...     runs per row and broker, the median shown (default 3)
#   IDLE=...       idle clients (default 6000; 0 skips those rows)
#   ROWS=... IDLE_ROWS=...   as qf-mqtt-load's --rows and --idle-rows
#   BUILD_DIR=...  optimised build directory (default: build-bench)
#   AGENT=...      the agent binary to run instead of the build's
#   JOBS=...       parallel build jobs (default 4)
#
# The agent runs its defaults but for a connection limit above the idle
# clients (max_connections 20000, so 2000 per source address) and no pause
# between accepts. mosquitto runs its defaults but where they would measure
# a limit or a setting the agent does not have (bench/README.md says why):
# the outgoing in-flight window raised from 20 to the agent's 100, no count
# limit on a subscriber's queue (max_queued_messages 0: its default of 1000
# drops QoS 1 messages once publishers run ahead of the subscriber, where
# the agent holds them back). The rows with idle clients run on both
# brokers started afresh. Idle clients come from 127.0.1.x, 500 per address.
# Everything listens on 127.0.0.1 and lives in a temporary directory removed
# at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

build_dir="${BUILD_DIR:-build-bench}"
messages="${MESSAGES:-300000}"
payload="${PAYLOAD:-200}"
repeat="${REPEAT:-3}"
idle="${IDLE:-6000}"
rows="${ROWS:-0:1,0:10,0:100,1:1,1:10,1:100}"
idle_rows="${IDLE_ROWS:-0:1,1:1}"

scripts/deps
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQF_BUILD_BENCH=ON >/dev/null
targets=(qf-mqtt-load)
[ -n "${AGENT:-}" ] || targets+=(quorlen-fwd)
cmake --build "$build_dir" --parallel "${JOBS:-4}" --target "${targets[@]}" >/dev/null
bin="$(realpath "$build_dir/bin")"
agent="$(realpath "${AGENT:-$bin/quorlen-fwd}")"
command -v mosquitto >/dev/null || { echo "mosquitto is not installed (scripts/deps installs it)" >&2; exit 1; }

# Two brokers' idle clients and the load tool's sockets.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work="$(mktemp -d "${TMPDIR:-/tmp}/qf-broker-bench-XXXXXX")"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
wait_port() {
  local i
  for i in $(seq 1 500); do
    accepts "$1" && return 0
    kill -0 "$2" 2>/dev/null || { echo "broker $2 ended before port $1 accepted" >&2; return 1; }
    sleep 0.02
  done
  echo "nothing listens on port $1 after 10 s" >&2
  return 1
}

# Starts both brokers afresh in $work/$1 (the agent's config, logs and
# mosquitto's output there); sets agent_port agent_pid mosq_port mosq_pid.
start_brokers() {
  local dir="$work/$1"
  mkdir -p "$dir/agent"
  agent_port="$(free_port)"
  cat >"$dir/agent/config.yml" <<EOF
logging:
  level: info
  dir: ./logs
resources_threshold:
  cpu: {threshold_percentage: 101}
  memory: {threshold_percentage: 101}
mqtt_server:
  router:
    max_connections: 20000
  server:
    listen: "127.0.0.1:$agent_port"
    next_connection_delay_ms: 0
EOF
  (cd "$dir/agent" && exec "$agent" --config config.yml start >agent.out 2>&1) &
  agent_pid=$!
  pids+=("$agent_pid")
  wait_port "$agent_port" "$agent_pid"

  mosq_port="$(free_port)"
  cat >"$dir/mosquitto.conf" <<EOF
listener $mosq_port 127.0.0.1
allow_anonymous true
max_inflight_messages 100
max_queued_messages 0
EOF
  mosquitto -c "$dir/mosquitto.conf" >"$dir/mosquitto.out" 2>&1 &
  mosq_pid=$!
  pids+=("$mosq_pid")
  wait_port "$mosq_port" "$mosq_pid"
}
stop_brokers() {
  kill "$agent_pid" "$mosq_pid" 2>/dev/null || true
  wait "$agent_pid" "$mosq_pid" 2>/dev/null || true
}
load_tool() {
  "$bin/qf-mqtt-load" --broker "quorlen:$agent_port:$agent_pid" --broker "mosquitto:$mosq_port:$mosq_pid" \
    --messages "$messages" --payload "$payload" --repeat "$repeat" "$@"
}

echo "$(nproc) cores; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'); $(mosquitto -h 2>/dev/null | head -1)"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
start_brokers rows
load_tool --rows "$rows" --idle 0
stop_brokers
if [ "$idle" -gt 0 ]; then
  # Fresh processes, so the memory the idle clients add is not hidden by
  # what the rows before left in either heap.
  start_brokers idle
  load_tool --rows "" --idle "$idle" --idle-rows "$idle_rows"
  stop_brokers
fi
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
if grep -qs "dropped" "$work"/*/agent/logs/*.log; then
  echo "the agent's log reports drops:"
  grep -hs "dropped" "$work"/*/agent/logs/*.log | tail -5
fi
