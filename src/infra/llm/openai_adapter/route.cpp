/*
 * Runs a streamed chat call as a loop of attempts and turns the result into one answer. Each pass
 * builds tools, body and headers from an OpenAiRetryState, and an OpenAiParser gathers the events
 * of the stream. When the endpoint refuses, take_fallback changes one setting and the loop goes
 * round again, or the refusal becomes the error. The non-streamed replay takes a whole completion
 * apart with parse_openai_completion and ends in the same finish_stream_answer as the stream.
 * Calls share a mutex-guarded set of endpoint and model pairs, so what one call learns serves the
 * next.
 */
#include "infra/llm/openai_adapter/route.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/openai_adapter/classifiers.h"
#include "infra/llm/openai_adapter/oneshot.h"
#include "infra/llm/openai_adapter/request.h"
#include "infra/llm/openai_adapter/response.h"
#include "infra/llm/openai_adapter/stream_parse.h"
#include "infra/llm/stream/stream_diagnostics.h"
#include "infra/llm/stream/stream_transport.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::string_view kOpenAiProvider = "openai";

StreamRoute openai_route() {
  StreamRoute route;
  route.provider = std::string(kOpenAiProvider);
  route.route_name = std::string(kOpenAiRouteName);
  route.error_title = "OpenAI-compatible";
  return route;
}

// Binds the free functions of stream_parse to one attempt's state. An instance serves a single
// attempt: text, tool calls and think-tag state build up in it, and finish moves them out, so
// flush must come before finish and nothing may be read after it.
class OpenAiParser : public StreamParser {
 public:
  OpenAiParser(const StreamChatRequest& call, bool strict_fallback_used)
      : call_(call),
        strict_fallback_used_(strict_fallback_used),
        context_{call.emit, call.request_id, call.step, call.stop, call.emit_progress} {}

  Status on_frame(std::string_view, std::string_view data) override {
    return apply_openai_stream_event(state_, data, context_);
  }
  Status flush() override { return flush_openai_stream(state_, context_); }
  bool has_content() const override { return stream_answer_has_content(state_.parts); }
  Status heartbeat(MonoTime started) override {
    return emit_tool_call_previews(call_.emit, call_.request_id, call_.step, started, state_.parts.tool_calls,
                                   call_.stop);
  }
  Result<LlmChatResponse> finish() override {
    // Taken before the parts are moved, because it may fall back on state_.parts.reasoning.
    // Written inside the call below, it could run after the move, as argument order is
    // unspecified.
    std::optional<std::string> replay = openai_stream_reasoning_replay(state_);
    return finish_stream_answer(call_, kOpenAiProvider, strict_fallback_used_, std::move(state_.parts), std::move(replay));
  }

 private:
  // Held by reference, so the request must outlive the parser.
  const StreamChatRequest& call_;
  bool strict_fallback_used_;
  OpenAiStreamContext context_;
  OpenAiStreamState state_;
};

// Sets the address and headers but no body, so the streamed attempt and the non-streamed replay
// send the same ones.
http::Request openai_request(const StreamChatRequest& call, std::string_view endpoint) {
  http::Request request;
  request.url = std::string(endpoint);
  return build_llm_headers(std::move(request), call.config.chat.api_key, call.config.chat.is_custom_endpoint(),
                           LlmProvider::openai, call.session_id);
}

// Endpoint and model pairs that take the output limit only as "max_completion_tokens",
// learnt from their refusals while the program runs.
class CompletionTokenModels {
 public:
  bool contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return keys_.contains(key);
  }
  void add(std::string key) {
    std::lock_guard lock(mutex_);
    keys_.insert(std::move(key));
  }

 private:
  // Mutable so that the const lookup can lock it too; calls on different threads share the one
  // set.
  mutable std::mutex mutex_;
  std::set<std::string> keys_;
};

CompletionTokenModels& completion_token_models() {
  // A function-local static is initialised once, even when several threads arrive together, and
  // lives until the program ends.
  static CompletionTokenModels models;
  return models;
}

std::string endpoint_model_key(std::string_view endpoint, std::string_view model) {
  // The line break keeps pairs apart that would otherwise run together: "a" with "bc" and "ab"
  // with "c" would both give "abc".
  return concat(endpoint, "\n", model);
}

// The first fallback that applies to a refusal, its INFO line written and the state
// changed; false when none applies.
bool take_fallback(const StreamChatRequest& call, const HttpRefusal& refusal, OpenAiRetryState& state,
                   ContextCompaction& compaction, std::string_view endpoint) {
  const auto status = static_cast<std::uint16_t>(refusal.status);
  // Each branch tests a flag that it then changes, and no branch turns one back, so a kind of
  // refusal is answered at most once per call and the loop must end. One setting changes per pass,
  // and the order of the branches decides when a refusal fits several.
  if (!state.max_completion_tokens && !state.max_tokens_retry_used &&
      is_max_completion_tokens_required(status, refusal.body)) {
    state.max_completion_tokens = true;
    state.max_tokens_retry_used = true;
    // Remembered beyond this call: openai_stream_chat looks the pair up at its start, so later
    // calls begin with the accepted name and save the refused attempt.
    completion_token_models().add(endpoint_model_key(endpoint, call.config.chat.model));
    write_log_line(kLogInfo, max_completion_tokens_retry_line(kOpenAiProvider));
    return true;
  }
  if (state.include_usage && is_stream_options_rejected(status, refusal.body)) {
    state.include_usage = false;
    write_log_line(kLogInfo, stream_options_retry_line(kOpenAiProvider));
    return true;
  }
  // Without the configured permission the tools stay strict, and the refusal is left to the
  // branches below.
  if (state.strict_tools && call.config.openai_tool_strict_fallback && is_strict_tools_rejected(status, refusal.body)) {
    state.strict_tools = false;
    // Stays set for the remaining attempts and reaches the finished answer, whichever attempt
    // succeeds.
    state.strict_fallback_used = true;
    write_log_line(kLogInfo, strict_tools_retry_line(kOpenAiProvider));
    return true;
  }
  if (!state.input_retry_used && is_input_too_long_error(status, refusal.body)) {
    state.input_retry_used = true;
    // Compacts the original call again in retry mode and replaces the messages, including any
    // trimming the loop had done on them.
    compaction = compact_for_stream_call(call, /*retry_mode=*/true);
    write_log_line(kLogInfo,
                   input_too_long_retry_line(kOpenAiProvider, call.config.input_token_budget_retry, state.strict_fallback_used));
    return true;
  }
  if (!state.reasoning_fallback_used && is_reasoning_content_required(status, refusal.body)) {
    state.reasoning_fallback_used = true;
    write_log_line(kLogInfo, reasoning_content_retry_line(kOpenAiProvider));
    return true;
  }
  return false;
}

}  // namespace

std::string openai_chat_endpoint(std::string_view base_url) {
  return concat(without_trailing_slashes(base_url), "/chat/completions");
}

Result<LlmChatResponse> openai_stream_chat(const StreamChatRequest& call) {
  const StreamRoute route = openai_route();
  const std::string endpoint = openai_chat_endpoint(call.config.chat.base_url);
  // Made once and kept across passes; the input-too-long fallback is what replaces it.
  ContextCompaction compaction = compact_for_stream_call(call, false);
  OpenAiRetryState state;
  state.strict_tools = call.config.openai_tool_strict;
  state.max_completion_tokens =
      completion_token_models().contains(endpoint_model_key(endpoint, call.config.chat.model));

  for (;;) {
    // Tested on every pass, so a call stopped while a refusal was being handled sends no further
    // request.
    if (auto s = check_request_cancelled(call.stop); !s) return fail(s.error());
    state.attempt = saturating_add(state.attempt, 1);
    // Repeated on every pass because a fallback may have put in a freshly compacted message list.
    TrailingAssistantDrop dropped = drop_trailing_assistant_messages(compaction.messages);
    if (dropped.dropped > 0) {
      write_log_line(kLogWarn, dropped_trailing_assistant_line(kOpenAiProvider, call.request_id, call.step, dropped.dropped));
      compaction.messages = std::move(dropped.messages);
    }

    StreamAttempt attempt;
    attempt.attempt = state.attempt;
    attempt.tools = build_openai_tool_list(call.tools, state.strict_tools);
    const OpenAiBodyFlags flags{state.include_usage, state.reasoning_fallback_used, state.max_completion_tokens};
    // Tools and flags are captured by value: the attempt is moved away below, and this body must
    // keep the settings of its own pass.
    attempt.body = [&call, tools = attempt.tools, flags](const ContextCompaction& c) -> Result<Json> {
      return build_openai_chat_body(call.config.chat.model, call.config.max_tokens, call.system_prompt, c.messages,
                                    tools, flags);
    };
    attempt.request = openai_request(call, endpoint);
    const bool strict_fallback_used = state.strict_fallback_used;
    attempt.parser = [&call, strict_fallback_used] {
      return std::make_unique<OpenAiParser>(call, strict_fallback_used);
    };
    const std::uint64_t number = state.attempt;
    // The endpoint and the call outlive the loop, so references are enough here; the attempt
    // number and the strict flag are copies for this pass.
    attempt.replay = [&call, &endpoint, number, strict_fallback_used](const Json& body) {
      return openai_non_stream_replay(call, endpoint, body, number, strict_fallback_used);
    };

    auto outcome = run_stream_attempt(call, route, compaction, std::move(attempt));
    if (!outcome) return fail(outcome.error());
    if (auto* answer = std::get_if<LlmChatResponse>(&*outcome)) return std::move(*answer);
    // Refers into outcome, so the refusal must be used up before this pass ends.
    const HttpRefusal& refusal = std::get<HttpRefusal>(*outcome);
    if (!take_fallback(call, refusal, state, compaction, endpoint)) return fail(stream_refusal_error(route, refusal));
  }
}

OpenAiCompletion parse_openai_completion(const Json& reply, std::uint32_t step) {
  OpenAiCompletion out;
  ThinkTagState think;
  // The whole text goes through the splitter as a single chunk, and the flush returns an
  // unfinished tag at its end: "<think>a</think>b <" gives reasoning "a" and answer "b <".
  ThinkSplit split = split_think_tags(openai_response_text(reply).value_or(""), think);
  ThinkSplit rest = flush_think_tags(think);
  out.answer_text = split.answer + rest.answer;
  const std::string think_text = split.reasoning + rest.reasoning;
  out.finish_reason = openai_finish_reason(reply);

  const auto choices = reply.is_object() ? reply.find("choices") : reply.end();
  if (choices != reply.end() && choices->is_array() && !choices->empty()) {
    const Json& choice = (*choices)[0];
    out.reasoning_field_text = openai_choice_reasoning(choice);
    if (const Json* fragments = choice_tool_calls(choice)) {
      std::size_t position = 0;
      for (const Json& fragment : *fragments) {
        ++position;
        std::string id;
        // contains comes first because indexing a const object with a missing key is undefined.
        if (fragment.is_object() && fragment.contains("id") && fragment["id"].is_string())
          id = std::string(trim(fragment["id"].get_ref<const std::string&>()));
        if (id.empty()) {
          const auto index = tool_call_index(fragment);
          // Counts from one either way, like the provisional ids of a stream: in step 2, index 0
          // gives the prefix plus "2_1", and a third fragment without an index gives "2_3".
          id = concat(kPendingToolPrefix, step, "_", index ? *index + 1 : position);
        }
        PendingStreamToolCall& call = out.calls.entry(id);
        call.id = id;
        if (std::string name = tool_call_name(fragment); !name.empty()) call.name = std::move(name);
        append_tool_call_arguments(call, fragment);
      }
    }
  }
  out.reasoning_text = out.reasoning_field_text.value_or("") + think_text;
  return out;
}

Result<LlmChatResponse> openai_non_stream_replay(const StreamChatRequest& call, std::string_view endpoint,
                                                 const Json& body, std::uint64_t attempt, bool strict_fallback_used) {
  // The public chat completions API refuses "stream_options" unless "stream" is true.
  Json replay_body = body;
  replay_body["stream"] = false;
  replay_body.erase("stream_options");
  auto response = post_non_stream_replay(call, openai_request(call, endpoint), replay_body);
  if (!response) return fail(std::move(response.error()));
  // Read strictly, unlike stream events; the HTTP status goes into the error so that a non-JSON
  // reply can be traced.
  auto reply = parse_json_strict(response->body);
  if (!reply) return fail(concat("non-stream replay failed ", response->status, ": ", reply.error()));

  OpenAiCompletion completion = parse_openai_completion(*reply, call.step);
  std::optional<std::string> reasoning = completion.reasoning_field_text;
  // The reasoning field is preferred alone, and think-block text stands in just when there is no
  // field. It is copied, and before reasoning_text is moved into the parts below.
  if (!reasoning && !trim(completion.reasoning_text).empty()) reasoning = completion.reasoning_text;
  StreamAnswerParts parts;
  parts.text = std::move(completion.answer_text);
  parts.reasoning = std::move(completion.reasoning_text);
  parts.tool_calls = std::move(completion.calls);
  parts.finish_reason = std::move(completion.finish_reason);
  parts.usage = openai_usage(*reply);
  auto answer = finish_stream_answer(call, kOpenAiProvider, strict_fallback_used, std::move(parts), std::move(reasoning));
  if (answer) answer->attempt = attempt;
  return answer;
}

}  // namespace halvet
