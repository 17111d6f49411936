/*
 * Picks text, reasoning, finish reason, token counts and tool-call fragments out of parsed replies
 * whose layout varies, and separates think blocks from answer text. The JSON readers keep no state
 * and report an absent value as an empty optional, a null pointer, a zero or an empty string.
 * append_tool_call_arguments instead changes the pending call it is given, so the pieces of one
 * call must reach it in arrival order. split_think_tags carries its ThinkTagState from chunk to
 * chunk, and flush_think_tags has to follow the last chunk, or a half-read tag would be lost.
 */
#include "infra/llm/openai_adapter/response.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/json_fields.h"
#include "infra/llm/stream/stream_usage.h"
#include "infra/text.h"

namespace halvet {
namespace {

bool has_non_blank(std::string_view text) { return !trim(text).empty(); }

std::optional<std::string> text_at(const Json* value) {
  return value ? extract_text_value(*value) : std::nullopt;
}

// The first text found at the given places of a choice.
template <std::size_t N>
std::optional<std::string> first_text(const Json& choice, const std::pair<std::string_view, std::string_view> (&places)[N]) {
  for (const auto& [container, key] : places) {
    // An empty container name stands for the choice itself; openai_choice_reasoning uses it for
    // its last two places.
    const Json* holder = container.empty() ? &choice : json_member(choice, container);
    // A blank string counts as no text and the search goes on: delta.content " " with
    // message.content "Hi" gives "Hi".
    if (auto text = text_at(json_member(holder, key))) return text;
  }
  return std::nullopt;
}

// function.<key> when both exist, else the fragment's own <key>.
const Json* fragment_field(const Json& fragment, std::string_view key) {
  if (const Json* inner = json_member(json_member(fragment, "function"), key)) return inner;
  return json_member(fragment, key);
}

std::uint64_t larger(std::uint64_t a, std::uint64_t b) { return std::max(a, b); }

}  // namespace

std::optional<std::string> extract_text_value(const Json& value) {
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    if (has_non_blank(s)) return s;
    return std::nullopt;
  }
  if (value.is_array()) {
    std::string joined;
    for (const Json& element : value)
      if (auto text = extract_text_value(element)) joined += *text;
    // Blank elements were already dropped one by one in the recursion, so ["a", " ", "b"] gives
    // "ab", and joined is blank here just when no element had text.
    if (has_non_blank(joined)) return joined;
    return std::nullopt;
  }
  if (value.is_object()) {
    // A blank value does not end the search. Each value goes back through extract_text_value, so
    // `content` may itself be a list of parts.
    for (std::string_view key : {"text", "refusal", "content"})
      if (auto text = text_at(json_member(value, key))) return text;
  }
  return std::nullopt;
}

std::optional<std::string> openai_choice_text(const Json& choice) {
  static constexpr std::pair<std::string_view, std::string_view> kPlaces[] = {
      {"delta", "content"}, {"message", "content"}, {"delta", "refusal"}, {"message", "refusal"}};
  return first_text(choice, kPlaces);
}

std::optional<std::string> openai_choice_reasoning(const Json& choice) {
  static constexpr std::pair<std::string_view, std::string_view> kPlaces[] = {
      {"delta", "reasoning_content"}, {"delta", "reasoning"}, {"message", "reasoning_content"},
      {"message", "reasoning"},       {"", "reasoning_content"}, {"", "reasoning"}};
  return first_text(choice, kPlaces);
}

std::optional<std::string> openai_finish_reason(const Json& reply) {
  const Json* choices = json_member(reply, "choices");
  // Indexing a const empty array is undefined in nlohmann::json, so the list is tested before its
  // first element is taken.
  if (!choices || !choices->is_array() || choices->empty()) return std::nullopt;
  return nonblank_member((*choices)[0], "finish_reason");
}

ProviderUsage openai_usage(const Json& reply) {
  const Json* usage = json_member(reply, "usage");
  const bool usage_present = usage && !usage->is_null();
  const Json& source = usage_present ? *usage : reply;
  const Json* details = json_member(source, "prompt_tokens_details");
  if (!details) details = json_member(source, "input_tokens_details");
  auto count = [](const Json* object, std::string_view key) { return json_u64(json_member(object, key)); };

  ProviderUsage out;
  // The two names are alternative spellings of one count, so the larger is taken, not the sum: 120
  // under both names gives 120, not 240.
  out.input_tokens = larger(count(&source, "prompt_tokens"), count(&source, "input_tokens"));
  out.output_tokens = larger(count(&source, "completion_tokens"), count(&source, "output_tokens"));
  out.cache_read_input_tokens =
      std::max({count(details, "cached_tokens"), count(details, "cache_read_input_tokens"),
                count(details, "cache_read_tokens")});
  out.cache_creation_input_tokens =
      larger(count(details, "cache_creation_input_tokens"), count(details, "cache_creation_tokens"));
  // Tells a reply that reported counts from one that had none, which zeros alone cannot show. An
  // empty `usage` object counts as observed; a null one does not, unless the reply itself has one
  // of the keys below.
  out.observed = usage_present;
  if (!out.observed) {
    for (std::string_view key : {"prompt_tokens", "input_tokens", "completion_tokens", "output_tokens",
                                 "prompt_tokens_details", "input_tokens_details"}) {
      if (json_member(reply, key)) {
        out.observed = true;
        break;
      }
    }
  }
  return out;
}

const Json* choice_tool_calls(const Json& choice) {
  const Json* places[] = {json_member(json_member(choice, "delta"), "tool_calls"),
                          json_member(json_member(choice, "message"), "tool_calls"), json_member(choice, "tool_calls")};
  // Empty lists are passed over, so an empty delta.tool_calls does not hide a filled
  // message.tool_calls.
  for (const Json* list : places)
    if (list && list->is_array() && !list->empty()) return list;
  return nullptr;
}

std::optional<std::uint64_t> tool_call_index(const Json& fragment) {
  const Json* index = json_member(fragment, "index");
  if (!index) return std::nullopt;
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and one
  // above the signed maximum would turn negative when read as int64.
  if (index->is_number_unsigned()) return index->get<std::uint64_t>();
  if (index->is_number_integer()) {
    const auto v = index->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (!index->is_string()) return std::nullopt;
  std::string_view text = index->get_ref<const std::string&>();
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, because unsigned overflow wraps silently. With value
    // 1844674407370955161, digit 5 still fits and gives the 64-bit maximum, while digit 6 is
    // refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string tool_call_name(const Json& fragment) {
  const Json* name = fragment_field(fragment, "name");
  if (!name || !name->is_string()) return {};
  return std::string(trim(name->get_ref<const std::string&>()));
}

void append_tool_call_arguments(PendingStreamToolCall& call, const Json& fragment) {
  const Json* args = fragment_field(fragment, "arguments");
  if (!args || args->is_null()) return;
  if (args->is_string()) {
    // Pieces join as raw text, untrimmed, since a cut may fall anywhere: {"a" followed by :1}
    // becomes {"a":1}.
    call.arguments += args->get_ref<const std::string&>();
  } else if (args->is_array() || args->is_object()) {
    if (!args->empty()) call.arguments = to_json_text(*args);
  } else {
    call.arguments = to_json_text(*args);
  }
  if (!args->is_string()) call.preview_scan.reset();  // replaced, not extended
}

// Looks the value up through fragment_field like append_tool_call_arguments and must keep agreeing
// with it on what counts as empty; apply_tool_fragments relies on it to skip fragments that carry
// nothing.
bool tool_call_brings_arguments(const Json& fragment) {
  const Json* args = fragment_field(fragment, "arguments");
  if (!args || args->is_null()) return false;
  if (args->is_string()) return !args->get_ref<const std::string&>().empty();
  if (args->is_array() || args->is_object()) return !args->empty();
  return true;  // boolean or number
}

std::optional<std::string> non_blank_text(std::string_view text) {
  if (!has_non_blank(text)) return std::nullopt;
  return std::string(text);
}

ThinkSplit split_think_tags(std::string_view chunk, ThinkTagState& state) {
  static constexpr std::string_view kOpen = "<think>";
  static constexpr std::string_view kClose = "</think>";
  ThinkSplit out;
  // Looks at the state on each use, because inside_think can flip several times within one chunk.
  auto side = [&]() -> std::string& { return state.inside_think ? out.reasoning : out.answer; };
  std::size_t i = 0;
  while (i < chunk.size()) {
    if (state.pending.empty()) {
      // Copy the run up to the next '<' at once; the tags are ASCII, so a byte-wise scan
      // decides exactly as a character-wise one.
      const std::size_t lt = chunk.find('<', i);
      const std::size_t end = lt == std::string_view::npos ? chunk.size() : lt;
      side().append(chunk.substr(i, end - i));
      if (lt == std::string_view::npos) break;
      state.pending = "<";
      i = lt + 1;
      continue;
    }
    // Between steps, pending is either empty or a beginning of the awaited tag. The chunks "Hi
    // <th" and "ink>plan</think>ok" give answer "Hi ", then reasoning "plan" and answer "ok".
    state.pending += chunk[i++];
    const std::string_view tag = state.inside_think ? kClose : kOpen;
    // Lowered for the comparison alone; pending keeps its own case, so text that turns out not to
    // be a tag is given back as written.
    const std::string lowered = ascii_lower(state.pending);
    if (lowered.size() > tag.size() || !tag.starts_with(lowered)) {
      side() += state.pending;
      state.pending.clear();
    } else if (lowered.size() == tag.size()) {
      state.pending.clear();
      state.inside_think = !state.inside_think;
    }
  }
  return out;
}

ThinkSplit flush_think_tags(ThinkTagState& state) {
  ThinkSplit out;
  (state.inside_think ? out.reasoning : out.answer) = std::move(state.pending);
  // A moved-from string has an unspecified value, so it is cleared explicitly. inside_think stays
  // as it was.
  state.pending.clear();
  return out;
}

}  // namespace halvet
