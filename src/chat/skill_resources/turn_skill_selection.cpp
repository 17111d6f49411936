/*
 * Ranks the session's loaded skills by how strongly the turn's messages point at them, and works
 * out which resources count as read. Signals from the user text, the given read ids and the
 * successful tool results all end in add_skill_selection_reason, which drops names that are not
 * loaded and sums weights in one table. Earlier skill use is searched only if that table stays
 * empty. The ranked entries then decide whose snapshots are compared with the recorded read
 * states, so the read set is extended last. The loaded names must be sorted, because they are
 * looked up by binary search.
 */
#include "chat/skill_resources/turn_skill_selection.h"

#include <algorithm>
#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "skills/skill_store.h"

namespace halvet {

namespace {

// Weights are summed per signal, so they give no strict priority: a skill with two resources read
// in the request gets 80 + 80 = 160 and passes one whose only signal is an explicit mention at
// 100.
constexpr std::uint32_t kExplicitMentionWeight = 100;
constexpr std::uint32_t kSkillToolInputWeight = 90;
constexpr std::uint32_t kReadResourceWeight = 80;
constexpr std::uint32_t kSkillToolResultWeight = 80;
constexpr std::uint32_t kNameInUserTextWeight = 40;
// Used by the fallback search alone, which starts from an empty table, so it is never mixed into a
// score from the other sources.
constexpr std::uint32_t kRecentUseWeight = 5;

// Matched as substrings of the ASCII-lower-cased text.
constexpr std::array<std::string_view, 23> kContinuationPhrases = {
    "继续",   "这篇",     "上述",     "上面",       "刚才",       "同样",      "重新",     "再看",
    "再查",   "再分析",   "再生成",   "再检查",     "再跑",       "再试",      "再 review", "再review",
    "continue", "previous", "again", "above", "same task", "same skill", "same analysis"};

// The type check must come before get<bool>, which throws in nlohmann::json on another type. A
// string "false" or a number 0 is therefore not taken as a failure.
bool carries_success_false(const Json& object) {
  const Json* success = json_member(object, "success");
  return success && success->is_boolean() && !success->get<bool>();
}

// The returned view points into the Json string, so it holds only while `object` lives unchanged;
// callers that keep the id copy it.
std::optional<std::string_view> selection_string(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

// "action" when the key exists (whatever its type), else "tool_action".
bool object_action_is(const Json& object, std::string_view action) {
  const Json* value = json_member(object, "action");
  if (!value) value = json_member(object, "tool_action");
  return value && value->is_string() && value->get_ref<const std::string&>() == action;
}

// The resource id a read_resource object names, when it is one.
std::optional<std::string_view> read_resource_id_of(const Json& object) {
  if (!object_action_is(object, "read_resource")) return std::nullopt;
  return selection_string(object, "resource_id");
}

std::string user_message_text(const LlmMessage& message) {
  std::string text;
  for (const LlmContentPart& part : message.parts)
    if (const auto* t = part.get<LlmTextPart>()) {
      text += t->text;
      // Separates the parts, so that "pd" ending one part and "f" starting the next cannot read as
      // the skill name "pdf".
      text += '\n';
    }
  return text;
}

// A user message holding only tool results or whitespace gives false, which lets the backward
// search pass over it to the message the user actually wrote.
bool has_nonblank_text_part(const LlmMessage& message) {
  return std::ranges::any_of(message.parts, [](const LlmContentPart& part) {
    const auto* t = part.get<LlmTextPart>();
    return t && !trim(t->text).empty();
  });
}

// The call's input (when the id is known), then the content and its raw payload.
void add_reasons_from_result(SkillScoreTable& table, const std::vector<std::string>& names,
                             const std::unordered_map<std::string, Json>& inputs, const LlmToolResultPart& result,
                             std::uint32_t input_weight, std::string_view input_reason, std::uint32_t result_weight,
                             std::string_view result_reason) {
  if (auto it = inputs.find(result.tool_use_id); it != inputs.end())
    add_skill_reasons_from_object(table, names, it->second, input_weight, input_reason);
  // Content and raw payload are scored separately under one reason: a skill named in both gets the
  // result weight twice (80 + 80 = 160) but lists the reason once.
  add_skill_reasons_from_object(table, names, result.content, result_weight, result_reason);
  if (const Json* raw = json_member(result.content, "raw_payload"))
    add_skill_reasons_from_object(table, names, *raw, result_weight, result_reason);
}

// Finds the newest user message with text, then walks back from it to the nearest successful
// result that names a loaded skill. Both the call's input and the result may score, so a skill can
// end with more than 5.
void add_recent_successful_use(SkillScoreTable& table, const std::vector<std::string>& names,
                               const std::vector<LlmMessage>& messages) {
  // Held as index + 1, so that 0 can mean "no such message" without an unsigned index going below
  // zero. With five messages and the user's text in the last, the loop stops at 5 and the
  // decrement below makes it index 4.
  std::size_t anchor = messages.size();
  while (anchor > 0) {
    const LlmMessage& message = messages[anchor - 1];
    if (message.role == "user" && has_nonblank_text_part(message)) break;
    --anchor;
  }
  if (anchor == 0) return;
  --anchor;  // the anchor's index
  // Limited to the messages before the anchor, the same range the loop below scans for results.
  const std::unordered_map<std::string, Json> inputs = collect_skills_tool_inputs(messages, anchor);
  for (std::size_t m = anchor; m-- > 0;) {
    const std::vector<LlmContentPart>& parts = messages[m].parts;
    for (std::size_t p = parts.size(); p-- > 0;) {
      const auto* result = parts[p].get<LlmToolResultPart>();
      if (!result || !is_successful_skill_tool_result(*result)) continue;
      add_reasons_from_result(table, names, inputs, *result, kRecentUseWeight, "recent_successful_skill_use",
                              kRecentUseWeight, "recent_successful_skill_use");
      // Tested after each result, not after the first success: a result that names only skills no
      // longer loaded adds nothing, and the search goes on to older ones.
      if (!table.empty()) return;
    }
  }
}

// Starts from the request's own reads and only adds to them. A resource read earlier counts again
// only while its recorded content still matches the snapshot, so a changed file drops out until it
// is read anew.
ReadResourceIdSet extend_read_resource_ids(const LiveSessionRuntime& runtime,
                                           const std::vector<SkillSelectionEntry>& selection,
                                           const ReadResourceIdSet& current_read_ids,
                                           SkillSnapshotsForCall& snapshots) {
  ReadResourceIdSet read = current_read_ids;
  for (const SkillSelectionEntry& entry : selection) {
    const std::vector<SkillResourceDescriptor>* descriptors = snapshots.get(entry.name);
    if (!descriptors) continue;
    const std::string_view name = trim(entry.name);
    for (const SkillResourceDescriptor& descriptor : *descriptors) {
      // Other kinds, and resources without a content hash, are never added from recorded state;
      // they can still be in the set through `current_read_ids`.
      if ((descriptor.kind != "asset" && descriptor.kind != "reference") || descriptor.content_sha256.empty())
        continue;
      // States are keyed by skill name and resource id, both trimmed: skill "pdf" with id
      // "pdf:reference:a.md" is looked up as "pdf::pdf:reference:a.md".
      auto state = runtime.skill_resource_states.find(concat(name, "::", trim(descriptor.resource_id)));
      if (state == runtime.skill_resource_states.end() || state->second.status != SkillResourceStatus::read)
        continue;
      const std::string_view hash = trim(descriptor.content_sha256);
      const bool same_content =
          hash.empty() || (state->second.content_sha256 && trim(*state->second.content_sha256) == hash);
      // A state that recorded no hash cannot match a non-blank snapshot hash, so its resource
      // stays out.
      if (same_content) read.insert(descriptor.resource_id);
    }
  }
  return read;
}

}  // namespace

// The pointer refers to a std::map node, so later calls that insert other skills leave it valid
// for as long as this object lives. Null means no snapshot, while a pointer to an empty vector
// means a snapshot without resources.
const std::vector<SkillResourceDescriptor>* SkillSnapshotsForCall::get(std::string_view skill_name) {
  auto it = loaded_.find(skill_name);
  if (it == loaded_.end()) {
    std::optional<std::vector<SkillResourceDescriptor>> snapshot;
    const std::string handle = skillfs_handle(skill_name);
    if (auto entry = runtime_.path_handles.find(handle); entry != runtime_.path_handles.end())
      snapshot = load_skill_resource_snapshot(trim(skill_name), entry->second.resolved_path, handle);
    // Stored even when no snapshot was obtained, so a repeated request for that skill is answered
    // from the map instead of being tried again.
    it = loaded_.emplace(std::string(skill_name), std::move(snapshot)).first;
  }
  return it->second ? &*it->second : nullptr;
}


// Success is the default: a result without an error flag and without a "success" key passes, and
// one failure mark at either level is enough to reject it.
bool is_successful_skill_tool_result(const LlmToolResultPart& result) {
  if (result.is_error.value_or(false) || carries_success_false(result.content)) return false;
  const Json* raw = json_member(result.content, "raw_payload");
  return !(raw && carries_success_false(*raw));
}

// A result without a usable id passes for whatever request is asked about, so it scores as part of
// the current one.
bool tool_result_belongs_to_request(const LlmToolResultPart& result, std::string_view request_id) {
  const std::optional<std::string_view> id = selection_string(result.content, "request_id");
  return !id || *id == request_id;
}

std::unordered_map<std::string, Json> collect_skills_tool_inputs(const std::vector<LlmMessage>& messages,
                                                                 std::size_t n) {
  std::unordered_map<std::string, Json> inputs;
  // The clamp lets callers pass an `n` beyond the end of the history.
  for (std::size_t m = 0; m < std::min(n, messages.size()); ++m)
    for (const LlmContentPart& part : messages[m].parts)
      if (const auto* call = part.get<LlmToolUsePart>(); call && call->name == "skills")
        inputs.insert_or_assign(call->id, call->input);
  return inputs;
}

// Each source of a score passes through here, so this is where unloaded names are filtered.
// `loaded_names` must be in ascending byte order, or the binary search may miss a loaded skill.
void add_skill_selection_reason(SkillScoreTable& table, const std::vector<std::string>& loaded_names,
                                std::string_view candidate, std::uint32_t weight, std::string_view reason) {
  const std::string_view name = trim(candidate);
  if (!std::ranges::binary_search(loaded_names, name, std::less<>{})) return;
  auto it = table.find(name);
  if (it == table.end()) it = table.emplace(std::string(name), SkillSelectionEntry{std::string(name), {}, 0}).first;
  // The score grows on each call while the set keeps a reason once: two results at 80 give 160
  // with a single reason.
  it->second.score += weight;
  it->second.reasons.emplace(reason);
}

void add_skill_reasons_from_object(SkillScoreTable& table, const std::vector<std::string>& loaded_names,
                                   const Json& object, std::uint32_t weight, std::string_view reason) {
  const Json* named = json_member(object, "skill");
  // "name" is read only if "skill" is absent; a "skill" of another type still blocks it, and then
  // no name is taken.
  if (!named) named = json_member(object, "name");
  if (named && named->is_string())
    add_skill_selection_reason(table, loaded_names, named->get_ref<const std::string&>(), weight, reason);
  if (const std::optional<std::string_view> id = selection_string(object, "resource_id")) {
    // Independent of the name above, so an object with "skill" set to "pdf" and "resource_id" set
    // to "pdf:reference:a.md" adds the weight twice, 180 for a call input at 90.
    const std::size_t colon = id->find(':');
    if (colon != std::string_view::npos) {
      const std::string_view skill = trim(id->substr(0, colon));
      if (!skill.empty()) add_skill_selection_reason(table, loaded_names, skill, weight, reason);
    }
  }
}

bool is_continuation_without_mention(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return false;
  // Lower-casing also makes "@SKILL:" count as a mention and "Again" as a phrase. The entries of
  // kContinuationPhrases must themselves be lower case, since only the text is converted.
  const std::string lowered = ascii_lower(trimmed);
  if (contains_text(lowered, "@skill:")) return false;
  return std::ranges::any_of(kContinuationPhrases,
                             [&](std::string_view phrase) { return contains_text(lowered, phrase); });
}

ReadResourceIdSet current_request_read_resource_ids(const std::vector<LlmMessage>& messages,
                                                    std::string_view request_id) {
  // Only "action" names a read here, not "tool_action".
  std::unordered_map<std::string, std::string> call_resources;
  // The first of two passes: it records which resource each read call asked for, so a result that
  // does not repeat the id can be resolved through its call.
  for (const LlmMessage& message : messages)
    for (const LlmContentPart& part : message.parts) {
      const auto* call = part.get<LlmToolUsePart>();
      if (!call || call->name != "skills") continue;
      const std::optional<std::string_view> action = selection_string(call->input, "action");
      const std::optional<std::string_view> id = selection_string(call->input, "resource_id");
      if (action == "read_resource" && id) call_resources.insert_or_assign(call->id, std::string(*id));
    }
  ReadResourceIdSet read;
  for (const LlmMessage& message : messages)
    for (const LlmContentPart& part : message.parts) {
      const auto* result = part.get<LlmToolResultPart>();
      if (!result || !is_successful_skill_tool_result(*result) || !tool_result_belongs_to_request(*result, request_id))
        continue;
      // The first source that names a resource wins: the content, then its raw payload, then the
      // call's input. The view may point into `messages` or `call_resources`, both of which
      // outlive the copy made by emplace.
      std::optional<std::string_view> id = read_resource_id_of(result->content);
      if (!id)
        if (const Json* raw = json_member(result->content, "raw_payload")) id = read_resource_id_of(*raw);
      if (!id)
        if (auto it = call_resources.find(result->tool_use_id); it != call_resources.end()) id = it->second;
      if (id) read.emplace(*id);
    }
  return read;
}

TurnSkillSelection select_turn_skill_entries(const LiveSessionRuntime& runtime,
                                             const std::vector<LlmMessage>& messages, std::string_view request_id,
                                             const ReadResourceIdSet& current_read_ids,
                                             SkillSnapshotsForCall& snapshots) {
  // loaded_skills is a byte-ordered set, so the names come sorted.
  const std::vector<std::string> names(runtime.loaded_skills.begin(), runtime.loaded_skills.end());
  // Without loaded skills no candidate could score, so the request's reads are returned as they
  // came, with no snapshot loaded.
  if (names.empty()) return {{}, current_read_ids};

  SkillScoreTable table;
  const LlmMessage* latest_user = nullptr;
  // Tool results travel as "user" messages; the user's own words are in the last one that holds none.
  for (auto it = messages.rbegin(); it != messages.rend() && !latest_user; ++it)
    if (it->role == "user" && std::ranges::none_of(it->parts, [](const LlmContentPart& part) {
          return part.get<LlmToolResultPart>() != nullptr;
        }))
      latest_user = &*it;
  // Declared outside the block because the continuation test further down reads it too; it stays
  // empty when no user message qualifies.
  std::string user_text;
  if (latest_user) {
    user_text = user_message_text(*latest_user);
    if (!trim(user_text).empty()) {
      const std::string lowered = ascii_lower(user_text);
      for (const std::string& name : names) {
        const std::string lowered_name = ascii_lower(name);
        // Either the mention or the bare name scores, not both: "@skill:PDF" gives "pdf" 100, not
        // 140. Both sides are lower-cased, but the original name is passed on because the lookup
        // is case-sensitive.
        if (contains_text(lowered, concat("@skill:", lowered_name)))
          add_skill_selection_reason(table, names, name, kExplicitMentionWeight, "explicit_skill_mention");
        else if (contains_text(lowered, lowered_name))
          add_skill_selection_reason(table, names, name, kNameInUserTextWeight, "skill_name_in_user_text");
      }
    }
  }

  // Each id adds its own 80, so a skill gains with the number of its resources read; ids without a
  // colon name no skill.
  for (const std::string& id : current_read_ids) {
    const std::size_t colon = id.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view skill = trim(std::string_view(id).substr(0, colon));
    if (!skill.empty()) add_skill_selection_reason(table, names, skill, kReadResourceWeight, "current_request_read_resource");
  }

  // Covers the whole history, as the results below are taken from all of it. An input scores only
  // through a successful result with its call id, so failed or unanswered calls add nothing.
  const std::unordered_map<std::string, Json> inputs = collect_skills_tool_inputs(messages, messages.size());
  for (const LlmMessage& message : messages)
    for (const LlmContentPart& part : message.parts) {
      const auto* result = part.get<LlmToolResultPart>();
      if (!result || !is_successful_skill_tool_result(*result) || !tool_result_belongs_to_request(*result, request_id))
        continue;
      add_reasons_from_result(table, names, inputs, *result, kSkillToolInputWeight, "current_request_skill_tool_input",
                              kSkillToolResultWeight, "current_request_skill_tool_result");
    }

  // Any score above, even 40 for a bare name, turns the fallback off, so old usage never competes
  // with what the current turn says.
  if (table.empty() && latest_user && is_continuation_without_mention(user_text) && !messages.empty())
    add_recent_successful_use(table, names, messages);

  TurnSkillSelection out;
  for (auto& [name, entry] : table) out.selection.push_back(std::move(entry));
  // Stability is what keeps skills with equal scores in name order, and so makes the output the
  // same for the same input.
  std::ranges::stable_sort(out.selection, [](const SkillSelectionEntry& a, const SkillSelectionEntry& b) {
    return a.score > b.score;  // the table is already in name order
  });
  out.read_resource_ids = extend_read_resource_ids(runtime, out.selection, current_read_ids, snapshots);
  return out;
}

}  // namespace halvet
