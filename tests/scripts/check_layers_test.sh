#!/usr/bin/env bash
# scripts/check-layers.sh on small planted trees: same-folder and downward includes pass;
# an include that runs up the order, and a folder outside the order, fail with file and line.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0

plant() {  # plant <file> <include>
  mkdir -p "$tree/src/$(dirname "$1")"
  printf '#pragma once\n#include <vector>\n#include "%s"\n' "$2" >"$tree/src/$1"
}
expect() {  # expect <want-rc> <want-text> <case>
  local out rc
  out=$("$script" "$tree/src" 2>&1)
  rc=$?
  if [ "$rc" -ne "$1" ] || ! grep -qF -- "$2" <<<"$out"; then
    echo "FAIL $3: rc=$rc, output: $out"
    failures=$((failures + 1))
  fi
}

plant infra/llm/client.h "infra/json.h"
plant runtime/prefs.cpp "platform/desktop.h"
plant main/startup.cpp "app/app_update_state.h"
expect 0 "" "downward and same-folder includes"

plant infra/llm/config.h "runtime/prefs.h"
expect 1 "infra/llm/config.h:3: includes \"runtime/prefs.h\"" "infra/llm reaching up into runtime"
rm "$tree/src/infra/llm/config.h"

plant tools/catalogue.cpp "chat/requests/chat_manager.h"
expect 1 "tools/catalogue.cpp:3: includes \"chat/requests/chat_manager.h\"" "tools reaching up into chat"
rm "$tree/src/tools/catalogue.cpp"

plant extras/x.cpp "infra/json.h"
expect 1 "folder 'extras' has no place in the layer order" "a folder outside the order"
rm -r "$tree/src/extras"
expect 0 "" "clean again"

[ "$failures" -eq 0 ] && echo "check-layers: all cases passed"
exit "$failures"
