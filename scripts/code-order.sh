#!/usr/bin/env bash
# Writes cmake/code-order.txt, the release link's symbol ordering file: the program's functions in
# the order a run first executes them. The run is scripts/measure-memory.sh --ordering-run
# (start-up, every page file served once, the endpoint saved, one plain turn, then one turn whose
# `files cat` returns 1 MiB) under valgrind's lackey tool, which prints the address of each superblock it runs; the first sight of each address
# maps to the program's symbols through nm. The linker lays those functions out first and in this order, so start-up and a turn touch a
# few dense stretches of code instead of pages all over the text. Names the program no longer has
# are skipped by the linker: a stale file costs locality only.
#
#   scripts/code-order.sh [program]     (default build/release/bin/halvet, built unstripped)
# Needs valgrind (scripts/install-deps.sh installs it).
set -euo pipefail
cd "$(dirname "$0")/.."
program=${1:-build/release/bin/halvet}
out=cmake/code-order.txt
if [[ ! -x "$program" ]]; then
  echo "no program at $program; build it first: cmake --preset release && cmake --build --preset release --target halvet" >&2
  exit 2
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed (apt-get install valgrind)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfifo "$work/trace"
# Lackey prints one "SB <address>" line per superblock run (--vex-guest-chase=no: a superblock
# never runs on into a called function, so every function's entry shows), many millions of them: only the first
# sight of each address is kept, as the trace streams.
awk '$1 == "SB" && !seen[$2]++ { print $2 }' "$work/trace" >"$work/blocks" &
reader=$!
scripts/measure-memory.sh --wrap "valgrind --tool=lackey --trace-superblocks=yes --vex-guest-chase=no --log-file=$work/trace" \
  --ordering-run --maps-to "$work/maps" "$program" >"$work/driver.log"
wait "$reader"
nm --defined-only --no-demangle -S "$program" >"$work/symbols"
python3 - "$program" "$work/maps" "$work/blocks" "$work/symbols" "$out" <<'PY'
import bisect, os, sys

program, maps, blocks, symbols, out = sys.argv[1:]
real = os.path.realpath(program)
# The load address: the lowest mapping of the program's file, which starts at file offset 0.
base = min(int(row.split()[0].split("-")[0], 16) for row in open(maps)
           if row.split()[-1] == real and int(row.split()[2], 16) == 0)
starts, ends, names = [], [], []
for row in open(symbols):
    fields = row.split()
    if len(fields) == 4 and fields[2] in "tTwW" and int(fields[1], 16) > 0:
        starts.append(int(fields[0], 16))
        ends.append(int(fields[0], 16) + int(fields[1], 16))
        names.append(fields[3])
order = sorted(range(len(starts)), key=starts.__getitem__)
starts, ends, names = [starts[i] for i in order], [ends[i] for i in order], [names[i] for i in order]
seen, listed = set(), []
for row in open(blocks):
    address = int(row, 16) - base
    at = bisect.bisect_right(starts, address) - 1
    if at >= 0 and address < ends[at] and names[at] not in seen:
        seen.add(names[at])
        listed.append(names[at])
if len(listed) < 1000:
    sys.exit(f"only {len(listed)} functions of the program ran; is {program} the release build?")
with open(out, "w") as f:
    f.write("# The release link's code order (scripts/code-order.sh writes it): the functions that\n"
            "# start-up, a plain text turn and a tool turn run, in first-use order.\n")
    f.write("\n".join(listed) + "\n")
print(f"{out}: {len(listed)} functions")
PY
