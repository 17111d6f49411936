/*
 * Small helpers over the prepared content: one keeps file paths unique while the content is built,
 * one lists what will be written, and one adds the applied paths and draft details to an action's
 * result.
 */
#include "tools/skills/skill_mutation_content.h"

#include <algorithm>

#include "infra/text.h"

namespace halvet {

// A replaced entry keeps its position. Paths are not normalised, so "a.md" and "./a.md" remain two
// entries.
void upsert_skill_text_file(std::vector<SkillTextFile>& files, SkillTextFile entry) {
  auto same = std::find_if(files.begin(), files.end(), [&](const SkillTextFile& f) { return f.path == entry.path; });
  if (same != files.end()) {
    *same = std::move(entry);
  } else {
    files.push_back(std::move(entry));
  }
}

std::vector<std::string> mutation_changed_paths(const SkillMutationContent& content) {
  std::vector<std::string> paths;
  // Skips empty paths and repeats while keeping first-seen order: file paths " a.md" and "a.md"
  // are both trimmed by the caller and listed once.
  const auto add = [&paths](std::string_view path) {
    if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) return;
    paths.emplace_back(path);
  };
  if (content.skill_md) add("SKILL.md");
  if (content.skill_manifest) add("skill.manifest.json");
  for (const SkillTextFile& file : content.files) add(trim(file.path));
  return paths;
}

void build_applied_text_paths(Json& result, const SkillMutationContent& content,
                              const std::vector<std::string>& applied_text_paths, bool auto_loaded,
                              const SkillMutationDraft* draft) {
  if (!result.is_object()) return;
  result["files_applied"] = !content.files.empty();
  result["applied_text_paths"] = applied_text_paths;
  result["artifacts"] = applied_text_paths;
  result["follow_up_write_required"] = false;
  result["auto_loaded"] = auto_loaded;
  // Without a draft, draft members already in the result are left as they are, not cleared.
  if (draft == nullptr) return;
  result["draft_ref"] = draft->draft_ref;
  // Folder names that are not UTF-8 are shown with replacement characters, as in the draft's
  // own metadata.
  result["draft_dir"] = sanitize_utf8(draft->draft_dir.native());
  result["attempt_id"] = draft->attempt_id;
  result["mutation_key"] = draft->mutation_key;
  result["planned_paths"] = draft->planned_paths;
}

}  // namespace halvet
