#!/usr/bin/env bash
# Fails when a file under src/ includes a folder above its own in the layer order:
#   infra (with infra/llm) < platform < runtime < telemetry < documents < mcp < skills < hub
#   < tools < export < capability < chat < scheduler < app < main
# A lower folder that needs a higher one at run time declares a hook slot instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-src}

layers="infra platform runtime telemetry documents mcp skills hub tools export capability chat scheduler app main"

# One pass over every include line (grep's "file:line:text"), judged in awk.
status=0
grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root" |
  awk -v root="$root" -v layers="$layers" '
    BEGIN { n = split(layers, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      text = substr(rest, length(line) + 2)
      included = text; sub(/^[^"]*"/, "", included); sub(/".*/, "", included)
      own = substr(file, length(root) + 2); sub(/\/.*/, "", own)
      target = included; sub(/\/.*/, "", target)
      if (!(target in rank)) next  # not a project folder (a library header)
      if (!(own in rank)) {
        printf "%s:%s: folder '\''%s'\'' has no place in the layer order\n", file, line, own > "/dev/stderr"
        bad = 1
      } else if (rank[target] > rank[own]) {
        printf "%s:%s: includes \"%s\": %s may include only its own folder and those below it, not %s\n", file, line, included, own, target > "/dev/stderr"
        bad = 1
      }
    }
    END { exit bad }' || status=1

if [ "$status" -ne 0 ]; then
  echo "check-layers: includes run up the layer order (see above)" >&2
fi
exit "$status"
