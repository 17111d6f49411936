#pragma once
// What a create, fork or update does after its write succeeded: the provenance of the
// Python scripts it wrote or removed, the warnings of the result, the auto-load of a new
// skill into the current session and the refresh of the sessions that hold an updated
// one. None of these fails the mutation except the provenance save.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "runtime/session/script_provenance.h"
#include "skills/skill_roots.h"
#include "tools/skills/skill_mutation_content.h"
#include "tools/skills/mutation_progress.h"

namespace halvet {

// A path, trimmed and with "\" as "/", that begins "scripts/" and whose last component has
// the extension "py" in any ASCII case ("scripts/.py" has none).
bool is_skill_python_script(std::string_view relative_path);

// Records every written Python script of the skill (its absolute path, `kind`, derived
// from the folder) and untracks every removed one; saves the session runtime once when
// anything was recorded or a removal found a tracked path. The first record or save error
// is returned; what was recorded before it stays, nothing is saved then.
Status record_skill_script_changes(LiveSessionRuntime& runtime, const std::filesystem::path& skill_dir,
                                   const std::vector<std::string>& changed_paths,
                                   const std::vector<std::string>& removed_paths, ScriptProvenanceKind kind);

// Appends a warning (as given) to an object result's "warnings" array, replacing a member
// that is no array; a blank warning, one already there or a result that is no object
// changes nothing.
void add_result_warning(Json& result, std::string_view warning);

// Both lists' texts sorted by bytes, each once.
std::vector<std::string> merge_warning_lists(const std::vector<std::string>& first,
                                             const std::vector<std::string>& second);

// Copies content, handles, references, scripts, context_policy, already_loaded,
// session_context_policy_updated and message from a load result into the result (both
// objects; otherwise nothing).
void copy_auto_load_fields(Json& result, const Json& load_result);

// What the auto-load of a new skill needs besides the result.
struct AutoLoadInputs {
  const SkillManager& manager;
  SessionTable* sessions = nullptr;
  std::string session_id;
  LiveSessionRuntime& runtime;
  std::string skill;
  const SkillMutationContent& content;
  const std::vector<std::string>& applied_paths;
  const SkillMutationDraft* draft = nullptr;
};

// Only when the session holds a skill-authoring focus whose suppress flag is clear: reports
// "auto_load", loads the skill as an explicit load would, and on success copies the load's
// fields and sets the applied-path members again with auto_loaded true; a failed load is
// reported failed and adds "SKILL_AUTO_LOAD_FAILED: <error>" to the warnings.
void auto_load_created_skill(const AutoLoadInputs& inputs, MutationProgressContext& tracker, Json& result);

// Reports "session_refresh": drops what every open session (the current one included)
// holds of the skill, hands the current session's runtime back to the table, and answers
// the number of sessions refreshed with session_refresh_json of it.
std::pair<std::size_t, Json> refresh_sessions_after_update(SessionTable* sessions, const std::string& session_id,
                                                           LiveSessionRuntime& runtime, std::string_view skill,
                                                           MutationProgressContext& tracker);

}  // namespace halvet
