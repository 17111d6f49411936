/*
 * Puts one question to up to two models and reads loosely typed values from JSON replies. The
 * `accept` callback judges each reply, so an answer that arrives but cannot be used moves on to
 * the next model just as most failed requests do. With Gemini there is no second model: one call,
 * one judgement. The value readers take a pointer that may be null and give nothing or zero
 * instead of an error, so one bad field need not spoil a whole reply.
 */
#include "infra/llm/side_calls/memory_role.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/gemini_adapter/oneshot.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/text.h"

namespace halvet {
namespace {

// A decimal floating-point text as a whole (one leading "+" allowed; "inf" and "nan"
// forms included); nothing when anything else is left over.
std::optional<double> parse_float_text(std::string_view text) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. "+0.5"
  // reads as 0.5, while "+-1" is refused here because it would otherwise read as -1.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "0.8 high" parses without error but stops early, and "1e999" is used up
  // whole but is out of range.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Status call_memory_role_with_fallback(const LlmConfig& config, const http::Options& client,
                                      std::optional<std::string_view> result_id, std::string_view system_text,
                                      std::string_view user_text, const MemoryRoleCall& call,
                                      const std::function<Status(std::string_view)>& accept, std::stop_token stop) {
  const LlmRoleConfig& memory = config.memory;
  if (memory.provider == LlmProvider::gemini) {
    auto text = gemini_complete(client, config, LlmRole::memory, system_text, user_text, call.max_tokens,
                                call.gemini_label, result_id, stop);
    if (!text) return fail(std::move(text.error()));
    return accept(*text);
  }

  std::vector<std::string_view> models{memory.model};
  if (config.chat.model != memory.model) models.push_back(config.chat.model);
  const std::string url = oneshot_endpoint(memory.provider, memory.base_url);
  // This text is only a starting value: there is at least one model, and each round that does not
  // return replaces it.
  std::string last_error = concat(call.label, " API error: unknown failure");
  for (std::string_view model : models) {
    const Json body = oneshot_body(memory.provider, model, system_text, user_text, call.max_tokens);
    auto reply = post_llm_json(client, url, memory, body, result_id, stop);
    if (!reply) {
      const LlmHttpError& error = reply.error();
      if (is_request_cancelled(error.status)) return fail(std::string(kRequestCancelled));
      last_error = llm_api_error_text(call.label, error);
      // The next model would be asked at the same URL, so a network failure is not worth a second
      // request.
      if (error.status == kLlmNetworkError) return fail(std::move(last_error));
      continue;
    }
    // openai_response_text gives nothing for blank text; anthropic_response_text gives the
    // blank text itself.
    const std::optional<std::string> text = oneshot_reply_text(memory.provider, *reply);
    if (!text || (memory.provider == LlmProvider::anthropic && trim(*text).empty())) {
      last_error = concat(call.label, " returned empty content");
      continue;
    }
    // `accept` can run once per model, so it should leave nothing behind from a reply it refuses.
    // The template in the header stores its value only after its reader succeeds.
    Status accepted = accept(*text);
    if (accepted) return accepted;
    last_error = std::move(accepted.error());
  }
  return fail(std::move(last_error));
}

std::optional<std::string> optional_json_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = trim(value->get_ref<const std::string&>());
  if (text.empty() || ascii_lower(text) == "null") return std::nullopt;
  return std::string(text);
}

// Unlike optional_json_text, an empty string gives an empty word, not nothing. " Create-One-Time "
// gives "create_one_time".
std::optional<std::string> normalized_json_word(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  std::string word = ascii_lower(trim(value->get_ref<const std::string&>()));
  std::ranges::replace(word, '-', '_');
  return word;
}

double json_confidence(const Json* value) {
  double number = 0;
  if (value != nullptr && value->is_number()) {
    number = value->get<double>();
  } else if (value != nullptr && value->is_string()) {
    number = parse_float_text(trim(value->get_ref<const std::string&>())).value_or(0.0);
  }
  // std::clamp would let NaN through, since its comparisons are all false, so NaN is caught first.
  // Otherwise 85 becomes 1, and "85%" becomes 0 because of the leftover sign.
  if (std::isnan(number)) return 0.0;
  return std::clamp(number, 0.0, 1.0);
}

}  // namespace halvet
