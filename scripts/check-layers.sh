#!/usr/bin/env bash
# Fails when a file under src/ includes a folder above its own in the layer order:
#   infra (with infra/llm) < platform < runtime < telemetry < documents < mcp < skills < hub
#   < tools < capability < chat < scheduler < app < main
# A lower folder that needs a higher one at run time declares a hook slot instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-src}

layers=(infra platform runtime telemetry documents mcp skills hub tools capability chat scheduler app main)
rank_of() {
  local i
  for i in "${!layers[@]}"; do
    if [ "${layers[$i]}" = "$1" ]; then echo "$i"; return; fi
  done
  echo -1
}

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  included=$(sed -E 's/.*#include[[:space:]]*"([^"]+)".*/\1/' <<<"${rest#*:}")
  own=${file#"$root"/}
  own=${own%%/*}
  target=$(cut -d/ -f1 <<<"$included")
  own_rank=$(rank_of "$own")
  target_rank=$(rank_of "$target")
  [ "$target_rank" -lt 0 ] && continue  # not a project folder (a library header)
  if [ "$own_rank" -lt 0 ]; then
    echo "$file:$line: folder '$own' has no place in the layer order" >&2
    status=1
  elif [ "$target_rank" -gt "$own_rank" ]; then
    echo "$file:$line: includes \"$included\": $own may include only its own folder and those below it, not $target" >&2
    status=1
  fi
done < <(grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root" || true)

if [ "$status" -ne 0 ]; then
  echo "check-layers: includes run up the layer order (see above)" >&2
fi
exit "$status"
