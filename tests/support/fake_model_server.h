#pragma once
// A fake model server for tests: the scripted loopback stream server (stream_peer.h) fed
// with replies written in the public APIs' wire formats.
//
// A ModelReply is a neutral script: reasoning and text pieces and tool calls whose argument
// text is split into fragments, in the order the model produces them, then a finish reason
// and usage. The builders turn it into
//   - OpenAI chat completions: `data: {chat.completion.chunk}` events (role chunk, content,
//     reasoning_content or reasoning deltas, tool_calls deltas by index with id, type and
//     name only on the first fragment, a finish chunk with an empty delta, a `choices: []`
//     usage chunk when usage was asked for, then `data: [DONE]`) and whole
//     `chat.completion` replies;
//   - Anthropic messages: `event:`/`data:` pairs (message_start, ping, content_block_start /
//     _delta / _stop for thinking, text and tool_use with input_json_delta, message_delta with
//     stop_reason and usage, message_stop) and whole `message` replies;
//   - Gemini streamGenerateContent (alt=sse, CRLF framed): candidates with text, thought and
//     functionCall parts, finishReason and usageMetadata; and generateContent replies.
// Each SSE event becomes one write (one HTTP chunk) of a StreamScript; tests that need
// writes cut elsewhere (a character split between two writes, raw odd lines) build the
// script from bytes with `script_from_writes` or `split_writes`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stream_peer.h"

namespace halvet::testing {

struct ReplyPiece {
  enum class Kind { text, reasoning, tool_call, tool_arguments };
  Kind kind = Kind::text;
  std::string text;         // text, reasoning or an argument fragment
  std::size_t call = 0;     // tool pieces: which call, counted in opening order from 0
  std::string id, name;     // tool_call: the call's id and tool name
  std::string signature;    // Gemini `thoughtSignature` written beside the piece's part
};

struct ReplyUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_creation = 0;
  std::uint64_t reasoning = 0;  // part of `output` spent on reasoning
};

struct ModelReply {
  std::vector<ReplyPiece> pieces;
  // The provider's own finish value; none: what the provider writes for the content
  // ("stop"/"tool_calls", "end_turn"/"tool_use", "STOP").
  std::optional<std::string> finish;
  std::optional<ReplyUsage> usage;
  std::string model = "fake-model";

  ModelReply& text(std::string piece);
  ModelReply& reasoning(std::string piece);
  // Opens the next call; its first argument fragment may come with it.
  ModelReply& tool_call(std::string id, std::string name, std::string first_arguments = "");
  // One more argument fragment of an opened call.
  ModelReply& tool_arguments(std::size_t call, std::string piece);
  // Gives the last piece (a call's opening when the last piece is its arguments) a Gemini
  // thought signature; the other formats ignore it.
  ModelReply& signed_with(std::string signature);
  ModelReply& finish_with(std::string reason);
  ModelReply& with_usage(ReplyUsage counts);

  std::string joined_text() const;
  std::string joined_reasoning() const;
  // Each call's whole argument text, in opening order.
  std::vector<std::string> call_arguments() const;
};

// ---- OpenAI chat completions ----

struct OpenAiStreamOptions {
  bool include_usage = true;  // the request asked stream_options.include_usage
  std::string reasoning_field = "reasoning_content";  // or "reasoning"
};

// The SSE events of a streamed reply, each "data: {...}\n\n", ending with "data: [DONE]\n\n".
std::vector<std::string> openai_stream_events(const ModelReply& reply, const OpenAiStreamOptions& options = {});
// A whole `chat.completion`.
nlohmann::json openai_completion(const ModelReply& reply);
// {"error": {"message", "type", "param", "code"}}.
nlohmann::json openai_error_body(std::string_view message, std::string_view type,
                                 const nlohmann::json& param = nullptr, const nlohmann::json& code = nullptr);

// An embeddings reply: {"object":"list","data":[{"object","index","embedding"}...],"model"},
// one item per vector of `vectors` (a JSON array of arrays), indexed in order.
nlohmann::json openai_embeddings_body(const nlohmann::json& vectors, std::string_view model = "embed-1");

// ---- Anthropic messages ----

// "event: {type}\ndata: {...}\n\n" per event, message_start to message_stop.
std::vector<std::string> anthropic_stream_events(const ModelReply& reply);
// A whole `message` reply.
nlohmann::json anthropic_message(const ModelReply& reply);
// {"type": "error", "error": {"type", "message"}}.
nlohmann::json anthropic_error_body(std::string_view type, std::string_view message);
// The mid-stream `event: error` with {"type": "error", "error": {type, message}}.
std::string anthropic_error_event(std::string_view type, std::string_view message);
// A redacted_thinking block at `index`: its content_block_start and content_block_stop.
std::vector<std::string> anthropic_redacted_thinking_events(std::size_t index, std::string_view data);
// A 429 with `retry-after` and Anthropic's rate-limit headers and error body.
StreamScript anthropic_rate_limit_script(int retry_after_seconds);

// ---- Gemini ----

// "data: {...}\r\n\r\n" per chunk; the last carries finishReason and usageMetadata.
std::vector<std::string> gemini_stream_events(const ModelReply& reply);
// A whole generateContent reply.
nlohmann::json gemini_response(const ModelReply& reply);
// {"error": {"code", "message", "status", "details"}}.
nlohmann::json gemini_error_body(int code, std::string_view message, std::string_view status,
                                 const nlohmann::json& details = nlohmann::json::array());
// A 429 RESOURCE_EXHAUSTED whose details carry a RetryInfo `retryDelay` ("{seconds}s").
StreamScript gemini_rate_limit_script(int retry_delay_seconds);
// A frame with usage and `promptFeedback` but no candidates ("data: {...}\r\n\r\n").
std::string gemini_prompt_feedback_event(std::string_view block_reason, std::uint64_t prompt_tokens);

// ---- scripts ----

// A 200 event stream: one write per event, `gap` before each.
StreamScript sse_script(const std::vector<std::string>& events,
                        std::chrono::milliseconds gap = std::chrono::milliseconds{0});
// A 200 event stream of the given writes as they are (raw or odd bytes).
StreamScript script_from_writes(std::vector<std::string> writes);
// The events joined and cut again at the given byte offsets (ascending).
std::vector<std::string> split_writes(const std::vector<std::string>& events, const std::vector<std::size_t>& cuts);
// A JSON reply with its status; the reason phrase is the standard one ("" when none).
StreamScript json_script(int status, const nlohmann::json& body,
                         std::vector<std::pair<std::string, std::string>> headers = {});
// A 429 with `retry-after` and the usual rate-limit headers and an OpenAI error body.
StreamScript openai_rate_limit_script(int retry_after_seconds);

// ---- what the public APIs refuse ----
// Each returns the refusal the public API answers a request body with (its status and error
// body), or none when it accepts the body. Handlers compose them with their replies.

// Chat completions: an empty `tools` array, a `tool_choice` without tools and, for a model
// that takes only `max_completion_tokens`, a `max_tokens` member.
struct OpenAiServerRules {
  bool refuses_max_tokens = false;
};
std::optional<StreamScript> openai_refusal(const nlohmann::json& body, const OpenAiServerRules& rules = {});

// Messages: a message with no content block (but for a last assistant message), a text
// block with empty or white-space-only text.
std::optional<StreamScript> anthropic_refusal(const nlohmann::json& body);

// generateContent of a Gemini 3 model: declaration parameters with keys outside the API's
// schema subset, a `type` that is not one type name or non-string `enum` values (all
// reported, as the API does, in one 400), then a model step of the current turn (the
// contents after the last user text) whose first functionCall lacks its thoughtSignature.
std::optional<StreamScript> gemini_refusal(const nlohmann::json& body);

// The standard reason phrase of an HTTP status, "" when it has none (529).
std::string reason_phrase(int status);

// A route predicate: the body is a JSON object holding each key of `fields` with an equal
// value, e.g. {{"stream", false}} for a non-stream replay.
std::function<bool(const StreamPeerRecord&)> json_body_includes(nlohmann::json fields);

// ---- MCP over streamable HTTP ----
// The same server answers MCP clients: a handler reads the JSON-RPC message of each POST
// and returns one of these replies.

// {"id", "jsonrpc": "2.0", "result"} as a 200 JSON reply with the given extra headers.
StreamScript mcp_result_reply(const nlohmann::json& id, const nlohmann::json& result,
                              std::vector<std::pair<std::string, std::string>> headers = {});
// One server-sent event carrying a JSON-RPC message: "event: <name>\n" when a name is
// given, "data: <compact JSON>\n\n".
std::string mcp_sse_event(const nlohmann::json& message, std::string_view event = {});
// A 200 event stream (Content-Type text/event-stream) of the given writes, one chunk each.
StreamScript mcp_sse_reply(std::vector<std::string> writes,
                           std::vector<std::pair<std::string, std::string>> headers = {});

// ---- the server ----

struct ModelRequest {
  std::string method;
  std::string path;   // the target without its query
  std::string query;  // after '?', empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<StreamClock::time_point> client_closed_at;
  bool unscripted = false;  // no route or handler answered it; it got a 500
  std::optional<std::string> header(std::string_view name) const;  // ASCII case ignored
  nlohmann::json json() const;  // the body parsed (throws when it is not JSON)
};

ModelRequest model_request(const StreamPeerRecord& record);

// Returns the script for a request; none: unscripted (a 500).
using ModelHandler = std::function<std::optional<StreamScript>(const ModelRequest&)>;

// Serves scripts in order (the last repeats), by route, or by handler (stream_peer.h). With
// routes or a handler, an unscripted request fails the running test when the server is
// destroyed; a test that wants the unscripted 500 itself uses a StreamPeer.
class FakeModelServer {
 public:
  explicit FakeModelServer(std::vector<StreamScript> scripts) : peer_(std::move(scripts)) {}
  explicit FakeModelServer(std::vector<ScriptRoute> routes);
  explicit FakeModelServer(ModelHandler handler);
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:{port}" followed by `path`.
  std::string url(std::string_view path = "") const;
  std::vector<ModelRequest> requests() const;
  std::vector<ModelRequest> unscripted_requests() const;
  StreamPeer& peer() { return peer_; }

 private:
  StreamPeer peer_;
  bool routed_ = false;
};

}  // namespace halvet::testing
