#!/usr/bin/env bash
# scripts/check-layers.sh on small planted trees, one row a case: each row plants its files
# in a fresh tree over a clean base, runs the check and wants its exit code and a text.
set -uo pipefail
script="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh"
failures=0
tree=
trap '[ -n "$tree" ] && rm -rf "$tree"' EXIT

plant() {  # plant <file> <include>
  mkdir -p "$tree/src/$(dirname "$1")"
  printf '#pragma once\n#include <vector>\n#include "%s"\n' "$2" >"$tree/src/$1"
}

# The base every row starts from: downward and same-folder includes, in and between layers
# and between the subfolders of chat/ and tools/, which pass.
base() {
  plant infra/llm/client.h "infra/json.h"
  plant runtime/prefs.cpp "platform/desktop.h"
  plant main/startup.cpp "app/app_update_state.h"
  plant chat/turn/chat_turn.cpp "chat/setup/turn_setup.h"
  plant chat/setup/turn_setup.cpp "chat/requests/chat_manager.h"
  plant chat/turn_services.h "chat/requests/chat_manager.h"
  plant tools/skills/skills_tool.cpp "tools/python/python_tool.h"
  plant tools/dispatch/tool_dispatch.cpp "tools/skills/skills_tool.h"
  plant tools/files/files_tool.cpp "tools/tool_call.h"
  plant export/export_pdf.cpp "tools/web_fetch/web_fetch_tool.h"
}

# Each row: want-rc | want-text | case | file include [| file include ...]
cases=(
  '0||the base: downward and same-folder includes'
  '1|infra/llm/config.h:3: includes "runtime/prefs.h"|infra/llm reaching up into runtime|infra/llm/config.h runtime/prefs.h'
  '1|tools/catalogue/defs.cpp:3: includes "chat/requests/chat_manager.h"|tools reaching up into chat|tools/catalogue/defs.cpp chat/requests/chat_manager.h'
  '1|folder '\''extras'\'' has no place in the layer order|a folder outside the layer order|extras/x.cpp infra/json.h'
  '1|chat/setup/turn_records.cpp:3: includes "chat/turn/chat_turn.h"|chat/setup reaching up into chat/turn|chat/setup/turn_records.cpp chat/turn/chat_turn.h'
  '0||chat/turn including chat/setup|chat/turn/turn_entry.cpp chat/setup/turn_records.h'
  '1|subfolder '\''chat/extras'\'' has no place in the order of chat/|a chat subfolder outside the order|chat/extras/x.cpp infra/json.h'
  '0||the allowed include of the setup records by the diagnostics|chat/progress_pack/turn_diagnostics.h chat/setup/turn_records.h'
  '1|chat/progress_pack/ledger_lines.h:3: includes "chat/setup/turn_records.h"|the same include from another file|chat/progress_pack/ledger_lines.h chat/setup/turn_records.h'
  '1|tools/python/run_flow.cpp:3: includes "tools/skills/skills_tool.h"|tools/python reaching up into tools/skills|tools/python/run_flow.cpp tools/skills/skills_tool.h'
  '1|tools/files/files_write.cpp:3: includes "export/export_files.h"|tools reaching up into export|tools/files/files_write.cpp export/export_files.h'
  '1|tools/tool_call.h:3: includes "tools/results/result_rows.h"|the loose tools files reaching up into a subfolder|tools/tool_call.h tools/results/result_rows.h'
  '1|subfolder '\''tools/extras'\'' has no place in the order of tools/|a tools subfolder outside the order|tools/extras/x.h tools/tool_call.h'
)

for row in "${cases[@]}"; do
  IFS='|' read -r -a f <<<"$row"
  tree=$(mktemp -d)
  base
  for ((i = 3; i < ${#f[@]}; i++)); do
    read -r file include <<<"${f[i]}"
    plant "$file" "$include"
  done
  out=$("$script" "$tree/src" 2>&1)
  rc=$?
  if [ "$rc" -ne "${f[0]}" ] || ! grep -qF -- "${f[1]}" <<<"$out"; then
    echo "FAIL ${f[2]}: rc=$rc (want ${f[0]}), output: $out"
    failures=$((failures + 1))
  fi
  rm -rf "$tree"
  tree=
done

[ "$failures" -eq 0 ] && echo "check-layers: all ${#cases[@]} cases passed"
exit "$failures"
