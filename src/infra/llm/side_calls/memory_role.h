#pragma once
// The request procedure of the memory-role side calls (scheduler intent router, mission
// router, progress curator): the memory role's endpoint and key, first with the memory
// model and then with the chat model, the last failure reported when both fail; and the
// lenient readers those calls use on the model's JSON reply.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "infra/http_client.h"
#include "infra/json.h"
#include "infra/llm/llm_config.h"
#include "infra/result.h"

namespace halvet {

struct MemoryRoleCall {
  std::string_view label;         // starts the procedure's own error texts
  std::string_view gemini_label;  // the label given to gemini_complete
  std::uint32_t max_tokens = 500;
};

// Gemini memory role: one gemini_complete call, its text to `accept`. Otherwise each
// candidate model (memory, then chat unless it is the same name) is asked in turn at the
// memory role's endpoint; its reply text, untrimmed, goes to `accept`, whose success ends
// the procedure. A failed request gives "{label} API error {status}: {body}" and ends at
// once when the status is "network_error"; a reply without text gives "{label} returned
// empty content"; an error of `accept` is kept as well; each later failure replaces the
// earlier one, and the last is returned. "E_REQUEST_CANCELLED" once `stop` is set.
Status call_memory_role_with_fallback(const LlmConfig& config, const http::Options& client,
                                      std::optional<std::string_view> result_id, std::string_view system_text,
                                      std::string_view user_text, const MemoryRoleCall& call,
                                      const std::function<Status(std::string_view)>& accept,
                                      std::stop_token stop = {});

// The same with a reader that turns the reply text into a value.
template <class T, class Reader>
Result<T> call_memory_role_with_fallback(const LlmConfig& config, const http::Options& client,
                                         std::optional<std::string_view> result_id, std::string_view system_text,
                                         std::string_view user_text, const MemoryRoleCall& call, Reader&& reader,
                                         std::stop_token stop = {}) {
  std::optional<T> value;
  const Status done = call_memory_role_with_fallback(
      config, client, result_id, system_text, user_text, call,
      [&](std::string_view text) -> Status {
        Result<T> read = reader(text);
        if (!read) return fail(std::move(read.error()));
        value = std::move(*read);
        return ok();
      },
      std::move(stop));
  if (!done) return fail(done.error());
  return std::move(*value);
}

// ---- Lenient readers of a reply object ------------------------------------------------
// A key that is missing, of another type, or looked up in a value that is no object counts
// as absent.

// A string trimmed; nothing when empty or "null" (ASCII case ignored); anything else nothing.
std::optional<std::string> optional_json_text(const Json* value);

// A string trimmed, ASCII lower-cased, every "-" read as "_"; nothing for any other value.
std::optional<std::string> normalized_json_word(const Json* value);

// A number as a float, a string trimmed and read as one (0 when it is no number), anything
// else 0; then held to 0..1. NaN reads as 0.
double json_confidence(const Json* value);

}  // namespace halvet
