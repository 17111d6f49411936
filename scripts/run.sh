#!/usr/bin/env bash
# Installs what is missing, builds the release program (only the program and the pages it
# embeds; the benchmarks are `cmake --build --preset release`) and starts it. A build stopped
# half-way goes on from where it stopped. Each phase's duration goes to stderr.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --program
start=$SECONDS
cmake --preset release >/dev/null
echo "phase configure: $((SECONDS - start)) s" >&2
start=$SECONDS
cmake --build --preset release --target halvet
echo "phase build: $((SECONDS - start)) s" >&2
exec build/release/bin/halvet "$@"
