#!/usr/bin/env bash
# Installs what is missing and builds everything (the application and the simulated service
# are not there yet).
set -euo pipefail
cd "$(dirname "$0")/../.."
bash tools/dev/install-deps.sh
cmake --preset dev >/dev/null
cmake --build --preset dev -j "$(nproc)"
echo "Built. There is no program to start yet."
