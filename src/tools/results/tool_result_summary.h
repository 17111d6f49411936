#pragma once
// The `result_summary` the model reads after every tool call in place of the raw result:
// search payloads and document fetches are recognised whatever the tool, then the exact
// tool name picks a per-tool summary, and every other tool (MCP tools included) gets the
// generic summary of counts, path handles and a bounded preview.
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/result_payload.h"

namespace halvet::summary {

// An object in every case, small however large the result; never fails.
Json summarize_tool_result(std::string_view tool_name, const Json& arguments, const Json& result);
// The same over a result whose payload the caller has already extracted.
Json summarize_tool_result(std::string_view tool_name, const Json& arguments, const ResultPayload& view);

}  // namespace halvet::summary
