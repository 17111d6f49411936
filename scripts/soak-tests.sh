#!/usr/bin/env bash
# Runs the tests that wait on real time (ctest label "real_time") round after round while
# stress-ng keeps every core busy, and prints each failure. Not part of CI: a test that
# fails here once is a test that races the clock.
#
#   scripts/soak-tests.sh [-n rounds] [-B build dir] [-j jobs] [-- more ctest arguments]
#
# Defaults: 10 rounds, build/ci (build it first: cmake --preset ci && cmake --build --preset ci),
# as many parallel tests as there are cores.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=10
build=build/ci
jobs=$(nproc)
while [[ $# -gt 0 ]]; do
  case "$1" in
    -n) rounds="$2"; shift 2 ;;
    -B) build="$2"; shift 2 ;;
    -j) jobs="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "usage: $0 [-n rounds] [-B build dir] [-j jobs] [-- ctest arguments]" >&2; exit 2 ;;
  esac
done

if ! command -v stress-ng >/dev/null; then
  echo "stress-ng is not installed; on Debian: sudo apt-get install stress-ng" >&2
  exit 2
fi
count=$(ctest --test-dir "$build" -N -L real_time 2>/dev/null | sed -n 's/^Total Tests: //p')
if [[ -z "$count" || "$count" == 0 ]]; then
  echo "no real_time tests in $build; build them first (cmake --preset ci && cmake --build --preset ci)" >&2
  exit 2
fi

cores=$(nproc)
stress-ng --cpu "$cores" --cpu-method all --timeout 0 --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT
echo "soak: $rounds rounds of $count real_time tests in $build, $jobs at a time, stress-ng on $cores cores"

failures=()
for ((round = 1; round <= rounds; round++)); do
  log="$build/Testing/Temporary/LastTestsFailed.log"
  rm -f "$log"
  start=$(date +%s)
  status=ok
  ctest --test-dir "$build" -L real_time -j "$jobs" --output-on-failure "$@" >"$build/soak-round-$round.log" 2>&1 ||
    status=failed
  took=$(($(date +%s) - start))
  failed=()
  if [[ -f "$log" ]]; then
    while IFS=: read -r _ name; do failed+=("$name"); done <"$log"
  fi
  echo "round $round: ${#failed[@]} of $count failed in ${took}s"
  for name in "${failed[@]}"; do
    echo "  FAILED $name (output: $build/soak-round-$round.log)"
    failures+=("round $round: $name")
  done
  if [[ "$status" == failed && ${#failed[@]} -eq 0 ]]; then
    echo "  ctest failed without a failed test; see $build/soak-round-$round.log"
    failures+=("round $round: ctest itself")
  fi
done

echo "soak: $((rounds * count)) test runs, ${#failures[@]} failures"
for f in "${failures[@]}"; do echo "  $f"; done
[[ ${#failures[@]} -eq 0 ]]
