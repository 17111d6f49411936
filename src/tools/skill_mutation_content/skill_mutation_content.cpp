#include "tools/skill_mutation_content/skill_mutation_content.h"

#include <algorithm>

#include "infra/text.h"

namespace halvet {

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
  const auto add = [&paths](std::string_view path) {
    if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) return;
    paths.emplace_back(path);
  };
  if (content.skill_md) add("SKILL.md");
  if (content.skill_manifest) add("skill.manifest.json");
  for (const SkillTextFile& file : content.files) add(trim(file.path));
  return paths;
}

}  // namespace halvet
