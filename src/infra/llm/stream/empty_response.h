#pragma once
// What a model call that ended with neither answer text nor tool calls observed, and the
// explanation shown to the user in place of the empty answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/llm/stream/sse.h"

namespace halvet {

// Built by log_empty_response (stream_diagnostics.h) and carried with the answer.
struct EmptyResponseReport {
  std::string provider;
  std::string endpoint_group;  // route name, such as "openai_chat_completions"
  std::string request_id;
  std::uint32_t step = 0;
  std::uint64_t attempt = 0;
  std::string status;  // the route's label, such as "openai_stream_empty_result"
  std::optional<std::string> provider_finish_reason;
  std::uint64_t assistant_text_chars = 0;
  std::uint64_t thinking_chars = 0;
  std::uint64_t reasoning_replay_chars = 0;
  std::uint64_t block_count = 0;
  std::uint64_t tool_calls = 0;
  bool saw_stream_payload = false;
  ProviderUsage usage;
  std::optional<std::string> error;  // cut to 240 characters plus "...[truncated]"
};

// The likely cause of an empty answer; the first condition that holds wins.
enum class EmptyResponseCause {
  connection_failed,        // an error accompanied the answer
  replay_also_empty,        // a retry without streaming was also empty
  safety_blocked,           // finish reason safety / content_filter / blocked
  refused,                  // finish reason refusal
  no_response_data,         // no stream payload arrived
  reasoning_only,           // reasoning but no final answer
  nothing_returned,         // no finish reason
  ended_without_content,    // anything else
};

EmptyResponseCause empty_response_cause(const EmptyResponseReport& report);

// "EMPTY_MODEL_RESPONSE_ROOT_CAUSE: {cause} {advice} (Error reference: {request}-{step})"
// in English; language "zh" or "cn" gives Chinese, "ja" Japanese (exact codes, so a
// code with a region part falls back to English). Never fails.
std::string empty_response_user_text(const EmptyResponseReport& report, std::string_view language);

}  // namespace halvet
