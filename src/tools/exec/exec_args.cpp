#include "tools/exec/exec_args.h"

#include <algorithm>
#include <utility>

#include "infra/json_records.h"
#include "infra/text.h"

namespace halvet {

Result<ExecToolArgs> parse_exec_tool_args(const Json& value) {
  ExecToolArgs a;
  std::optional<std::string> action;
  // A null action is the wrong type, not an absent field; its key sorts first.
  if (const Json* raw = json_member(value, "action"); raw != nullptr && raw->is_null())
    return fail(json_invalid_type(*raw, "a string"));
  JsonObjectReader in(value, "struct ExecToolArgs");
  // Fields in ascending key order, so the first bad member by key order is the one named.
  in.optional("action", action)
      .optional("append_newline", a.append_newline)
      .optional("args", a.args)
      .optional("background", a.background)
      .optional("close_stdin", a.close_stdin)
      .optional("command", a.command)
      .optional("cwd_ref", a.cwd_ref)
      .optional("env", a.env)
      .optional("output_refs", a.output_refs)
      .optional("process_id", a.process_id)
      .optional("stdin_text", a.stdin_text)
      .optional("timeout_sec", a.timeout_sec);
  if (Status s = in.finish(); !s) return fail(std::move(s.error()));
  if (!action) return fail(json_missing_field("action"));
  a.action = std::move(*action);
  auto lineage = ArtifactLineageArgs::from_json(value);
  if (!lineage) return fail(std::move(lineage.error()));
  a.lineage = std::move(*lineage);
  return a;
}

Result<std::string> exec_required_text(std::string_view action, const std::optional<std::string>& value) {
  if (action == "list") return std::string();
  const std::string_view text = value ? trim(*value) : std::string_view();
  if (!text.empty()) return std::string(text);
  if (action == "run") return fail("EXEC_ARGS_INVALID: run requires non-empty command");
  return fail("EXEC_ARGS_INVALID: " + std::string(action) + " requires process_id");
}

Result<std::optional<std::string>> build_stdin_payload(const std::optional<std::string>& stdin_text,
                                                       bool append_newline, bool close_stdin) {
  std::string payload = stdin_text.value_or("");
  if (append_newline) payload.push_back('\n');
  if (!payload.empty()) return std::optional<std::string>(std::move(payload));
  if (close_stdin) return std::optional<std::string>();
  return fail(
      "EXEC_ARGS_INVALID: write requires non-empty stdin_text, append_newline=true, or close_stdin=true");
}

std::uint64_t effective_exec_timeout(std::optional<std::uint64_t> timeout_sec) {
  if (!timeout_sec) return 120;
  return std::clamp<std::uint64_t>(*timeout_sec, 1, 1800);
}

}  // namespace halvet
