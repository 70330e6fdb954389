#!/usr/bin/env bash
# Configures the shared fuzz build (tests/fuzz) with clang and builds the
# named targets (all of them when none is named), each binary at the top of
# the build directory:
#   fuzz_build.sh <build dir> [target ...]
#   FUZZ_JOBS=...   build jobs (default: nproc)
set -euo pipefail
build="$1"
shift
root="$(cd "$(dirname "$0")/../.." && pwd)"

CXX=clang++ cmake -S "$root/tests/fuzz" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_RUNTIME_OUTPUT_DIRECTORY="$build" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" "${targets[@]}"
