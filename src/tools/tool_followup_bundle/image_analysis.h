#pragma once
// The compact record of an images analyze result.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

struct ImagesAnalyzeDirectResult {
  std::string status;
  std::optional<std::uint64_t> images_analyzed;
  std::optional<std::string> analysis_excerpt;
  std::optional<std::string> scope_kind;
  std::optional<std::string> selection_reason;
  std::optional<std::string> continuation_state_id;
  std::optional<ImagesAnalyzeBatch> batch;
  std::optional<std::uint64_t> estimated_batches_remaining;
  std::optional<std::string> follow_up;
  std::vector<std::string> warnings;

  bool operator==(const ImagesAnalyzeDirectResult&) const = default;
};

// The arguments' "action" when they have one, else the result's: a string that, trimmed
// and ASCII lower-cased, is "analyze". Null arguments: none given.
bool is_images_analyze_action(const Json* arguments, const Json& result);

// Status ("ok" when missing or blank), counts, the analysis cut to 1600 characters, the
// scope and continuation texts, the batch position and the non-blank warnings.
ImagesAnalyzeDirectResult image_analysis_summary(const Json& result);

}  // namespace halvet
