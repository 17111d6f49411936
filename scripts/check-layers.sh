#!/usr/bin/env bash
# Fails when a file under src/ includes a folder above its own in the layer order:
#   infra (with infra/llm) < platform < runtime < telemetry < documents < mcp < skills < hub
#   < tools < export < capability < chat < scheduler < app < main
# and, inside chat/ and tools/, when a file includes a subfolder above its own in that
# folder's order (below), or when one of their subfolders has no place in it.
# A lower folder that needs a higher one at run time declares a hook slot instead.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:-src}

layers="infra platform runtime telemetry documents mcp skills hub tools export capability chat scheduler app main"

# The subfolders of chat/ and tools/, lowest first; "." is the folder's loose files.
chat_order="evidence global_rules requests . transcript mission semantic_memory skill_resources progress_pack setup step tool_calls answer turn"
tools_order=". catalogue results approval runtime exec files web_fetch images python office user report scheduler mcp skills dispatch"

# Includes that run up a subfolder order on purpose, one "file included-header" a line
# (paths below src/), each after the reason it stays.
allowed=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' <<'ALLOWED'
# A turn's diagnostics carry the records setup keeps for the turn (fields only).
chat/progress_pack/turn_diagnostics.h chat/setup/turn_records.h
# A runtime change's question and proposal ask the runtime manager whether the managed
# interpreter is installed.
tools/approval/tool_runtime_policy.h tools/runtime/tool_runtime_support.h
# The MCP install proposal classes a stdio server's command line with the exec tool's
# word tables and command classes.
tools/approval/tool_mcp_policy.cpp tools/exec/tool_exec_policy.h
ALLOWED
)

status=0
# Every subfolder of chat/ and tools/ needs a place in its folder's order.
for top in chat tools; do
  order_var="${top}_order"
  for dir in "$root/$top"/*/; do
    [ -d "$dir" ] || continue
    name=$(basename "$dir")
    if ! grep -qw -- "$name" <<<"${!order_var}"; then
      echo "${dir%/}: subfolder '$top/$name' has no place in the order of $top/" >&2
      status=1
    fi
  done
done

# One pass over every include line (grep's "file:line:text"), judged in awk.
grep -rn --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$root" |
  awk -v root="$root" -v layers="$layers" -v chat_order="$chat_order" -v tools_order="$tools_order" \
      -v allowed="$allowed" '
    function sub_of(path,   parts, n) {  # the subfolder of a path below chat/ or tools/
      n = split(path, parts, "/")
      return n > 2 ? parts[2] : "."
    }
    BEGIN {
      n = split(layers, names, " "); for (i = 1; i <= n; i++) rank[names[i]] = i
      n = split(chat_order, names, " "); for (i = 1; i <= n; i++) subrank["chat", names[i]] = i
      n = split(tools_order, names, " "); for (i = 1; i <= n; i++) subrank["tools", names[i]] = i
      n = split(allowed, rows, "\n")
      for (i = 1; i <= n; i++) { split(rows[i], f, " "); if (f[1] != "") ok[f[1], f[2]] = 1 }
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      text = substr(rest, length(line) + 2)
      included = text; sub(/^[^"]*"/, "", included); sub(/".*/, "", included)
      path = substr(file, length(root) + 2)
      own = path; sub(/\/.*/, "", own)
      target = included; sub(/\/.*/, "", target)
      if (!(target in rank)) next  # not a project folder (a library header)
      if (!(own in rank)) {
        printf "%s:%s: folder '\''%s'\'' has no place in the layer order\n", file, line, own > "/dev/stderr"
        bad = 1
      } else if (rank[target] > rank[own]) {
        printf "%s:%s: includes \"%s\": %s may include only its own folder and those below it, not %s\n", file, line, included, own, target > "/dev/stderr"
        bad = 1
      } else if (own == target && (own == "chat" || own == "tools")) {
        from = sub_of(path); to = sub_of(included)
        if (!((own, from) in subrank) || !((own, to) in subrank)) next  # reported as a folder with no place
        if (subrank[own, to] > subrank[own, from] && !((path, included) in ok)) {
          printf "%s:%s: includes \"%s\": in %s/, %s may include only its own subfolder and those before it, not %s\n", file, line, included, own, from, to > "/dev/stderr"
          bad = 1
        }
      }
    }
    END { exit bad }' || status=1

if [ "$status" -ne 0 ]; then
  echo "check-layers: includes run up the layer order (see above)" >&2
fi
exit "$status"
