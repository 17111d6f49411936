#!/usr/bin/env bash
# Runs the MCP conformance suite against the program's streamable HTTP client
# (mcp_conformance_client of a build folder, default build/ci). Every scenario that fails
# must be listed, with its reason, in tests/mcp/conformance-baseline.yml; a failure not
# listed there, or a listed scenario that now passes, fails the run.
# The runner and its Node.js come from tests/mcp/node_modules (scripts/install-deps.sh).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build/ci}"
peers="$root/tests/mcp"
client="$(cd "$build" 2>/dev/null && pwd)/bin/mcp_conformance_client"
if [ ! -x "$client" ]; then
  echo "mcp-conformance: $client is missing; build the tree first" >&2
  exit 1
fi
# The runner needs the Node.js the lock file pins; its .bin folder comes first.
export PATH="$peers/node_modules/.bin:$PATH"
export npm_config_offline=true
cd "$peers"
exec conformance client --command "$client" --suite core \
  --expected-failures "$peers/conformance-baseline.yml"
