#pragma once
// The prompt-view row of an MCP follow-up bundle.
#include <optional>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/mcp_bundle.h"

namespace halvet::summary {

// primary_payload_kind, returned_count / total_count / has_more when known,
// files_followup_allowed, path_handles_count and semantic_preview; nothing when the row
// cannot be serialised (a text that is not valid UTF-8).
std::optional<Json> serialize_prompt_view_row(const GenericMcpBundleSummary& facts);
std::optional<Json> serialize_prompt_view_row(const GenericMcpBundleBlueprint& bundle);

}  // namespace halvet::summary
