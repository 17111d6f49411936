#pragma once
// Charts and figures the session's own scripts generated are described from their data,
// not looked at: a batch of only such visuals is skipped unless the instruction asks for a
// visual inspection. Also the merge of an analysis call's warnings into its result.
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "tools/images/image_sources.h"

namespace halvet {

inline constexpr std::string_view kGeneratedVisualPolicyMessage =
    "Session-generated visuals should be summarized from source data or script outputs, and shown inline by default. "
    "Use images.analyze only when the user explicitly asks for visual inspection of rendering, layout, or "
    "readability.";

// True when every image is a generated asset and the trimmed instruction is empty or holds
// none of the visual-inspection phrases (Latin letters compared in lower case).
bool needs_explicit_visual_request(const std::vector<ResolvedAnalysisImage>& batch, std::string_view instruction);

Json generated_visual_skip_result(const std::vector<ResolvedAnalysisImage>& batch);

// Adds `extra` to the result's warnings (non-strings dropped), sorted and without
// duplicates; nothing changes when `extra` is empty or the result is no object.
void merge_result_warnings(Json& result, const std::vector<std::string>& extra);

}  // namespace halvet
