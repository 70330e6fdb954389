#!/usr/bin/env bash
# Builds the SNMP wire layer's fuzz target with clang and fuzzes the message
# decoder with USM, the decrypted scoped PDU and the discovery Report for a
# bounded time (FUZZ_SECONDS, default 60). The corpus in the repository
# (snmptrap captures) stays as it is; new inputs go to a scratch copy.
#   FUZZ_BUILD_DIR=... the shared fuzz build directory (default: build-fuzz)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../../../tests/support/run_fuzz_target.sh" "$here" snmp_fuzz 4096
