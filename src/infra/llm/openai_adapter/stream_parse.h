#pragma once
// Folding the server-sent events of an OpenAI-compatible chat completions stream into the
// answer: text, reasoning, tool calls assembled from fragments, finish reason and usage,
// with the `chat:progress` events that show the answer and the tool arguments while they
// stream.
//
// Tool-call fragments may come without an id, or with the id only on a later fragment.
// Such a call waits under a provisional key "pending_tool_{step}_{n}" and moves to its real
// id when one arrives. Ids are used exactly as sent (never trimmed).
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "infra/llm/openai_adapter/response.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/llm/stream/progress.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kPendingToolPrefix = "pending_tool_";

// The accumulators of one attempt of a streamed call; every attempt starts a fresh one.
struct OpenAiStreamState {
  // Answer text; all reasoning (reasoning fields and think blocks, in arrival order);
  // the calls by key in first-seen order; last finish reason; highest usage counts.
  StreamAnswerParts parts;
  // Only what came in the events' reasoning fields.
  std::string reasoning_content;
  ThinkTagState think;
  std::unordered_map<std::uint64_t, std::string> index_ids;  // fragment index -> key
  std::optional<std::string> current_id;                     // the call a fragment named last
};

// Where progress goes and what stops the stream.
struct OpenAiStreamContext {
  EventEmitter emit;
  std::string request_id;
  std::uint32_t step = 0;
  std::stop_token stop;
  bool emit_text_progress = false;  // stream answer text to the window as it arrives
};

// Folds one event's data (anything but "[DONE]") into the state. Errors:
// "E_REQUEST_CANCELLED" (tested first and before every change that reaches the window or
// the reasoning; earlier changes stay), or the JSON reader's message for data that is not
// JSON (nothing changed).
Status apply_openai_stream_event(OpenAiStreamState& state, std::string_view data, const OpenAiStreamContext& ctx);

// Moves a call from a provisional key to a real id, merging it into a call already there
// (the provisional arguments first). Nothing happens when `old_id` equals `new_id` or is
// not provisional; `current_id` becomes `new_id` once a call moved.
void rename_pending_tool_call(PendingStreamToolCalls& calls, std::optional<std::string>& current_id,
                              const std::string& old_id, const std::string& new_id);

// End of stream: the text the think splitter held back goes to the answer (shown when
// text progress is on) or, inside a think block, to the reasoning. Fails only with
// "E_REQUEST_CANCELLED".
Status flush_openai_stream(OpenAiStreamState& state, const OpenAiStreamContext& ctx);

// The reasoning kept with the answer: the reasoning fields' text when not blank, else all
// reasoning when not blank, else nothing.
std::optional<std::string> openai_stream_reasoning_replay(const OpenAiStreamState& state);

}  // namespace halvet
