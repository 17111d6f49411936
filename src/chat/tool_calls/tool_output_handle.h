#pragma once
// The check of one explicit "@tool:" entry of a tool result's path_handles list.
#include <string>
#include <variant>

#include "infra/json.h"
#include "runtime/session/path_handles.h"

namespace halvet {

struct ToolHandleNotApplicable {};
struct ToolHandleDropped {
  std::string message;
};
struct ToolHandlePublished {
  std::string handle;
  PathHandleEntry entry;  // kind tool_output, readable, not writable, not expiring
  Json json;              // {"handle", "kind": "tool_output", "path", "readable": true, "writable": false}
};
using ToolHandleOutcome = std::variant<ToolHandleNotApplicable, ToolHandleDropped, ToolHandlePublished>;

// Not applicable unless the element is an object whose trimmed "handle" text begins with
// "@tool:". Dropped, with its message, when "path" is missing or blank, not absolute after
// home expansion, or names nothing on disk. Changes nothing.
ToolHandleOutcome register_tool_output_handle(const Json& element);

}  // namespace halvet
