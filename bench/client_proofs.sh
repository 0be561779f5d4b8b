#!/bin/sh
# The assembled client's soak and idle cost at full length (CI runs them shorter):
#   bench/client_proofs.sh [build folder]    (default build/dev)
# 300 cycles of connect, renew, switch, disconnect, then 60 s of idle signed in and disconnected
# and 60 s connected; each prints its figures.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/dev}
binary=$build/tests/e2e/client_proofs_test
export VZ_SOAK_CYCLES=${VZ_SOAK_CYCLES:-300} VZ_IDLE_SECONDS=${VZ_IDLE_SECONDS:-60}
"$root/tests/support/with_secret_service.sh" "$binary" --gtest_filter='*Soak*:*IdleCost*'
