#pragma once
// Reading Gemini answers: the frames of a streamGenerateContent stream (each a whole
// response object carrying pieces of text, thought text, function calls, a finish reason
// and running usage totals) into the route's accumulators, and whole generateContent
// replies for the non-stream replay and the one-shot calls.
//
// Gemini function calls carry no id; each gets "pending_tool_{step}_{n}". In a stream n is
// the number of calls recorded so far plus one; in a whole reply n is the 1-based part
// position. A functionCall part is always a whole call: parallel calls may come one per
// frame, each at position 0, so every functionCall part opens a call of its own.
//
// A `thoughtSignature` beside a functionCall belongs to that call, one beside a non-thought
// text part to the answer text (the last one wins); both are put on the assistant's parts
// so the request builder can send them back where they came from. Signatures on other
// parts are ignored.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/llm/stream/progress.h"
#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/tool_call_assembly.h"
#include "infra/result.h"

namespace halvet {

// The thought signatures of one answer.
struct GeminiSignatures {
  std::string text;                                       // of the answer text; empty: none
  std::unordered_map<std::string, std::string> by_call;  // call id -> its signature
};

// The accumulators of one Gemini stream.
struct GeminiStreamState {
  StreamAnswerParts answer;  // text, reasoning (thought parts), calls, finish reason, usage
  GeminiSignatures signatures;
};

// What parse_gemini_response reads from a whole reply (calls hold id, name and arguments).
struct GeminiResponseParts {
  std::string text;
  std::string reasoning;
  PendingStreamToolCalls tool_calls;
  std::optional<std::string> finish_reason;
  GeminiSignatures signatures;
};

// Puts the signatures on the assistant's text part and on the tool-use parts of their calls.
void apply_gemini_signatures(std::vector<LlmContentPart>& assistant_parts, const GeminiSignatures& signatures);

// The trimmed `finishReason` of the first candidate when it is a non-blank string.
std::optional<std::string> gemini_finish_reason(const Json& response);

// Counts of `usageMetadata` (or of the response itself when that member is absent):
// promptTokenCount, candidatesTokenCount plus thoughtsTokenCount (thinking models count
// their thoughts apart from the candidates), cachedContentTokenCount; no cache creation.
// Observed when `usageMetadata` or one of promptTokenCount, candidatesTokenCount and
// totalTokenCount is present, whatever its type.
ProviderUsage parse_gemini_usage(const Json& response);

// The first candidate's non-thought text parts joined; nothing when there are no parts or
// the joined text is blank (returned untrimmed otherwise).
std::optional<std::string> gemini_response_text(const Json& response);

// Text, thought text, function calls (keyed by step and 1-based part position; arguments
// "{}" without `args`, empty for a null `args`), signatures and finish reason of a whole
// reply. Sends nothing, never fails.
GeminiResponseParts parse_gemini_response(const Json& response, std::uint32_t step);

// Applies one frame: usage counts only ever rise, a finish reason replaces the earlier one,
// text is appended (and shown at once with `emit_progress`), thought text goes to the
// reasoning silently, signatures are kept, and every function call opens a call with its
// preview and skill-authoring progress (one without a name is kept, never shown, and
// finishes as a malformed call). With `emit_progress` off, the text so far is shown once
// when the first call arrives. Errors: "E_REQUEST_CANCELLED" (nothing changed when the
// token was already set) or the JSON reader's message for data that is not JSON (nothing
// changed).
Status apply_gemini_stream_frame(std::string_view data, GeminiStreamState& state, const EventEmitter& emit,
                                 std::string_view request_id, const std::stop_token& stop, bool emit_progress,
                                 std::uint32_t step);

}  // namespace halvet
