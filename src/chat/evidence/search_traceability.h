#pragma once
// Counts about searches in a final answer come from the system: the model's own search
// statistics section and metric claims are removed, and where the answer warrants it the
// system's search traceability section (one labelled line per search run and overlap
// estimate of the request) is appended, in English or Chinese.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/results/artifact_units.h"

namespace halvet {

// The answer without a "search traceability" / "search statistics" / 检索统计 / 检索追溯
// heading section and without lines that assert search counts; everything from a sources
// heading on stays. Line ends become line feeds; the result is trimmed.
std::string strip_model_traceability_section(std::string_view answer);

// At least two summary units or one overlap unit, and an answer that reads as a report or
// talks about search statistics.
bool answer_needs_traceability(const std::vector<ArtifactMetricUnit>& units, std::string_view answer);

// Chinese for the reply language "cn" or "zh...", else when the answer uses 检索, 查全率,
// 召回率 or 报告.
bool traceability_in_chinese(std::string_view reply_language, std::string_view answer);

// The section text (no line feed at either end); none for an empty list.
std::optional<std::string> append_search_traceability(const std::vector<ArtifactMetricUnit>& units, bool chinese);

}  // namespace halvet
