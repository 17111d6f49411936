/*
 * Connects Gemini to the shared streaming runner. It derives the two endpoint URLs, then hands
 * over a factory for the attempt: the request with its headers, a body builder, a parser for the
 * frames and a replay callback. The parser gathers frames into its own state and turns that into
 * the response at the end, adding the signatures last. What remains here is the Gemini side only;
 * the runner decides when each callback runs.
 */
#include "infra/llm/gemini_adapter/route.h"

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/llm/gemini_adapter/parse.h"
#include "infra/llm/gemini_adapter/replay.h"
#include "infra/llm/gemini_adapter/request.h"
#include "infra/llm/gemini_adapter/url.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/stream/tool_previews.h"

namespace halvet {
namespace {

constexpr std::string_view kGeminiProvider = "gemini";

// Keeps a reference to the call, which must outlive the parser, and owns the accumulators of one
// stream.
class GeminiParser : public StreamParser {
 public:
  explicit GeminiParser(const StreamChatRequest& call) : call_(call) {}

  // The first argument is ignored; what a frame means is read from its JSON data alone.
  Status on_frame(std::string_view, std::string_view data) override {
    return apply_gemini_stream_frame(data, state_, call_.emit, call_.request_id, call_.stop, call_.emit_progress,
                                     call_.step);
  }
  bool has_content() const override { return stream_answer_has_content(state_.answer); }
  Status heartbeat(MonoTime started) override {
    return emit_tool_call_previews(call_.emit, call_.request_id, call_.step, started, state_.answer.tool_calls,
                                   call_.stop);
  }
  // Moves the answer out of the state, so it is meant to be called once, after the last frame. The
  // signatures stay behind in the state and are put on the response only when finishing succeeded.
  Result<LlmChatResponse> finish() override {
    auto response = finish_stream_answer(call_, kGeminiProvider, false, std::move(state_.answer), std::nullopt);
    if (response) apply_gemini_signatures(response->assistant_parts, state_.signatures);
    return response;
  }

 private:
  const StreamChatRequest& call_;
  GeminiStreamState state_;
};

}  // namespace

Result<LlmChatResponse> gemini_stream_chat(const StreamChatRequest& call) {
  const LlmRoleConfig& role = call.config.chat;
  auto stream_url = gemini_endpoint_url(role.base_url, role.model, "streamGenerateContent", true);
  if (!stream_url) return fail(stream_url.error());
  // Derived up front although only a replay uses it, so a bad endpoint shows before the stream
  // starts and not halfway through recovery.
  auto replay_url = gemini_endpoint_url(role.base_url, role.model, "generateContent", false);
  if (!replay_url) return fail(replay_url.error());

  StreamRoute route;
  route.provider = std::string(kGeminiProvider);
  route.route_name = std::string(kGeminiRouteName);
  route.error_title = "Gemini";
  route.log_qualifier = "gemini ";
  route.replay_name = "non-stream generateContent";

  // The lambdas hold references to `call`, `role` and the URLs, which are locals or arguments of
  // this function, so they must not be kept or run after it returns.
  return run_single_attempt_stream(call, route, [&](const ContextCompaction&) {
    StreamAttempt attempt;
    attempt.attempt = 1;
    attempt.tools = gemini_tool_declarations(call.tools);
    // Messages come from the compaction passed in, not from `call`, so the body follows whatever
    // history the runner supplies.
    attempt.body = [&call](const ContextCompaction& c) -> Result<Json> {
      return build_gemini_chat_request(call.system_prompt, c.messages, call.tools, call.config.max_tokens);
    };
    // Copied and not moved, so the URL is still there if the factory runs again.
    attempt.request.url = *stream_url;
    attempt.request = build_llm_headers(std::move(attempt.request), role.api_key, role.is_custom_endpoint(),
                                        LlmProvider::gemini, call.session_id);
    // Each invocation makes a new parser with empty accumulators, so text or calls from one stream
    // cannot leak into another.
    attempt.parser = [&call] { return std::make_unique<GeminiParser>(call); };
    // The body arrives from the runner and is not rebuilt; only the URL differs from the streamed
    // request.
    attempt.replay = [&call, &replay_url](const Json& body) { return gemini_non_stream_replay(call, *replay_url, body); };
    return attempt;
  });
}

}  // namespace halvet
