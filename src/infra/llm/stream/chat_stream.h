#pragma once
// The streamed chat call every provider route runs. One call: compaction, then per attempt
// the tool conversion and history fit, the reports made before each send (memory payload,
// context usage, prompt metrics, payload usage), the body and its debug dump, the POST,
// and either the error body of a refused request (handed back so the route may retry) or
// the server-sent-event chunk loop: chunk timeouts read anew before every wait, heartbeat
// previews, cancellation, stall and empty-stream diagnostics with at most one non-stream
// replay, and the finished answer.
//
// What differs between providers is supplied by a StreamRoute (names and framing rules)
// and, per attempt, a StreamAttempt (converted tools, body, request, frame parser, replay).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/http_client.h"
#include "infra/json.h"
#include "infra/llm/compaction.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/llm_reports.h"
#include "infra/llm/messages.h"
#include "infra/llm/stream/empty_response.h"
#include "infra/llm/stream/progress.h"
#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/stream_call_identity.h"
#include "infra/llm/stream/stream_timing.h"
#include "infra/llm/stream/tool_call_assembly.h"
#include "infra/result.h"
#include "infra/time.h"
#include "infra/llm/tool_definition.h"

namespace halvet {

// The answer of one streamed chat call.
struct LlmChatResponse {
  // The assistant message as kept in the conversation: [reasoning replay when there are
  // tool calls], [text when not empty], one tool use per call (Anthropic: its blocks).
  std::vector<LlmContentPart> assistant_parts;
  std::string text;
  std::string reasoning;
  std::vector<LlmToolCall> tool_calls;  // in the order the model opened them
  CompactionReport compaction;
  std::optional<std::string> reasoning_replay;
  std::optional<std::string> finish_reason;
  std::optional<EmptyResponseReport> empty_response;  // set when neither text nor tool calls
  ProviderUsage usage;
  std::uint64_t attempt = 1;
};

// What the turn hands to one call. The call reads it and never changes it.
struct StreamChatRequest {
  LlmConfig config;
  http::Options client;  // limits of the HTTP client (redirects are never followed)
  std::string system_prompt;
  std::vector<LlmMessage> messages;
  std::vector<ToolDefinition> tools;
  std::string session_id;  // also the result id of the request headers
  std::string request_id;
  std::optional<std::filesystem::path> payload_dump_dir;  // the session's payload_dumps folder
  std::optional<MemoryRecallSummary> memory_recall;
  std::optional<Json> turn_diagnostics;
  EventEmitter emit;  // chat:progress and chat:context_usage
  std::stop_token stop;
  std::uint32_t step = 0;
  bool emit_progress = false;  // stream text to the window as it arrives
  StreamTiming timing = environment_stream_timing();
};

// The route's side of one stream, made when a 2xx response arrives.
class StreamParser {
 public:
  virtual ~StreamParser() = default;
  // One complete frame other than "[DONE]". `event` is the frame's event name, passed only
  // to routes that keep event names (empty otherwise). An error ends the call.
  virtual Status on_frame(std::string_view event, std::string_view data) = 0;
  // After the last frame; an error ("E_REQUEST_CANCELLED") ends the call.
  virtual Status flush() { return {}; }
  // The trimmed text is not empty or a tool call was streamed.
  virtual bool has_content() const = 0;
  // One heartbeat tick while waiting; an error becomes the stream error.
  virtual Status heartbeat(MonoTime stream_started) = 0;
  // Assembles the answer; the driver sets attempt, compaction and the empty report.
  virtual Result<LlmChatResponse> finish() = 0;
};

// Names and framing rules of a route.
struct StreamRoute {
  std::string provider;     // "openai", "anthropic" or "gemini": log lines and events
  std::string route_name;   // "openai_chat_completions": endpoint_group, dump kinds
  std::string error_title;  // "OpenAI-compatible": "{title} API error {status}: {body}"
  // Event names reach the parser, the name stays after "[DONE]" and is cleared by an
  // empty line; no api.stream_first_payload event. (The Anthropic messages stream.)
  bool keeps_event_names = false;
  // Wording of the replay log lines: "[llm] provider={provider} {qualifier}stream stalled
  // before first payload for request {id}, replaying once with {replay_name}" and
  // "[llm] provider={provider} {qualifier}non-stream replay failed after ...".
  std::string log_qualifier;  // "gemini " for Gemini, else empty
  std::string replay_name = "non-stream chat completion";
};

// One attempt as the route prepared it.
struct StreamAttempt {
  std::uint64_t attempt = 1;
  Json tools;  // the converted tool list, for the history fit and the prompt metrics
  // The body, built from the compacted messages after the history fit.
  std::function<Result<Json>(const ContextCompaction& compaction)> body;
  // URL and headers of the POST; the driver sets method, body and client limits.
  http::Request request;
  // A fresh parser for the stream of this attempt.
  std::function<std::unique_ptr<StreamParser>()> parser;
  // The non-stream replay of the attempt's body; empty: the route never replays. Its
  // error "E_REQUEST_CANCELLED" ends the call; any other error is the replay's failure.
  std::function<Result<LlmChatResponse>(const Json& body)> replay;
};

// A response outside 2xx whose body was read; the route may retry or end the call.
struct HttpRefusal {
  int status = 0;
  std::string body;
  Json sent_body;  // the body of the refused attempt
};

using StreamAttemptOutcome = std::variant<LlmChatResponse, HttpRefusal>;

// The 2xx answer of a non-stream replay: its "<code> <reason>" and its body as received.
struct ReplayReply {
  std::string status;
  std::string body;
};

// The POST of a non-stream replay, shared by the routes that replay: `body` as compact
// JSON to the request's URL with its headers (post_and_collect) under the call's client
// limits, raced against the call's stop token. Errors: "E_REQUEST_CANCELLED" (also when
// the token was set by the time the answer was in); "non-stream replay failed
// network_error: {error}" when no response came; "non-stream replay failed {status}:
// {body}" for a status outside 2xx, invalid UTF-8 in the body replaced (a body that broke
// off counts as empty).
Result<ReplayReply> post_non_stream_replay(const StreamChatRequest& call, http::Request request, const Json& body);

// The identity of one attempt of the call on the route.
StreamCallIdentity stream_call_identity(const StreamChatRequest& call, const StreamRoute& route,
                                        std::uint64_t attempt);

// The call's compaction (normal mode, or retry mode with the retry budget).
ContextCompaction compact_for_stream_call(const StreamChatRequest& call, bool retry_mode);

// Runs one attempt on `compaction` (whose messages the history fit may shrink further):
// an answer, a refusal, or the error text that ends the call.
Result<StreamAttemptOutcome> run_stream_attempt(const StreamChatRequest& call, const StreamRoute& route,
                                                ContextCompaction& compaction, StreamAttempt attempt);

// "{title} API error {code} {reason}: {body}".
std::string stream_refusal_error(const StreamRoute& route, const HttpRefusal& refusal);

// A route with one attempt: compaction, the attempt, a refusal as its error text.
Result<LlmChatResponse> run_single_attempt_stream(const StreamChatRequest& call, const StreamRoute& route,
                                                  const std::function<StreamAttempt(const ContextCompaction&)>& prepare);

// The accumulators of routes that finish through finalize_stream_tool_calls.
struct StreamAnswerParts {
  std::string text;
  std::string reasoning;
  PendingStreamToolCalls tool_calls;
  std::optional<std::string> finish_reason;
  ProviderUsage usage;
};

// The trimmed text is not empty or a call was streamed.
bool stream_answer_has_content(const StreamAnswerParts& parts);

// finalize_stream_tool_calls with the skills announcer of the call, then the answer.
Result<LlmChatResponse> finish_stream_answer(const StreamChatRequest& call, std::string_view provider,
                                             bool strict_fallback_used, StreamAnswerParts parts,
                                             std::optional<std::string> reasoning_replay);

}  // namespace halvet
