#!/usr/bin/env bash
# Builds the MQTT fuzz target with clang and fuzzes the decoder (both
# directions), the topic rules, the URL reader, proxy answers and the
# broker's sessions (on a manual clock, over in-memory streams) for a bounded
# time (FUZZ_SECONDS, default 60). The corpus in the repository stays as it
# is; new inputs go to a scratch copy.
#   BUILD_DIR=...      build directory (default: build-fuzz-mqtt)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../.." && pwd)"
build="${BUILD_DIR:-$root/build-fuzz-mqtt}"
seconds="${FUZZ_SECONDS:-60}"

CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp "$here"/corpus/* "$scratch"/
# Bounded: total time, per-input time, input size and memory.
"$build/mqtt_fuzz" "$scratch" -max_total_time="$seconds" -timeout=10 -max_len=8192 -rss_limit_mb=2048 \
  -print_final_stats=1
