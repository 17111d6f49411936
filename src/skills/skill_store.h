#pragma once
// The read side of the installed skills: the skill folders of each root, one scan into skill
// records, the lookups by exact name, and the helpers the skill subsystems share (the
// validated manifest and SKILL.md, the two handles of a skill, root auxiliary documents,
// script detection, the store's write lock).
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/path_handles.h"
#include "skills/skill_manifest.h"
#include "skills/skill_roots.h"

namespace halvet {

// What the store knows of one skill.
struct SkillRecord {
  std::string name;  // the key of the scan
  std::filesystem::path dir;
  bool user = false;      // from the user root: source "user"
  bool official = false;  // from the system root or the hub: source "official"
  // From the hub: listed as official, but its scripts come from a package someone else made
  // and are trusted no more than a user skill's.
  bool hub = false;
  bool disabled = false;
  bool system = false;  // a system capability: not user-visible
  bool can_disable = false;
  bool can_delete = false;
  bool can_export = false;
  bool operator==(const SkillRecord&) const = default;
};
using SkillEntry = SkillRecord;

// The names of the folders of `root` that hold a regular SKILL.md, not beginning with ".",
// valid UTF-8, sorted by bytes; empty when the root cannot be listed.
std::vector<std::string> list_skill_dirs(const std::filesystem::path& root);

// The scan of every root into one record per name, the first source to claim a name
// keeping it: official skills (a manifest whose metadata.visibility is "system", trimmed and
// ASCII lower-cased, makes a system skill), then the installed hub entries in the hub
// state's order, then the user's folders. A skipped hub entry or user folder and the
// discovered skills are logged at INFO. Reports no error, takes no lock, writes nothing.
std::map<std::string, SkillRecord> scan_skills(const SkillManager& manager);
// The scan's discovery line: "[skill] Discovered <n> skills: [...]", the entries
// "<name>(user|official,active|disabled)" sorted by bytes, each a JSON string (quotes,
// backslashes and control characters escaped). The logger's noise filter keeps it out of
// the log file in every profile.
std::string skill_discovery_line(const std::map<std::string, SkillRecord>& skills);

// A name that exists both as an official skill folder and as a user skill folder.
struct SkillNameConflict {
  std::string name;
  std::filesystem::path official_dir;
  std::filesystem::path user_dir;
  std::string reason = "OFFICIAL_NAME_RESERVED";
  std::string winner_source = "official";
  std::string shadowed_source = "user";
  bool operator==(const SkillNameConflict&) const = default;
};
// The official/user name clashes, by name; hub skills and visibility play no part. Empty
// when either root is absent or missing.
std::vector<SkillNameConflict> list_skill_dir_names(const SkillManager& manager);

// "SKILL_SYSTEM_CAPABILITY: '<name>' is a system capability and is not user-visible".
std::string skill_system_capability_text(std::string_view name);

// The named skill's manifest (none without the file), or "SKILL_NOT_FOUND: '<name>'" or
// the manifest loader's text.
Result<std::optional<SkillManifestDocument>> find_skill(const SkillManager& manager, std::string_view name);
// The named skill's record from a fresh scan.
std::optional<SkillRecord> refresh_skill_entry(const SkillManager& manager, std::string_view name);
// The skill's validated SKILL.md for loading: "Skill '<name>' not found. Available: a, b"
// (visible skills: neither system nor disabled, sorted) or "Skill '<name>' not found (no
// skills available)", then the system-capability text, then "SKILL_DISABLED: '<name>' is
// disabled. Use skills action='enable' to reactivate.", then read_validated_skill_md's.
Result<std::string> resolve_skill_for_load(const SkillManager& manager, std::string_view name);
// The scan without system and disabled skills.
std::map<std::string, SkillRecord> list_all_skill_names(const SkillManager& manager);
// The given names, in order, that name an official (hub included) skill that is not a
// system skill; one scan per name.
std::vector<std::string> retain_official_public_skill_names(const SkillManager& manager,
                                                            const std::vector<std::string>& names);
// Whether the name is a skill folder of the system skills root or an installed hub skill.
bool is_skill_name_taken(const SkillManager& manager, std::string_view name);

// The manifest of a skill folder, validated against the skill's name: none when the file
// is absent; the read, parse or validation error text otherwise.
Result<std::optional<SkillManifestDocument>> load_skill_manifest(const std::filesystem::path& skill_dir,
                                                                 std::string_view skill_name);

// The skill's SKILL.md text once its manifest loads and its front matter passes the strict
// check for its name; the manifest loader's, the system's, the decoder's or the check's text.
// A SKILL.md larger than this is neither installed nor loaded (SKILL_MD_TOO_LARGE).
inline constexpr std::uintmax_t kSkillMdMaxBytes = 512u << 10;
Result<std::string> read_validated_skill_md(const SkillRecord& skill);

// Whether a folder tree holds a script: a regular file whose extension, ASCII lower-cased,
// is py, sh, js or ts. Links are not followed (a script behind a linked folder is not
// found); a missing path is false; a folder that cannot be listed gives the system's text.
Result<bool> contains_script_like_file(const std::filesystem::path& path);

// The one lock of every change of a skill folder or of skills_state.json, held around the
// file work only (never across an approval wait, a child process or a network call).
// Scans take no lock. Taken before the hub state lock where both are needed. Recursive, so
// an install that holds it across its folder moves can still write the skills state file.
std::recursive_mutex& skill_store_write_mutex();

// "@skillfs:<name>" and "@skillws:<name>", the name trimmed.
std::string skillfs_handle(std::string_view name);
std::string skillws_handle(std::string_view name);
// skillfs_handle(name) on the skill folder: readable, not writable, kept across turns.
void register_skill_source_handle(PathHandleTable& table, std::string_view name,
                                  const std::filesystem::path& skill_dir);

// A root file name that counts as an auxiliary document: after ASCII lower-casing it ends
// in ".md", or is "license", "notice" or "copying", alone or followed by ".md" or ".txt".
bool is_root_aux_doc(std::string_view file_name);

// <app cache>/skill-package-repairs (app_cache_dir), created when missing.
Result<std::filesystem::path> skill_package_repairs_dir();

}  // namespace halvet

namespace halvet {

// ---- The trash of user skills ----------------------------------------------------------

// A user skill moved into the trash.
struct TrashedUserSkill {
  std::string name;
  std::filesystem::path trashed_path;
};

// Moves a user skill's folder into the trash folder and removes its skills_state.json entry.
// The folder is named "<UTC %Y%m%d%H%M%S>__<name>", or "<stamp>__<name>__<ns since 1970>"
// when that name is taken; the move never replaces anything in the trash. Fails with
// "SKILL_NOT_FOUND: '<name>'", the system-capability text, "SKILL_DELETE_FORBIDDEN: '<name>'
// is official and cannot be deleted", "User skills trash directory unavailable", the
// system's text of the folder creation or the move (nothing changed), or, when the state
// entry cannot be removed, "SKILL_DELETE_STATE_SYNC_FAILED: state update failed and delete
// was rolled back: <error>" (the folder moved back) or "... and rollback failed: <error> /
// <move-back error>" (the folder stays in the trash). File work under skill_store_write_mutex.
Result<TrashedUserSkill> trash_user_skill(const SkillManager& manager, std::string_view name);

}  // namespace halvet
