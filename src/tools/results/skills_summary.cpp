/*
 * Reduces the JSON of a skills call to a small object in which lists are capped and long texts are
 * cut. summarize_skills_result is the entry: it settles the action, borrows the skills array from
 * the result, reads the error and warnings once, and passes them all to one of three builders. The
 * builders share helpers that add a field only when the result has a usable value for it, so an
 * absent key means nothing readable was reported. The skills span points into the result, which
 * must stay alive and unchanged until the builder returns. Where a list is cut, its count is taken
 * before the cut.
 */
#include "tools/results/skills_summary.h"

#include <cstdint>
#include <vector>

#include "infra/text.h"
#include "skills/skill_entries.h"

namespace halvet::summary {

namespace {

// The cap of 24 is on entries kept, not on entries visited: one that summarize_skill_list_entry
// turns down takes no place. With 30 entries of which the first 10 are turned down, the other 20
// are all kept.
Json skill_entries(std::span<const Json> skills) {
  Json out = Json::array();
  for (const Json& entry : skills) {
    if (out.size() >= 24) break;
    if (auto compact = summarize_skill_list_entry(entry)) out.push_back(std::move(*compact));
  }
  return out;
}

// The fallback when the result reports no counts itself. The total is the length of the whole
// span, non-objects included, while the other four look only at objects and ignore letter case. An
// entry from some third source raises only the total, so official and user need not add up to it.
Json computed_list_counts(std::span<const Json> skills) {
  std::uint64_t official = 0, user = 0, active = 0, disabled = 0;
  for (const Json& entry : skills) {
    if (!entry.is_object()) continue;
    const std::string source = ascii_lower(text_at(entry, "source").value_or(""));
    const std::string status = ascii_lower(text_at(entry, "status").value_or(""));
    if (source == "official") ++official;
    if (source == "user") ++user;
    if (status == "active") ++active;
    if (status == "disabled") ++disabled;
  }
  return Json{{"total", static_cast<std::uint64_t>(skills.size())},
              {"official_count", official},
              {"user_count", user},
              {"active_count", active},
              {"disabled_count", disabled}};
}

// The count is the one collect_warning_texts took before it cut its list, so it may be larger than
// the number of texts written beside it.
void put_warnings(Json& out, const WarningTexts& warnings) {
  out["warning_count"] = warnings.count;
  out["warnings"] = json_text_array(warnings.warnings);
}

// A boolean "success" in the result wins even when there is an error text. Only without one does
// the error decide: no error text means success.
bool success_of(const Json& result, const std::optional<std::string>& error) {
  return flag_at(result, "success").value_or(!error.has_value());
}

// Writes nothing when text_at finds no text, so callers can name keys that only some actions
// report.
void put_text(Json& out, const Json& result, std::string_view key) {
  if (auto text = text_at(result, key)) out[std::string(key)] = std::move(*text);
}

// The usable texts of an array member: their count beside the first `limit` of them.
void put_counted_texts(Json& out, const Json& result, std::string_view key, std::string_view count_key,
                       std::size_t limit) {
  const Json* array = json_member(result, key);
  if (array == nullptr || !array->is_array()) return;
  std::vector<std::string> texts = collect_trimmed_strings(*array);
  if (texts.empty()) return;
  // Counted before the cut, so the reader can tell that texts were left out: 25 changed paths with
  // a limit of 20 give a count of 25 beside 20 texts.
  out[std::string(count_key)] = static_cast<std::uint64_t>(texts.size());
  if (texts.size() > limit) texts.resize(limit);
  out[std::string(key)] = json_text_array(texts);
}

// The full text is used only when the preview key gives no text. Both are cut to 280 characters,
// so a long ready-made preview is shortened too.
std::optional<std::string> preview_text(const Json& result, std::string_view preview_key, std::string_view full_key) {
  auto text = text_at(result, preview_key);
  if (!text) text = text_at(result, full_key);
  if (!text) return std::nullopt;
  return truncate_chars(*text, 280);
}

}  // namespace

std::optional<Json> read_skills_list_counts(const Json& result) {
  const Json* summary = json_member(result, "summary");
  if (summary == nullptr || !summary->is_object()) return std::nullopt;
  Json out = Json::object();
  for (std::string_view key : {"total", "official_count", "user_count", "active_count", "disabled_count"}) {
    // Values are copied as they are, with no check that they are numbers; only null is passed
    // over.
    if (const Json* value = present_member(*summary, key)) out[std::string(key)] = *value;
  }
  // A summary object with none of the five keys counts as not reported, which lets
  // summarize_skills_list compute the counts instead of showing an empty object.
  if (out.empty()) return std::nullopt;
  return out;
}

Json summarize_skills_list(std::string_view action, std::span<const Json> skills, const Json& result,
                           const std::optional<std::string>& error, const WarningTexts& warnings) {
  Json out = Json::object();
  out["action"] = std::string(action);
  // Reported and computed counts are never mixed: if the result reports only a total, the summary
  // holds only that total. The argument of value_or is evaluated in either case, so the skills are
  // counted even when the reported object is used.
  out["summary"] = read_skills_list_counts(result).value_or(computed_list_counts(skills));
  out["skills_count"] = static_cast<std::uint64_t>(skills.size());
  out["skills"] = skill_entries(skills);
  const Json* conflicts = json_member(result, "conflicts");
  Json conflict_entries = Json::array();
  std::uint64_t conflict_count = 0;
  if (conflicts != nullptr && conflicts->is_array()) {
    // The full length of the array, including conflicts that are dropped below because they have
    // no summary or come after the 20 kept.
    conflict_count = conflicts->size();
    for (const Json& entry : *conflicts) {
      if (conflict_entries.size() >= 20) break;
      if (auto compact = summarize_skill_conflict_entry(entry)) conflict_entries.push_back(std::move(*compact));
    }
  }
  out["conflict_count"] = conflict_count;
  out["conflicts"] = std::move(conflict_entries);
  // The listing carries the error key in every case, null when there is none, while the load and
  // action builders leave the key out.
  out["error"] = error ? Json(*error) : Json(nullptr);
  put_warnings(out, warnings);
  return out;
}

Json summarize_skill_load(std::string_view action, const Json& result, const std::optional<std::string>& error,
                          const WarningTexts& warnings) {
  Json out = Json::object();
  out["action"] = std::string(action);
  out["success"] = success_of(result, error);
  const auto content = text_at(result, "content");
  // The flag and the preview rest on the same text, so content that text_at does not accept gives
  // false and no preview.
  out["has_content"] = content.has_value();
  if (content) out["content_preview"] = truncate_chars(*content, 1400);
  out["already_loaded"] = flag_at(result, "already_loaded").value_or(false);
  out["session_context_policy_updated"] = flag_at(result, "session_context_policy_updated").value_or(false);
  // Tests only that the key is there; a context_policy of null still gives true.
  out["has_context_policy"] = result.is_object() && result.contains("context_policy");
  for (std::string_view key : {"skill", "source", "message"}) put_text(out, result, key);
  if (error) out["error"] = *error;
  put_warnings(out, warnings);
  return out;
}

// What create and update tell the author: the structure check and the guidance, whole up
// to 6,000 characters and marked when cut.
void put_authoring_results(Json& out, const Json& result) {
  constexpr std::size_t kGuidanceChars = 6000;
  if (const Json* structure = json_member(result, "structure_validation"); structure != nullptr && structure->is_object()) {
    Json compact = Json::object();
    // Each part is copied only when it has the expected type, but the compact object is written
    // even when it ends up empty, so the author still sees that a structure check was reported.
    if (auto pass = flag_at(*structure, "pass")) compact["pass"] = *pass;
    if (auto text = text_at(*structure, "summary")) compact["summary"] = truncate_chars(*text, 600);
    for (const char* key : {"errors", "warnings"}) {
      const Json* issues = json_member(*structure, key);
      if (issues == nullptr || !issues->is_array()) continue;
      // Issues are copied whole, whatever their type, up to 20 for each list. An empty array stays
      // an empty array, which keeps "no errors" apart from "errors not reported".
      Json kept = Json::array();
      for (const Json& issue : *issues) {
        if (kept.size() == 20) break;
        kept.push_back(issue);
      }
      compact[key] = std::move(kept);
    }
    out["structure_validation"] = std::move(compact);
  }
  if (const Json* guidance = json_member(result, "authoring_guidance"); guidance != nullptr && guidance->is_string()) {
    const std::string& text = guidance->get_ref<const std::string&>();
    // The sizes are in bytes while the limit is in characters. The comparison works for multi-byte
    // text because a prefix shorter than the text means that something was left out.
    const bool cut = first_chars(text, kGuidanceChars).size() < text.size();
    out["authoring_guidance"] = truncate_with_marker(text, kGuidanceChars);
    out["authoring_guidance_truncated"] = cut;
  }
}

Json summarize_skills_action(std::string_view action, std::span<const Json> skills, const Json& result,
                             const std::optional<std::string>& error, const WarningTexts& warnings) {
  Json out = Json::object();
  out["action"] = std::string(action);
  out["success"] = success_of(result, error);
  put_warnings(out, warnings);
  if (error) out["error"] = *error;
  // One list serves every action that reaches this builder; put_text skips the keys a given action
  // does not report.
  for (std::string_view key : {"skill", "source", "status", "path", "package_path", "package_format", "template",
                               "asset_upload_dir", "trashed_path", "message"}) {
    put_text(out, result, key);
  }
  for (std::string_view key : {"refreshed_sessions", "unloaded_sessions"}) {
    if (auto n = count_at(result, key)) out[std::string(key)] = *n;
  }
  if (auto counts = read_skills_list_counts(result)) out["summary"] = std::move(*counts);
  // An empty list writes neither key. When there are skills but none can be summarised, the count
  // stands alone.
  if (!skills.empty()) {
    out["skills_count"] = static_cast<std::uint64_t>(skills.size());
    Json entries = skill_entries(skills);
    if (!entries.empty()) out["skills"] = std::move(entries);
  }
  put_counted_texts(out, result, "changed_paths", "changed_paths_count", 20);
  put_counted_texts(out, result, "removed_paths", "removed_paths_count", 20);
  // Unlike the structure check, this object is left out when neither of its members could be read.
  if (const Json* validation = json_member(result, "validation"); validation != nullptr && validation->is_object()) {
    Json compact = Json::object();
    if (auto ok = flag_at(*validation, "ok")) compact["ok"] = *ok;
    if (auto message = text_at(*validation, "message")) compact["message"] = truncate_chars(*message, 220);
    if (!compact.empty()) out["validation"] = std::move(compact);
  }
  if (const Json* files = json_member(result, "file_summary"); files != nullptr && files->is_object()) {
    Json compact = Json::object();
    for (std::string_view key : {"file_count", "script_count", "reference_count", "asset_count"}) {
      if (auto n = count_at(*files, key)) compact[std::string(key)] = *n;
    }
    if (auto manifest = flag_at(*files, "has_manifest")) compact["has_manifest"] = *manifest;
    if (!compact.empty()) out["file_summary"] = std::move(compact);
  }

  if (action == "create" || action == "update") put_authoring_results(out, result);
  // Everything below belongs to a script run; other actions end here, so fields meant for all
  // actions must be added above this line.
  if (action != "run_script") return out;
  for (std::string_view key : {"script_id", "script_ref", "runner", "cwd_ref"}) put_text(out, result, key);
  if (auto command = command_and_args_of(result)) out["command_preview"] = std::move(*command);
  // Copied without conversion, so an exit_code of -1 is kept; count_at would drop it as negative.
  for (std::string_view key : {"exit_code", "duration_ms", "timeout_sec"}) {
    if (const Json* value = present_member(result, key)) out[std::string(key)] = *value;
  }
  put_counted_texts(out, result, "script_args", "script_args_count", 12);
  if (auto preview = preview_text(result, "stdout_preview", "stdout")) out["stdout_preview"] = std::move(*preview);
  if (auto preview = preview_text(result, "stderr_preview", "stderr")) out["stderr_preview"] = std::move(*preview);
  return out;
}

Json summarize_skills_result(const Json& arguments, const Json& result) {
  // The action the caller asked for comes before the one the result claims. When neither has a
  // text, the empty action goes to the general builder.
  std::string action = text_at(arguments, "action").value_or("");
  if (action.empty()) action = text_at(result, "action").value_or("");
  // Stays empty when "skills" is missing or is not an array, so the builders need no check of
  // their own.
  std::span<const Json> skills;
  if (const Json* list = json_member(result, "skills"); list != nullptr && list->is_array()) {
    const auto& items = list->get_ref<const Json::array_t&>();
    skills = std::span<const Json>(items.data(), items.size());
  }
  const std::optional<std::string> error = result_error_text(result);
  const WarningTexts warnings = collect_warning_texts(result);
  if (action == "list") return summarize_skills_list(action, skills, result, error, warnings);
  if (action == "load") return summarize_skill_load(action, result, error, warnings);
  return summarize_skills_action(action, skills, result, error, warnings);
}

}  // namespace halvet::summary
