/*
 * Sorts a finished tool call into one category by a ladder of tests in which the first match wins.
 * Tools with rules of their own are settled by base name before the shape of the result is looked
 * at, so rows inside a files result cannot turn it into search material. For other tools the
 * search and fetch shapes come first, then the MCP payload kind, and signs of workspace files
 * last. The MCP key list reuses this ladder and answers only where it recognised nothing.
 */
#include "tools/results/tool_result_category.h"

#include <initializer_list>
#include <string_view>

#include "infra/text.h"
#include "infra/tool_result/result_digest.h"
#include "tools/results/fetch_rows.h"
#include "tools/results/result_extraction.h"
#include "tools/results/summary_values.h"
#include "tools/results/tool_call_helpers.h"

namespace halvet {

namespace {

// The member as trimmed, ASCII lower-cased text when it is a JSON string.
std::optional<std::string> lowered_text_member(const Json* value) {
  // A blank string comes back as an empty text, not as nothing, so a caller that falls back on
  // absence does not fall back for it.
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return ascii_lower(trim(value->get_ref<const std::string&>()));
}

// Only the JSON boolean true counts; the text "true" or the number 1 does not.
bool is_true_member(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  return member != nullptr && member->is_boolean() && member->get<bool>();
}

// Takes a pointer so that has_workspace_outputs can pass on a result_files object that may be
// missing.
bool nonempty_text_member(const Json* value, std::string_view key) {
  return summary::text_at(value, key).has_value();
}

// The reads of the files tool: what they return is the answer the model asked for, so they
// stand as an envelope with the raw payload (the listing, the lines, the file facts) rather
// than as a receipt of counts. The listings and file queries count among them: a receipt of
// an ls holds only how many entries there were, and the stored-result read is not offered.
ToolResultCategory classify_files(const Json& arguments, const Json& result) {
  auto action = lowered_text_member(json_member(arguments, "action"));
  // The result's action is read only when the arguments have none or it is not a string. A blank
  // action in the arguments still wins and then matches no read word.
  if (!action) action = lowered_text_member(json_member(result, "action"));
  const std::string word = action.value_or("");
  for (std::string_view read : {"head", "tail", "grep", "cat", "ls", "tree", "find", "stat", "exists"}) {
    if (word == read) return ToolResultCategory::derivative_read;
  }
  // Every other action ends here, as does a call with no action at all.
  return ToolResultCategory::workspace_artifact;
}

ToolResultCategory classify_images(const Json& arguments, const Json& result) {
  // Presence decides here, unlike in classify_files: a numeric action in the arguments hides the
  // result's action and leads to unknown. A missing action is passed on as JSON null, which reads
  // as no text.
  const Json* action = json_member(arguments, "action");
  if (action == nullptr) action = json_member(result, "action");
  auto text = summary::text_value(action == nullptr ? Json() : *action);
  if (!text) return ToolResultCategory::unknown;
  if (ascii_lower(*text) == "analyze") return ToolResultCategory::semantic_source;
  return ToolResultCategory::workspace_artifact;
}

ToolResultCategory classify_skills(const Json& arguments, const Json& result) {
  // The flags come before the action, so a "load" that reports a selection error is tool state and
  // not source material.
  if (is_true_member(result, "selection_error") || is_true_member(result, "suppress_source")) {
    return ToolResultCategory::state_result;
  }
  const auto action = tool_call_action(arguments, result);
  // An empty optional equals none of these texts, so a call without a usable action goes on to the
  // test for workspace files.
  if (action == "read_resource") return ToolResultCategory::skill_resource_context_load;
  if (action == "load") return ToolResultCategory::semantic_source;
  if (action == "list") return ToolResultCategory::state_result;
  return has_workspace_outputs(arguments, result) ? ToolResultCategory::workspace_artifact
                                                  : ToolResultCategory::unknown;
}

}  // namespace

ToolResultCategory classify_result_category(std::string_view tool_name, const Json& arguments, const Json& result) {
  // Builds a payload view just for this call; a caller that already holds one should use the other
  // overload, so that the view is not built twice.
  return classify_result_category(tool_name, arguments, ResultPayload(result));
}

ToolResultCategory classify_result_category(std::string_view tool_name, const Json& arguments,
                                            const ResultPayload& view) {
  const Json& result = view.result();
  const std::string base = tool_base_name(tool_name);
  // Name rules use the base name, so "mcp_docs__files" is classified like "files" and never
  // reaches the MCP test below.
  if (base == "user" || base == "office") return ToolResultCategory::state_result;
  if (base == "tool_result_read") return ToolResultCategory::derivative_read;
  if (base == "files") return classify_files(arguments, result);
  if (base == "images") return classify_images(arguments, result);
  if (base == "skills") return classify_skills(arguments, result);

  const Json* args = arguments_or_null(arguments);
  if (is_search_result_payload(result) || has_search_query_rows(view)) return ToolResultCategory::semantic_source;
  if (extract_search_result_rows(tool_name, args, view)) return ToolResultCategory::semantic_source;
  if (summary::is_fetch_rows_result(view)) return ToolResultCategory::semantic_source;
  // These names come after the shape tests, but both give the same category, so the order among
  // them does not affect the answer.
  if (base == "ask" || base == "fetch" || base == "web_fetch") return ToolResultCategory::semantic_source;
  if (summary::is_mcp_tool_name(tool_name)) {
    // A payload of another kind, such as a text preview, is not enough for source material and
    // goes on to the test for workspace files.
    const McpPrimaryPayloadKind kind = view.primary().kind;
    if (kind == McpPrimaryPayloadKind::structured || kind == McpPrimaryPayloadKind::text) {
      return ToolResultCategory::semantic_source;
    }
  }
  // Comes last on purpose: a result already recognised as source material keeps that category even
  // when it also names files.
  if (has_workspace_outputs(arguments, result)) return ToolResultCategory::workspace_artifact;
  return ToolResultCategory::unknown;
}

bool has_workspace_outputs(const Json& arguments, const Json& result) {
  if (path_handles_of_result(result)) return true;
  // A non-empty array counts whatever its elements are, so plain texts in path_handles, which
  // path_handles_of_result passes over, still mark the result.
  for (std::string_view key : {"output_paths", "path_handles"}) {
    const Json* list = json_member(result, key);
    if (list != nullptr && list->is_array() && !list->empty()) return true;
  }
  if (nonempty_text_member(&result, "file_path") || nonempty_text_member(&result, "session_file_path")) return true;
  const Json* files = json_member(result, "result_files");
  if (nonempty_text_member(files, "results_ndjson") || nonempty_text_member(files, "bundle_dir")) return true;
  return nonempty_text_member(&arguments, "path_ref");
}

std::optional<std::string> path_handles_of_result(const Json& result) {
  const Json* handles = json_member(result, "path_handles");
  if (handles == nullptr || !handles->is_array()) return std::nullopt;
  std::optional<std::string> least;
  for (const Json& element : *handles) {
    const Json* handle = json_member(element, "handle");
    if (handle == nullptr || !handle->is_string()) continue;
    auto text = path_reference_text(handle->get_ref<const std::string&>());
    // Keeps a running minimum, so the order of the array does not matter: usable texts b, a, c
    // give a.
    if (text && (!least || *text < *least)) least = std::move(text);
  }
  return least;
}

std::optional<std::vector<std::string>> mcp_payload_key_list(std::string_view tool_name, const Json& arguments,
                                                             const Json& result) {
  if (!summary::is_mcp_tool_name(tool_name)) return std::nullopt;
  // Runs the whole classification, so a tool whose payload was recognised in any way gets no key
  // list.
  if (classify_result_category(tool_name, arguments, result) != ToolResultCategory::unknown) return std::nullopt;
  std::vector<std::string> keys;
  if (result.is_object()) {
    for (const auto& [key, value] : result.items()) keys.push_back(key);
  }
  // An empty list means an object without keys or a value that is not an object; it differs from
  // the missing value returned above.
  return keys;
}

}  // namespace halvet
