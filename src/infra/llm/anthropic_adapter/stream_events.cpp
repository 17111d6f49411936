// Applying Anthropic stream events to the call's state and assembling the answer.
#include "infra/llm/anthropic_adapter/stream_events.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "infra/json.h"
#include "infra/llm/stream/skill_progress.h"
#include "infra/llm/stream/skill_tool_args.h"
#include "infra/llm/stream/stream_usage.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Lets the handlers treat a missing or wrongly typed field as an empty string instead of failing
// the stream.
std::string string_or_empty(const Json* value) {
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The first of delta.stop_reason, message.stop_reason, stop_reason that is present; a null
// one ends the search too. Only a non-blank string replaces the stored reason.
void take_stop_reason(AnthropicStreamState& state, const Json& data) {
  // With {"delta": {"stop_reason": null}, "stop_reason": "end_turn"} the search ends at the null,
  // and the stored reason stays as it was.
  const Json* found = json_member(json_member(data, "delta"), "stop_reason");
  if (found == nullptr) found = json_member(json_member(data, "message"), "stop_reason");
  if (found == nullptr) found = json_member(data, "stop_reason");
  if (found == nullptr || !found->is_string()) return;
  const std::string_view trimmed = trim(found->get_ref<const std::string&>());
  if (!trimmed.empty()) state.stop_reason = std::string(trimmed);
}

ProviderUsage read_usage(const Json* usage) {
  ProviderUsage out;
  if (usage == nullptr) return out;
  out.input_tokens = json_u64(json_member(usage, "input_tokens"));
  out.output_tokens = json_u64(json_member(usage, "output_tokens"));
  out.cache_read_input_tokens = json_u64(json_member(usage, "cache_read_input_tokens"));
  out.cache_creation_input_tokens = json_u64(json_member(usage, "cache_creation_input_tokens"));
  return out;
}

// message.usage and top-level usage, the larger reading of each count, folded into the
// running maxima.
void take_usage(AnthropicStreamState& state, const Json& data) {
  const Json* nested = json_member(json_member(data, "message"), "usage");
  const Json* top = json_member(data, "usage");
  // A usage value that is not an object counts as absent, so it cannot set `observed` by itself.
  if (nested != nullptr && !nested->is_object()) nested = nullptr;
  if (top != nullptr && !top->is_object()) top = nullptr;
  if (nested == nullptr && top == nullptr) return;
  const ProviderUsage a = read_usage(nested);
  const ProviderUsage b = read_usage(top);
  // Set even when none of the four counts can be read, as with "usage": {}.
  state.usage.observed = true;
  state.usage.raise_to(a);
  state.usage.raise_to(b);
}

// The event's `index` when a non-negative integer, else 0.
std::uint64_t event_index(const Json& data) {
  const Json* index = json_member(data, "index");
  if (index == nullptr) return 0;
  // is_number_integer is true for unsigned values too, so the unsigned test comes first; otherwise
  // an index above the int64 range would be read as signed. Negative numbers, fractions and
  // strings end up as index 0.
  if (index->is_number_unsigned()) return index->get<std::uint64_t>();
  if (index->is_number_integer()) {
    const auto value = index->get<std::int64_t>();
    return value >= 0 ? static_cast<std::uint64_t>(value) : 0;
  }
  return 0;
}

// The slot at the event's index, the list grown with empty blocks to reach it; null when
// the index is beyond the bound.
AnthropicStreamBlock* block_slot(AnthropicStreamState& state, const Json& data) {
  const std::uint64_t index = event_index(data);
  if (index >= kMaxAnthropicStreamBlocks) return nullptr;
  // Index 2 on an empty list grows it to three slots. The fill value is given because a plain
  // resize would fill with the variant's first alternative, a text block. The returned pointer is
  // valid only until the list grows again.
  if (state.blocks.size() <= index) state.blocks.resize(static_cast<std::size_t>(index) + 1, AnthropicEmptyBlock{});
  return &state.blocks[static_cast<std::size_t>(index)];
}

// Fills the slot with a new tool block, then sends its first progress items from the input the
// start event carried. The values remembered here let tool_input_delta decide later whether a
// preview has changed.
Status start_tool_use(AnthropicStreamState& state, AnthropicStreamBlock& slot, const Json* content_block,
                      const AnthropicStreamContext& context) {
  // When text is not shown live, the text gathered so far goes out as one item before the first
  // tool call. tool_use_seen keeps a second tool call from sending it again; with emit_progress
  // on, block_delta has already sent the pieces.
  if (!state.emit_progress && !state.tool_use_seen && !state.text.empty()) {
    emit_stream_progress(context.emit, context.request_id, context.step, state.text);
  }
  state.tool_use_seen = true;

  AnthropicToolUseBlock block;
  block.id = string_or_empty(json_member(content_block, "id"));
  block.name = string_or_empty(json_member(content_block, "name"));
  if (const Json* input = json_member(content_block, "input")) block.initial_input = initial_tool_input(*input);
  // The reference is taken after the move, so the flags and last-sent values written below land in
  // the stored block and not in the moved-from local. A second start at the same index replaces
  // the earlier block with all its streamed arguments.
  slot = std::move(block);
  auto& tool = std::get<AnthropicToolUseBlock>(slot);

  std::optional<Json> preview = redact_skill_tool_args(tool.name, tool.initial_input, "mutation");
  if (auto st = check_request_cancelled(context.stop); !st) return st;
  // Sent with or without a preview, so that the tool call is announced as soon as it starts.
  emit_tool_argument_progress(context.emit, context.request_id, context.step, tool.id, tool.name, preview);
  if (auto st = emit_skill_authoring_progress(context.emit, context.request_id, context.step, tool.id, tool.name,
                                              preview, tool.authoring_emitted, tool.last_authoring_json,
                                              context.stop);
      !st) {
    return st;
  }
  tool.progress_emitted = true;
  // Kept as text so that a later preview can be compared with it cheaply.
  if (preview) tool.last_preview_json = to_json_text(*preview);
  return ok();
}

Status block_start(AnthropicStreamState& state, const Json& data, const AnthropicStreamContext& context) {
  AnthropicStreamBlock* slot = block_slot(state, data);
  if (slot == nullptr) return ok();
  const Json* content_block = json_member(data, "content_block");
  const Json* type_value = json_member(content_block, "type");
  // A start without a readable type counts as text. A type that is named but not handled below
  // leaves the slot as it was, which for a new index means empty.
  const std::string type = type_value != nullptr && type_value->is_string() ? type_value->get<std::string>() : "text";
  if (type == "text") {
    *slot = AnthropicTextBlock{string_or_empty(json_member(content_block, "text"))};
  } else if (type == "thinking") {
    *slot = AnthropicThinkingBlock{string_or_empty(json_member(content_block, "thinking"))};
  } else if (type == "tool_use") {
    return start_tool_use(state, *slot, content_block, context);
  }
  return ok();
}

Status tool_input_delta(AnthropicToolUseBlock& tool, std::string_view piece, const AnthropicStreamContext& context) {
  // Pieces may break anywhere, for example {"pa and then th":"a"}, so the text gathered so far is
  // often not valid JSON. Previews therefore work on partial text, and the full parse waits for
  // resolve_tool_use_input.
  tool.partial_json += piece;
  std::optional<Json> preview = tool_argument_preview(tool.name, tool.partial_json, tool.preview_scan);
  if (auto st = emit_skill_authoring_progress(context.emit, context.request_id, context.step, tool.id, tool.name,
                                              preview, tool.authoring_emitted, tool.last_authoring_json,
                                              context.stop);
      !st) {
    return st;
  }
  // Once the first item is out, a delta sends another only when its preview differs from the last
  // one sent; most small pieces may change nothing.
  if (tool.progress_emitted) {
    if (!preview) return ok();
    std::string preview_json = to_json_text(*preview);
    // An unset last_preview_json never equals a string, so the first preview after an item without
    // one is sent.
    if (tool.last_preview_json == preview_json) return ok();
    if (auto st = check_request_cancelled(context.stop); !st) return st;
    emit_tool_argument_progress(context.emit, context.request_id, context.step, tool.id, tool.name,
                                std::move(preview));
    tool.last_preview_json = std::move(preview_json);
    return ok();
  }
  if (auto st = check_request_cancelled(context.stop); !st) return st;
  // Serialized first because the preview is moved into the call below.
  std::optional<std::string> preview_json;
  if (preview) preview_json = to_json_text(*preview);
  emit_tool_argument_progress(context.emit, context.request_id, context.step, tool.id, tool.name, std::move(preview));
  tool.progress_emitted = true;
  if (preview_json) tool.last_preview_json = std::move(preview_json);
  return ok();
}

Status block_delta(AnthropicStreamState& state, const Json& data, const AnthropicStreamContext& context) {
  AnthropicStreamBlock* slot = block_slot(state, data);
  if (slot == nullptr) return ok();
  const Json* delta = json_member(data, "delta");
  const std::string type = string_or_empty(json_member(delta, "type"));
  if (type == "text_delta") {
    const std::string piece = string_or_empty(json_member(delta, "text"));
    // A text delta on a slot that holds no text block, such as one no event has started, begins
    // the block with this piece. Thinking deltas work the same way.
    if (auto* text = std::get_if<AnthropicTextBlock>(slot)) {
      text->text += piece;
    } else {
      *slot = AnthropicTextBlock{piece};
    }
    if (auto st = check_request_cancelled(context.stop); !st) return st;
    // Collects the text of all blocks in arrival order with nothing between: "Hi" at index 0 and "
    // there" at index 2 give "Hi there".
    state.text += piece;
    // Sends just the new piece, whereas start_tool_use sends the whole text so far.
    if (state.emit_progress) emit_stream_progress(context.emit, context.request_id, context.step, piece);
  } else if (type == "thinking_delta") {
    const std::string piece = string_or_empty(json_member(delta, "thinking"));
    if (auto* thinking = std::get_if<AnthropicThinkingBlock>(slot)) {
      thinking->text += piece;
    } else {
      *slot = AnthropicThinkingBlock{piece};
    }
    // Thinking sends no progress item; it reaches the caller as the answer's reasoning.
    state.thinking += piece;
  } else if (type == "input_json_delta") {
    auto* tool = std::get_if<AnthropicToolUseBlock>(slot);
    // Arguments cannot begin a block the way text can, because the tool's id and name come only
    // with its start event. Such a piece is dropped.
    if (tool == nullptr) return ok();
    return tool_input_delta(*tool, string_or_empty(json_member(delta, "partial_json")), context);
  }
  return ok();
}

}  // namespace

std::optional<Json> initial_tool_input(const Json& input) {
  // An empty object carries no arguments, so it is not kept as a fallback for the streamed ones.
  if (input.is_object() && !input.empty()) return input;
  return std::nullopt;
}

Status handle_anthropic_stream_event(AnthropicStreamState& state, std::string_view event_name,
                                     std::string_view data, const AnthropicStreamContext& context) {
  // Checked before parsing, so an event that arrives after cancellation leaves the state
  // untouched.
  if (auto st = check_request_cancelled(context.stop); !st) return st;
  auto parsed = parse_json_strict(data);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const Json& value = *parsed;

  // Both are read from every parsed event whatever its name, because message_start and
  // message_delta carry them and have no branch below.
  take_stop_reason(state, value);
  take_usage(state, value);

  if (event_name == "error") {
    const Json* message = json_member(json_member(value, "error"), "message");
    if (message != nullptr && message->is_string()) return fail(message->get<std::string>());
    return fail("Unknown error");
  }
  if (event_name == "content_block_start") return block_start(state, value, context);
  if (event_name == "content_block_delta") return block_delta(state, value, context);
  // Other events, such as ping or content_block_stop, have no further effect.
  return ok();
}

// Tries the streamed text, then the start's input, then {}. Streamed "{}" with an initial {"a": 1}
// gives {"a": 1} and two log lines: one for the empty object, one for the fallback. Blank streamed
// text skips the first of these lines.
Json resolve_tool_use_input(const AnthropicToolUseBlock& block) {
  const std::string_view streamed = trim(block.partial_json);
  if (!streamed.empty()) {
    Result<Json> parsed = parse_json_lenient(streamed);
    if (!parsed) {
      write_log_line(kLogInfo, "[stream] Failed to parse tool input JSON (incomplete/malformed)");
    } else if (parsed->is_object() && !parsed->empty()) {
      return std::move(*parsed);
    } else {
      write_log_line(kLogInfo, "[stream] Parsed tool input JSON but empty/invalid");
    }
  }
  if (block.initial_input && block.initial_input->is_object() && !block.initial_input->empty()) {
    write_log_line(kLogInfo, "[stream] Using input_value from initial block instead");
    return *block.initial_input;
  }
  write_log_line(kLogInfo, "[stream] No input_value available, using empty object");
  return Json::object();
}

Status emit_anthropic_heartbeat_previews(const AnthropicStreamState& state, const AnthropicStreamContext& context,
                                         MonoTime stream_started) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - stream_started).count();
  // A negative difference becomes 0, as casting it to unsigned would give a huge elapsed time.
  const std::uint64_t elapsed_ms = since > 0 ? static_cast<std::uint64_t>(since) : 0;
  // With tool blocks A and then B, B is tried first and A only when nothing was sent for B. An
  // error ends the walk at once.
  for (auto it = state.blocks.rbegin(); it != state.blocks.rend(); ++it) {
    const auto* tool = std::get_if<AnthropicToolUseBlock>(&*it);
    if (tool == nullptr) continue;
    auto sent = emit_tool_call_preview(context.emit, context.request_id, context.step, tool->id, tool->name,
                                       tool->partial_json, elapsed_ms, context.stop);
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (*sent) break;
  }
  return ok();
}

// Thinking alone does not count, nor does text such as "\n". A tool block counts even before its
// first argument piece.
bool anthropic_stream_has_content(const AnthropicStreamState& state) {
  if (!trim(state.text).empty()) return true;
  return std::any_of(state.blocks.begin(), state.blocks.end(),
                     [](const AnthropicStreamBlock& b) { return std::holds_alternative<AnthropicToolUseBlock>(b); });
}

Result<LlmChatResponse> finish_anthropic_stream(AnthropicStreamState& state, const AnthropicStreamContext& context) {
  LlmChatResponse response;
  for (auto& block : state.blocks) {
    if (const auto* text = std::get_if<AnthropicTextBlock>(&block)) {
      if (!text->text.empty()) response.assistant_parts.push_back(LlmContentPart::text(text->text));
      continue;
    }
    auto* tool = std::get_if<AnthropicToolUseBlock>(&block);
    if (tool == nullptr) continue;
    Json input = resolve_tool_use_input(*tool);
    // Sent with the resolved input rather than a partial preview, and before that input is moved
    // away below.
    if (auto st = emit_skill_mutation_payload_ready(context.emit, context.request_id, context.step, tool->id,
                                                    tool->name, input, tool->authoring_emitted,
                                                    tool->last_authoring_json, context.stop);
        !st) {
      return std::unexpected(std::move(st.error()));
    }
    // The call takes a copy and the part then takes the original. In the reverse order the call
    // would get a moved-from value.
    response.tool_calls.push_back(LlmToolCall{.id = tool->id, .name = tool->name, .arguments = input});
    response.assistant_parts.push_back(LlmContentPart::tool_use(tool->id, tool->name, std::move(input)));
  }
  // state.text keeps text whose slot a later start event replaced, so it can hold an answer when
  // the blocks do not. This has to come before the move below.
  if (response.assistant_parts.empty() && !state.text.empty()) {
    response.assistant_parts.push_back(LlmContentPart::text(state.text));
  }
  // After these moves the state no longer holds the answer, so anthropic_stream_has_content is
  // reliable only before this point and the function is meant to run once per stream.
  response.text = std::move(state.text);
  response.reasoning = std::move(state.thinking);
  response.finish_reason = std::move(state.stop_reason);
  response.usage = state.usage;
  response.attempt = 1;
  return response;
}

namespace {

// Binds the functions above to one stream's context and state. Frames add to the same state until
// finish takes the answer out of it, so each stream needs a parser of its own.
class AnthropicStreamParser final : public StreamParser {
 public:
  // The context stores its own emitter, id, step and stop token, so `call` is read only during
  // construction.
  explicit AnthropicStreamParser(const StreamChatRequest& call)
      : context_{.emit = call.emit, .request_id = call.request_id, .step = call.step, .stop = call.stop} {
    state_.emit_progress = call.emit_progress;
  }

  Status on_frame(std::string_view event, std::string_view data) override {
    return handle_anthropic_stream_event(state_, event, data, context_);
  }
  bool has_content() const override { return anthropic_stream_has_content(state_); }
  Status heartbeat(MonoTime stream_started) override {
    return emit_anthropic_heartbeat_previews(state_, context_, stream_started);
  }
  Result<LlmChatResponse> finish() override { return finish_anthropic_stream(state_, context_); }

 private:
  AnthropicStreamContext context_;
  AnthropicStreamState state_;
};

}  // namespace

std::unique_ptr<StreamParser> make_anthropic_stream_parser(const StreamChatRequest& call) {
  return std::make_unique<AnthropicStreamParser>(call);
}

}  // namespace halvet
