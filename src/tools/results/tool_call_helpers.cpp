/*
 * Tells what a tool call was from its name and loosely typed JSON; a member of the wrong type
 * counts as no evidence instead of raising an error.
 */
#include "tools/results/tool_call_helpers.h"

#include "infra/json_fields.h"
#include "infra/text.h"

namespace halvet {

std::string tool_base_name(std::string_view tool_name) {
  const std::size_t cut = tool_name.rfind("__");
  // The last separator decides, even inside a longer run: "a___b" gives "b", and a name ending in
  // "__" gives an empty base.
  const std::string_view base = cut == std::string_view::npos ? tool_name : tool_name.substr(cut + 2);
  return ascii_lower(trim(base));
}

std::optional<std::string> tool_call_action(const Json& arguments, const Json& result) {
  const Json* action = json_member(arguments, "action");
  if (action == nullptr) action = json_member(result, "action");
  auto text = nonblank_text_of(action);
  if (!text) return std::nullopt;
  return ascii_lower(*text);
}

bool is_skill_script_run_result(const Json& result) {
  const auto flag_true = [&](std::string_view key) {
    const Json* v = json_member(result, key);
    return v != nullptr && v->is_boolean() && v->get<bool>();
  };
  // These two flags are tested first because they overrule every run marker read below.
  if (flag_true("selection_error") || flag_true("suppress_source")) return false;
  const Json* action = json_member(result, "tool_action");
  if (action == nullptr) action = json_member(result, "action");
  if (action != nullptr && action->is_string() && ascii_iequals(action->get_ref<const std::string&>(), "run_script")) {
    return true;
  }
  // An action other than "run_script" does not end the test; python_action and then runner can
  // still mark the result as a run.
  const Json* python_action = json_member(result, "python_action");
  if (python_action != nullptr && python_action->is_string() &&
      ascii_iequals(python_action->get_ref<const std::string&>(), "run")) {
    return true;
  }
  const Json* runner = json_member(result, "runner");
  if (runner != nullptr && runner->is_string()) {
    const std::string word = ascii_lower(runner->get_ref<const std::string&>());
    if (word == "exec" || word == "node" || word == "python") return true;
  }
  return false;
}

}  // namespace halvet
