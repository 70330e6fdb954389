#!/usr/bin/env bash
# Builds the REST forwarder's fuzz target (raw requests through the parser,
# router and handlers; join bodies, stored device tokens, Retry-After) with
# clang and fuzzes it for a bounded time (FUZZ_SECONDS, default 60). The
# corpus in the repository stays as it is; new inputs go to a scratch copy.
#   BUILD_DIR=...      build directory (default: build-fuzz-forwarder)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
build="${BUILD_DIR:-$root/build-fuzz-forwarder}"
seconds="${FUZZ_SECONDS:-60}"

CXX=clang++ cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-2}"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp "$here"/corpus/* "$scratch"/
# Bounded: total time, per-input time, input size and memory.
"$build/forwarder_fuzz" "$scratch" -max_total_time="$seconds" -timeout=10 -max_len=65536 -rss_limit_mb=2048 \
  -print_final_stats=1
