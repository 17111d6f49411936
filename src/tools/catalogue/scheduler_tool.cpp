#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

namespace {

// The branch that requires `field` when trigger_mode is `mode`.
Json trigger_branch(std::string_view mode, std::string_view field) {
  Json test = Json::object();
  test["const"] = std::string(mode);
  Json out = requiring({field});
  out["properties"] = Json::object();
  out["properties"]["trigger_mode"] = std::move(test);
  return out;
}

}  // namespace

// Creates a one-time scheduled task that runs later as an unattended turn.
ToolDefinition scheduler_tool() {
  Json p = Json::object();
  p["action"] = choice({"create_one_time"});
  p["prompt"] = described("string", "Task content to execute when triggered.");
  p["name"] = described("string", "Optional task name.");
  p["trigger_mode"] = choice({"after_minutes", "at_local_datetime"});
  p["after_minutes"] = typed("integer");
  p["after_minutes"]["minimum"] = 1u;
  p["local_datetime"] = described("string", "Local datetime in format YYYY-MM-DD HH:MM (24-hour).");

  Json schema = closed_object(std::move(p), {"action", "prompt", "trigger_mode"});
  Json branches = Json::array();
  branches.push_back(trigger_branch("after_minutes", "after_minutes"));
  branches.push_back(trigger_branch("at_local_datetime", "local_datetime"));
  schema["anyOf"] = std::move(branches);

  return tool("scheduler",
              "Create one-time scheduled tasks for future execution. Translate natural-language scheduling requests "
              "into these structured fields instead of relying on keyword parsing. This tool does not execute the "
              "task immediately; create the future task and stop unless the user explicitly asks for both now and "
              "later.",
              std::move(schema));
}

}  // namespace halvet::catalogue
