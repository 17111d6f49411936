#pragma once
// The analyze action: a continuation batch (the next three images of a stored figure
// scope, which then moves forward) or a fresh batch of the named images, which may open a
// new scope; either ends in one multimodal analysis shaped with its batch plan. Runs
// under the session's single-flight permit.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "runtime/session/runtime_records.h"

namespace halvet {

struct ImagesAnalyzeRequest {
  std::string mode = "auto";
  std::vector<std::string> images;
  std::optional<std::string> instruction;
  std::optional<std::string> scope_kind;
  std::optional<std::string> selection_reason;
  std::optional<std::string> continuation_state_id;
};

// The batches already analysed in a state's scope (its own count, or one worked out from
// next_index and the opening batch).
std::uint64_t continuation_batches_completed(const ImageAnalysisContinuationState& state);

// The result without `action`, or an error text. The live runtime's continuation map
// changes only after a successful analysis.
Result<Json> run_images_analyze(LiveSessionRuntime& runtime, const std::string& session_id,
                                const ImagesAnalyzeRequest& request, std::stop_token stop = {});

}  // namespace halvet
