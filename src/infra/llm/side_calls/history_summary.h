#pragma once
// A compact, durable summary of an older span of a session, extending the summary made so
// far, through the memory role: one request, no retry, no second model. The caller bounds
// it with kHistorySummaryDeadline (side_call.h).
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/result.h"

namespace halvet {

struct HistorySummaryPrompt {
  std::string system_text;
  std::string user_text;
};

// The prior summary, trimmed and cut to 2000 characters, opens the user text when it is
// not blank; the older turns follow cut to 8000 characters, untrimmed.
HistorySummaryPrompt build_history_summary_prompt(std::string_view older_turns, std::string_view prior_summary,
                                                  std::string_view language);

// The trimmed summary. Errors: "History summary API error {status}: {body}", "History
// summary returned empty content", gemini_complete's texts with the label "History
// summary"; "E_REQUEST_CANCELLED" once `stop` is set.
Result<std::string> summarize_history(const LlmConfig& config, const http::Options& client,
                                      std::optional<std::string_view> result_id, std::string_view older_turns,
                                      std::string_view prior_summary, std::string_view language,
                                      std::stop_token stop = {});

// summarize_history under the caller's token and a deadline (20 s unless told).
SideCallOutcome<std::string> summarize_history_within(const LlmConfig& config, const http::Options& client,
                                                      std::optional<std::string_view> result_id,
                                                      std::string_view older_turns, std::string_view prior_summary,
                                                      std::string_view language, std::stop_token stop,
                                                      std::chrono::milliseconds deadline = kHistorySummaryDeadline);

}  // namespace halvet
