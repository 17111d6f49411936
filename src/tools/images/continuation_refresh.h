#pragma once
// Bringing a stored figure scope in line with the session's document-fetch manifest
// before its next batch, when that batch's URLs no longer pass the fetched-URL check.
#include <optional>
#include <string>
#include <vector>

#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "runtime/session/runtime_records.h"

namespace halvet {

// The state's image_refs when not empty, else its image_urls.
const std::vector<std::string>& active_image_list(const ImageAnalysisContinuationState& state);

// Up to three entries of the active list from next_index.
std::vector<std::string> next_continuation_batch(const ImageAnalysisContinuationState& state);

// Changes `state` in place (and registers every figure of its document). Errors: the
// manifest reader's text, "Image continuation state could not be refreshed from the
// document-fetch manifest. ...", "Image continuation state no longer matches the latest
// document-fetch manifest ordering. ..." and the fetched-URL check's rejection.
Status refresh_continuation_state(LiveSessionRuntime& runtime, ImageAnalysisContinuationState& state);

}  // namespace halvet
