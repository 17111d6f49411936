#include "infra/llm/gemini_adapter/replay.h"

#include <optional>
#include <string>
#include <utility>

#include "infra/http_client.h"
#include "infra/llm/gemini_adapter/parse.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/text.h"

namespace halvet {

Result<LlmChatResponse> gemini_non_stream_replay(const StreamChatRequest& call, std::string_view url,
                                                 const Json& body) {
  http::Request request;
  request.method = "POST";
  request.url = std::string(url);
  request.options = call.client;
  request.options.follow_redirects = false;  // the key headers never go to another host
  request.body = to_json_text(body);
  request = build_llm_headers(std::move(request), call.config.chat.api_key, call.config.chat.is_custom_endpoint(),
                              LlmProvider::gemini, call.session_id);

  std::optional<http::ResponseHead> head;
  std::string bytes;
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& received) {
    head = received;
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    bytes.append(chunk);
    return true;
  };
  auto sent = http::fetch_stream(request, handler, call.stop);
  if (call.stop.stop_requested() || (!sent && sent.error() == http::kCancelled)) return fail(std::string(kRequestCancelled));
  if (!head)
    return fail(concat("non-stream replay failed network_error: ", sent ? std::string("no response received")
                                                                       : sent.error()));
  // A body that broke off counts as empty.
  const std::string text = sent ? sanitize_utf8(bytes) : std::string();
  const std::string status = http_status_text(head->status);
  if (head->status < 200 || head->status > 299) return fail(concat("non-stream replay failed ", status, ": ", text));

  auto reply = parse_json_strict(text);
  if (!reply) return fail(concat("non-stream replay failed ", status, ": ", reply.error()));
  GeminiResponseParts parts = parse_gemini_response(*reply, call.step);
  StreamAnswerParts answer;
  answer.text = std::move(parts.text);
  answer.reasoning = std::move(parts.reasoning);
  answer.tool_calls = std::move(parts.tool_calls);
  answer.finish_reason = std::move(parts.finish_reason);
  answer.usage = parse_gemini_usage(*reply);
  return finish_stream_answer(call, "gemini", false, std::move(answer), std::nullopt);
}

}  // namespace halvet
