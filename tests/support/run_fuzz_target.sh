#!/usr/bin/env bash
# Builds one libFuzzer target (a clang project of its own) and fuzzes it for
# a bounded time. The corpus in the repository stays as it is; new inputs go
# to a scratch copy. Called by each target's run.sh:
#   run_fuzz_target.sh <target dir> <binary> <default build dir> <max input bytes>
#   BUILD_DIR=...      build directory (default: <root>/<default build dir>)
#   FUZZ_SECONDS=...   seconds (default 60); FUZZ_JOBS=... build jobs (2)
set -euo pipefail
here="$1"
binary="$2"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/$3}"
max_len="$4"
seconds="${FUZZ_SECONDS:-60}"

CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp "$here"/corpus/* "$scratch"/
# Bounded: total time, per-input time, input size and memory.
"$build/$binary" "$scratch" -max_total_time="$seconds" -timeout=10 -max_len="$max_len" -rss_limit_mb=2048 \
  -print_final_stats=1
