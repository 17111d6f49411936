/*
 * Folds the events of a stream into one growing answer: finish reason, token counts, reasoning,
 * text and tool calls. apply_openai_stream_event runs once per event in arrival order,
 * flush_openai_stream once after the last, and then openai_stream_reasoning_replay picks the
 * reasoning to send back. Tool-call fragments are matched to their call by id, by index, or by the
 * call last worked on. A call that has no id yet is stored under a provisional one, and
 * rename_pending_tool_call moves it when the real id arrives. Progress goes out along the way, and
 * a stop request ends the work with an error.
 */
#include "infra/llm/openai_adapter/stream_parse.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/stream/skill_progress.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/text.h"

namespace halvet {
namespace {

// A delta made only of white space (a line break between paragraphs) gives no text by the
// readers' text rule, yet dropping it would glue the streamed paragraphs together: such a
// string under `delta` is kept as it is.
std::optional<std::string> blank_delta(const Json& choice, std::initializer_list<std::string_view> keys) {
  const Json* delta = json_member(&choice, "delta");
  for (std::string_view key : keys) {
    const Json* value = json_member(delta, key);
    // Runs after the text rule found nothing, so a string met here is blank; an empty one is
    // skipped and the next key tried.
    if (value && value->is_string() && !value->get_ref<const std::string&>().empty())
      return value->get_ref<const std::string&>();
  }
  return std::nullopt;
}

std::optional<std::string> streamed_reasoning(const Json& choice) {
  if (auto text = openai_choice_reasoning(choice)) return text;
  return blank_delta(choice, {"reasoning_content", "reasoning"});
}

std::optional<std::string> streamed_text(const Json& choice) {
  if (auto text = openai_choice_text(choice)) return text;
  return blank_delta(choice, {"content"});
}

std::string provisional_id(std::uint32_t step, std::uint64_t position) {
  // The prefix is how rename_pending_tool_call recognises an id it may replace; positions count
  // from one.
  return concat(kPendingToolPrefix, step, "_", position);
}

// Stops at the maximum, where plain addition would wrap to zero.
std::uint64_t plus_one(std::uint64_t n) { return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1; }

// The call under `key`, created with `key` as its id (and listed) on first use.
PendingStreamToolCall& call_under(PendingStreamToolCalls& calls, const std::string& key) {
  auto [it, inserted] = calls.calls.try_emplace(key);
  if (inserted) {
    it->second.id = key;
    // The map finds calls by key while order records when they appeared, so a new call must enter
    // both.
    calls.order.push_back(key);
  }
  return it->second;
}

// Progress for one fragment's call: skill authoring first, then the first tool item once
// the call has a name, and later items whenever the preview changes.
Status emit_fragment_progress(const OpenAiStreamContext& ctx, const std::string& key, PendingStreamToolCall& call) {
  std::optional<Json> preview = tool_argument_preview(call.name, call.arguments, call.preview_scan);
  if (auto s = emit_skill_authoring_progress(ctx.emit, ctx.request_id, ctx.step, key, call.name, preview,
                                             call.authoring_emitted, call.last_authoring_json, ctx.stop);
      !s)
    return s;
  if (!call.preview_shown) {
    // Nothing is marked as shown yet, so a call whose name comes in a later fragment still gets
    // its first item then.
    if (call.name.empty()) return {};
    if (auto s = check_request_cancelled(ctx.stop); !s) return s;
    // Turned into text before the preview is moved into the progress call.
    std::string preview_text = preview ? to_json_text(*preview) : std::string();
    emit_tool_argument_progress(ctx.emit, ctx.request_id, ctx.step, key, call.name, std::move(preview));
    call.preview_shown = true;
    // Stays empty when there was no preview yet; the comparison further down then lets the first
    // real preview through.
    if (!preview_text.empty()) call.last_preview_json = std::move(preview_text);
    return {};
  }
  if (!preview) return {};
  std::string preview_text = to_json_text(*preview);
  // Fragments often lengthen the arguments without changing the preview, and the same item is not
  // sent twice.
  if (!call.last_preview_json.empty() && preview_text == call.last_preview_json) return {};
  if (auto s = check_request_cancelled(ctx.stop); !s) return s;
  emit_tool_argument_progress(ctx.emit, ctx.request_id, ctx.step, key, call.name.empty() ? "tool" : call.name,
                              std::move(preview));
  call.last_preview_json = std::move(preview_text);
  return {};
}

Status apply_tool_fragments(OpenAiStreamState& state, const Json& fragments, const OpenAiStreamContext& ctx) {
  PendingStreamToolCalls& calls = state.parts.tool_calls;
  // Noted before the loop adds calls, so that the text below goes out once, with the first call.
  const bool had_calls = !calls.order.empty();
  for (const Json& fragment : fragments) {
    const std::optional<std::uint64_t> index = tool_call_index(fragment);
    std::optional<std::string> id;
    if (const Json* raw = json_member(&fragment, "id"); raw && raw->is_string() && !raw->get_ref<const std::string&>().empty())
      id = raw->get_ref<const std::string&>();

    if (id) {
      if (index) {
        // The index may be known under a provisional id. In step 1, a fragment with index 0 and no
        // id is stored under the prefix plus "1_1"; when index 0 comes again with id "call_a",
        // that entry moves to "call_a".
        if (auto known = state.index_ids.find(*index); known != state.index_ids.end()) {
          const std::string from = known->second;
          rename_pending_tool_call(calls, state.current_id, from, *id);
        }
      }
      // Covers a call opened with neither id nor index: index_ids has no entry for it, and
      // current_id alone knows its provisional id.
      if (state.current_id) {
        const std::string from = *state.current_id;
        rename_pending_tool_call(calls, state.current_id, from, *id);
      }
      state.current_id = *id;
    }

    const std::string name = tool_call_name(fragment);
    std::string key;
    if (id) {
      key = *id;
      if (index) state.index_ids[*index] = key;
      state.current_id = key;
    } else if (!index) {
      if (state.current_id) {
        key = *state.current_id;
      } else if (name.empty() && !tool_call_brings_arguments(fragment)) {
        continue;
      } else {
        // Numbered after the calls already listed: with two of them, this one gets position 3.
        key = provisional_id(ctx.step, plus_one(calls.order.size()));
        state.current_id = key;
      }
    } else if (auto known = state.index_ids.find(*index); known != state.index_ids.end()) {
      key = known->second;
    } else {
      // The first fragment of a new index opens a call. Recording the index lets later fragments,
      // which often carry nothing but index and arguments, find it again.
      key = provisional_id(ctx.step, plus_one(*index));
      state.index_ids[*index] = key;
      state.current_id = key;
    }

    PendingStreamToolCall& call = call_under(calls, key);
    // A name replaces the earlier one and is not appended; a fragment without a name leaves it
    // alone.
    if (!name.empty()) call.name = name;
    append_tool_call_arguments(call, fragment);
    if (auto s = emit_fragment_progress(ctx, key, call); !s) return s;
  }
  // Text written before the first tool call reaches the window even when answer text is
  // not streamed.
  if (!had_calls && !calls.order.empty() && !ctx.emit_text_progress && !state.parts.text.empty())
    emit_stream_progress(ctx.emit, ctx.request_id, ctx.step, state.parts.text);
  return {};
}

}  // namespace

// Moves a call from its provisional id to the real one and merges it with a call already stored
// there. A real old id is left alone, so a second real id opens a separate call instead of
// swallowing the first. When nothing is stored under old_id, current_id stays unchanged too.
void rename_pending_tool_call(PendingStreamToolCalls& calls, std::optional<std::string>& current_id,
                              const std::string& old_id, const std::string& new_id) {
  if (old_id == new_id || !old_id.starts_with(kPendingToolPrefix)) return;
  auto found = calls.calls.find(old_id);
  if (found == calls.calls.end()) return;
  PendingStreamToolCall moved = std::move(found->second);
  calls.calls.erase(found);

  auto [it, inserted] = calls.calls.try_emplace(new_id);
  PendingStreamToolCall& kept = it->second;
  if (inserted) kept.id = new_id;
  if (kept.name.empty()) kept.name = std::move(moved.name);
  if (!moved.arguments.empty()) {
    // The provisional entry holds the earlier pieces, so they go in front: {"a" moved before :1}
    // gives {"a":1}. The scan restarts because the text no longer merely grew at its end.
    kept.arguments = moved.arguments + kept.arguments;
    kept.preview_scan.reset();
  }
  // Carried over so that the renamed call does not announce its first item a second time.
  if (!kept.preview_shown && moved.preview_shown) {
    kept.preview_shown = true;
    kept.last_preview_json = std::move(moved.last_preview_json);
  }
  if (!kept.authoring_emitted && moved.authoring_emitted) {
    kept.authoring_emitted = true;
    kept.last_authoring_json = std::move(moved.last_authoring_json);
  }

  auto& order = calls.order;
  auto old_pos = std::find(order.begin(), order.end(), old_id);
  if (old_pos != order.end()) {
    *old_pos = new_id;
    // The call keeps the earlier of its two places; a later listing of the same id goes.
    auto later = std::find(std::next(old_pos), order.end(), new_id);
    if (later != order.end()) order.erase(later);
  } else if (std::find(order.begin(), order.end(), new_id) == order.end()) {
    order.push_back(new_id);
  }
  current_id = new_id;
}

Status apply_openai_stream_event(OpenAiStreamState& state, std::string_view data, const OpenAiStreamContext& ctx) {
  if (auto s = check_request_cancelled(ctx.stop); !s) return s;
  Result<Json> parsed = parse_json_lenient(data);
  if (!parsed) return fail(std::move(parsed.error()));
  const Json& event = *parsed;
  StreamAnswerParts& parts = state.parts;

  if (auto reason = openai_finish_reason(event)) parts.finish_reason = std::move(*reason);
  // Read before the choices test, because the usage event that ends an OpenAI stream has an empty
  // choices list and would be skipped by the return below.
  const ProviderUsage usage = openai_usage(event);
  parts.usage.raise_to(usage);

  const Json* choices = json_member(&event, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return {};
  const Json& choice = (*choices)[0];

  if (auto reasoning = streamed_reasoning(choice)) {
    // Holds the reasoning fields alone, while parts.reasoning also takes in think-block text;
    // openai_stream_reasoning_replay needs the two apart.
    state.reasoning_content += *reasoning;
    if (auto s = check_request_cancelled(ctx.stop); !s) return s;
    parts.reasoning += *reasoning;
  }

  if (auto text = streamed_text(choice)) {
    // A tag may be cut between events, so the splitter state lives in the stream state and not in
    // this call.
    ThinkSplit split = split_think_tags(*text, state.think);
    if (!split.answer.empty()) {
      if (auto s = check_request_cancelled(ctx.stop); !s) return s;
      parts.text += split.answer;
      if (ctx.emit_text_progress) emit_stream_progress(ctx.emit, ctx.request_id, ctx.step, split.answer);
    }
    if (auto s = append_stream_delta(parts.reasoning, split.reasoning, ctx.stop); !s) return s;
  }

  // Comes after the text, so that answer text from the same event is already in parts.text when
  // the first tool call sends it to the window.
  if (const Json* fragments = choice_tool_calls(choice))
    if (auto s = apply_tool_fragments(state, *fragments, ctx); !s) return s;
  return {};
}

Status flush_openai_stream(OpenAiStreamState& state, const OpenAiStreamContext& ctx) {
  const bool inside = state.think.inside_think;
  ThinkSplit rest = flush_think_tags(state.think);
  // The flush fills one side, chosen by this same flag, so a single append is enough: a stream
  // that ends in "a <" outside a block still gets its "<" into the answer.
  if (inside) return append_stream_delta(state.parts.reasoning, rest.reasoning, ctx.stop);
  return append_stream_delta_with_progress(state.parts.text, rest.answer, ctx.emit, ctx.request_id, ctx.stop,
                                           ctx.emit_text_progress, ctx.step);
}

std::optional<std::string> openai_stream_reasoning_replay(const OpenAiStreamState& state) {
  // Prefers the provider's own reasoning field; think-block text serves when that is blank. Needs
  // the flush to have run, or the end of an unclosed block could be missing.
  if (auto field = non_blank_text(state.reasoning_content)) return field;
  return non_blank_text(state.parts.reasoning);
}

}  // namespace halvet
