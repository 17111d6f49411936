#!/usr/bin/env bash
# Installs what is missing, checks the include layers, builds the sanitizer build and runs
# every test, then the MCP conformance suite against the built streamable HTTP client.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-layers.sh
cmake --preset ci >/dev/null
cmake --build --preset ci
ctest --preset ci -j"$(nproc)" "$@"
scripts/mcp-conformance.sh build/ci
