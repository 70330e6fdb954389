#!/usr/bin/env bash
# The delivery queue through long outages, with the real binary: syslog
# lines over TCP into an OpenSearch sink whose cluster is away, beside
# syslog-ng's reliable disk buffer holding the same lines for a network
# destination that is down, and a plain LMDB write of the same lines (one
# key per line) as the floor. In one run, each figure with the machine's
# load average beside it:
#   1. bytes per queued event on disk (the store's data.mdb, and the LMDB
#      pages in use; syslog-ng's disk-buffer file);
#   2. lines/s into the queue with the peer away, up to EVENTS queued;
#   3. drain lines/s once the peer is back (the OpenSearch emulator in its
#      fast mode; a TCP line counter for syslog-ng);
#   4. start time (until the syslog TCP listener accepts) and peak anonymous
#      memory (RssAnon sampled every 50 ms, and VmHWM) of a restart with
#      EVENTS queued;
#   5. idle CPU (utime+stime from /proc over IDLE_SECS) with IDLE_AT queued
#      and the peer away, and what the store grew by meanwhile;
#   6. disk space once the queue is drained (is it given back?).
#
#   bench/e2e/queue.sh [EVENTS]        (default 100000; the real run: 3000000)
#   scripts/bench queue [EVENTS]       the same
#   IDLE_AT=...     lines queued when the idle CPU is measured (default the
#                   smaller of EVENTS and 1000000; the rest follow after)
#   IDLE_SECS=...   the idle window (default 60, 10 below 1000000 events)
#   SETTLE_SECS=... how long memory is watched after a restart's listener
#                   accepts, before the peer comes back (default 5)
#   FLUSH_SECS=...  the agent's flush_interval_secs (default 5, its default)
#   ONLY=...        some of "agent syslog-ng floor" (default all three)
#   BUILD_DIR=...   optimised build directory (default: build-bench)
#   AGENT=...       the agent binary to run instead of the build's (to
#                   measure a before and an after build on one machine)
#   TMPDIR=...      where the stores live (default /tmp; the disk is part of
#                   what is measured, so keep it on a real disk)
#   KEEP=1          keep the working directory (its path is printed)
# Every wait is bounded: a fill or a drain that stops moving for STALL_SECS
# (default 60) ends with what it reached, and none waits longer than
# 120 s + EVENTS / 2000 s. Needs about 800 bytes of disk per event (each
# store is removed before the next one fills).
#
# The agent keeps its default queue policy except for the limits, which are
# lifted (max_messages and max_bytes: null), and the retries and ttl of its
# OpenSearch kind, raised so that nothing is given up during the run.
# syslog-ng is the Debian package, unpacked into the build directory rather
# than installed: the package conflicts with rsyslog (bench/e2e/run.sh's
# peer) and would start a system service; its libraries are installed with
# apt-get. Everything listens on 127.0.0.1 and lives in a temporary
# directory removed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."

events="${1:-${EVENTS:-100000}}"
idle_at="${IDLE_AT:-$((events < 1000000 ? events : 1000000))}"
[ "$idle_at" -le "$events" ] || idle_at="$events"
idle_secs="${IDLE_SECS:-$((events < 1000000 ? 10 : 60))}"
settle_secs="${SETTLE_SECS:-5}"
flush_secs="${FLUSH_SECS:-5}"
stall_secs="${STALL_SECS:-60}"
only="${ONLY:-agent syslog-ng floor}"
build_dir="${BUILD_DIR:-build-bench}"
limit_secs=$((120 + events / 2000))

want() { [[ " $only " == *" $1 "* ]]; }

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

scripts/deps
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQF_BUILD_BENCH=ON -DQF_BUILD_TESTS=ON >/dev/null
targets=(qf-syslog-blast qf-bench-lmdb qf-line-sink)
if want agent; then
  targets+=(qf-opensearch-peer)
  [ -n "${AGENT:-}" ] || targets+=(quorlen-fwd)
fi
cmake --build "$build_dir" --target "${targets[@]}" >/dev/null
bin="$(realpath "$build_dir/bin")"
agent="$(realpath "${AGENT:-$bin/quorlen-fwd}")"

sng_root="$(realpath "$build_dir")/bench-peers/syslog-ng"
if want syslog-ng && [ ! -x "$sng_root/usr/sbin/syslog-ng" ]; then
  echo "unpacking syslog-ng-core as a benchmark peer" >&2
  # shellcheck disable=SC2046
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    $(apt-cache depends syslog-ng-core | awk '/^  Depends: [^<]/ { print $2 }') >/dev/null
  deb_dir="$(mktemp -d)"
  (cd "$deb_dir" && apt-get download syslog-ng-core >/dev/null 2>&1)
  mkdir -p "$sng_root"
  dpkg-deb -x "$deb_dir"/syslog-ng-core_*.deb "$sng_root"
  rm -rf "$deb_dir"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qf-queue-bench-XXXXXX")"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [ -n "${KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# --- helpers ---------------------------------------------------------------
now() { date +%s.%N; }
load() { cut -d' ' -f1-3 /proc/loadavg | tr ' ' '/'; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
say() { echo "[$(date +%T) load $(load)] $*" >&2; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Waits (every 10 ms, at most LIMIT seconds) until PORT accepts while PID
# lives; prints the time it did.
wait_port() {
  local port="$1" pid="$2" limit="$3" t0
  t0="$(now)"
  while ! accepts "$port"; do
    kill -0 "$pid" 2>/dev/null || { echo "process $pid ended before port $port accepted" >&2; return 1; }
    if awk -v a="$t0" -v b="$(now)" -v l="$limit" 'BEGIN { exit !(b - a > l) }'; then
      echo "nothing listens on port $port after $limit s" >&2
      return 1
    fi
    sleep 0.01
  done
  now
}

cpu_seconds() { awk -v hz="$(getconf CLK_TCK)" '{ print ($14 + $15) / hz }' "/proc/$1/stat"; }
status_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }

# Appends "TIME KB" (RssAnon of PID) to FILE every 50 ms until it ends.
sample_anon() {
  local pid="$1" file="$2" k v _
  while kill -0 "$pid" 2>/dev/null; do
    while read -r k v _; do
      [ "$k" = "RssAnon:" ] && echo "$EPOCHREALTIME $v" >>"$file"
    done <"/proc/$pid/status" 2>/dev/null || true
    sleep 0.05
  done
}
# The peak of those samples from time T0 on (to T1, default now), in MB.
peak_anon_mb() {
  awk -v a="$2" -v b="${3:-9e18}" '$1 >= a && $1 <= b && $2 > p { p = $2 } END { printf "%.1f", p / 1024 }' "$1"
}

# Ends PID with SIGTERM (SIGKILL after 120 s); prints the seconds it took.
stop_process() {
  local pid="$1" t0 _
  t0="$(now)"
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 1 12000); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.01
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    echo "(killed after 120 s)" >&2
  fi
  wait "$pid" 2>/dev/null || true
  calc %.2f "$(now) - $t0"
}

# Polls COMMAND (printing a count) every 0.2 s until it reaches TARGET, or
# stops moving for STALL_SECS, or LIMIT_SECS pass; prints "COUNT TIME" (the
# time of the last change).
wait_count() {
  local target="$1" n last=-1 t_changed t_last
  shift
  t_changed="$(now)"; t_last="$t_changed"
  local t0="$t_changed"
  while :; do
    n="$("$@" 2>/dev/null || echo 0)"
    if [ "$n" != "$last" ]; then last="$n"; t_last="$(now)"; t_changed="$t_last"; fi
    [ "$n" -ge "$target" ] && break
    awk -v a="$t_changed" -v b="$(now)" -v s="$stall_secs" 'BEGIN { exit !(b - a > s) }' && break
    awk -v a="$t0" -v b="$(now)" -v l="$limit_secs" 'BEGIN { exit !(b - a > l) }' && break
    sleep 0.2
  done
  echo "$last $t_last"
}

# blast PORT LINES: sends the lines in the background (numbered from 0: the second
# part repeats the first's numbers, which nothing here deduplicates); sets
# blast_pid.
blast_pid=
blast() {
  "$bin/qf-syslog-blast" 127.0.0.1 "$1" "$2" >/dev/null 2>&1 &
  blast_pid=$!
  pids+=("$blast_pid")
}
end_blast() {  # the receiver may keep the connection: the sender is not waited for
  kill "$blast_pid" 2>/dev/null || true
  wait "$blast_pid" 2>/dev/null || true
}

mb() { calc %.1f "($1) / 1048576"; }
# A peer's CPU seconds as a share of the drain's wall time: near 100% the
# peer, not the queue, set the rate.
busy() { calc %.0f%% "100 * $1 / ($3 - $2 + 1e-9)"; }

# The table: cell ROW COLUMN VALUE, with the load average at that moment.
declare -A cells
cell() { cells[$1|$2]="$3 [$(load)]"; }
rows=(bytes_file bytes_used record rate rate_first rate_rest drain drain_wait drain_n drain_cpu drain_anon
  stop start start_anon start_hwm idle_cpu idle_grow drained_file drained_alloc drained_used stopped_file)
declare -A labels=(
  [bytes_file]="1. bytes/event on disk (file size)"
  [bytes_used]="   bytes/event (pages in use; allocated)"
  [record]="   mean stored record bytes"
  [rate]="2. lines/s into the queue (all)"
  [rate_first]="   lines/s, first IDLE_AT"
  [rate_rest]="   lines/s, the rest"
  [drain]="3. drain lines/s (first to last)"
  [drain_wait]="   s from peer up to first delivery"
  [drain_n]="   delivered of EVENTS"
  [drain_anon]="   peak RssAnon MB while draining"
  [drain_cpu]="   CPU s while draining"
  [stop]="   stop (SIGTERM) s before it, EVENTS queued"
  [start]="4. start s until the listener accepts"
  [start_anon]="   peak RssAnon MB, start + SETTLE"
  [start_hwm]="   VmHWM MB, start + SETTLE"
  [idle_cpu]="5. idle CPU s over IDLE_SECS"
  [idle_grow]="   store growth MB while idle"
  [drained_file]="6. file MB once drained"
  [drained_alloc]="   allocated MB once drained"
  [drained_used]="   in use MB once drained"
  [stopped_file]="   file MB once drained and stopped"
)

echo "== delivery queue: $events lines of 200 bytes ($idle_at queued for the idle window of $idle_secs s), $(nproc) cores"
echo "   agent: $agent"
echo "   work:  $work ($(df -h --output=source,fstype "$work" | tail -1 | tr -s ' '))"

# --- quorlen-fwd -------------------------------------------------------------
run_agent() {
  local d="$work/agent" port udp os_port pid t0 t1 t2 n n1 rest sampler
  mkdir -p "$d"
  port="$(free_port)"; udp="$(free_port)"; os_port="$(free_port)"
  cat >"$d/config.yml" <<CONF
sources:
  rsyslog_default:
    type: rsyslog
    includes: []
inventory:
  max_messages: null
  max_bytes: null
  backpressure_on_limit: false
  per_shipper:
    quorlen: {ttl: 604800, max_retries: 4000000000, flush_interval_secs: $flush_secs}
sinks:
  search:
    type: quorlen
    inputs: ['*']
    url: http://127.0.0.1:$os_port
transforms: {}
logging:
  level: info
  dir: $d/logs
registry: null
resources_threshold:
  cpu: {threshold_percentage: 101.0}
  memory: {threshold_percentage: 101.0}
rsyslog_server:
  udp_addr: '127.0.0.1:$udp'
  tcp_addr: '127.0.0.1:$port'
  default_source: rsyslog_default
snmp_server: null
proxy_server: null
mqtt_server: null
grpc_server: null
CONF
  local store="$d/quorlen-fwd.db"
  start_agent() {
    (cd "$d" && exec "$agent" --config "$d/config.yml" start) >>"$d/stdout" 2>&1 &
    pid=$!
    pids+=("$pid")
  }
  fail() { echo "agent: $*" >&2; tail -20 "$d/stdout" >&2; exit 1; }

  say "agent: start, cluster away at port $os_port"
  start_agent
  wait_port "$port" "$pid" 120 >/dev/null || fail "did not start"
  # 2. Into the queue, in two parts around the idle window.
  t0="$(now)"
  blast "$port" "$idle_at"
  read -r n t1 <<<"$(wait_count "$idle_at" "$bin/qf-bench-lmdb" count "$store")"
  end_blast
  cell rate_first agent "$(calc %.0f "$n / ($t1 - $t0)") ($n)"
  local first_secs
  first_secs="$(calc %.3f "$t1 - $t0")"
  say "agent: $n queued in $first_secs s"
  # 5. Idle with IDLE_AT queued.
  local size0 cpu0 cpu1 size1
  size0="$(stat -c %s "$store/data.mdb")"
  cpu0="$(cpu_seconds "$pid")"
  sleep "$idle_secs"
  cpu1="$(cpu_seconds "$pid")"
  size1="$(stat -c %s "$store/data.mdb")"
  cell idle_cpu agent "$(calc %.2f "$cpu1 - $cpu0") ($n queued)"
  cell idle_grow agent "$(mb "$size1 - $size0")"
  n1="$n"
  rest=$((events - n))
  if [ "$rest" -gt 0 ]; then
    t2="$(now)"
    blast "$port" "$rest"
    read -r n t1 <<<"$(wait_count "$events" "$bin/qf-bench-lmdb" count "$store")"
    end_blast
    cell rate_rest agent "$(calc %.0f "($n - $n1) / ($t1 - $t2)")"
    cell rate agent "$(calc %.0f "$n / ($first_secs + $t1 - $t2)") ($n)"
  else
    cell rate agent "$(calc %.0f "$n / $first_secs") ($n)"
  fi
  say "agent: $n queued"
  # 1. Bytes per event.
  local st
  st="$("$bin/qf-bench-lmdb" stat "$store")"
  stat_val() { awk -F= -v k="$1" '$1 == k { print $2 }' <<<"$st"; }
  cell bytes_file agent "$(calc %.0f "$(stat_val file_bytes) / $n")"
  cell bytes_used agent "$(calc %.0f "$(stat_val bytes_in_use) / $n")"
  cell record agent "$(stat_val mean_value_bytes)"
  # 4. Restart with EVENTS queued.
  cell stop agent "$(stop_process "$pid")"
  t0="$(now)"
  start_agent
  sampler="$d/anon"
  sample_anon "$pid" "$sampler" &
  pids+=("$!")
  t1="$(wait_port "$port" "$pid" "$limit_secs")" || fail "did not start again"
  cell start agent "$(calc %.2f "$t1 - $t0")"
  say "agent: listening again after $(calc %.2f "$t1 - $t0") s"
  sleep "$settle_secs"
  cell start_anon agent "$(peak_anon_mb "$sampler" "$t0")"
  cell start_hwm agent "$(calc %.1f "$(status_kb "$pid" VmHWM) / 1024")"
  # 3. The cluster comes back.
  local up items=0 first=0 last=0 peer_cpu=0
  cpu0="$(cpu_seconds "$pid")"
  up="$(now)"
  read -r items first last peer_cpu <<<"$("$bin/qf-opensearch-peer" "$os_port" "$n" "$stall_secs" "$limit_secs" || true)"
  items="${items:-0}"; first="${first:-0}"; last="${last:-0}"
  cpu1="$(cpu_seconds "$pid")"
  cell drain agent "$(calc %.0f "$items / ($last - $first + 1e-9)") (peer busy $(busy "$peer_cpu" "$first" "$last"))"
  cell drain_wait agent "$(calc %.2f "$first - $up")"
  cell drain_n agent "$items"
  cell drain_anon agent "$(peak_anon_mb "$sampler" "$up")"
  cell drain_cpu agent "$(calc %.2f "$cpu1 - $cpu0")"
  say "agent: $items delivered"
  # 6. What the drained store holds (the confirmations may trail the peer).
  read -r n _ <<<"$(wait_count_down "$bin/qf-bench-lmdb" count "$store")"
  st="$("$bin/qf-bench-lmdb" stat "$store")"
  cell drained_file agent "$(mb "$(stat_val file_bytes)") ($n left)"
  cell drained_alloc agent "$(mb "$(stat_val allocated_bytes)")"
  cell drained_used agent "$(mb "$(stat_val bytes_in_use)")"
  stop_process "$pid" >/dev/null
  # LMDB keeps its file's size; the space comes back as holes.
  cell stopped_file agent "$(mb "$(stat -c %s "$store/data.mdb")") (allocated $(mb "$(stat -c '%b*%B' "$store/data.mdb")"))"
  rm -rf "$store"
}

# Polls COMMAND every 0.2 s until it prints 0 (at most 120 s, or STALL_SECS
# without a change); prints "COUNT TIME".
wait_count_down() {
  local n last=-1 t_changed t0
  t0="$(now)"; t_changed="$t0"
  while :; do
    n="$("$@" 2>/dev/null || echo 0)"
    if [ "$n" != "$last" ]; then last="$n"; t_changed="$(now)"; fi
    [ "$n" -eq 0 ] && break
    awk -v a="$t_changed" -v b="$(now)" -v s="$stall_secs" 'BEGIN { exit !(b - a > s) }' && break
    awk -v a="$t0" -v b="$(now)" 'BEGIN { exit !(b - a > 120) }' && break
    sleep 0.2
  done
  echo "$last $t_changed"
}

# --- syslog-ng -----------------------------------------------------------------
run_syslog_ng() {
  local d="$work/syslog-ng" port dst pid t0 t1 t2 n n1 rest sampler
  mkdir -p "$d/buffer"
  port="$(free_port)"; dst="$(free_port)"
  # Each message is at most ~1 kB in the buffer; the buffer holds them all.
  local buf_size=$(((events + 1000) * 1024))
  cat >"$d/syslog-ng.conf" <<CONF
@version: 3.38
options { stats-freq(0); use-dns(no); dns-cache(no); keep-hostname(yes); chain-hostnames(no);
          log-fifo-size(10000); flush-lines(100); time-reopen(1); };
source s_in { network(ip("127.0.0.1") port($port) transport("tcp") flags(syslog-protocol)
                      log-iw-size(10000) max-connections(10)); };
destination d_out { network("127.0.0.1" port($dst) transport("tcp") time-reopen(1)
  disk-buffer(reliable(yes) dir("$d/buffer") disk-buf-size($buf_size) mem-buf-size(10485760))); };
log { source(s_in); destination(d_out); flags(flow-control); };
CONF
  local lib="$sng_root/usr/lib/syslog-ng"
  start_sng() {
    LD_LIBRARY_PATH="$lib" "$sng_root/usr/sbin/syslog-ng" -F -e --no-caps --module-path="$lib/3.38" \
      -f "$d/syslog-ng.conf" -R "$d/persist" -p "$d/pid" -c "$d/ctl" >>"$d/stdout" 2>&1 &
    pid=$!
    pids+=("$pid")
  }
  queued() {
    LD_LIBRARY_PATH="$lib" "$sng_root/usr/sbin/syslog-ng-ctl" stats -c "$d/ctl" 2>/dev/null |
      awk -F';' '$1 == "dst.network" && $5 == "queued" { n = $6 } END { print n + 0 }'
  }
  fail() { echo "syslog-ng: $*" >&2; tail -20 "$d/stdout" >&2; exit 1; }
  buffer_bytes() { local f; f="$(ls "$d"/buffer/*.rqf 2>/dev/null | head -1)"; [ -n "$f" ] && stat -c "$1" "$f" || echo 0; }

  say "syslog-ng: start, destination down at port $dst"
  start_sng
  wait_port "$port" "$pid" 60 >/dev/null || fail "did not start"
  t0="$(now)"
  blast "$port" "$idle_at"
  read -r n t1 <<<"$(wait_count "$idle_at" queued)"
  end_blast
  cell rate_first syslog-ng "$(calc %.0f "$n / ($t1 - $t0)") ($n)"
  local first_secs
  first_secs="$(calc %.3f "$t1 - $t0")"
  say "syslog-ng: $n queued in $first_secs s"
  local size0 cpu0 cpu1 size1
  size0="$(buffer_bytes %s)"
  cpu0="$(cpu_seconds "$pid")"
  sleep "$idle_secs"
  cpu1="$(cpu_seconds "$pid")"
  size1="$(buffer_bytes %s)"
  cell idle_cpu syslog-ng "$(calc %.2f "$cpu1 - $cpu0") ($n queued)"
  cell idle_grow syslog-ng "$(mb "$size1 - $size0")"
  n1="$n"
  rest=$((events - n))
  if [ "$rest" -gt 0 ]; then
    t2="$(now)"
    blast "$port" "$rest"
    read -r n t1 <<<"$(wait_count "$events" queued)"
    end_blast
    cell rate_rest syslog-ng "$(calc %.0f "($n - $n1) / ($t1 - $t2)")"
    cell rate syslog-ng "$(calc %.0f "$n / ($first_secs + $t1 - $t2)") ($n)"
  else
    cell rate syslog-ng "$(calc %.0f "$n / $first_secs") ($n)"
  fi
  say "syslog-ng: $n queued"
  cell bytes_file syslog-ng "$(calc %.0f "$(buffer_bytes %s) / $n")"
  cell bytes_used syslog-ng "$(calc %.0f "$(buffer_bytes '%b*%B') / $n") (allocated)"
  cell stop syslog-ng "$(stop_process "$pid")"
  t0="$(now)"
  start_sng
  sampler="$d/anon"
  sample_anon "$pid" "$sampler" &
  pids+=("$!")
  t1="$(wait_port "$port" "$pid" "$limit_secs")" || fail "did not start again"
  cell start syslog-ng "$(calc %.2f "$t1 - $t0")"
  sleep "$settle_secs"
  cell start_anon syslog-ng "$(peak_anon_mb "$sampler" "$t0")"
  cell start_hwm syslog-ng "$(calc %.1f "$(status_kb "$pid" VmHWM) / 1024")"
  local up lines=0 first=0 last=0 peer_cpu=0
  cpu0="$(cpu_seconds "$pid")"
  up="$(now)"
  read -r lines first last peer_cpu <<<"$("$bin/qf-line-sink" "$dst" "$n" "$stall_secs" "$limit_secs" || true)"
  lines="${lines:-0}"; first="${first:-0}"; last="${last:-0}"
  cpu1="$(cpu_seconds "$pid")"
  cell drain syslog-ng "$(calc %.0f "$lines / ($last - $first + 1e-9)") (peer busy $(busy "$peer_cpu" "$first" "$last"))"
  cell drain_wait syslog-ng "$(calc %.2f "$first - $up")"
  cell drain_n syslog-ng "$lines"
  cell drain_anon syslog-ng "$(peak_anon_mb "$sampler" "$up")"
  cell drain_cpu syslog-ng "$(calc %.2f "$cpu1 - $cpu0")"
  say "syslog-ng: $lines delivered"
  read -r n _ <<<"$(wait_count_down queued)"
  cell drained_file syslog-ng "$(mb "$(buffer_bytes %s)") ($n left)"
  cell drained_alloc syslog-ng "$(mb "$(buffer_bytes '%b*%B')")"
  stop_process "$pid" >/dev/null
  cell stopped_file syslog-ng "$(mb "$(buffer_bytes %s)")"
  rm -rf "$d/buffer"
}

# --- plain LMDB --------------------------------------------------------------------
run_floor() {
  local d="$work/floor" secs st
  mkdir -p "$d"
  say "floor: $events appends"
  secs="$("$bin/qf-bench-lmdb" fill "$d" "$events")"
  cell rate floor "$(calc %.0f "$events / $secs")"
  st="$("$bin/qf-bench-lmdb" stat "$d")"
  stat_val() { awk -F= -v k="$1" '$1 == k { print $2 }' <<<"$st"; }
  cell bytes_file floor "$(calc %.0f "$(stat_val file_bytes) / $events")"
  cell bytes_used floor "$(calc %.0f "$(stat_val bytes_in_use) / $events")"
  cell record floor "$(stat_val mean_value_bytes)"
  secs="$("$bin/qf-bench-lmdb" drain "$d")"
  cell drain floor "$(calc %.0f "$events / $secs") (deletes)"
  st="$("$bin/qf-bench-lmdb" stat "$d")"
  cell drained_file floor "$(mb "$(stat_val file_bytes)")"
  cell drained_alloc floor "$(mb "$(stat_val allocated_bytes)")"
  cell drained_used floor "$(mb "$(stat_val bytes_in_use)")"
  rm -rf "$d"
}

want agent && run_agent
want syslog-ng && run_syslog_ng
want floor && run_floor

# --- the table ---------------------------------------------------------------------
echo
echo "$events events of 200 bytes; [load average 1/5/15 min when the figure was taken]"
printf '%-44s | %-40s | %-40s | %s\n' "figure" "quorlen-fwd" "syslog-ng (reliable disk buffer)" "LMDB floor"
for r in "${rows[@]}"; do
  [ -n "${cells[$r|agent]-}${cells[$r|syslog-ng]-}${cells[$r|floor]-}" ] || continue
  label="${labels[$r]}"
  label="${label//IDLE_AT/$idle_at}"; label="${label//IDLE_SECS/$idle_secs s}"
  label="${label//EVENTS/$events}"; label="${label//SETTLE/$settle_secs s}"
  printf '%-44s | %-40s | %-40s | %s\n' "$label" "${cells[$r|agent]:--}" "${cells[$r|syslog-ng]:--}" \
    "${cells[$r|floor]:--}"
done
