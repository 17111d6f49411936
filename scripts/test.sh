#!/usr/bin/env bash
# Installs what is missing, checks the include layers, builds the sanitizer build and runs
# every test, then the MCP conformance suite against the built streamable HTTP client.
# Each phase's duration goes to stderr, and after the tests their 15 slowest entries.
set -euo pipefail
cd "$(dirname "$0")/.."

phase() {
  local name=$1
  shift
  local start=$SECONDS
  "$@"
  echo "phase $name: $((SECONDS - start)) s" >&2
}

slowest_tests() {
  local costs=build/ci/Testing/Temporary/CTestCostData.txt
  [ -f "$costs" ] || return 0
  echo "slowest test entries (seconds):" >&2
  # Lines "name runs average-seconds" until the "---" that starts the failed list.
  sed '/^---/,$d' "$costs" | sort -k3 -g -r | head -15 | awk '{ printf "  %8.1f  %s\n", $3, $1 }' >&2
}

phase install scripts/install-deps.sh
phase layers scripts/check-layers.sh
phase configure cmake --preset ci >/dev/null
# A machine set up by `install-deps.sh --program` lacks the test and benchmark libraries: the
# release configure must still succeed and say that the benchmarks are skipped.
release_lookups() {
  local out
  out=$(cmake --preset release -B build/release-lookups -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_httplib=ON -DCMAKE_DISABLE_FIND_PACKAGE_stb=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON 2>&1) || {
    echo "$out" >&2
    return 1
  }
  grep -q "Benchmarks skipped" <<<"$out" || {
    echo "the release configure without the benchmark libraries did not skip the benchmarks:" >&2
    echo "$out" >&2
    return 1
  }
}
phase release-lookups release_lookups
phase build cmake --build --preset ci
status=0
# Most test cases wait on loopback peers, timers and child processes rather than computing, so
# twice as many run at once as there are cores.
phase tests ctest --preset ci -j"$((2 * $(nproc)))" "$@" || status=$?
slowest_tests
[ "$status" -eq 0 ] || exit "$status"
phase conformance scripts/mcp-conformance.sh build/ci
