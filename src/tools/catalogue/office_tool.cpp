#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/version.h"
#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

// The workflow that builds native DOCX, PPTX and XLSX deliverables, step by step.
ToolDefinition office_tool() {
  Json p = Json::object();
  p["action"] = choice({"plan_workspace", "check_runtime", "run_builder", "render_inspect", "finalize"},
                       "Office workflow action. Use plan_workspace -> runtime.apply_sync with returned "
                       "runtime.setup_tool -> check_runtime -> run_builder -> render_inspect -> finalize.");
  p["artifact_type"] = choice({"doc", "docx", "ppt", "pptx", "excel", "xls", "xlsx"},
                              "Native Office deliverable family. DOC/DOCX route to Documents and produce DOCX; "
                              "PPT/PPTX route to Presentations and produce PPTX; Excel/XLS/XLSX route to Spreadsheets "
                              "and produce XLSX.");
  p["task_slug"] = described("string", "Short task slug or title basis for outputs/<artifact-type>/<task-slug>/.");
  p["title"] =
      described("string", "Optional human-readable title used to derive task_slug when task_slug is absent.");
  p["workspace_ref"] = described(
      "string", "Workspace ref returned by plan_workspace, e.g. @session/outputs/<artifact-type>/<task-slug>.");
  p["builder_ref"] = described("string", "Builder ref under the planned builder/ directory, used by run_builder.");
  p["final_ref"] = described(
      "string", "Final native Office file ref under the planned final/ directory, used by render_inspect and finalize.");
  p["qa_manifest_ref"] = described(
      "string", "Optional QA manifest ref under qa/ for callers that need to identify a specific inspect result.");

  Json schema = closed_object(std::move(p), {"action", "artifact_type"});
  Json rules = Json::array();
  rules.push_back(when_const("action", "run_builder", requiring({"workspace_ref", "builder_ref"})));
  rules.push_back(when_const("action", "render_inspect", requiring({"workspace_ref", "final_ref"})));
  rules.push_back(when_const("action", "finalize", requiring({"workspace_ref", "final_ref"})));
  schema["allOf"] = std::move(rules);

  return tool("office",
              concat("Office artifact workflow controller for native DOC/DOCX, PPT/PPTX, and Excel/XLSX "
                     "deliverables. Use plan_workspace first, prepare managed Python ",
                     kManagedPythonVersion,
                     " and packages with the returned runtime.setup_tool via runtime.apply_sync, check the bundled "
                     "open-source Office runtime, run deterministic builders, render/inspect QA, then finalize only "
                     "files under final/."),
              std::move(schema));
}

}  // namespace halvet::catalogue
