#!/usr/bin/env bash
# Builds the REST forwarder's fuzz target (raw requests through the parser,
# router and handlers; join bodies, stored device tokens, Retry-After) with
# clang and fuzzes it for a bounded time (FUZZ_SECONDS, default 60). The
# corpus in the repository stays as it is; new inputs go to a scratch copy.
#   FUZZ_BUILD_DIR=... the shared fuzz build directory (default: build-fuzz)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../../tests/support/run_fuzz_target.sh" "$here" forwarder_fuzz 65536
