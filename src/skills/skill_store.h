#pragma once
// The read side of the installed skills: the skill folders of each root, the skills state
// file, one scan into skill records, and the helpers the skill subsystems share (the
// validated manifest, the two handles of a skill, root auxiliary documents).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_manifest.h"
#include "skills/skill_roots.h"

namespace halvet {

// What the store knows of one skill.
struct SkillRecord {
  std::string name;  // the key of the scan
  std::filesystem::path dir;
  bool user = false;      // from the user root: source "user"
  bool official = false;  // from the system root or the hub: source "official"
  bool disabled = false;
  bool system = false;  // a system capability: not user-visible
  bool can_disable = false;
  bool can_delete = false;
  bool can_export = false;
  bool operator==(const SkillRecord&) const = default;
};
using SkillEntry = SkillRecord;

struct SkillStateEntry {
  bool disabled = false;
  std::optional<std::string> reason;
  std::string updated_at;
  static Result<SkillStateEntry> from_json(const Json& value);
  bool operator==(const SkillStateEntry&) const = default;
};

// skills_state.json: an object (or an array of the two values) of `skills` (name to
// entry) and `updated_at`.
struct SkillsStateStore {
  std::map<std::string, SkillStateEntry> skills;
  std::optional<std::string> updated_at;
  static Result<SkillsStateStore> from_json(const Json& value);
  bool operator==(const SkillsStateStore&) const = default;
};

// Reasons trimmed (blank becomes none); entries neither disabled nor with a reason dropped.
void normalize_skills_state(SkillsStateStore& store);
// The normalised state file of the manager; an absent path, a missing or unreadable file or
// one that does not parse gives the empty store.
SkillsStateStore read_skills_state(const SkillManager& manager);

// The names of the folders of `root` that hold a regular SKILL.md, not beginning with ".",
// valid UTF-8, sorted by bytes; empty when the root cannot be listed.
std::vector<std::string> list_skill_dirs(const std::filesystem::path& root);

// The skills of the system and user roots, one record per name, a system skill's name
// taking precedence (the user skill of that name is ignored and logged). Logs the
// discovered skills at INFO. Reports no error.
std::map<std::string, SkillRecord> scan_skills(const SkillManager& manager);

// The manifest of a skill folder, validated against the skill's name: none when the file
// is absent; the read, parse or validation error text otherwise.
Result<std::optional<SkillManifestDocument>> load_skill_manifest(const std::filesystem::path& skill_dir,
                                                                 std::string_view skill_name);

// "@skillfs:<name>" and "@skillws:<name>", the name trimmed.
std::string skillfs_handle(std::string_view name);
std::string skillws_handle(std::string_view name);

// A root file name that counts as an auxiliary document: after ASCII lower-casing it ends
// in ".md", or is "license", "notice" or "copying", alone or followed by ".md" or ".txt".
bool is_root_aux_doc(std::string_view file_name);

// <app root>/cache/skill-package-repairs, created when missing.
Result<std::filesystem::path> skill_package_repairs_dir();

}  // namespace halvet

namespace halvet {

// ---- Store operations the service calls --------------------------------------------------
// Their bodies come with the package lifecycle; until then each fails with
// "SKILL_STORE_NOT_AVAILABLE: <operation> is not available yet".

inline constexpr std::string_view kSkillStoreNotAvailable = "SKILL_STORE_NOT_AVAILABLE: ";

// Installs a staged skill folder into the user root; the install receipt.
Result<Json> install_skill_from_staging(const SkillManager& manager, const std::filesystem::path& staged_dir,
                                        const std::optional<std::string>& target_name, bool replace_existing);
// Writes alias, author and description (absent: unchanged) into SKILL.md and the
// manifest; the skill's record from a fresh scan.
Result<SkillRecord> apply_skill_metadata_patch(const SkillManager& manager, std::string_view name,
                                               const std::optional<std::string>& alias,
                                               const std::optional<std::string>& author,
                                               const std::optional<std::string>& description);
// Moves a user skill into the trash; the trashed folder.
Result<std::filesystem::path> trash_user_skill(const SkillManager& manager, std::string_view name);
// Writes the skill's package into the exports folder; the export receipt.
Result<Json> export_skill_package(const SkillManager& manager, std::string_view name);

}  // namespace halvet
