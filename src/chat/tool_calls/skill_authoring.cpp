/*
 * Prepares and records calls of the `skills` tool that create or update a skill. Before the call
 * runs, handle_skill_authoring_call normalises its arguments, may turn a create into a fork of an
 * official skill the user mentioned, and reports this drafting phase through progress events and a
 * trace. It returns the call to run with a note, and that note later lets
 * record_skill_creator_outcome write a second trace from the result. record_effective_skill works
 * from the call and result alone and moves the session's authoring focus to the skill that was
 * written.
 */
#include "chat/tool_calls/skill_authoring.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_error_code.h"
#include "infra/json_fields.h"
#include "infra/llm/stream/skill_progress.h"
#include "infra/text.h"
#include "runtime/session/turn_state_records.h"
#include "skills/skill_names.h"
#include "tools/skills/capability_traces.h"
#include "tools/skills/skills_tool.h"

namespace halvet {
namespace {

constexpr std::string_view kSkillCreatorCapability = "skill-creator";
constexpr std::string_view kDraftPayloadPhase = "draft_payload";
constexpr std::string_view kAuthoringMentionMarker = "@skill:";
constexpr std::uint32_t kAuthoredSkillFocusMarker = 3;
constexpr std::size_t kChangeScopeItemMinChars = 6;
constexpr std::size_t kChangeScopeItemMaxChars = 120;
constexpr std::size_t kChangeScopeMaxItems = 3;

// Applied in this order, so a phrase has to stand before any shorter one it contains: were "帮我"
// removed first, "请帮我" would leave a stray "请".
constexpr std::array<std::string_view, 20> kForkFillerPhrases = {
    "请帮我", "帮我", "基于", "参考", "复用", "创建一个新的技能", "创建一个新技能", "创建新技能", "创建技能", "为我的场景",
    "help me", "please", "based on", "using", "from", "create a new skill", "create new skill", "create a skill",
    "customize", "fork"};

// No entry is the beginning of another, so their order does not affect which one matches.
constexpr std::array<std::string_view, 14> kChangeScopeSeparators = {"\n", "\r", "!", ",",  ".",  ":",  ";",
                                                                     "?",  "！", "，", "：", "；", "？", "。"};

// The trimmed `action` string, or "" for anything else.
std::string authoring_action_of(const Json& arguments) {
  if (!arguments.is_object()) return {};
  const auto found = arguments.find("action");
  if (found == arguments.end() || !found->is_string()) return {};
  return std::string(trim(found->get_ref<const std::string&>()));
}

// The first text part of the latest message with role "user" that has one.
std::optional<std::string> latest_user_text_part(const std::vector<LlmMessage>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "user") continue;
    for (const LlmContentPart& part : m->parts)
      if (const auto* text = part.get<LlmTextPart>()) return text->text;
  }
  return std::nullopt;
}

bool is_skill_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Valid skill names after "@skill:" (leading other characters skipped), first seen first.
std::vector<std::string> fork_mentions(std::string_view text) {
  std::vector<std::string> names;
  std::size_t at = text.find(kAuthoringMentionMarker);
  while (at != std::string_view::npos) {
    // Skips blanks or punctuation after the marker, so "@skill: foo" and "@skill:foo" both yield
    // "foo".
    std::size_t start = at + kAuthoringMentionMarker.size();
    while (start < text.size() && !is_skill_name_char(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && is_skill_name_char(text[end])) ++end;
    const std::string run(text.substr(start, end - start));
    if (is_valid_skill_name(run) && std::find(names.begin(), names.end(), run) == names.end()) names.push_back(run);
    // Resumes behind the name just read, and at least one byte further on, so the loop always
    // advances.
    at = text.find(kAuthoringMentionMarker, std::max(end, at + 1));
  }
  return names;
}

// Runs of white space become one blank; the ends are trimmed.
std::string collapse_scope_white_space(std::string_view text) {
  std::string out;
  bool pending_blank = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = next_scalar(text, pos);
    if (is_unicode_whitespace(c)) {
      pending_blank = true;
      continue;
    }
    // A blank is written only once another character follows, and not at the start, which trims
    // both ends without a second pass: "  add \n tests " becomes "add tests".
    if (pending_blank && !out.empty()) out.push_back(' ');
    pending_blank = false;
    out.append(text.substr(at, pos - at));
  }
  return out;
}

std::vector<std::string> split_change_scope_fragments(const std::string& text) {
  std::vector<std::string> fragments;
  std::size_t begin = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t separator = 0;
    for (std::string_view s : kChangeScopeSeparators)
      if (text.compare(at, s.size(), s) == 0) {
        separator = s.size();
        break;
      }
    if (separator == 0) {
      // Stepping by single bytes cannot split a character: in UTF-8 no separator can match from
      // the middle of another character.
      ++at;
      continue;
    }
    fragments.push_back(text.substr(begin, at - begin));
    at += separator;
    begin = at;
  }
  // The rest after the last separator is a fragment too, so the result has at least one entry.
  // Empty ones, as between "\r" and "\n", are dropped by the caller.
  fragments.push_back(text.substr(begin));
  return fragments;
}

// One non-blank text is enough; an empty array, or one such as ["", 3], counts as not given.
bool change_scope_array_given(const Json& array) {
  return std::any_of(array.begin(), array.end(), [](const Json& item) {
    return item.is_string() && !trim(item.get_ref<const std::string&>()).empty();
  });
}

std::optional<std::string> skill_detail(const std::optional<std::string>& skill) {
  if (!skill) return std::nullopt;
  return concat("skill=`", *skill, "`");
}

}  // namespace

// Leaves out the user's own skills and system skills. Both ways of naming a fork source, a mention
// and `from_official`, have to pass this test.
bool is_forkable_official_skill(const SkillStoreRecord& record) {
  return record.origin != SkillOrigin::user && !is_system_skill_record(record);
}

bool change_scope_is_given(const Json* change_scope) {
  if (!change_scope) return false;
  if (change_scope->is_array()) return change_scope_array_given(*change_scope);
  if (!change_scope->is_string()) return false;
  const std::string_view text = trim(change_scope->get_ref<const std::string&>());
  if (text.empty()) return false;
  // The scope may arrive as JSON written into a text, so it is parsed without exceptions. "shorter
  // intro" is not JSON and counts as given, and so does "[\"shorter intro\"]", while "[]", "null"
  // and "42" parse to something that gives no scope.
  const Json parsed = Json::parse(std::string(text), nullptr, false);
  if (parsed.is_discarded()) return true;
  return parsed.is_array() && change_scope_array_given(parsed);
}

// Turns the user's request into up to three change items by cutting out the mention and filler,
// then splitting at punctuation. For skill "pdf-tools", "@skill:pdf-tools please add a table
// export, fast" leaves "add a table export" and "fast"; the second has only four characters and is
// dropped. The list is never empty, because a generic sentence naming the skill stands in when
// nothing qualifies.
std::vector<std::string> derive_fork_change_scope(std::string_view user_text, std::string_view official_skill) {
  std::string text(user_text);
  text = replace_all_text(std::move(text), concat(kAuthoringMentionMarker, official_skill), " ");
  for (std::string_view phrase : kForkFillerPhrases) text = replace_all_text(std::move(text), phrase, " ");
  const std::string target = unicode_lower(official_skill);
  std::vector<std::string> items;
  for (const std::string& fragment : split_change_scope_fragments(text)) {
    const std::string item = collapse_scope_white_space(fragment);
    if (item.empty()) continue;
    const std::string lower = unicode_lower(item);
    // What is left may be only the skill's own name or the bare word for a skill, which describes
    // no change.
    if (lower == target || lower == "new skill" || lower == "技能" || lower == "skill") continue;
    if (scalar_count(item) < kChangeScopeItemMinChars) continue;
    std::string cut = truncate_chars(item, kChangeScopeItemMaxChars);
    // Compared after the cut, so long fragments that become equal through it are listed once.
    if (std::find(items.begin(), items.end(), cut) != items.end()) continue;
    items.push_back(std::move(cut));
    if (items.size() == kChangeScopeMaxItems) break;
  }
  if (items.empty()) items.push_back(concat("customize official skill '", official_skill, "' for the current request"));
  return items;
}

// Returns the fork source when the arguments were completed, and nothing when they were left
// untouched: each early exit comes before the first write.
std::optional<std::string> apply_official_fork_rewrite(const SkillStoreView& store, std::string_view user_text,
                                                       Json& arguments) {
  if (trim(user_text).empty() || !arguments.is_object() || authoring_action_of(arguments) != "create")
    return std::nullopt;
  const std::optional<std::string> hint = nonblank_member(arguments, "from_official");
  std::vector<std::string> candidates;
  for (const std::string& name : fork_mentions(user_text))
    if (const SkillStoreRecord* record = store.find(name); record && is_forkable_official_skill(*record))
      candidates.push_back(name);
  // A single forkable mention overrides `from_official`. With none or several, the mentions do not
  // decide: "@skill:a @skill:b" forks b if `from_official` says b, and is left alone without that
  // member.
  std::optional<std::string> target = candidates.size() == 1 ? std::optional(candidates.front()) : hint;
  if (!target) return std::nullopt;
  const SkillStoreRecord* record = store.find(*target);
  // Mentions were already checked, but a target taken from `from_official` was not, so the store
  // is asked again.
  if (!record || !is_forkable_official_skill(*record)) return std::nullopt;
  // A create call that carries the official skill's own name is not turned into a fork of it.
  if (nonblank_member(arguments, "name") == target) return std::nullopt;
  if (hint != target) arguments["from_official"] = *target;
  const auto scope = arguments.find("change_scope");
  // A scope the call already gives is kept; the user's text is used only when there is none.
  if (!change_scope_is_given(scope == arguments.end() ? nullptr : &*scope))
    arguments["change_scope"] = derive_fork_change_scope(user_text, *target);
  return target;
}

// Any call other than a `skills` create or update comes back as it was, without a note, event or
// trace. The note is therefore the sign that the call was handled here.
SkillAuthoringCall handle_skill_authoring_call(const EventEmitter& emit, LiveSessionRuntime& runtime,
                                               const std::vector<LlmMessage>& messages, std::string_view request_id,
                                               std::uint32_t step, const LlmToolCall& call,
                                               const SkillStoreView* store) {
  SkillAuthoringCall unchanged{call, std::nullopt};
  if (call.name != "skills" || !call.arguments.is_object()) return unchanged;
  // Checked before copying so that other calls cost little, and checked again below because
  // normalising may change the action.
  const std::string first_action = authoring_action_of(call.arguments);
  if (first_action != "create" && first_action != "update") return unchanged;
  Json arguments = call.arguments;
  // The arguments as the skills tool normalises them; a failed normalisation keeps the copy.
  if (Result<Json> normalised = normalize_skills_args_object(arguments)) arguments = std::move(*normalised);
  const std::string action = authoring_action_of(arguments);
  if (action != "create" && action != "update") return unchanged;

  const std::optional<std::string> user_text = latest_user_text_part(messages);
  // The marker is tested first, so the skill store is not opened for requests without a mention. A
  // `from_official` in a request without the marker is thus left as the call gave it.
  if (action == "create" && user_text && contains_text(*user_text, kAuthoringMentionMarker))
    apply_official_fork_rewrite(store ? *store : open_skill_store_view(), *user_text, arguments);

  // Read after the rewrite and normalisation. `fork_name` goes before `name`, and with neither the
  // skill is reported as null.
  std::optional<std::string> skill = nonblank_member(arguments, "fork_name");
  if (!skill) skill = nonblank_member(arguments, "name");
  // Taken once so that the executing and the completed event carry the same attempt number.
  const std::uint32_t attempt = next_mutation_attempt_seq(runtime.tool_call_attempts, request_id, call.id);
  const CapabilityTraceContext trace = new_capability_trace_context(kSkillCreatorCapability, action, request_id, step);
  const std::optional<std::string_view> skill_view = skill ? std::optional<std::string_view>(*skill) : std::nullopt;
  emit_skill_progress(emit, request_id, step, call.id, "executing", action, skill_view, kDraftPayloadPhase,
                      std::nullopt, std::nullopt, true, attempt);
  persist_capability_traces(trace, runtime, CapabilityTraceStatus::executed, skill_detail(skill));
  const Json result{{"status", "rewrote"}, {"skill", skill ? Json(*skill) : Json(nullptr)}};
  // Completed refers to the draft payload only; the call's own result is judged later in
  // record_skill_creator_outcome.
  emit_skill_progress(emit, request_id, step, call.id, "completed", action, skill_view, kDraftPayloadPhase,
                      std::nullopt, result, true, attempt);
  // Id and name stay the same, so the result still belongs to the original request; only the
  // arguments differ.
  return {LlmToolCall{call.id, call.name, std::move(arguments)}, SkillAuthoringNote{action, skill}};
}

void record_skill_creator_outcome(LiveSessionRuntime& runtime, std::string_view request_id, std::uint32_t step,
                                  const SkillAuthoringNote& note, const Json& result, bool failed) {
  // The failed flag outranks the result's status. With failed false,
  // {"status":"rejected","message":"name taken"} is traced as skipped with the detail "name
  // taken".
  CapabilityTraceStatus status = CapabilityTraceStatus::executed;
  if (failed) {
    status = CapabilityTraceStatus::failed;
  } else if (result.is_object() && result.value("status", Json()) == Json("rejected")) {
    status = CapabilityTraceStatus::skipped;
  }
  std::optional<std::string> detail;
  if (result.is_object() && result.contains("message") && result["message"].is_string())
    detail = result["message"].get<std::string>();
  else if (auto error = error_text_of(result))
    detail = std::move(error);
  else
    detail = skill_detail(note.skill);
  // A failed trace always carries a detail, if only an empty text when there is no message, error
  // or skill name.
  if (failed && !detail) detail = std::string();
  persist_capability_traces(new_capability_trace_context(kSkillCreatorCapability, note.action, request_id, step),
                            runtime, status, std::move(detail));
}

void record_effective_skill(LiveSessionRuntime& runtime, const LlmToolCall& call, const Json& result, bool failed) {
  if (failed || !ascii_iequals(call.name, "skills")) return;
  const std::string action = ascii_lower(authoring_action_of(call.arguments));
  if (action != "create" && action != "update") return;
  // Only a boolean true counts as success; a missing member or the text "true" leaves the current
  // focus in place.
  if (!result.is_object() || result.value("success", Json()) != Json(true)) return;
  std::optional<std::string> source;
  // Searched in order, so the skill the tool reports goes before the one the call asked for. A
  // value that is not text, such as null, is passed over.
  const std::array<std::pair<const Json*, std::string_view>, 4> places = {
      {{&result, "effective_skill"}, {&result, "skill"}, {&call.arguments, "fork_name"}, {&call.arguments, "name"}}};
  for (const auto& [object, key] : places) {
    const auto found = object->find(std::string(key));
    if (found != object->end() && found->is_string()) {
      source = found->get<std::string>();
      break;
    }
  }
  // Read before the focus is replaced, so an earlier choice to suppress auto loading survives.
  // Without a previous focus the flag starts as false.
  const bool kept_flag = runtime.skill_authoring_focus && runtime.skill_authoring_focus->suppress_auto_load;
  runtime.skill_authoring_focus = SkillAuthoringFocus{source ? first_identifier_token(*source) : std::nullopt,
                                                      kAuthoredSkillFocusMarker, kept_flag};
}

}  // namespace halvet
