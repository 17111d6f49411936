#pragma once
// The category of a finished tool call: what kind of information its result carries for
// the model (tool state, a loaded skill resource, source material, a read of something
// stored, new workspace files, or nothing recognised). The form selection chooses by it
// and the envelope records it. Pure and never failing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/result_payload.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

// `arguments` is JSON null when the call had none. Decided by the base name first (user,
// office, tool_result_read, files, images, skills), then by the result's shape.
ToolResultCategory classify_result_category(std::string_view tool_name, const Json& arguments, const Json& result);
ToolResultCategory classify_result_category(std::string_view tool_name, const Json& arguments,
                                            const ResultPayload& view);

// The result names workspace files: a usable path handle, output_paths, path_handles,
// file_path, session_file_path, result_files.results_ndjson / bundle_dir, or the
// arguments' path_ref.
bool has_workspace_outputs(const Json& arguments, const Json& result);

// The least usable "handle" text (path_reference_text) of the object elements of the
// result's path_handles array, in byte order; none when no element qualifies.
std::optional<std::string> path_handles_of_result(const Json& result);

// For a qualified MCP tool whose result has the category unknown: the result's top-level
// keys in byte order (empty for a non-object); none otherwise.
std::optional<std::vector<std::string>> mcp_payload_key_list(std::string_view tool_name, const Json& arguments,
                                                             const Json& result);

// JSON null stands for absent arguments; the readers that take an optional pointer get null.
inline const Json* arguments_or_null(const Json& arguments) { return arguments.is_null() ? nullptr : &arguments; }

}  // namespace halvet
