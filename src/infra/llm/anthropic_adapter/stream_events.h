#pragma once
// The Anthropic messages stream: the state one streamed call keeps while the events of
// the answer arrive, the handler that applies one event to it, the heartbeat walk over the
// streaming tool calls, and the assembly of the finished answer.
//
// Content blocks are kept by the stream's `index`; text and thinking deltas also go to the
// whole answer text and reasoning. Token counts only ever rise. Live `chat:progress` items
// show text (when asked for) and the argument previews of tool calls, an item per change.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/llm/stream/argument_scan.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/llm/stream/progress.h"
#include "infra/llm/stream/sse.h"
#include "infra/result.h"
#include "infra/time.h"

namespace halvet {

struct AnthropicTextBlock {
  std::string text;
};

struct AnthropicThinkingBlock {
  std::string text;
};

// A position no event has started yet.
struct AnthropicEmptyBlock {};

struct AnthropicToolUseBlock {
  std::string id;
  std::string name;
  std::string partial_json;  // every input_json_delta piece, concatenated raw
  ArgumentTextScan preview_scan;  // what the previews have read of partial_json
  std::optional<std::string> last_preview_json;  // compact JSON of the last preview sent
  std::string last_authoring_json;  // skill-authoring payload last sent (empty before the first)
  std::optional<Json> initial_input;  // the start's `input` when a non-empty object
  bool progress_emitted = false;      // the block's first argument item was sent
  bool authoring_emitted = false;     // a skill-authoring item was sent
};

using AnthropicStreamBlock =
    std::variant<AnthropicTextBlock, AnthropicThinkingBlock, AnthropicEmptyBlock, AnthropicToolUseBlock>;

// Indexes at or beyond this are ignored by the block events (their stop reason and usage
// still count), so a corrupt index cannot make the list grow without bound.
inline constexpr std::size_t kMaxAnthropicStreamBlocks = 4096;

struct AnthropicStreamState {
  std::vector<AnthropicStreamBlock> blocks;  // position = the events' `index`
  std::string text;
  std::string thinking;
  ProviderUsage usage;
  std::optional<std::string> stop_reason;
  bool tool_use_seen = false;
  bool emit_progress = false;  // send each text delta to the window as it arrives
};

// Where progress goes and what cancels the call.
struct AnthropicStreamContext {
  EventEmitter emit;
  std::string request_id;
  std::uint32_t step = 0;
  std::stop_token stop;
};

// A copy of `input` when it is an object with at least one member.
std::optional<Json> initial_tool_input(const Json& input);

// Applies one event (`event_name` as the frame's `event:` line gave it, `data` its data).
// Errors: "E_REQUEST_CANCELLED"; the JSON reader's message for data that is not JSON (the
// state unchanged); for an "error" event its `error.message`, else "Unknown error" (the
// event's stop reason and usage are taken first); an error of the authoring progress.
Status handle_anthropic_stream_event(AnthropicStreamState& state, std::string_view event_name,
                                     std::string_view data, const AnthropicStreamContext& context);

// The arguments of a finished tool block: its streamed text when that parses to a non-empty
// object, else its initial input, else {}. Writes an INFO "[stream] ..." line for each
// fallback taken.
Json resolve_tool_use_input(const AnthropicToolUseBlock& block);

// One heartbeat tick: from the newest block to the oldest, the tool blocks get the
// heartbeat preview of a file write until one is sent.
Status emit_anthropic_heartbeat_previews(const AnthropicStreamState& state, const AnthropicStreamContext& context,
                                         MonoTime stream_started);

// The trimmed text is not empty or a tool block was started.
bool anthropic_stream_has_content(const AnthropicStreamState& state);

// The answer: a text part per non-empty text block and a tool call with its tool-use part
// per tool block, in block order (thinking stays in `reasoning`); the whole text as one
// part when the blocks gave none. A `skills` mutation whose authoring was shown is
// announced as ready. Takes the texts out of `state`; attempt 1, no compaction report and
// no empty report (the driver adds those).
Result<LlmChatResponse> finish_anthropic_stream(AnthropicStreamState& state, const AnthropicStreamContext& context);

// The stream parser of one Anthropic call: the handler per frame, the heartbeat walk and
// the assembly above.
std::unique_ptr<StreamParser> make_anthropic_stream_parser(const StreamChatRequest& call);

}  // namespace halvet
