#pragma once
// The prepared content of one skills create or update (whole-file texts, removals, edits
// and the two documents), the record of the draft written for it, and the list of skill
// files such a mutation writes.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace halvet
