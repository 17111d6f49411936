#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"
#include "tools/catalogue/tool_catalogue.h"

namespace halvet::catalogue {

namespace {

Json run_argument_item() {
  Json p = Json::object();
  p["flag"] = described("string", "Optional CLI flag, e.g. --voc-path");
  p["value_ref"] =
      described("string", "Argument value. Required for value_kind=path|literal. Omit for value_kind=flag.");
  p["path_intent"] = choice({"read", "write"},
                            "Required when value_kind=path unless the flag name already implies read/write intent. "
                            "Use read for inputs and write for outputs/workspaces.");
  p["value_kind"] = choice({"path", "literal", "flag"},
                           "path=resolve handle ref, literal=pass value_ref literally, flag=emit bare switch with no "
                           "value_ref.");
  return closed_object(std::move(p), {"value_kind"});
}

Json output_binding_item() {
  Json p = Json::object();
  p["key"] = described("string",
                       "Stable binding key exposed in declared_output_bindings and used to derive an unambiguous "
                       "per-key env alias when available.");
  p["path_ref"] = described("string",
                            "Writable handle path for the artifact file, e.g. @session/images/chart.png or "
                            "@folder:project/reports/output.json.");
  return closed_object(std::move(p), {"key", "path_ref"});
}

}  // namespace

// Probes, prepares and runs Python in the managed runtime; carries the lineage properties.
ToolDefinition python_tool() {
  Json p = Json::object();
  p["action"] = choice({"probe", "ensure", "run"},
                       "probe=inspect runtime status, ensure=prepare managed Python/env, run=execute script");
  p["auto_install"] = described(
      "boolean", "Only for ensure. If true, request approval and apply the managed Halvet runtime bootstrap.");
  p["script_ref"] = described(
      "string",
      "Required for run. Path handle for a session script, a writable skill-workspace copy, or a loaded-skill source "
      "file. Bundled scripts listed by skills.load should use skills action='run_script' with script_id. Use "
      "python.run for session scripts, writable skill-workspace copies, or direct Python execution when a script was "
      "explicitly staged outside the bundled script catalog.");
  p["args"] = described("array", "Optional structured arguments for run action");
  p["args"]["items"] = run_argument_item();
  p["artifact_mode"] = choice(
      {"compute_only", "artifact_optional", "artifact_required"},
      "Optional run contract. compute_only=no file artifact expected, artifact_optional=file outputs may be produced, "
      "artifact_required=caller expects reusable file artifacts and must declare output_dir_ref, outputs, or "
      "write-intent path args.");
  p["output_dir_ref"] = described(
      "string",
      "Optional writable directory handle for reusable file artifacts. Exposed to the script via "
      "HALVET_PYTHON_OUTPUT_DIR and used for output discovery when artifact_mode expects files. This is the only "
      "contract field that populates HALVET_PYTHON_OUTPUT_DIR.");
  p["outputs"] = described(
      "array",
      "Optional explicit artifact file bindings for run action. Each item becomes a declared output path contract "
      "and is exposed via HALVET_PYTHON_OUTPUT_BINDINGS_JSON; unambiguous keys may also expose convenience per-key "
      "env vars like HALVET_PYTHON_OUTPUT_REPORT_JSON. outputs[] alone does not populate HALVET_PYTHON_OUTPUT_DIR.");
  p["outputs"]["items"] = output_binding_item();
  p["cwd_ref"] = described(
      "string",
      "Optional writable working-directory handle. Allowed: @session or @skillws:<name> (with optional suffix). "
      "Default @session for session scripts; use the matching @skillws:<name> for loaded-skill scripts.");
  p["timeout_sec"] = described("integer", "Execution timeout in seconds for run action");

  return tool("python",
              "Probe, prepare, and run Python inside Halvet managed runtime environments. Install flow is "
              "approval-gated and defaults to workspace-scoped managed envs.",
              add_lineage_schema_properties(closed_object(std::move(p), {"action"})));
}

}  // namespace halvet::catalogue
