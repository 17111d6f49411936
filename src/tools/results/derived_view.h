#pragma once
// The tool-specific parts of an envelope: the compacted payload of a skill script run, the
// derived view (document fetch counts and images, files write state, document read,
// images analysis, MCP semantic preview, or a shortened payload) and the capabilities the
// model can use next on the stored result. Pure and never failing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/result_payload.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

// For a skills script run whose value is an object: stdout_json (else a non-blank stdout),
// success, exit_code, script_id, error (each when meaningful), a non-blank stderr, and
// non-empty warnings and output_paths; every other value unchanged.
Json compact_skill_script_payload(Json value, std::string_view base_tool_name, const Json& result);

// A payload's counts of what it left out (members named "..._omitted") and its warnings
// (the first six, each shortened), or none: they tell the model a listing is not whole and
// how to reach the rest, so they stay in view where the payload itself is cut.
std::optional<Json> result_notices(const Json& payload);

// None with a prompt view or for "ask"; `arguments` may be null. The shortened payload
// keeps its result_notices whatever their place.
std::optional<Json> build_derived_view(std::string_view tool_name, const Json* arguments, const ResultPayload& view,
                                       bool has_prompt_view);
std::optional<Json> build_derived_view(std::string_view tool_name, const Json* arguments, const Json& result,
                                       bool has_prompt_view);

// structured_rows_readable, full_text_readable, image_urls_available,
// image_refs_ready_for_analyze, image_analysis_done, image_analysis_continuable, in this
// order, each at most once.
std::vector<std::string> collect_result_capabilities(std::string_view tool_name, const Json& arguments,
                                                     const ResultPayload& view,
                                                     ToolResultSourceQuality raw_source_quality);
std::vector<std::string> collect_result_capabilities(std::string_view tool_name, const Json& arguments,
                                                     const Json& result, ToolResultSourceQuality raw_source_quality);

}  // namespace halvet
