#!/usr/bin/env bash
# Builds one libFuzzer target in the shared fuzz build (tests/fuzz: one
# clang build directory for every target, the sources they share compiled
# once) and fuzzes it for a bounded time. The corpus in the repository
# stays as it is; new inputs go to a scratch copy. Called by each target's
# run.sh:
#   run_fuzz_target.sh <target dir> <binary> <max input bytes>
#   FUZZ_BUILD_DIR=... build directory (default: <root>/build-fuzz)
#   FUZZ_SECONDS=...   seconds (default 60); FUZZ_JOBS=... build jobs (nproc)
#   FUZZ_PREBUILT=1    the binary is built already (scripts/fuzz)
set -euo pipefail
here="$1"
binary="$2"
max_len="$3"
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${FUZZ_SECONDS:-60}"

# FUZZ_PREBUILT=1: scripts/fuzz built every binary before its runs.
if [ "${FUZZ_PREBUILT:-}" != "1" ]; then "$root/tests/support/fuzz_build.sh" "$build" "$binary"; fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cp "$here"/corpus/* "$scratch"/
# Bounded: total time, per-input time, input size and memory.
"$build/$binary" "$scratch" -max_total_time="$seconds" -timeout=10 -max_len="$max_len" -rss_limit_mb=2048 \
  -print_final_stats=1
