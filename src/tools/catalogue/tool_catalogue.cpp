#include "tools/catalogue/tool_catalogue.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"

namespace halvet {

std::vector<ToolDefinition> build_tool_catalogue() {
  using namespace catalogue;
  std::vector<ToolDefinition> out;
  out.reserve(14);
  out.push_back(web_fetch_tool());
  out.push_back(files_tool());
  out.push_back(office_tool());
  out.push_back(skills_tool());
  out.push_back(mcp_tool());
  out.push_back(python_tool());
  out.push_back(runtime_tool());
  out.push_back(exec_tool());
  out.push_back(ask_tool());
  out.push_back(scheduler_tool());
  out.push_back(user_tool());
  out.push_back(images_tool());
  out.push_back(stat_tool());
  out.push_back(report_tool());
  return out;
}

Json lineage_ref_list_schema(std::string_view description) {
  Json out = catalogue::described("array", description);
  out["items"] = catalogue::typed("string");
  out["maxItems"] = 12u;
  return out;
}

Json add_lineage_schema_properties(Json schema) {
  if (!schema.is_object()) return schema;
  const auto properties = schema.find("properties");
  if (properties == schema.end() || !properties->is_object()) return schema;
  Json& into = *properties;
  into["source_artifact_refs"] = lineage_ref_list_schema(
      "Optional for derived outputs. Artifact refs for original evidence/tool results used as upstream sources.");
  into["input_artifact_refs"] = lineage_ref_list_schema(
      "Optional for derived outputs. Artifact refs or handle refs for materialized input files consumed by the tool.");
  into["derived_from_refs"] = lineage_ref_list_schema(
      "Optional for derived outputs. Intermediate file, handle, or tool-result refs the output was derived from.");
  into["lineage_confidence"] = catalogue::choice(
      {"explicit"},
      "Set to explicit when source_artifact_refs, input_artifact_refs, or derived_from_refs were intentionally "
      "declared by the caller.");
  return schema;
}

}  // namespace halvet
