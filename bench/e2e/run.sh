#!/usr/bin/env bash
# End to end: the real binary receiving syslog over TCP and writing a file
# sink, against rsyslog doing the same (imtcp -> omfile with a JSON
# template) on the same input in the same run. Prints lines/s, CPU seconds
# and peak RSS of both.
#   bench/e2e/run.sh [LINES] [CONNECTIONS]     (default 2000000 lines, 1 connection)
#   BUILD_DIR=...   optimised build directory (default: build-bench)
#   AGENT=...       the agent binary to run instead of the build's (to set
#                   two builds side by side on one loaded machine)
#   TMPDIR=...      where the files are written (e.g. /dev/shm to leave the
#                   disk out of the comparison)
#   SLOW_SINK=1     the agent's sink is held up: its files may not grow past
#                   1 MB (as on a full disk) until every channel before it has
#                   filled and its memory stopped growing, then the limit is
#                   lifted and the run completes. Shows the peak RSS with full
#                   channels at the default capacities, and that nothing is
#                   lost meanwhile.
# Installs rsyslog (only its package; its own service is left alone) when
# it is missing. Everything listens on 127.0.0.1 and lives in a temporary
# directory that is removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

lines="${1:-2000000}"
conns="${2:-1}"
build_dir="${BUILD_DIR:-build-bench}"

scripts/deps
if ! command -v rsyslogd >/dev/null 2>&1 && [ ! -x /usr/sbin/rsyslogd ]; then
  echo "installing rsyslog as a benchmark peer" >&2
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends rsyslog >/dev/null
  else
    sudo DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends rsyslog >/dev/null
  fi
fi
rsyslogd_bin="$(command -v rsyslogd || echo /usr/sbin/rsyslogd)"

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQF_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" --target quorlen-fwd qf-syslog-blast >/dev/null
agent="$(realpath "${AGENT:-$build_dir/bin/quorlen-fwd}")"
blast="$(realpath "$build_dir/bin/qf-syslog-blast")"

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now() { date +%s.%N; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# Bytes and lines in the files matching a pattern (the sink's files rotate).
size_of() {
  local n=0 f
  for f in $1; do
    [ -f "$f" ] && n=$((n + $(stat -c %s "$f")))
  done
  echo "$n"
}
count_lines() {
  local n=0 f
  for f in $1; do
    [ -f "$f" ] || continue
    n=$((n + $(wc -l <"$f")))
  done
  echo "$n"
}

# Waits until the files stop growing (0.5 s without a change, or 20 s
# after the last change when lines are missing), then prints the line count
# and the time of the last growth. Polling the size keeps the watcher cheap.
wait_lines() {
  local pattern="$1" last=-1 still=0 n t_grew
  t_grew="$(now)"
  while :; do
    n="$(size_of "$pattern")"
    if [ "$n" -ne "$last" ]; then
      last="$n"; still=0; t_grew="$(now)"
    else
      still=$((still + 1))
      if [ $((still % 10)) -eq 0 ]; then
        local c
        c="$(count_lines "$pattern")"
        if [ "$c" -ge "$lines" ] || [ "$still" -ge 400 ]; then
          echo "$c $t_grew"
          return 0
        fi
      fi
    fi
    sleep 0.05
  done
}

cpu_seconds() {  # utime + stime of a process, in seconds
  awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"
}

peak_rss_mb() {
  awk '/VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/$1/status"
}

report() {  # name, seconds, lines written, cpu seconds, peak rss
  awk -v name="$1" -v s="$2" -v n="$3" -v cpu="$4" -v rss="$5" -v want="$lines" 'BEGIN {
    printf "%-12s %10.0f lines/s  %6.2f CPU s  %7.3f CPU us/line  peak RSS %6s MB  (%d of %d lines)\n",
      name, n / s, cpu, cpu * 1e6 / (n > 0 ? n : 1), rss, n, want }'
}


# --- rsyslog ---------------------------------------------------------------
rs_port="$(free_port)"
mkdir -p "$work/rsyslog"
cat >"$work/rsyslog/rsyslog.conf" <<CONF
global(workDirectory="$work/rsyslog")
module(load="imtcp" MaxSessions="1000")
input(type="imtcp" address="127.0.0.1" port="$rs_port")
template(name="event" type="list") {
  constant(value="{")
  property(name="timereported" dateFormat="rfc3339" format="jsonf" outname="published_at")
  constant(value=",")
  property(name="hostname" format="jsonf")
  constant(value=",")
  property(name="fromhost-ip" format="jsonf" outname="ip")
  constant(value=",")
  property(name="rawmsg" format="jsonf" outname="raw")
  constant(value="}\n")
}
action(type="omfile" file="$work/rsyslog/out.ndjson" template="event" asyncWriting="on" ioBufferSize="256k")
CONF
"$rsyslogd_bin" -n -f "$work/rsyslog/rsyslog.conf" -i "$work/rsyslog/pid" >"$work/rsyslog/stdout" 2>&1 &
rs_pid=$!
pids+=("$rs_pid")
wait_port "$rs_port"
t0="$(now)"
"$blast" 127.0.0.1 "$rs_port" "$lines" "$conns" >/dev/null
read -r rs_n t1 <<<"$(wait_lines "$work/rsyslog/out.ndjson")"
rs_cpu="$(cpu_seconds "$rs_pid")"
rs_rss="$(peak_rss_mb "$rs_pid")"
kill "$rs_pid"; wait "$rs_pid" 2>/dev/null || true
echo "$lines lines of 200 bytes over $conns TCP connection(s), $(nproc) cores"
report rsyslog "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$rs_n" "$rs_cpu" "$rs_rss"

# --- quorlen-fwd -----------------------------------------------------------
qf_port="$(free_port)"
qf_udp="$(free_port)"
mkdir -p "$work/agent/out"
cat >"$work/agent/config.yml" <<CONF
sources:
  rsyslog_default:
    type: rsyslog
    includes: []
sinks:
  file-sink:
    type: file
    inputs: ['*']
    path: $work/agent/out/
    max_size_mb: 1024
    max_files: 10
transforms: {}
logging:
  level: info
  dir: $work/agent/logs
registry: null
# The benchmark shares its machine: a busy CPU must not keep the agent
# from starting or pause it.
resources_threshold:
  cpu: {threshold_percentage: 101.0}
  memory: {threshold_percentage: 101.0}
rsyslog_server:
  udp_addr: '127.0.0.1:$qf_udp'
  tcp_addr: '127.0.0.1:$qf_port'
  default_source: rsyslog_default
snmp_server: null
proxy_server: null
mqtt_server: null
grpc_server: null
CONF
if [ -n "${SLOW_SINK:-}" ]; then
  # An ignored SIGXFSZ is inherited: writes past the limit fail (EFBIG)
  # instead of ending the process, and the sink retries them.
  (cd "$work/agent" && trap '' XFSZ && exec prlimit --fsize=1048576: "$agent" --config "$work/agent/config.yml" start) \
    >"$work/agent/stdout" 2>&1 &
else
  (cd "$work/agent" && exec "$agent" --config "$work/agent/config.yml" start) >"$work/agent/stdout" 2>&1 &
fi
qf_pid=$!
pids+=("$qf_pid")
wait_port "$qf_port" || { tail -5 "$work/agent/stdout" >&2; exit 1; }
t2="$(now)"
if [ -n "${SLOW_SINK:-}" ]; then
  "$blast" 127.0.0.1 "$qf_port" "$lines" "$conns" >/dev/null &
  blast_pid=$!
  pids+=("$blast_pid")
  # Held up until the resident size has not grown for 2 s.
  rss_kb() { awk '/VmRSS/ { print $2 }' "/proc/$qf_pid/status"; }
  last=0; still=0
  while [ "$still" -lt 20 ]; do
    r="$(rss_kb)"
    if [ "$r" -gt "$last" ]; then last="$r"; still=0; else still=$((still + 1)); fi
    sleep 0.1
  done
  held_rss="$(peak_rss_mb "$qf_pid")"
  held_lines="$(count_lines "$work/agent/out/file-sink-events.ndjson*")"
  prlimit --pid "$qf_pid" --fsize=unlimited:
  wait "$blast_pid"
  echo "sink held up: peak RSS $held_rss MB with $held_lines lines written, then released" \
    "(the lines/s below include the time it was held up)"
else
  "$blast" 127.0.0.1 "$qf_port" "$lines" "$conns" >/dev/null
fi
read -r qf_n t3 <<<"$(wait_lines "$work/agent/out/file-sink-events.ndjson*")"
qf_cpu="$(cpu_seconds "$qf_pid")"
qf_rss="$(peak_rss_mb "$qf_pid")"
kill -TERM "$qf_pid"; wait "$qf_pid" 2>/dev/null || true

report quorlen-fwd "$(awk -v a="$t2" -v b="$t3" 'BEGIN { print b - a }')" "$qf_n" "$qf_cpu" "$qf_rss"
