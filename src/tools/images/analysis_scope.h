#pragma once
// Where an analysis batch stands in a multi-batch figure review: scope kinds, the scope of
// a fresh batch, default selection reasons, the batch plan and the keys written into the
// analysis result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "runtime/session/runtime_records.h"
#include "tools/images/fetch_manifest.h"

namespace halvet {

struct ImageAnalysisBatchPlan {
  std::string selection_reason;
  std::optional<ImageAnalysisContinuationState> continuation_state;
  std::string scope_kind;  // "recommended", "full_sweep" or "custom"
  std::uint64_t total_in_scope = 0;
  std::uint64_t batch_index = 0;
  std::uint64_t batch_count = 0;
  std::uint64_t remaining_count = 0;
};

struct AnalysisScope {
  std::string scope_kind;
  std::optional<ManifestMatch> match;
};

// Absent or blank: "custom"; else the trimmed, ASCII lower-cased text when it is a kind.
// Error: "Invalid scope_kind: <text>. Supported values: recommended, full_sweep, custom."
Result<std::string> parse_scope_kind(const std::optional<std::string>& text);

// The scope of a fresh batch from its images' original sources: an explicit kind as
// parsed ("custom" drops the manifest match), else "recommended" when the sources are
// figures of one fetched document, else "custom". A manifest that does not read fails.
Result<AnalysisScope> resolve_analysis_scope(const LiveSessionRuntime& runtime,
                                             const std::optional<std::string>& scope_kind,
                                             const std::vector<std::string>& sources);

std::string default_selection_reason(std::string_view scope_kind);

ImageAnalysisBatchPlan build_batch_plan(std::string_view scope_kind, std::string selection_reason,
                                        std::optional<ImageAnalysisContinuationState> state, std::uint64_t total,
                                        std::uint64_t batch_index, std::uint64_t next_index,
                                        std::uint64_t opening_batch_size);

// Error: "Invalid image analysis result payload" for a non-object.
Result<Json> annotate_analysis_payload(Json result, const ImageAnalysisBatchPlan& plan);

}  // namespace halvet
