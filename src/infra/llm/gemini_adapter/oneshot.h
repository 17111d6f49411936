#pragma once
// The one-shot Gemini text call of side calls and the action reviewer: one system text,
// one user text, the answer text back.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/result.h"

namespace halvet {

// Posts build_gemini_request to the generateContent URL of the role's base URL and model
// with the Gemini headers of the role's key and route (and `result_id` as x-result-id), and
// returns the reply's text trimmed. Errors: the URL builder's text unchanged;
// "{label} API error {status}: {body}" for a failed request (status "network_error" with
// the transport error when no response arrived); "{label} returned empty content" when the
// reply has no text or only blank text; "E_REQUEST_CANCELLED" once `stop` is set.
Result<std::string> gemini_complete(const http::Options& client, const LlmConfig& config, LlmRole role,
                                    std::string_view system_text, std::string_view user_text,
                                    std::uint32_t max_tokens, std::string_view label,
                                    std::optional<std::string_view> result_id = std::nullopt,
                                    std::stop_token stop = {});

}  // namespace halvet
