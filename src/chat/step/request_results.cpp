/*
 * Builds from the message history the state one step starts from. collect_step_request drives it
 * and uses two ranges: tool results of the current request come from the whole history, while
 * receipt lines, tool state, user count and latest user text come from the tail after the
 * summarized messages. Image batch notes join the receipt lines before the uncovered results are
 * counted, because that count decides the recovery flag and must see the finished lines.
 */
#include "chat/step/request_results.h"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "chat/progress_pack/receipt_coverage.h"
#include "chat/progress_pack/receipt_lines.h"
#include "chat/transcript/block_text.h"
#include "chat/transcript/context_pack.h"
#include "chat/transcript/pack_lanes.h"
#include "chat/transcript/step_scaffold.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Applies per key and per result, so one result can add up to 8 output paths and 8 path handles.
constexpr std::size_t kRefsPerListKey = 8;
constexpr std::size_t kImageActionChars = 24;

bool starts_recovery_note(std::string_view text) { return trim_start(text).starts_with(kRecoveryNotePrefix); }

// A user message written by the turn loop to resume interrupted work.
bool is_recovery_note_message(const LlmMessage& message) {
  // One text part with the prefix is enough, wherever it stands in the message;
  // latest_user_text_of instead tests the start of the joined text.
  if (message.role != "user") return false;
  return std::ranges::any_of(message.parts, [](const LlmContentPart& part) {
    const auto* text = part.get<LlmTextPart>();
    return text && starts_recovery_note(text->text);
  });
}

// State results are dropped even when they match the request. That keeps them out of
// current_results and so out of the notes, the key refs and the recovery decision.
bool is_current_result(const Json& content, std::string_view request_id) {
  if (!matches_request_artifact(content, request_id)) return false;
  if (const Json* mode = json_member(content, "mode"); mode && mode->is_string() && *mode == "tool_runtime_state_v1")
    return false;
  return tool_result_category(content) != ToolResultCategory::state_result;
}

// The tool name after its last "__", trimmed and ASCII lower-cased.
std::string image_tool_label(const Json& result) {
  // For "media__Images" the last "__" is at 5, so the text from 7 on gives "images". A name
  // without "__" is used whole, and a missing one gives an empty label.
  const std::string name = result_summary_string(result, {"tool_name"}).value_or("");
  const std::size_t cut = name.rfind("__");
  return ascii_lower(trim(cut == std::string::npos ? std::string_view(name) : std::string_view(name).substr(cut + 2)));
}

// The fallback is read only when the first key yields no number; a count of 0 is a value and is
// kept.
std::optional<std::uint64_t> first_count(const Json& result, std::string_view key, std::string_view fallback) {
  if (auto n = envelope_field_u64(result, key)) return n;
  return envelope_field_u64(result, fallback);
}

// Strings must match exactly, so "True" or a number yields no value and the note leaves has_more
// out.
std::optional<bool> batch_flag(const Json* value) {
  if (!value) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    if (text == "true") return true;
    if (text == "false") return false;
  }
  return std::nullopt;
}

void push_unique(std::vector<std::string>& list, std::string text) {
  if (std::ranges::find(list, text) == list.end()) list.push_back(std::move(text));
}

// The non-blank texts of the `key` arrays of result_summary and of the top level, trimmed,
// the first kRefsPerListKey of them.
void add_list_refs(std::vector<std::string>& refs, const Json& result, std::string_view key) {
  // Shared by both holders and raised before duplicates are dropped: five texts in result_summary
  // leave room for three at the top level, and repeats use up places.
  std::size_t taken = 0;
  for (const Json* holder : {json_member(result, "result_summary"), &result}) {
    const Json* list = holder && holder->is_object() ? json_member(*holder, key) : nullptr;
    if (!list || !list->is_array()) continue;
    for (const Json& element : *list) {
      if (taken == kRefsPerListKey) return;
      if (!element.is_string()) continue;
      const std::string_view text = trim(element.get_ref<const std::string&>());
      if (text.empty()) continue;
      ++taken;
      push_unique(refs, std::string(text));
    }
  }
}

}  // namespace

std::vector<Json> current_request_results(const std::vector<LlmMessage>& history, std::string_view request_id) {
  std::vector<Json> out;
  // A blank id ends the search here, before any result is compared with it.
  if (trim(request_id).empty()) return out;
  for (const LlmMessage& message : history)
    for (const LlmContentPart& part : message.parts)
      if (const auto* result = part.get<LlmToolResultPart>(); result && is_current_result(result->content, request_id))
        out.push_back(result->content);
  return out;
}

// Returns the index of the first message the summary does not cover. Context packs and recovery
// notes are not counted: with `summarized` 2 and the history pack, user, note, assistant, user,
// the second counted message is at 3, so the tail starts at 4. If fewer messages count than were
// summarized, the tail is empty.
std::size_t history_tail_start(const std::vector<LlmMessage>& history, std::uint64_t summarized) {
  if (summarized == 0) return 0;
  std::uint64_t counted = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (messages_contain_context_pack(history[i].parts) || is_recovery_note_message(history[i])) continue;
    if (++counted == summarized) return i + 1;
  }
  return history.size();
}

std::optional<std::string> image_batch_note(const Json& result) {
  // Only the images tool itself: a name with a "search" word, such as image_search, is
  // never exactly "images".
  if (image_tool_label(result) != "images") return std::nullopt;
  // A result that carries a query is given no batch note, even under the label "images".
  if (result_summary_string(result, {"query", "semantic_query"})) return std::nullopt;
  std::string line = "images";
  // Remembers the length of the bare word, so a result that supplied none of the fields can be
  // told apart below and gives no note.
  const std::size_t bare = line.size();
  if (const Json* action = envelope_field(result, "action"); action && action->is_string()) {
    const std::string_view text = trim(action->get_ref<const std::string&>());
    if (!text.empty()) line += " action=" + truncate_chars(text, kImageActionChars);
  }
  if (auto n = envelope_field_u64(result, "batch_index")) line += concat(" batch_index=", *n);
  if (auto n = first_count(result, "processed_count", "images_analyzed")) line += concat(" processed_count=", *n);
  if (auto n = first_count(result, "remaining_count", "remaining")) line += concat(" remaining_count=", *n);
  if (auto more = batch_flag(envelope_field(result, "has_more"))) line += concat(" has_more=", bool_text(*more));
  if (line.size() == bare) return std::nullopt;
  return line;
}

std::vector<std::string> image_batch_notes(const std::vector<Json>& results, const std::vector<std::string>& lines) {
  std::vector<std::string> notes;
  // Walking backwards makes push_unique keep the newest of equal notes; the reversal then restores
  // time order. Notes A, B, A become A, B and finally B, A.
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (auto note = image_batch_note(*it)) push_unique(notes, std::move(*note));
  }
  std::ranges::reverse(notes);
  std::erase_if(notes, [&lines](const std::string& note) { return std::ranges::find(lines, note) != lines.end(); });
  return notes;
}

std::vector<std::string> result_key_refs(const std::vector<Json>& results) {
  std::vector<std::string> refs;
  for (const Json& result : results) {
    for (std::string& ref : collect_result_refs(result)) push_unique(refs, std::move(ref));
    add_list_refs(refs, result, "output_paths");
    add_list_refs(refs, result, "path_handles");
  }
  return refs;
}

// User messages without text, such as pure tool results, come out blank and are passed over like
// recovery notes, so the search reaches what the user last wrote.
std::optional<std::string> latest_user_text_of(const std::vector<LlmMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    std::string joined;
    bool first = true;
    for (const LlmContentPart& part : it->parts) {
      const auto* text = part.get<LlmTextPart>();
      if (!text) continue;
      if (!first) joined += '\n';
      joined += text->text;
      first = false;
    }
    const std::string cleaned = normalize_block_text(std::move(joined));
    const std::string_view text = trim(cleaned);
    if (text.empty() || text.starts_with(kRecoveryNotePrefix)) continue;
    // Copied because the view points into `cleaned`, which ends with this iteration.
    return std::string(text);
  }
  return std::nullopt;
}

StepRequestState collect_step_request(const std::vector<LlmMessage>& history, const HistorySummaryState& summary,
                                      std::string_view request_id, std::uint32_t step) {
  StepRequestState out;
  out.current_results = current_request_results(history, request_id);

  // Inputs are gathered from the whole history, since a result's call may lie before the tail.
  // Blank ids are skipped, and a repeated id keeps its latest input.
  std::map<std::string, Json, std::less<>> inputs;
  for (const LlmMessage& message : history)
    for (const LlmContentPart& part : message.parts)
      if (const auto* use = part.get<LlmToolUsePart>(); use && !trim(use->id).empty()) inputs[use->id] = use->input;
  out.enriched_results.reserve(out.current_results.size());
  // One entry is pushed per result, in the same order, so enriched_results and current_results can
  // be matched by index.
  for (const Json& result : out.current_results)
    out.enriched_results.push_back(inputs.empty() ? result : attach_tool_input(result, inputs));

  const std::size_t start = history_tail_start(history, summary.summarized_message_count);
  // `start` is at most the history's size, so the range is valid and may be empty.
  out.tail.assign(history.begin() + static_cast<std::ptrdiff_t>(start), history.end());

  out.runtime_lines = build_protocol_receipt(out.tail, request_id);
  // Needs the receipt lines in place, because notes already among them are removed.
  for (std::string& note : image_batch_notes(out.current_results, out.runtime_lines))
    out.runtime_lines.push_back(std::move(note));
  out.runtime_tool_state = render_tool_runtime_state(out.tail, request_id);
  out.key_refs = result_key_refs(out.current_results);
  // Counts by role alone, so tool results sent as "user" messages and recovery notes in the tail
  // are included.
  out.user_count = static_cast<std::uint64_t>(
      std::ranges::count_if(out.tail, [](const LlmMessage& m) { return m.role == "user"; }));
  out.latest_user_text = latest_user_text_of(out.tail);

  // Uncovered results set the flag at any step, the first included.
  const std::size_t entries = count_uncovered_results(out.runtime_lines, out.current_results);
  out.recovery = entries > 0;
  // From step 2 on, earlier activity is enough: one current result, or two runtime lines without
  // any result. A single line and no results leaves the flag as it was.
  if (step != 1 && step != 0 && (!out.current_results.empty() || out.runtime_lines.size() >= 2)) out.recovery = true;
  return out;
}

}  // namespace halvet
