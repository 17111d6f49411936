#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/version.h"
#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

// Manages the runtime bootstrap, managed Python, workspace environments and dependency
// sync.
ToolDefinition runtime_tool() {
  Json p = Json::object();
  p["action"] = choice({"status", "ensure_bootstrap", "ensure_python", "ensure_workspace_env", "plan_sync",
                        "apply_sync", "freeze", "rebuild"});
  p["python_version"] = described("string", concat("Optional managed Python version; only ", kManagedPythonVersion,
                                                        " is available. Default ", kManagedPythonVersion, "."));
  p["dependencies"] = string_array(
      "Direct dependency specs for plan_sync/apply_sync. Do not send these with ensure_workspace_env.");
  p["skill_dependencies"] = string_array(
      "Skill-derived dependency specs for plan_sync/apply_sync. Do not send these with ensure_workspace_env.");

  return tool("runtime",
              "Manage Halvet runtime bootstrap, managed Python, workspace envs, and dependency sync with "
              "approval-gated mutations.",
              closed_object(std::move(p), {"action"}));
}

}  // namespace halvet::catalogue
