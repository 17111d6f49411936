#pragma once
// The check of an extracted skill package: whether it can be installed and under which
// name, the preview record it yields (file counts, layout notes, name conflicts), and the
// root issues that a repair can fix (legacy manifest files, loose root files).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_package_import.h"
#include "skills/skill_package_issue.h"
#include "skills/skill_roots.h"

namespace halvet {

struct SkillPackageFileSummary {
  std::uint64_t file_count = 0;
  bool has_manifest = false;
  std::uint64_t script_count = 0;
  std::uint64_t reference_count = 0;
  std::uint64_t asset_count = 0;
  bool has_scripts = false;
  bool has_references = false;
  bool has_assets = false;
  bool operator==(const SkillPackageFileSummary&) const = default;
};

struct SkillPackageWarning {
  std::string kind;  // NON_CANONICAL_PACKAGE_ROOTS or SCRIPT_LIKE_FILES_OUTSIDE_SCRIPTS
  std::string message;
  std::vector<std::string> entries;  // root entries, folders with a trailing "/"
  bool operator==(const SkillPackageWarning&) const = default;
};

struct SkillPackageConflict {
  std::string kind;  // OFFICIAL_NAME_RESERVED or USER_SKILL_EXISTS
  std::string message;
  bool blocking = false;
  std::optional<std::string> existing_source;  // "official" or "user"; null when absent
  bool operator==(const SkillPackageConflict&) const = default;
};

// What installing a package would do.
struct SkillPackagePreview {
  std::string package_path;
  std::string package_format;  // "zip", "skill", or "directory" for a skill folder
  std::string detected_name;
  std::string effective_target_name;
  std::string author;
  std::string description;
  SkillPackageFileSummary file_summary;
  std::vector<SkillPackageWarning> warnings;
  std::vector<SkillPackageConflict> conflicts;
  bool can_install = false;
  bool operator==(const SkillPackagePreview&) const = default;
};

// The records as JSON: the ordered form keeps the declared key order (the front end's
// replies); the plain form has its keys sorted (tool results). Both carry the same values.
OrderedJson to_ordered_json(const SkillPackageFileSummary& summary);
OrderedJson to_ordered_json(const SkillPackagePreview& preview);
Json to_json(const SkillPackageFileSummary& summary);
Json to_json(const SkillPackagePreview& preview);

struct CheckedSkillPackage {
  SkillPackagePreview preview;
  std::filesystem::path skill_dir;
  std::filesystem::path temp_dir;
  std::string skill_name;  // the SKILL.md front-matter name
};

// Checks an extracted package and builds its preview; reads the folders and never changes
// or removes them. The first failing rule's text: SKILL.md missing or invalid, the manifest,
// the front-matter name, a legacy manifest at the root (package_issue_error_message), a link,
// the package file rules, the target name.
Result<CheckedSkillPackage> check_skill_package(const SkillManager& manager, const ImportedSkillPackage& package,
                                                std::string_view package_path,
                                                const std::optional<std::string>& target_name);

// Every file below the folder, relative to it, depth first in listing order; a link fails
// "SKILL_PACKAGE_PATH_FORBIDDEN: unsupported file type in extracted package (<full path>)".
Result<std::vector<std::filesystem::path>> collect_package_files(const std::filesystem::path& skill_dir);
Result<SkillPackageFileSummary> summarize_package_files(const std::filesystem::path& skill_dir);
// OFFICIAL_NAME_RESERVED (an official or hub skill of that name), then USER_SKILL_EXISTS (an
// entry of that name in the user root).
std::vector<SkillPackageConflict> package_install_conflicts(const SkillManager& manager, std::string_view name);
// The non-canonical root entries, then those holding script-like files, as warnings.
Result<std::vector<SkillPackageWarning>> package_layout_notes(const std::filesystem::path& skill_dir);
// The readable entries of a folder sorted by the bytes of their names; the listing's text
// when the folder cannot be listed.
Result<std::vector<std::filesystem::directory_entry>> sorted_root_entries(const std::filesystem::path& dir);
// "", "a", "a or b", "a, b, or c".
std::string join_choice_list(const std::vector<std::string>& items);

SkillPackageIssue legacy_manifest_alias_issue(std::string_view file_name);
SkillPackageIssue legacy_manifest_alias_conflict_issue(std::string_view file_name);
// Whether a file's text is a legacy manifest: a JSON object with at least one member and a
// top-level key of a skill manifest.
bool is_legacy_manifest_text(std::string_view text);
// The first legacy manifest file at the root (names in byte order), none, or the listing's text.
Result<std::optional<SkillPackageIssue>> find_legacy_manifest_alias(const std::filesystem::path& skill_dir);
std::string package_issue_error_code(const SkillPackageIssue& issue);
// "SKILL_PACKAGE_PATH_FORBIDDEN: " and the compact JSON of the issue with its error code.
std::string package_issue_error_message(std::string_view error_code, const SkillPackageIssue& issue);

}  // namespace halvet
