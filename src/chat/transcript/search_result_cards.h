#pragma once
// Readers of search result records shared by the turn's search cards and the step's run
// samples.
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace halvet {

// The record's own member when it is a string (even a blank one), else the member that
// lookup_tool_input finds when it is a string; trimmed, nothing when empty.
std::optional<std::string> tool_input_string(const Json& record, std::string_view name);

}  // namespace halvet
