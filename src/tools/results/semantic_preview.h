#pragma once
// The semantic preview of an MCP tool result: the prompt-view row of its follow-up bundle
// with the bounded discovery summary of its payload as `semantic_preview`.
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/result_payload.h"

namespace halvet::summary {

// The bundle facts' row (primary_payload_kind, counts, has_more, files_followup_allowed,
// path_handles_count, semantic_preview); `semantic_preview` replaced by
// summarize_mcp_discovery_result of the payload (else the result) unless that is null or an
// empty container. The tool name does not change the facts.
Json semantic_preview_of(std::string_view tool_name, const Json& result);
Json semantic_preview_of(std::string_view tool_name, const ResultPayload& view);

}  // namespace halvet::summary
