#pragma once
// The JSON results that stand in for a tool call that was not dispatched or whose dispatch
// failed: the malformed-call record (for arguments the stream layer marked unusable), the
// empty-arguments record, and the tool error record built from a dispatcher's error text.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/messages.h"

namespace halvet {

inline constexpr std::string_view kMalformedCallError = "Tool call rejected - malformed arguments";
inline constexpr std::string_view kEmptyArgumentsError = "Tool call rejected - empty or missing arguments";

// What the stream finaliser's marker object says about an unusable call; a key of another
// JSON type counts as absent.
struct MalformedToolCallMarker {
  std::optional<std::string> category;
  std::optional<bool> retryable;
  std::optional<bool> repaired;
  std::optional<std::string> provider;
  std::optional<bool> strict_fallback_used;
  std::optional<std::string> tool_name;
  std::optional<std::string> action_hint;
  std::optional<std::string> path_hint;
  std::optional<std::uint64_t> raw_arguments_len;
  bool operator==(const MalformedToolCallMarker&) const = default;
};

// Only for an object whose `__malformed_tool_call` is the boolean true: its `__reason`
// text, or "invalid_tool_arguments" when that is no text.
std::optional<std::string> malformed_reason(const Json& arguments);

MalformedToolCallMarker read_malformed_marker(const Json& arguments);

std::string malformed_category_or_default(const std::optional<std::string>& category);

// The transactional-write advice for a `files` write or append, else the plain retry text.
std::string malformed_retry_hint(std::string_view tool_name, const std::optional<std::string>& action_hint);

// The record of a marked call; writes its INFO line.
Json malformed_call_record(const LlmToolCall& call, std::string_view reason, const MalformedToolCallMarker& marker);

// {"error": "Tool call rejected - empty or missing arguments"}, naming the members the
// offered definition requires (and listing them as "required") when there are any; writes
// its INFO line.
Json empty_arguments_record(const LlmToolCall& call, const std::vector<std::string>& required = {});

// {"error": "TOOL_UNKNOWN: no tool named '<name>'; this turn offers: <names>", "error_code"}
// for a name that is no tool at all: the offered names in order, the first 40 of them.
Json unknown_tool_record(std::string_view name, const std::set<std::string>& offered);

// {"error": text} for a plain text; the JSON object a text carries (after an optional
// "CODE:" prefix), completed with `error_code`, `hint` and `error`.
Json tool_error_record(std::string_view error_text);

}  // namespace halvet
