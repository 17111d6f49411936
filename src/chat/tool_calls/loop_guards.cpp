/*
 * Keeps per-turn counters and refuses a tool call when they show the turn is going in circles. The
 * checks take their state as const and return a ready error record or nothing, while the update
 * functions take a call's result and change what later checks see. Repeated failures are keyed by
 * a text signature, so building, prefix lookup and erasing must agree on one format. Discovery
 * calls are judged by how many were made, how broadly they asked and whether a result brought
 * anything beyond the previous one.
 */
#include "chat/tool_calls/loop_guards.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_error_code.h"
#include "infra/text.h"
#include "mcp/mcp_result.h"
#include "mcp/mcp_servers/mcp_call_mediation.h"
#include "tools/results/artifact_store.h"
#include "tools/results/mcp_discovery.h"
#include "tools/results/result_payload.h"

namespace halvet {
namespace {

// Both limits take from the front of the sorted `seen_tools`: with ten tools seen, the record
// lists the first eight and its hint spells out the first six.
constexpr std::size_t kDiscoveryCandidateLimit = 8;
constexpr std::size_t kDiscoveryHintNameLimit = 6;

// `path_ref`, or `path` when `path_ref` is absent; null when the value taken is no text.
const Json* guard_path_value(const Json& arguments) {
  if (!arguments.is_object()) return nullptr;
  const Json* value = json_member(arguments, "path_ref");
  if (!value) value = json_member(arguments, "path");
  return value && value->is_string() ? value : nullptr;
}

// Only picks the wording of the hint, not whether a call is blocked. Case and backslashes are
// evened out first, so "Data\Source_Index\a.json" matches, while "my_source_index/a.json" does
// not: the folder name must start the path or follow a slash.
bool reads_source_index_internals(const LlmToolCall& call) {
  if (ascii_lower(trim(call.name)) != "files") return false;
  const Json* value = guard_path_value(call.arguments);
  if (!value) return false;
  std::string path = ascii_lower(value->get_ref<const std::string&>());
  std::replace(path.begin(), path.end(), '\\', '/');
  return path.find("/source_index/") != std::string::npos || path.starts_with("source_index/");
}

bool is_broker_discovery_role(const McpTurnTool& target) {
  return target.role == McpToolRole::Discovery || target.role == McpToolRole::Inspect;
}

// A non-empty array, or a text that is not blank.
bool names_something(const Json* value) {
  if (!value) return false;
  if (value->is_array()) return !value->empty();
  return value->is_string() && !trim(value->get_ref<const std::string&>()).empty();
}

// What every signature of the call's tool begins with: the trimmed lower-cased name and "|".
std::string signature_prefix(const LlmToolCall& call) {
  std::string prefix = ascii_lower(trim(call.name));
  // The bar keeps apart tools whose names begin alike: "files|" is no prefix of a "files_x|"
  // signature.
  prefix += '|';
  return prefix;
}

// Whether a signature of this tool has failed at least `streak` times in a row. The whole
// signature (the compact arguments for most tools) is built only when one has.
bool tool_has_streak(const ToolLoopGuardState& state, const std::string& prefix, std::uint64_t streak) {
  // Relies on the map being ordered: signatures with the same prefix are neighbours, so the scan
  // can start at the lower bound and stop at the first key without the prefix.
  for (auto it = state.failure_streaks.lower_bound(prefix);
       it != state.failure_streaks.end() && it->first.starts_with(prefix); ++it) {
    if (it->second >= streak) return true;
  }
  return false;
}

// Absent, non-text and blank members all come out as "", which is_broad_discovery_call counts on
// for both the pattern and the mode.
std::string trimmed_text_or_empty(const Json* value) {
  return value && value->is_string() ? std::string(trim(value->get_ref<const std::string&>())) : std::string();
}

}  // namespace

std::string tool_call_signature(const LlmToolCall& call) {
  std::string tool = ascii_lower(trim(call.name));
  if (tool != "files") {
    tool += '|';
    append_json_text(tool, call.arguments);
    return tool;
  }
  // Only action and path identify a `files` call, so changing another argument does not start a
  // new streak: {"action":" Read ","path":"a/B.txt","limit":5} gives "files|read|a/B.txt". The
  // path keeps its case.
  const Json* action = call.arguments.is_object() ? json_member(call.arguments, "action") : nullptr;
  const std::string action_text =
      action && action->is_string() ? ascii_lower(trim(action->get_ref<const std::string&>())) : "?";
  const Json* path = guard_path_value(call.arguments);
  const std::string_view path_text = path ? trim(path->get_ref<const std::string&>()) : std::string_view();
  return tool + "|" + action_text + "|" + std::string(path_text);
}

std::optional<Json> check_tool_loop_guard(const ToolLoopGuardState& state, const LlmToolCall& call) {
  // A cheap filter only: it may pass because of another signature of the same tool, so the exact
  // signature is still looked up below.
  if (!tool_has_streak(state, signature_prefix(call), 2)) return std::nullopt;
  const auto found = state.failure_streaks.find(tool_call_signature(call));
  if (found == state.failure_streaks.end() || found->second < 2) return std::nullopt;
  const char* hint = reads_source_index_internals(call)
                         ? "Use structured tool outputs instead of directly reading source_index internals."
                         : "Try a different tool or adjust arguments instead of repeating the same failing call.";
  return Json{{"error", kToolLoopGuardBlocked},
              {"reason", "blocked repeated failing tool call after " + std::to_string(found->second) +
                             " consecutive failures"},
              {"retryable", false},
              {"hint", hint}};
}

void record_tool_call_outcome(ToolLoopGuardState& state, const LlmToolCall& call, const Json& result, bool failed) {
  const bool failing =
      tool_result_status(result, failed) == "error" || error_text_of(result) || mcp_result_is_error(result);
  if (!failing) {
    // Every entry has a streak of at least 1: without one for this tool there is nothing to end.
    if (tool_has_streak(state, signature_prefix(call), 1)) state.failure_streaks.erase(tool_call_signature(call));
    return;
  }
  auto& streak = state.failure_streaks[tool_call_signature(call)];
  // A first failure creates the entry at 0 and raises it to 1 here. The cap stops a full counter
  // from wrapping to 0, which would lift the block.
  if (streak < UINT64_MAX) ++streak;
}

std::string mcp_discovery_hint(const McpDiscoveryGuardState& state) {
  std::vector<std::string> names;
  // The set is sorted, so these are the first names in byte order, not the ones seen last.
  for (const auto& name : state.seen_tools) {
    if (names.size() == kDiscoveryHintNameLimit) break;
    names.push_back(name);
  }
  if (names.size() <= 2) {
    return "Stop broad MCP browsing. Ask one narrowing question or summarize the best current options.";
  }
  return "Stop browsing and summarize the shortlist. Candidate tools already seen: " + join_texts(names, ", ") + ".";
}

std::optional<Json> check_mcp_discovery_guard(const McpDiscoveryGuardState& state, const LlmToolCall& call,
                                              const McpTurnTool& target) {
  // `target.role_groups` must be set, as it is read unconditionally. Execute tools pass however
  // high the counters are, which leaves the turn a way to reset them.
  if (!target.role_groups->broker_like || !is_broker_discovery_role(target)) return std::nullopt;
  std::string error;
  std::string reason;
  const std::uint64_t calls = state.discovery_calls + state.inspect_calls;
  // The counters hold calls already recorded, so four low-yield calls in a row are let through and
  // the fifth is refused; likewise the eleventh call in total or the fourth broad one in a row.
  // When both limits are passed, the low-yield code wins.
  if (state.low_yield_streak > 3) {
    error = kMcpNoNewInformation;
    reason = "blocked repeated MCP discovery after " + std::to_string(state.low_yield_streak) +
             " consecutive low-yield discovery/inspect calls";
  } else if (calls > 9 || state.broad_query_streak > 2) {
    error = kMcpDiscoveryBudgetReached;
    // The total is reported even when the broad streak was the trigger, so three broad calls alone
    // read "after 3".
    reason = "blocked MCP discovery after " + std::to_string(calls) +
             " discovery/inspect calls without converging to execution";
  } else {
    return std::nullopt;
  }
  Json candidates = Json::array();
  for (const auto& name : state.seen_tools) {
    if (candidates.size() == kDiscoveryCandidateLimit) break;
    candidates.push_back(name);
  }
  return Json{{"error", std::move(error)},
              {"reason", std::move(reason)},
              {"retryable", false},
              {"tool_name", call.name},
              {"hint", mcp_discovery_hint(state)},
              {"candidate_tools", std::move(candidates)}};
}

bool is_broad_discovery_call(const Json& arguments) {
  if (!arguments.is_object()) return true;
  const Json* pattern_value = json_member(arguments, "pattern");
  if (!pattern_value) pattern_value = json_member(arguments, "query");
  const std::string pattern = trimmed_text_or_empty(pattern_value);
  // Tested before the narrowing keys, so a pattern like "*" counts as broad even beside a category
  // or a tool name.
  if (scalar_count(pattern) == 1) return true;

  const Json* categories = json_member(arguments, "categories");
  const Json* tool_names = json_member(arguments, "tool_name");
  if (!tool_names) tool_names = json_member(arguments, "tool_names");
  if ((categories && categories->is_array() && !categories->empty()) || names_something(tool_names) ||
      !pattern.empty()) {
    return false;
  }
  // Nothing narrows the call at this point. A missing mode reads as "" and counts as listing, so
  // the limit matters only for a mode outside the list: mode "full" is broad with limit 60, but
  // not with limit 50 or none.
  const std::string mode = ascii_lower(trimmed_text_or_empty(json_member(arguments, "mode")));
  static constexpr std::string_view kListingModes[] = {"",       "basic",   "names",      "custom",
                                                       "summary", "categories", "by_category"};
  if (std::find(std::begin(kListingModes), std::end(kListingModes), mode) != std::end(kListingModes)) return true;
  const Json* limit = json_member(arguments, "limit");
  if (!limit) return false;
  // nlohmann counts unsigned numbers as integers too, so this test goes first; a value beyond the
  // signed range would be misread by the next one.
  if (limit->is_number_unsigned()) return limit->get<std::uint64_t>() > 50;
  if (limit->is_number_integer()) return limit->get<std::int64_t>() > 50;
  return false;
}

void update_mcp_discovery_guard(McpDiscoveryGuardState& state, const LlmToolCall& call, const Json& result,
                                bool failed, const McpTurnTool& target) {
  if (!target.role_groups->broker_like) return;
  switch (target.role) {
    case McpToolRole::Execute:
      // Running a tool ends the browsing even if the call failed. `seen_tools` stays, so tools
      // listed earlier do not count as new afterwards.
      state.discovery_calls = 0;
      state.inspect_calls = 0;
      state.broad_query_streak = 0;
      state.low_yield_streak = 0;
      state.last_names_signature.reset();
      state.last_result_fingerprint.reset();
      return;
    case McpToolRole::Unknown:
      return;
    case McpToolRole::Inspect:
      ++state.inspect_calls;
      state.broad_query_streak = 0;
      break;
    case McpToolRole::Discovery:
      ++state.discovery_calls;
      state.broad_query_streak = is_broad_discovery_call(call.arguments) ? state.broad_query_streak + 1 : 0;
      break;
  }

  std::vector<std::string> names = mcp_result_tool_names(result);
  // Makes the signature independent of listing order and repeats: "b, a, b" and "a, b" both give
  // "a|b".
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::size_t new_names = 0;
  for (const auto& name : names) new_names += state.seen_tools.insert(name).second ? 1 : 0;
  std::optional<std::string> names_signature;
  if (!names.empty()) names_signature = join_texts(names, "|");

  const ResultPayload view(result);
  std::optional<std::string> fingerprint = to_json_text(summary::summarize_mcp_discovery_result(view.payload()));
  if (fingerprint->empty()) fingerprint.reset();

  // Two absent values are no match, so a result without names does not repeat another one by that
  // alone.
  const auto same = [](const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && *a == *b;
  };
  bool low_yield = failed || result_reports_error(view);
  if (!low_yield && !names.empty()) {
    // Listing a and b, then c, then a and b again adds nothing the third time, yet its names
    // differ from the previous result's, so it is low yield only if the summaries match.
    low_yield = new_names == 0 && (same(names_signature, state.last_names_signature) ||
                                   same(fingerprint, state.last_result_fingerprint));
  } else if (!low_yield) {
    low_yield = same(fingerprint, state.last_result_fingerprint);
  }
  state.low_yield_streak = low_yield ? state.low_yield_streak + 1 : 0;
  // Replaced after the comparison, even by a failed or nameless result, so the next call is
  // measured against the one directly before it.
  state.last_names_signature = std::move(names_signature);
  state.last_result_fingerprint = std::move(fingerprint);
}

}  // namespace halvet
