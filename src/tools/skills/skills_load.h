#pragma once
// The skills tool's `load`: a skill brought into a session (its SKILL.md, cached by
// modification time, its workspace folder, script provenance, handles and listings) and
// the load result the model, the front end and the preloads receive; the visible skills
// and the `list` action over them; and the two helpers that carry a load into a
// run_script result.
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"

namespace halvet {

// ---- Visible skills and the listing ---------------------------------------------------------

// Copies into `target` every entry of the scan that is no system capability (disabled ones
// stay).
void copy_visible_skills(const std::map<std::string, SkillRecord>& scanned, std::map<std::string, SkillRecord>& target);
std::map<std::string, SkillRecord> visible_skill_index(const std::map<std::string, SkillRecord>& scanned);

// {conflicts, skills, summary}: one entry per visible skill by name (bytes) from its
// manifest (a broken one is ignored) and SKILL.md header, the counts, and the
// official/user name conflicts of visible names. Never fails.
Json list_skills_for_tool(const SkillManager& manager, const std::map<std::string, SkillRecord>& visible,
                          const LiveSessionRuntime& runtime);

// ---- Session registration ---------------------------------------------------------------------

// The provenance of the skill's Python scripts: an official skill's records under scripts/
// rebuilt (official_skill_source), a user skill's new files recorded once
// (user_managed_skill_source, untrusted); the runtime state saved when anything changed.
Status record_skill_scripts(LiveSessionRuntime& runtime, const SkillRecord& record);
// The loaded names other than `name`, in byte order.
std::vector<std::string> other_loaded_skill_names(const std::set<std::string>& loaded, std::string_view name);

// ---- Listings of a loaded skill ----------------------------------------------------------------

// Script entries for "scripts"; otherwise {name, path_ref, read_action?} per regular file
// of the folder, read_action only for "references". Never fails.
Json list_skill_folder_entries(std::string_view name, const std::filesystem::path& skill_dir, std::string_view folder,
                               std::string_view skillfs);
// The resource snapshot's descriptors as JSON.
Json list_skill_resources(std::string_view name, const std::filesystem::path& skill_dir, std::string_view skillfs);

struct LoadResultParts {
  std::string name;
  std::string source;  // "user" or "official"
  std::string content;  // the load message
  std::string skillfs;
  Json references = Json::array();
  Json scripts = Json::array();  // as listed
  Json resources = Json::array();
  Json context_policy;
  bool already_loaded = false;
  std::string summary;
};
// The load result without skill_manifest: the listings, the handles and execution blocks,
// scripts with their run_script usage.
Json build_load_result(const LoadResultParts& parts);

// The text the model reads: SKILL.md whole, then the session-context appendix.
struct LoadMessageParts {
  std::string skill_md;
  std::string name;
  std::string source;
  std::string python_rule;
  std::string session_id;
  std::string session_name;
  std::string skillfs;
  std::string skillws;
  bool has_scripts = false;
  std::vector<std::string> reference_names;
  std::string other_skills;  // joined, or "none"
};
std::string build_load_message(const LoadMessageParts& parts);

// ---- The load ------------------------------------------------------------------------------

// Loads the skill into `runtime` (changed in place) and, when a table is given, stores a
// copy of it as the session's entry. The name is checked as given (never trimmed). Steps
// done before an error stay done.
Result<Json> load_skill(const SkillManager& manager, SessionTable* sessions, const std::string& session_id,
                        LiveSessionRuntime& runtime, const std::string& name);

// ---- run_script results ------------------------------------------------------------------------

// Copies workspace, handles, path_handles and session_context_policy_updated, and message
// as skill_load_message, from the load result into the result (both objects, else nothing).
void copy_skill_load_fields(Json& result, const Json& load_result);
// A success keeps its value with the load fields; a failure becomes compact JSON (its own
// JSON, or the run-script failure object around a plain text) with the load fields.
Result<Json> merge_run_script_outcome(Result<Json> outcome, const Json& load_result);

}  // namespace halvet
