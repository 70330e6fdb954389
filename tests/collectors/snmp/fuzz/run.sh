#!/usr/bin/env bash
# Builds the SNMP wire layer's fuzz target with clang and fuzzes the message
# decoder with USM, the decrypted scoped PDU and the discovery Report for a
# bounded time (FUZZ_SECONDS, default 60). The corpus in the repository
# (snmptrap captures) stays as it is; new inputs go to a scratch copy.
#   BUILD_DIR=...      build directory (default: build-fuzz-snmp)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
build="${BUILD_DIR:-$root/build-fuzz-snmp}"
seconds="${FUZZ_SECONDS:-60}"

CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp "$here"/corpus/* "$scratch"/
# Bounded: total time, per-input time, input size and memory.
"$build/snmp_fuzz" "$scratch" -max_total_time="$seconds" -timeout=10 -max_len=4096 -rss_limit_mb=2048 \
  -print_final_stats=1
