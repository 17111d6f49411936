#pragma once
// The prepared content of one skills create or update (whole-file texts, removals, edits
// and the two documents), the record of the draft written for it, the list of skill files
// such a mutation writes and the applied-path members of an action's result.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "infra/json.h"
#include "skills/skill_edits.h"
#include "skills/skill_manifest.h"

namespace halvet {

// A text file of a skill mutation, by its skill-relative path.
struct SkillTextFile {
  std::string path;
  std::string content;
  bool operator==(const SkillTextFile&) const = default;
};
// Replaces in place the entry whose path is byte-equal to the new one's, else appends.
void upsert_skill_text_file(std::vector<SkillTextFile>& files, SkillTextFile entry);

// What a create or update is to write: built from the call's arguments before anything is
// drafted, approved or written. `files` paths are unique as texts.
struct SkillMutationContent {
  std::vector<SkillTextFile> files;
  std::vector<std::string> remove_paths;  // the argument unchanged
  std::vector<SkillEdit> edits;           // the argument unchanged (update only)
  std::optional<std::string> skill_md;
  std::optional<SkillManifestDocument> skill_manifest;
  bool operator==(const SkillMutationContent&) const = default;
};

// A draft of a mutation as written into the session's skill-drafts folder.
struct SkillMutationDraft {
  std::string draft_ref;
  std::filesystem::path draft_dir;
  std::string attempt_id;
  std::string mutation_key;
  std::vector<std::string> planned_paths;
  bool operator==(const SkillMutationDraft&) const = default;
};

// The skill files the mutation writes, in order and each once: "SKILL.md" with a skill_md,
// "skill.manifest.json" with a manifest, then each file path trimmed (blank ones left out).
// Paths are compared as texts; removals and edits are not listed.
std::vector<std::string> mutation_changed_paths(const SkillMutationContent& content);

// Adds to an object result (replacing members of the same name): files_applied (the content
// has files), applied_text_paths and artifacts (both the given list), follow_up_write_required
// false and auto_loaded; with a draft also draft_ref, draft_dir, attempt_id, mutation_key and
// planned_paths. A result that is not an object is left as it is. Create, fork and update
// pass auto_loaded false, the auto-load step true.
void build_applied_text_paths(Json& result, const SkillMutationContent& content,
                              const std::vector<std::string>& applied_text_paths, bool auto_loaded,
                              const SkillMutationDraft* draft = nullptr);

}  // namespace halvet
