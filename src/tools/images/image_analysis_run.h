#pragma once
// One multimodal analysis of a batch of resolved images: the signed-URL check, the model
// configuration, the transport, the call, and one inline retry when the provider could not
// fetch an image by its URL. Every attempt leaves a record in `retry_trace`.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/images/image_sources.h"
#include "tools/images/image_transport.h"

namespace halvet {

struct ImageAnalysisProviderError {
  std::string code;
  std::string message;
  std::optional<std::string> status;
  std::optional<std::string> reason;
  bool retryable = false;
  bool operator==(const ImageAnalysisProviderError&) const = default;
};

// The coded form "CODE: <JSON>", the provider API form "Image analysis API error <status>:
// <message>", or the whole text as the message.
ImageAnalysisProviderError classify_provider_error(std::string_view text);

// Never for a retryable error; else a fetch-failure phrase in the message or reason, or
// "image" in the message with a 400, 403, 404, 408, 415 or 422 status.
bool should_retry_inline(const ImageAnalysisProviderError& error);

Json transport_attempt_record(int attempt, const PreparedImageInputs& prepared, std::string_view status,
                              const std::optional<ImageAnalysisProviderError>& error);

// "IMAGE_ANALYSIS_PROVIDER_ERROR: " + compact {error_code, message, provider_status,
// reason, retry_trace, retryable, transport_strategy}.
std::string image_analysis_error_text(const ImageAnalysisProviderError& error, std::string_view transport_strategy,
                                      const Json& retry_trace);

// {analysis, images_analyzed, items, relay_used, retry_trace, transport_strategy}, or an
// error text. The session id goes to the model as the x-result-id header.
Result<Json> run_image_analysis(const LiveSessionRuntime& runtime, std::string_view session_id,
                                std::string_view instruction, const std::vector<ResolvedAnalysisImage>& images,
                                std::stop_token stop = {});

}  // namespace halvet
