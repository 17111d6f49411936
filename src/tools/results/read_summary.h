#pragma once
// The summary of a tool_result_read call (which stored result was read, the window asked
// for, what came back, short previews and the exact re-read plan) and the recovery
// references every other summary carries.
#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

// artifact_ref ("?" when unusable), source ("wire_result" by default), the read window of
// the arguments, the counts, flags, error and previews of the result, the recovery refs
// with the read plan and the lineage of the read artifact.
Json summarize_tool_result_read(const Json& arguments, const Json& result);

// Adds display_ref (the least usable path handle), recovery_entry_ref and, only when
// `with_read_plan`, a compact exact_read_plan (source, json_pointer, array_limit,
// char_limit) from the result's exact_read_plan, else its preferred_read_request.
void add_recovery_refs(Json& summary, const Json& result, bool with_read_plan);

}  // namespace halvet::summary
