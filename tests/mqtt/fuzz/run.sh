#!/usr/bin/env bash
# Builds the MQTT fuzz target with clang and fuzzes the decoder (both
# directions), the topic rules, the URL reader, proxy answers and the
# broker's sessions (on a manual clock, over in-memory streams) for a bounded
# time (FUZZ_SECONDS, default 60). The corpus in the repository stays as it
# is; new inputs go to a scratch copy.
#   FUZZ_BUILD_DIR=... the shared fuzz build directory (default: build-fuzz)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../tests/support/run_fuzz_target.sh" "$here" mqtt_fuzz 8192
