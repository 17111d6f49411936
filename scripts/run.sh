#!/usr/bin/env bash
# Installs what is missing, builds the release program (only the program and the pages it
# embeds; the benchmarks are `cmake --build --preset release`) and starts it. A build stopped
# half-way goes on from where it stopped.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --program
cmake --preset release >/dev/null
cmake --build --preset release --target halvet
exec build/release/bin/halvet "$@"
