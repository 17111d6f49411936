#pragma once
// In-place changes of a skill folder: removals, whole-file writes, edits of existing files,
// a new SKILL.md and a new manifest, applied in a fixed order with progress reports and
// then validated as a whole. Not atomic: callers make a change all-or-nothing.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_manifest.h"

namespace halvet {

enum class SkillEditOp { append, replace, append_to_section };

// Read from the exact lower-case name or the one-key object {"replace": null}.
template <>
struct JsonEnumNames<SkillEditOp> {
  static constexpr std::string_view names[] = {"append", "replace", "append_to_section"};
  static constexpr bool single_key_object = true;
  static constexpr std::string_view invalid_type_expected = "string or map";
};

// One in-place edit of the skills tool's arguments.
struct SkillEdit {
  std::string path;
  SkillEditOp op = SkillEditOp::append;
  std::optional<std::string> old_string;
  std::optional<std::string> new_string;
  std::optional<std::string> content;
  std::optional<std::string> section;
  static Result<SkillEdit> from_json(const Json& value);
};

struct SkillFileWrite {
  std::string path;
  std::string content;
};

struct SkillChangeSet {
  std::vector<SkillFileWrite> files;
  std::vector<std::string> remove_paths;
  std::vector<SkillEdit> edits;
  std::optional<std::string> skill_md;
  std::optional<SkillManifestDocument> skill_manifest;
};

enum class SkillChangePhase { Planned, Writing, Validating };

struct SkillValidationRecord {
  bool ok = true;
  std::string message;
  bool operator==(const SkillValidationRecord&) const = default;
};

struct SkillChangeProgress {
  SkillChangePhase phase = SkillChangePhase::Planned;
  std::optional<std::size_t> index;  // Writing only, from 1
  std::optional<std::size_t> total;
  std::vector<std::string> planned_paths;
  std::optional<std::string> current_path;
  std::optional<SkillValidationRecord> validation;  // the last Validating record only
};

struct SkillChangeOutcome {
  std::vector<std::string> changed_paths;
  std::vector<std::string> removed_paths;
  SkillValidationRecord validation;
  std::filesystem::path asset_upload_dir;
  std::vector<std::string> warnings;
  std::optional<SkillManifestDocument> skill_manifest;
};

// Appends `text` unless `seen` holds it already.
void push_unique_path(std::unordered_set<std::string>& seen, std::vector<std::string>& list, const std::string& text);

// Removals, planning (every write path checked before anything is written), SKILL.md with
// the overwrite guard, the manifest, files, edits, then the folder's SKILL.md checked
// against the skill name and the files it names. The first failure ends the call.
Result<SkillChangeOutcome> apply_skill_edits(std::string_view skill_name, const std::filesystem::path& skill_dir,
                                             const SkillChangeSet& changes, std::optional<std::string> default_skill_md,
                                             std::vector<std::string> warnings,
                                             const std::function<void(SkillChangeProgress)>& progress = {});

}  // namespace halvet
