#pragma once
// The arguments of one exec call: the record read from the model's JSON, the required text
// of each action, the stdin payload of a write and the effective timeout of a run.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/results/artifact_lineage.h"

namespace halvet {

struct ExecToolArgs {
  std::string action;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd_ref;
  std::optional<std::vector<std::string>> output_refs;
  std::optional<bool> background;
  std::optional<std::uint64_t> timeout_sec;
  std::optional<std::string> process_id;
  std::optional<std::string> stdin_text;
  std::optional<bool> append_newline;
  std::optional<bool> close_stdin;
  std::optional<std::map<std::string, std::string>> env;
  ArtifactLineageArgs lineage;
};

// Reads the record: no conversions, null as absent (but for action), unknown keys
// skipped. When several members are wrong the message names the one whose key sorts
// first; a missing action is reported only when every present field was well formed.
Result<ExecToolArgs> parse_exec_tool_args(const Json& value);

// The action's required text trimmed, or its "EXEC_ARGS_INVALID: ..." message. "list"
// needs nothing and gives an empty text.
Result<std::string> exec_required_text(std::string_view action, const std::optional<std::string>& value);

// The bytes a write sends (absent: stdin is only closed), or the payload message.
Result<std::optional<std::string>> build_stdin_payload(const std::optional<std::string>& stdin_text,
                                                       bool append_newline, bool close_stdin);

// 120 when absent; 0 gives 1; above 1800 gives 1800.
std::uint64_t effective_exec_timeout(std::optional<std::uint64_t> timeout_sec);

}  // namespace halvet
