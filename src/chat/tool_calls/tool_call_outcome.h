#pragma once
// What executing one tool call of a model reply hands back to the turn loop.
#include <optional>
#include <string>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "runtime/session/mcp_session_records.h"

namespace halvet {

// The capability class of the called tool; held in memory only.
enum class ToolCapabilityClass { search, fetch, patent_or_paper, other };

// What kind of retrieval the call was, for the turn's evidence bookkeeping.
enum class ToolCallKind { StructuredSearch, ContentFetch, WebSearch, Other };

// Present when the skill-authoring step took the call over: the call's trimmed action
// and the target skill, if named.
struct SkillAuthoringTakeover {
  std::string action;
  std::optional<std::string> skill_name;
  bool operator==(const SkillAuthoringTakeover&) const = default;
};

struct ToolCallOutcome {
  LlmToolCall tool_call;  // as executed: null-stripped arguments or the authoring replacement
  std::optional<SkillAuthoringTakeover> skill_authoring;
  std::optional<McpTurnTool> mcp_target;
  // Why the call was not dispatched: "tool_loop", "mcp_discovery", "malformed" or
  // "malformed_empty". Absent for a dispatched call, also when the dispatcher failed.
  std::optional<std::string> blocked_by;
  Json result;       // the tool's result or the guard, malformed-call or error record
  // The result's trimmed `schema_fingerprint` text as the tool returned it, before the
  // loop's side effects rewrite the result (the stored artifact records it).
  std::optional<std::string> schema_fingerprint;
  bool failed = false;  // false only when the dispatcher returned a result
  ToolCapabilityClass capability_class = ToolCapabilityClass::other;
  ToolCallKind call_kind = ToolCallKind::Other;
};

}  // namespace halvet
