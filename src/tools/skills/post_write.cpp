/*
 * Carries out the follow-up work once a skill's files are on disk. Changed and removed paths are
 * filtered down to Python scripts, whose provenance is kept in the live session runtime and saved
 * at most once per call. The auto-load and the session refresh report their phases on the
 * attempt's tracker, "executing" before the work and an end state after it. The auto-load writes
 * what it learns into the caller's result object, while the refresh returns its count and record
 * for the caller to store.
 */
#include "tools/skills/post_write.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "infra/path_util.h"
#include "infra/text.h"
#include "runtime/session/loaded_skills.h"
#include "tools/skills/mutation_stages.h"
#include "tools/files/files_provenance.h"
#include "tools/skills/skills_load.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Both the script test and the joins onto the skill folder go through this form, so a path
// accepted with backslashes is also recorded and untracked with forward slashes.
std::string skill_slash_relative_path(std::string_view path) {
  return replace_all_text(std::string(trim(path)), "\\", "/");
}

}  // namespace

bool is_skill_python_script(std::string_view relative_path) {
  const std::string path = skill_slash_relative_path(relative_path);
  if (!starts_with(path, "scripts/")) return false;
  // The prefix test above guarantees a slash, so rfind cannot miss. For "scripts\tools\Run.PY" the
  // last component is "Run.PY", its last dot is at 3 and "PY" matches; "scripts/a.py.txt" yields
  // "txt" and does not.
  const std::string_view last = std::string_view(path).substr(path.rfind('/') + 1);
  const std::size_t dot = last.rfind('.');
  // A name that is only ".py" is a hidden file without an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return ascii_iequals(last.substr(dot + 1), "py");
}

Status record_skill_script_changes(LiveSessionRuntime& runtime, const fs::path& skill_dir,
                                   const std::vector<std::string>& changed_paths,
                                   const std::vector<std::string>& removed_paths, ScriptProvenanceKind kind) {
  bool changed = false;
  const std::string derived_from = path_to_slash_string(skill_dir);
  for (const std::string& path : changed_paths) {
    if (!is_skill_python_script(path)) continue;
    Result<SessionScriptProvenanceRecord> recorded = record_script_provenance(
        runtime, skill_dir / skill_slash_relative_path(path), kind, derived_from, std::nullopt, false);
    if (!recorded) return fail(std::move(recorded.error()));
    changed = true;
  }
  // Removals come after the records, so a path found in both lists is untracked last. An
  // untracking that finds nothing leaves the changed flag alone and causes no save by itself.
  for (const std::string& path : removed_paths) {
    if (is_skill_python_script(path) && untrack_session_path(runtime, skill_dir / skill_slash_relative_path(path)))
      changed = true;
  }
  if (!changed) return ok();
  return save_session_runtime_state(runtime);
}

void add_result_warning(Json& result, std::string_view warning) {
  if (trim(warning).empty() || !result.is_object()) return;
  // Indexing creates a missing member as null, which the next line turns into an array. The trim
  // above only decides blankness; comparison and storage use the untrimmed text.
  Json& warnings = result["warnings"];
  if (!warnings.is_array()) warnings = Json::array();
  for (const Json& existing : warnings)
    if (existing.is_string() && existing.get_ref<const std::string&>() == warning) return;
  warnings.push_back(std::string(warning));
}

std::vector<std::string> merge_warning_lists(const std::vector<std::string>& first,
                                             const std::vector<std::string>& second) {
  std::vector<std::string> merged = first;
  merged.insert(merged.end(), second.begin(), second.end());
  // unique drops only adjacent equals, so the sort has to come first: {"b", "a"} and {"a"} become
  // a, a, b and then a, b.
  std::sort(merged.begin(), merged.end());
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  return merged;
}

void copy_auto_load_fields(Json& result, const Json& load_result) {
  if (!result.is_object() || !load_result.is_object()) return;
  for (const char* key : {"content", "handles", "references", "scripts", "context_policy", "already_loaded",
                          "session_context_policy_updated", "message"}) {
    // A key absent from the load leaves the result's own member as it was; a key present
    // overwrites it.
    if (const auto found = load_result.find(key); found != load_result.end()) result[key] = *found;
  }
}

void auto_load_created_skill(const AutoLoadInputs& inputs, MutationProgressContext& tracker, Json& result) {
  const std::optional<SkillAuthoringFocus>& focus = inputs.runtime.skill_authoring_focus;
  if (!focus || focus->suppress_auto_load) return;
  emit_skill_mutation_progress(tracker, "executing", "auto_load");
  Result<Json> loaded = load_skill(inputs.manager, inputs.sessions, inputs.session_id, inputs.runtime, inputs.skill);
  // A failed load ends here without an error to the caller, since the skill already exists; the
  // result only gains a warning.
  if (!loaded) {
    emit_skill_mutation_progress(
        tracker, "failed", "auto_load", Json{{"auto_loaded", false}},
        skill_stage_failure_json("SKILL_AUTO_LOAD_FAILED", "Failed to load the new skill into the current session",
                                 loaded.error()));
    add_result_warning(result, concat("SKILL_AUTO_LOAD_FAILED: ", loaded.error()));
    return;
  }
  emit_skill_mutation_progress(tracker, "completed", "auto_load", Json{{"auto_loaded", true}},
                               Json{{"auto_loaded", true}, {"status", "loaded"}});
  copy_auto_load_fields(result, *loaded);
  build_applied_text_paths(result, inputs.content, inputs.applied_paths, true, inputs.draft);
}

std::pair<std::size_t, Json> refresh_sessions_after_update(SessionTable* sessions, const std::string& session_id,
                                                           LiveSessionRuntime& runtime, std::string_view skill,
                                                           MutationProgressContext& tracker) {
  emit_skill_mutation_progress(tracker, "executing", "session_refresh");
  std::size_t refreshed = 0;
  if (sessions != nullptr) {
    refreshed = refresh_sessions_with_skill(*sessions, session_id, runtime, skill);
    // The clone is taken after the refresh, so the table receives the runtime as the refresh left
    // it.
    sync_session_context(*sessions, session_id, clone_session_runtime(runtime));
  } else {
    // Without a table, an empty local one lets the same refresh still treat the current runtime.
    SessionTable alone;
    refreshed = refresh_sessions_with_skill(alone, session_id, runtime, skill);
  }
  Json refresh = session_refresh_json(refreshed);
  emit_skill_mutation_progress(tracker, "completed", "session_refresh", std::nullopt, refresh);
  return {refreshed, std::move(refresh)};
}

}  // namespace halvet
