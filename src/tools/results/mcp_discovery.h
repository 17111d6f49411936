#pragma once
// The compact summary of an MCP tool result: for discovery results (tool catalogues with
// descriptions, parameter schemas and paging counters) the names, categories, parameters
// and counters the model needs to choose its next call; for any other payload a bounded
// compaction of itself.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

// Bounded whatever the payload: at most 8 elements per array level, 8 entries per object
// level (more only for preferred keys), texts cut to 260 characters, stubs below depth 2.
Json summarize_mcp_discovery_result(const Json& payload);

// Texts trimmed and cut to 260; at depth 0 containers become {"count", "type"} stubs;
// deeper, arrays keep 8 elements and objects their preferred keys, then other keys in
// order up to 8 entries.
Json compact_json_value(const Json& value, std::size_t depth);
// Arrays cut to 8 elements at every level; objects compacted at depth 1.
Json compact_json_value_shallow(const Json& value);
// The first of "required", "required_params", "parameter"."required" that exists decides;
// its first 8 non-blank texts, or nothing.
std::optional<std::vector<std::string>> required_param_names(const Json& object);
// The usable entries among the first 8 elements of "tools": trimmed texts, and objects
// reduced to their name, title, tool_name, original_name, category, type, description and
// summary; nothing when none is usable.
std::optional<std::vector<Json>> candidate_tools_of(const Json& object);

}  // namespace halvet::summary
