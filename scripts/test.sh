#!/usr/bin/env bash
# Installs what is missing, checks the include layers, builds the sanitizer build and runs
# every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci -j"$(nproc)" "$@"
