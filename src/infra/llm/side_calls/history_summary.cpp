/*
 * Turns an older stretch of a chat into short prose by asking a language model once. The prompt
 * builder caps both inputs and joins them. The request function sends the result through
 * gemini_complete for Gemini, or with a body and endpoint picked by provider otherwise, and passes
 * on either summary text or an error. The deadline variant wraps that same request in
 * run_side_call. Nothing is kept between calls, so a caller that wants the summary to grow must
 * pass the last one back in as the prior summary.
 */
#include "infra/llm/side_calls/history_summary.h"


#include <nlohmann/json.hpp>

#include "infra/llm/gemini_adapter/oneshot.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Each part has its own cap, so a long prior summary cannot crowd out the turns: 2500 and 9000
// characters are cut to 2000 and 8000.
constexpr std::size_t kPriorSummaryMaxChars = 2000;
constexpr std::size_t kOlderTurnsMaxChars = 8000;

}  // namespace

HistorySummaryPrompt build_history_summary_prompt(std::string_view older_turns, std::string_view prior_summary,
                                                  std::string_view language) {
  HistorySummaryPrompt prompt;
  prompt.system_text = concat(
      "You compress an OLDER span of a chat session into a COMPACT, durable summary for long-term continuity. Return "
      "ONLY the summary prose (no markdown fences, no preamble, no commentary). Capture as terse lines: the "
      "goal/intent, confirmed decisions, key files / artifacts / handles (keep restore refs like @session/... "
      "verbatim), conclusions reached, and still-open threads. Do NOT transcribe turns, quote messages, or include "
      "step-by-step chatter, routine acknowledgements, or tool-protocol details. Prefer durable facts over momentary "
      "state. Be brief. Write in the user's language: ",
      language, ".");
  const std::string turns = truncate_chars(older_turns, kOlderTurnsMaxChars);
  // Trimming comes before both the blank test and the cut, so a prior of only spaces takes the
  // first branch and leading blanks do not use up the 2000 characters.
  const std::string_view prior = trim(prior_summary);
  if (prior.empty()) {
    prompt.user_text = concat("Older turns to summarize (oldest to newest):\n", turns, "\n");
  } else {
    prompt.user_text = concat("Prior summary so far (for continuity — extend it, do not repeat verbatim):\n",
                              truncate_chars(prior, kPriorSummaryMaxChars),
                              "\n\nOlder turns to summarize (oldest to newest):\n", turns, "\n");
  }
  return prompt;
}

Result<std::string> summarize_history(const LlmConfig& config, const http::Options& client,
                                      std::optional<std::string_view> result_id, std::string_view older_turns,
                                      std::string_view prior_summary, std::string_view language,
                                      std::stop_token stop) {
  const HistorySummaryPrompt prompt = build_history_summary_prompt(older_turns, prior_summary, language);
  const LlmRoleConfig& role = config.memory;
  if (role.provider == LlmProvider::gemini) {
    // This result is returned as it comes; the empty check and the trimming below apply to the
    // other providers.
    return gemini_complete(client, config, LlmRole::memory, prompt.system_text, prompt.user_text,
                           config.memory_max_tokens, "History summary", result_id, stop);
  }
  const Json body =
      oneshot_body(role.provider, role.model, prompt.system_text, prompt.user_text, config.memory_max_tokens);
  auto reply = post_llm_json(client, oneshot_endpoint(role.provider, role.base_url), role, body, result_id, stop);
  if (!reply) {
    // Cancellation arrives as a failed request, so it is told apart first; otherwise the caller
    // would get an API error text instead of the bare cancel code.
    if (is_request_cancelled(reply.error().status)) return fail(std::string(kRequestCancelled));
    return fail(llm_api_error_text("History summary", reply.error()));
  }
  const std::optional<std::string> text = oneshot_reply_text(role.provider, *reply);
  if (!text || trim(*text).empty()) return fail("History summary returned empty content");
  return std::string(trim(*text));
}

SideCallOutcome<std::string> summarize_history_within(const LlmConfig& config, const http::Options& client,
                                                      std::optional<std::string_view> result_id,
                                                      std::string_view older_turns, std::string_view prior_summary,
                                                      std::string_view language, std::stop_token stop,
                                                      std::chrono::milliseconds deadline) {
  // The request watches the token handed in by run_side_call, because `stop` is given away in this
  // same call. The lambda captures by reference, so the arguments must stay alive until it has
  // finished.
  return run_side_call<std::string>(std::move(stop), deadline, [&](std::stop_token inner) {
    return summarize_history(config, client, result_id, older_turns, prior_summary, language, std::move(inner));
  });
}

}  // namespace halvet
