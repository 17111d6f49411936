/*
 * Decides, before a model step, which bundled resources of the loaded skills the current request
 * still lacks, and acts on one group of them. The check cuts the message list down to the current
 * request, ranks the skills by use and mention, and builds candidates from each skill's folder. It
 * drops those that do not apply or were already used, then loads the required ones and lists the
 * rest in a directive. What it loads is appended to the same message list as a call and its
 * result, so the next check finds it there as used. The caller's `handled` set carries signatures
 * between checks and stops a repeat.
 */
#include "chat/skill_resources/skill_resource_readiness.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "chat/skill_resources/turn_skill_selection.h"
#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/text.h"
#include "mcp/mcp_servers/mcp_call_mediation.h"
#include "skills/skill_paths.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"
#include "tools/skills/skill_resource_snapshot.h"
#include "tools/skills/skill_resources.h"

namespace halvet {

namespace {

namespace fs = std::filesystem;

// Quotes and closing punctuation that cling to a path in prose: `"references/a.md".` becomes
// `references/a.md`. A slash is not in the set, so `./references/a.md` is cut to
// `/references/a.md` and then fails the folder test.
constexpr std::string_view kReadinessPathTrim = "\"'),.:;]`}";

// Keys whose values say what a tool call is about. They are compared with a lower-cased input key,
// so an entry with a capital would never match.
constexpr std::array<std::string_view, 19> kReadinessQueryKeys = {
    "q",       "url",     "cmd",      "name",      "path",     "file",      "urls",        "query",
    "title",   "search",  "intent",   "queries",   "keyword",  "command",   "keywords",    "filename",
    "operation", "description", "search_query"};

struct ReadinessToolCall {
  std::string name;
  // Points into the message that holds the call, so an index must not be used after the message
  // list has grown or changed.
  const Json* input = nullptr;
};
using ReadinessCallIndex = std::unordered_map<std::string, ReadinessToolCall>;

// Lets a tool result be traced back to the call that caused it. When two calls share an id, the
// later one wins.
ReadinessCallIndex readiness_call_index(std::span<const LlmMessage> window) {
  ReadinessCallIndex index;
  for (const LlmMessage& message : window)
    for (const LlmContentPart& part : message.parts)
      if (const auto* call = part.get<LlmToolUsePart>()) index.insert_or_assign(call->id, ReadinessToolCall{call->name, &call->input});
  return index;
}

const std::string* readiness_string(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// A missing or non-boolean `success` is not a failure; a boolean false is.
bool readiness_success_false(const Json& object) {
  const Json* success = json_member(object, "success");
  return success && success->is_boolean() && !success->get<bool>();
}

// Applied to both sides of a comparison so that `pdf-forms`, `pdf_forms` and `pdf forms` are
// equal. Bytes are replaced one for one and the length stays the same.
std::string blank_dashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '-' || c == '_') c = ' ';
  return out;
}

// Without a colon `find` gives npos and the whole id is returned. The result is a view into `id`,
// so copy it before the id is moved or destroyed.
std::string_view skill_of_resource_id(std::string_view id) { return id.substr(0, id.find(':')); }

// The result content (or the call input) names the resource by its use.
std::optional<SkillResourceUse> resource_use_of_part(const LlmToolResultPart& result, const ReadinessCallIndex& index,
                                                     std::string_view skill) {
  // The result's own fields come first; the call it answers is the fallback when the content names
  // no resource of this skill. Success is not looked at here, so a failed attempt still yields a
  // use.
  if (auto use = resource_use_from_tool_result(result.content, skill)) return use;
  if (auto it = index.find(result.tool_use_id); it != index.end())
    return resource_use_from_tool_call(it->second.name, *it->second.input, skill);
  return std::nullopt;
}

// The three fields add up: for skill `pdf`, a `resource_id` of `pdf:reference:a.md` gives 1000 and
// a `name` of `pdf` another 600, 1600 in all. With `need_colon` a bare `pdf` as resource id earns
// nothing.
std::uint32_t usage_points(const Json& object, std::string_view skill, bool need_colon) {
  std::uint32_t points = 0;
  if (const std::string* id = readiness_string(object, "resource_id")) {
    if ((!need_colon || contains_text(*id, ":")) && skill_of_resource_id(*id) == skill) points += 1000;
  }
  if (const std::string* name = readiness_string(object, "name"); name && *name == skill) points += 600;
  if (const std::string* named = readiness_string(object, "skill"); named && *named == skill) points += 600;
  return points;
}

// Turns a descriptor into a candidate, or nothing when it has no use policy, is neither reference
// nor asset, lacks the action for its kind, or has an unknown requirement word.
std::optional<SkillResourceCandidate> candidate_of(const SkillResourceDescriptor& d) {
  if (!d.use_policy) return std::nullopt;
  // Two levels of absence: the pointer stays null for another kind, and the optional it points to
  // is empty when the descriptor does not offer that action. Both are tested before the double
  // dereference.
  const std::optional<SkillResourceAction>* action = nullptr;
  if (d.kind == "reference") action = &d.actions.read_resource;
  else if (d.kind == "asset") action = &d.actions.materialize_resource;
  if (!action || !*action) return std::nullopt;
  ResourceRequirement requirement;
  if (d.use_policy->requirement == "required") requirement = ResourceRequirement::required;
  else if (d.use_policy->requirement == "conditional") requirement = ResourceRequirement::conditional;
  else if (d.use_policy->requirement == "alternative") requirement = ResourceRequirement::alternative;
  else return std::nullopt;
  return SkillResourceCandidate{d.kind, d.relative_path, d.resource_id, (*action)->action, d.use_policy->activation_terms,
                                requirement};
}

// The candidates of a skill's folder, in SKILL.md order.
std::vector<SkillResourceCandidate> skill_candidates(std::string_view skill, const fs::path& folder) {
  std::vector<SkillResourceDescriptor> descriptors =
      load_skill_resource_snapshot(skill, folder, skillfs_handle(skill));
  // Descriptors with a policy come first, by source line and then by path. Those without one sort
  // last and are dropped by `candidate_of`. This order carries through to the load order and the
  // directive's list.
  std::ranges::stable_sort(descriptors, [](const SkillResourceDescriptor& a, const SkillResourceDescriptor& b) {
    const bool pa = a.use_policy.has_value(), pb = b.use_policy.has_value();
    if (pa != pb) return pa;
    if (pa && a.use_policy->source_line != b.use_policy->source_line)
      return a.use_policy->source_line < b.use_policy->source_line;
    return a.relative_path < b.relative_path;
  });
  std::vector<SkillResourceCandidate> out;
  for (const SkillResourceDescriptor& d : descriptors)
    if (auto c = candidate_of(d)) out.push_back(std::move(*c));
  return out;
}

// Names the loaded skills in play, highest score first. A mention alone gives 300, which is enough
// to be active; a skill with no points is left out unless the continuation rule below picks it.
std::vector<std::string> active_readiness_skills(const LiveSessionRuntime& runtime, std::span<const LlmMessage> window) {
  std::vector<std::pair<std::string, std::uint32_t>> scored;
  for (const std::string& name : runtime.loaded_skills)
    scored.emplace_back(name, skill_usage_score(window, name) + skill_mention_score(window, name));
  const bool none = std::ranges::all_of(scored, [](const auto& s) { return s.second == 0; });
  if (none) {
    const std::vector<LlmMessage> copy(window.begin(), window.end());
    const std::optional<std::string> text = latest_user_text_without_recovery_note(copy);
    // A message that merely continues earlier work names no skill, so the loaded skill with the
    // most recently updated resource state stands in. This runs only when no skill scored at all.
    if (text && is_continuation_without_mention(*text)) {
      const SkillResourceState* newest = nullptr;
      for (const auto& [key, state] : runtime.skill_resource_states) {
        // States can belong to a skill that is not loaded now; those must not be chosen. On equal
        // times the greater name wins, which keeps the choice independent of the map's order.
        if (!runtime.loaded_skills.contains(state.skill_name)) continue;
        if (!newest || state.updated_at > newest->updated_at ||
            (state.updated_at == newest->updated_at && state.skill_name > newest->skill_name))
          newest = &state;
      }
      // One point is just enough to survive the removal of zero scores below, so this path yields
      // at most one active skill.
      if (newest)
        for (auto& s : scored)
          if (s.first == newest->skill_name) s.second = 1;
    }
  }
  std::erase_if(scored, [](const auto& s) { return s.second == 0; });
  std::ranges::stable_sort(scored, [](const auto& a, const auto& b) { return a.second > b.second; });  // names sorted
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(std::move(s.first));
  return out;
}

// Keeps the `action` and `resource_id` fields that the matching code reads, so a failed load can
// still be recognised as an attempt, while `success` false keeps it from counting as satisfied.
Json auto_load_failure_payload(const SkillResourceCandidate& c, std::string_view error) {
  return Json{{"action", c.action},       {"error", error},  {"resource_id", c.resource_id},
              {"status", "error"},        {"success", false}, {"tool_action", c.action}};
}

// Keeps only the last path component: `assets/img/logo.png` gives `logo.png`. The copy check and
// the materialize call both use this function and must agree on the name.
std::string asset_file_name(std::string_view relative_path) {
  const fs::path name = fs::path(std::string(relative_path)).filename();
  const std::string text = name.string();
  if (text.empty() || !is_valid_utf8(text)) return "asset";
  return text;
}

// A required asset whose destination already holds bytes other than the asset's.
bool destination_holds_other_bytes(const LiveSessionRuntime& runtime, std::string_view skill,
                                   const SkillResourceCandidate& c, const fs::path& source_folder) {
  // With no workspace handle for the skill there is no known destination to compare, so nothing is
  // reported as differing.
  auto ws = runtime.path_handles.find(skillws_handle(skill));
  if (ws == runtime.path_handles.end()) return false;
  const fs::path dest = ws->second.resolved_path / asset_file_name(c.relative_path);
  std::error_code ec;
  // `symlink_status` looks at the entry itself, not at a link's target. A missing file ends here
  // too, because its status is not that of a regular file.
  if (!fs::is_regular_file(fs::symlink_status(dest, ec))) return false;
  Result<std::string> there = read_file_bytes(dest);
  Result<fs::path> inside = resolve_file_within_skill_root(source_folder, c.relative_path);
  if (!inside) return false;
  Result<std::string> asset = read_file_bytes(*inside);
  if (!there || !asset) return false;
  // Equal bytes give false: copying the same content again would lose no edits.
  return sha256_hex(*there) != sha256_hex(*asset);
}

}  // namespace

// ---- Resource use matching ------------------------------------------------------------------

bool is_runtime_recovery_note(std::string_view text) { return trim_start(text).starts_with(kRuntimeRecoveryNotePrefix); }

// Searches from the end for the message that opened the request. The span points into `messages`,
// so appending to that vector can invalidate it.
std::span<const LlmMessage> request_window(const std::vector<LlmMessage>& messages) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    const LlmMessage& m = messages[i];
    if (m.role != "user") continue;
    // Tool results also travel in `user` messages, so the role alone does not mark a new request.
    // One text part that is not a recovery note is enough, even beside a note.
    const bool genuine = std::ranges::any_of(m.parts, [](const LlmContentPart& part) {
      const auto* t = part.get<LlmTextPart>();
      return t && !is_runtime_recovery_note(t->text);
    });
    if (genuine) return std::span<const LlmMessage>(messages).subspan(i);
  }
  return messages;
}

std::string window_user_text(std::span<const LlmMessage> window) {
  std::string text;
  for (const LlmMessage& m : window) {
    if (m.role != "user") continue;
    for (const LlmContentPart& part : m.parts)
      if (const auto* t = part.get<LlmTextPart>(); t && !is_runtime_recovery_note(t->text)) {
        // The line feed keeps the end of one part from joining the start of the next into a word
        // nobody wrote.
        text += t->text;
        text += '\n';
      }
  }
  return ascii_lower(text);
}

std::optional<std::string> normalize_resource_relative_path(std::string_view text) {
  const std::size_t first = text.find_first_not_of(kReadinessPathTrim);
  // Nothing is left when the text is empty or made only of trim characters. Past this point the
  // search from the end must find a character, so adding 1 is sound.
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first);
  text = text.substr(0, text.find_last_not_of(kReadinessPathTrim) + 1);
  if (!text.starts_with("references/") && !text.starts_with("assets/")) return std::nullopt;
  // The explicit length 1 is needed: built from the bare literal, the view would be empty rather
  // than one NUL. Two dots are refused wherever they stand, so `references/a..b.md` is turned down
  // as well.
  if (contains_text(text, "\\") || contains_text(text, std::string_view("\0", 1)) || contains_text(text, ".."))
    return std::nullopt;
  return std::string(text);
}

std::optional<std::string> normalize_reference_path(std::string_view text) {
  auto path = normalize_resource_relative_path(text);
  return path && path->starts_with("references/") ? path : std::nullopt;
}

std::optional<std::string> normalize_asset_path(std::string_view text) {
  auto path = normalize_resource_relative_path(text);
  return path && path->starts_with("assets/") ? path : std::nullopt;
}

// Splits the id at its first two colons and rebuilds it in canonical form. For skill `pdf`, ` pdf
// : reference : forms.md` with `read_resource` gives the path `references/forms.md`. Further
// colons stay in the path part.
std::optional<SkillResourceUse> parse_resource_use(std::string_view action, std::string_view resource_id,
                                                   std::string_view skill) {
  action = trim(action);
  if (action != "read_resource" && action != "materialize_resource") return std::nullopt;
  const std::size_t a = resource_id.find(':');
  if (a == std::string_view::npos) return std::nullopt;
  const std::size_t b = resource_id.find(':', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  const std::string_view first = trim(resource_id.substr(0, a));
  const std::string_view kind = trim(resource_id.substr(a + 1, b - a - 1));
  const std::string_view rest = trim(resource_id.substr(b + 1));
  if (first != skill) return std::nullopt;
  std::optional<std::string> path;
  // An asset is accepted with either action, a reference only with `read_resource`. The action is
  // kept in the use, so reading an asset does not satisfy a candidate that asks for it to be
  // materialized.
  if (kind == "asset") path = normalize_asset_path(concat("assets/", rest));
  else if (kind == "reference" && action == "read_resource") path = normalize_reference_path(concat("references/", rest));
  if (!path) return std::nullopt;
  return SkillResourceUse{format_skill_resource_id(skill, kind, *path), std::string(action)};
}

std::optional<SkillResourceUse> resource_use_from_tool_call(std::string_view tool_name, const Json& input,
                                                            std::string_view skill) {
  if (tool_name != "skills") return std::nullopt;
  const std::string* action = readiness_string(input, "action");
  const std::string* id = readiness_string(input, "resource_id");
  // The action must match exactly here, before `parse_resource_use` would trim it; a padded action
  // is accepted in a result but not in a call.
  if (!action || !id || (*action != "read_resource" && *action != "materialize_resource")) return std::nullopt;
  return parse_resource_use(*action, *id, skill);
}

std::optional<SkillResourceUse> resource_use_from_tool_result(const Json& content, std::string_view skill) {
  const auto from = [&](const Json& object) -> std::optional<SkillResourceUse> {
    const Json* action = json_member(object, "action");
    // `tool_action` is consulted only when `action` is absent. An `action` that is present but not
    // a string ends this attempt.
    if (!action) action = json_member(object, "tool_action");
    const std::string* id = readiness_string(object, "resource_id");
    if (!action || !action->is_string() || !id) return std::nullopt;
    return parse_resource_use(action->get_ref<const std::string&>(), *id, skill);
  };
  if (auto use = from(content)) return use;
  if (const Json* raw = json_member(content, "raw_payload")) return from(*raw);
  return std::nullopt;
}

// Walks results rather than calls, so a call still without its result satisfies nothing. Failure
// may be flagged on the part, in the content or in `raw_payload`, and any one of the three rules
// the result out.
SkillResourceUseSet collect_satisfied_resource_uses(std::span<const LlmMessage> window, std::string_view skill,
                                                    const std::set<std::string, std::less<>>& ids) {
  const ReadinessCallIndex index = readiness_call_index(window);
  SkillResourceUseSet uses;
  for (const LlmMessage& m : window)
    for (const LlmContentPart& part : m.parts) {
      const auto* result = part.get<LlmToolResultPart>();
      if (!result || result->is_error.value_or(false) || readiness_success_false(result->content)) continue;
      if (const Json* raw = json_member(result->content, "raw_payload"); raw && readiness_success_false(*raw)) continue;
      // A use the content names outside `ids` does not end the search: the call's input is tried
      // next.
      if (auto use = resource_use_from_tool_result(result->content, skill); use && ids.contains(use->resource_id)) {
        uses.insert(std::move(*use));
        continue;
      }
      if (auto it = index.find(result->tool_use_id); it != index.end())
        if (auto use = resource_use_from_tool_call(it->second.name, *it->second.input, skill);
            use && ids.contains(use->resource_id))
          uses.insert(std::move(*use));
    }
  return uses;
}

// A call and its result both score, so one read of `pdf:reference:a.md` whose result repeats the
// id gives 2000. Failed results count too, since this measures interest, not success. Results of
// other tools, or whose call lies outside the window, are skipped.
std::uint32_t skill_usage_score(std::span<const LlmMessage> window, std::string_view skill) {
  const ReadinessCallIndex index = readiness_call_index(window);
  std::uint32_t score = 0;
  for (const LlmMessage& m : window)
    for (const LlmContentPart& part : m.parts) {
      if (const auto* result = part.get<LlmToolResultPart>()) {
        auto it = index.find(result->tool_use_id);
        if (it == index.end() || it->second.name != "skills") continue;
        score += usage_points(result->content, skill, true);
        if (const Json* raw = json_member(result->content, "raw_payload")) score += usage_points(*raw, skill, true);
      } else if (const auto* call = part.get<LlmToolUsePart>(); call && call->name == "skills") {
        score += usage_points(call->input, skill, false);
      }
    }
  return score;
}

// The window text is already lower-cased, so a name with capitals can only match through the
// second test. This is a substring match and does not grow with the number of mentions.
std::uint32_t skill_mention_score(std::span<const LlmMessage> window, std::string_view skill) {
  const std::string text = window_user_text(window);
  if (contains_text(text, skill)) return 300;
  return contains_text(blank_dashes(text), blank_dashes(ascii_lower(skill))) ? 300 : 0;
}

bool text_mentions_any_term(const std::vector<std::string>& terms, std::string_view lowered) {
  const std::string blanked = blank_dashes(lowered);
  return std::ranges::any_of(terms, [&](const std::string& term) {
    const std::string t = ascii_lower(term);
    return contains_text(lowered, t) || contains_text(blanked, blank_dashes(t));
  });
}

// Recurses through arrays and through members whose key is listed.
// `{"path":"a.md","content":"form"}` gives just `a.md`, and a listed key below an unlisted one is
// not reached. Strings longer than 300 bytes after trimming are left out whole.
void collect_query_text(const Json& value, std::string& text) {
  if (value.is_boolean()) {
    text += value.get<bool>() ? "true\n" : "false\n";
  } else if (value.is_number()) {
    text += value.dump();
    text += '\n';
  } else if (value.is_string()) {
    const std::string_view t = trim(value.get_ref<const std::string&>());
    if (!t.empty() && t.size() <= 300) {
      text += t;
      text += '\n';
    }
  } else if (value.is_array()) {
    for (const Json& element : value) collect_query_text(element, text);
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.items())  // name order
      if (std::ranges::find(kReadinessQueryKeys, ascii_lower(key)) != kReadinessQueryKeys.end())
        collect_query_text(member, text);
  }
}

// Required and alternative candidates pass at once. A conditional one needs an activation term in
// the user's text, or in other tools' inputs once the skill is in play; an asset may also pass
// because the model reached for it.
bool candidate_applies(const SkillResourceCandidate& c, std::span<const LlmMessage> window) {
  if (c.requirement != ResourceRequirement::conditional) return true;
  // Comes before the asset rule below, so a conditional asset without terms does not apply even if
  // it was tried.
  if (c.activation_terms.empty()) return false;
  if (text_mentions_any_term(c.activation_terms, window_user_text(window))) return true;
  const std::string_view skill = skill_of_resource_id(c.resource_id);
  // Other tools' inputs count only when the skill itself was used or mentioned. A skill active
  // merely through the continuation rule scores 0 here, so its terms are sought in the user's text
  // alone.
  if (skill_usage_score(window, skill) > 0 || skill_mention_score(window, skill) > 0) {
    std::string tools;
    for (const LlmMessage& m : window)
      for (const LlmContentPart& part : m.parts)
        if (const auto* call = part.get<LlmToolUsePart>(); call && call->name != "skills") {
          tools += call->name;
          tools += '\n';
          collect_query_text(call->input, tools);
        }
    if (text_mentions_any_term(c.activation_terms, ascii_lower(tools))) return true;
  }
  // An asset the model reached for in this window applies, even when the attempt failed.
  if (c.kind != "asset") return false;
  const ReadinessCallIndex index = readiness_call_index(window);
  for (const LlmMessage& m : window)
    for (const LlmContentPart& part : m.parts) {
      std::optional<SkillResourceUse> use;
      if (const auto* result = part.get<LlmToolResultPart>()) use = resource_use_of_part(*result, index, skill);
      else if (const auto* call = part.get<LlmToolUsePart>()) use = resource_use_from_tool_call(call->name, call->input, skill);
      // Compares the id and not the action, so any recognised attempt at this asset is enough.
      if (use && use->resource_id == c.resource_id) return true;
    }
  return false;
}

// Starts with the recovery note prefix, so when added as a user text it neither opens a new
// request window nor feeds its own words back into term matching.
std::string render_resource_recovery_directive(std::string_view skill,
                                               const std::vector<SkillResourceCandidate>& candidates) {
  std::string out = concat(
      kRuntimeRecoveryNotePrefix, " the current `", skill,
      "` skill step activates bundled resources that are not yet satisfied.\n\n"
      "Before continuing this step, inspect the loaded `SKILL.md` guidance already in context. "
      "For each listed resource that applies after checking the skill routing guidance, call the `skills` tool in "
      "the same assistant step, using one tool call per resource_id. "
      "Use action=\"read_resource\" for reference resources and action=\"materialize_resource\" with a writable "
      "dest_ref for asset resources. "
      "Do not use unrelated resources. "
      "If no listed resource applies, continue normally.\n\n"
      "Candidate skill resources:\n");
  for (const SkillResourceCandidate& c : candidates)
    out += concat("- `", c.relative_path, "` via action=\"", c.action, "\" resource_id `", c.resource_id, "`\n");
  out += "\nUse the required tool call or calls now; do not produce the final answer in this step.";
  return out;
}

// ---- The readiness check ------------------------------------------------------------------

std::string requirement_signature(std::string_view skill, const std::vector<SkillResourceCandidate>& candidates) {
  // Sorting makes the signature depend on the set and not on its order: `pdf:reference:b` and
  // `pdf:reference:a` give the same text either way round.
  std::vector<std::string> ids;
  for (const SkillResourceCandidate& c : candidates) ids.push_back(c.resource_id);
  std::ranges::sort(ids);
  return to_json_text(Json::array({std::string(skill), Json(ids)}));
}

// The prefix is 16 characters, so cutting at 24 leaves 8 hex digits. The id depends on nothing but
// the three inputs: the same load repeated gets the same id, and `readiness_call_index` then keeps
// the later call.
std::string readiness_tool_call_id(std::string_view skill, std::string_view resource_id, std::string_view action) {
  return concat("toolu_readiness_", sha256_hex(concat(skill, "|", resource_id, "|", action))).substr(0, 24);
}

Result<std::optional<SkillReadinessOutcome>> check_skill_resource_readiness(const SkillsToolContext& context,
                                                                            LiveSessionRuntime& runtime,
                                                                            std::vector<LlmMessage>& messages,
                                                                            std::set<std::string>& handled) {
  using Outcome = std::optional<SkillReadinessOutcome>;
  const std::span<const LlmMessage> window = request_window(messages);
  for (const std::string& skill : active_readiness_skills(runtime, window)) {
    // The skill's files are found through its handle; a loaded skill without one is passed over.
    auto source = runtime.path_handles.find(skillfs_handle(skill));
    if (source == runtime.path_handles.end()) continue;
    const fs::path folder = source->second.resolved_path;
    std::vector<SkillResourceCandidate> kept;
    for (SkillResourceCandidate& c : skill_candidates(skill, folder))
      if (candidate_applies(c, window)) kept.push_back(std::move(c));
    if (kept.empty()) continue;

    std::set<std::string, std::less<>> ids;
    for (const SkillResourceCandidate& c : kept) ids.insert(c.resource_id);
    const SkillResourceUseSet satisfied = collect_satisfied_resource_uses(window, skill, ids);
    const auto is_met = [&](const SkillResourceCandidate& c) {
      // Id and action must both match a successful use in the window.
      return satisfied.contains(SkillResourceUse{c.resource_id, c.action});
    };
    std::vector<SkillResourceCandidate> unmet;
    const auto is_alt_ref = [](const SkillResourceCandidate& c) {
      return c.kind == "reference" && c.requirement == ResourceRequirement::alternative;
    };
    for (const SkillResourceCandidate& c : kept)
      if (c.kind == "reference" && !is_alt_ref(c) && !is_met(c)) unmet.push_back(c);
    // One used alternative settles them all. With A and B as alternatives, using A leaves neither
    // unmet; using neither puts both on the list for the model to choose from.
    if (std::ranges::none_of(kept, [&](const SkillResourceCandidate& c) { return is_alt_ref(c) && is_met(c); }))
      for (const SkillResourceCandidate& c : kept)
        if (is_alt_ref(c)) unmet.push_back(c);
    for (const SkillResourceCandidate& c : kept)
      if (c.kind == "asset" && !is_met(c)) unmet.push_back(c);

    // Groups by the skill part of the id, in the order of their first member.
    std::vector<std::pair<std::string, std::vector<SkillResourceCandidate>>> groups;
    for (SkillResourceCandidate& c : unmet) {
      // An owned copy, because the candidate holding the id is moved into its group just below.
      const std::string owner(skill_of_resource_id(c.resource_id));
      auto it = std::ranges::find(groups, owner, &std::pair<std::string, std::vector<SkillResourceCandidate>>::first);
      if (it == groups.end()) it = groups.insert(groups.end(), {owner, {}});
      it->second.push_back(std::move(c));
    }
    for (auto& [group_skill, members] : groups) {
      const std::string signature = requirement_signature(group_skill, members);
      // A group already acted on this turn is skipped, and the search goes on to the next group or
      // skill.
      if (handled.contains(signature)) continue;

      // Acting on the group: `group_skill` names the folder the candidates came from.
      std::vector<SkillResourceCandidate> autoload, others;
      for (SkillResourceCandidate& c : members) {
        // A required asset whose workspace copy differs, such as an edited `logo.png`, goes to the
        // directive instead of being overwritten.
        const bool keep_copy = c.action == "materialize_resource" &&
                               destination_holds_other_bytes(runtime, group_skill, c, folder);
        (c.requirement == ResourceRequirement::required && !keep_copy ? autoload : others).push_back(std::move(c));
      }
      // Recorded before loading, so a failed load is not retried for the same set. The two parts
      // are recorded as well: with A loaded here and B listed, the next check finds only B unmet,
      // and its signature must already be known. A different remainder, such as one of two listed
      // resources, still counts as new.
      handled.insert(signature);
      if (!autoload.empty()) handled.insert(requirement_signature(group_skill, autoload));
      if (!others.empty()) handled.insert(requirement_signature(group_skill, others));

      SkillReadinessOutcome outcome;
      if (!autoload.empty()) {
        std::optional<Result<SkillManager>> manager;
        SkillResourceAutoLoad load{group_skill, signature, {}};
        for (const SkillResourceCandidate& c : autoload) {
          if (c.action != "read_resource" && c.action != "materialize_resource")
            return fail(concat(kAutoLoadUnsupportedAction, ": '", c.action, "' for '", c.resource_id, "'"));
          // Opened at the first resource to load and shared by the rest. A failure to open is kept
          // too, and every resource of this group then gets an error result.
          if (!manager) manager = context.open_manager ? context.open_manager() : Result<SkillManager>(new_skill_manager());
          Result<OrderedJson> done = fail(std::string());
          if (!*manager)
            done = fail(concat("Failed to initialize SkillManager: ", manager->error()));
          else if (c.action == "read_resource")
            done = read_skill_resource(**manager, runtime, c.resource_id);
          else
            done = materialize_skill_resource(**manager, runtime, c.resource_id,
                                              concat("@skillws:", group_skill, "/", asset_file_name(c.relative_path)));
          const bool success = done.has_value();
          // The handlers return ordered JSON while message parts hold `Json`; going through text
          // converts one to the other.
          Json content = success ? Json::parse(to_json_text(*done)) : auto_load_failure_payload(c, done.error());
          const std::string id = readiness_tool_call_id(group_skill, c.resource_id, c.action);
          // The call goes in before its result, under the same id, as later lookups pair them by
          // it. Appending may reallocate `messages` and leave `window` dangling, so nothing after
          // this point may read the window.
          messages.push_back(make_llm_message(
              "assistant", {LlmContentPart::tool_use(id, "skills",
                                                     Json{{"action", c.action},
                                                          {"initiated_by", "pre_step_readiness"},
                                                          {"resource_id", c.resource_id}})}));
          // The error flag stays unset on success. This message has no text part, so it does not
          // start a new request and remains inside the window of the next check.
          messages.push_back(make_llm_message(
              "user", {LlmContentPart::tool_result(id, std::move(content),
                                                   success ? std::nullopt : std::optional<bool>(true))}));
          load.records.push_back({c.resource_id, c.kind, c.action, success});
        }
        outcome.auto_load = std::move(load);
      }
      if (!others.empty()) {
        // The text is built before `others` is moved into the directive; afterwards the list could
        // be empty.
        std::string text = render_resource_recovery_directive(group_skill, others);
        outcome.directive = SkillResourceDirective{group_skill, signature, std::move(others), std::move(text)};
      }
      // Ends the check after one group. Remaining groups and skills wait for a later call, when
      // their signatures are still not in `handled`.
      return Outcome(std::move(outcome));
    }
  }
  return Outcome{};
}

}  // namespace halvet
