#pragma once
// Readers of one finished tool call shared by the result forms: the base name by which a
// tool is recognised, the action the call asked for and whether a skills result is a script
// run. Pure; they never fail.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet {

// The part of the name after its last "__" (the whole name without one), trimmed and in
// ASCII lower case: "mcp_docs__Web_Search" gives "web_search".
std::string tool_base_name(std::string_view tool_name);

// The arguments' "action" when the arguments have that member (whatever its value), else
// the result's; only a non-blank text counts, trimmed and ASCII lower-cased.
std::optional<std::string> tool_call_action(const Json& arguments, const Json& result);

// A skills result that ran a script: never with "selection_error" or "suppress_source"
// true; else "tool_action" (or, without it, "action") equal to "run_script", a
// "python_action" of "run" (both ASCII case ignored, not trimmed), or a "runner" of exec,
// node or python.
bool is_skill_script_run_result(const Json& result);

}  // namespace halvet
