/*
 * Posts an already built body once and converts the whole reply into the same answer type a
 * finished stream yields. The reply is parsed into parts, the parts are moved into a stream
 * answer, and the shared finishing step turns that into the response.
 */
#include "infra/llm/gemini_adapter/replay.h"

#include <optional>
#include <string>
#include <utility>

#include "infra/llm/gemini_adapter/parse.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/text.h"

namespace halvet {

Result<LlmChatResponse> gemini_non_stream_replay(const StreamChatRequest& call, std::string_view url,
                                                 const Json& body) {
  http::Request request;
  request.url = std::string(url);
  request = build_llm_headers(std::move(request), call.config.chat.api_key, call.config.chat.is_custom_endpoint(),
                              LlmProvider::gemini, call.session_id);
  auto response = post_non_stream_replay(call, std::move(request), body);
  if (!response) return fail(std::move(response.error()));

  // Cleaned up as UTF-8 before the strict JSON reader sees it.
  const std::string text = sanitize_utf8(response->body);
  auto reply = parse_json_strict(text);
  if (!reply) return fail(concat("non-stream replay failed ", response->status, ": ", reply.error()));
  GeminiResponseParts parts = parse_gemini_response(*reply, call.step);
  StreamAnswerParts answer;
  answer.text = std::move(parts.text);
  answer.reasoning = std::move(parts.reasoning);
  answer.tool_calls = std::move(parts.tool_calls);
  answer.finish_reason = std::move(parts.finish_reason);
  // Usage is read from the reply directly, as the parsed parts do not carry it.
  answer.usage = parse_gemini_usage(*reply);
  auto finished = finish_stream_answer(call, "gemini", false, std::move(answer), std::nullopt);
  // The moves above leave `parts.signatures` intact. It can only be applied now, because the
  // assistant parts come into being in the finishing step.
  if (finished) apply_gemini_signatures(finished->assistant_parts, parts.signatures);
  return finished;
}

}  // namespace halvet
