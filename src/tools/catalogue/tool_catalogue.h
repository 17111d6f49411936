#pragma once
// The built-in tool catalogue: the fourteen tools every turn offers the model, each with
// its name, description and JSON schema of arguments, and the lineage properties that the
// tools producing derived outputs advertise.
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/tool_definition.h"

namespace halvet {

// The fourteen definitions in catalogue order: web_fetch, files, office, skills, mcp,
// python, runtime, exec, ask, scheduler, user, images, stat, report. Reads no setting,
// file or environment; every call builds fresh values. The schemas of files, python and
// exec pass through add_lineage_schema_properties once otherwise complete.
std::vector<ToolDefinition> build_tool_catalogue();

// Adds the optional lineage properties source_artifact_refs, input_artifact_refs,
// derived_from_refs and lineage_confidence to the schema's "properties", replacing entries
// of those names; nothing joins "required". A schema that is not an object, or whose
// "properties" is missing or not an object, comes back unchanged.
Json add_lineage_schema_properties(Json schema);

// One lineage list property: an array of at most 12 strings with this description.
Json lineage_ref_list_schema(std::string_view description);

}  // namespace halvet
