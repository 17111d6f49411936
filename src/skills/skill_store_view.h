#pragma once
// The turn's views of the installed skills: the store records the turn unloads, reports and
// forks skills by, and the skill list and manifests the system prompt names. Each call
// scans the skill roots afresh.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace halvet {

// Which skill root a skill was found in.
enum class SkillOrigin { user, official, hub };

// What the turn needs to know of one skill found in the skill roots.
struct SkillStoreRecord {
  std::string name;
  SkillOrigin origin = SkillOrigin::official;
  std::optional<std::string> visibility;  // the front matter metadata's, as written
  bool disabled = false;
  std::optional<std::string> author;  // from SKILL.md front matter, else the manifest
  bool operator==(const SkillStoreRecord&) const = default;
};

// An official skill whose visibility, trimmed, is "system" in any ASCII case. User and hub
// skills never are.
bool is_system_skill_record(const SkillStoreRecord& record);

// One scan of the skill roots; names are looked up exactly.
struct SkillStoreView {
  std::map<std::string, SkillStoreRecord> skills;
  const SkillStoreRecord* find(std::string_view name) const;
};

SkillStoreView open_skill_store_view();

struct PromptSkillSource {
  std::string name;
  std::filesystem::path folder;  // holds SKILL.md and skill.manifest.json
  bool disabled = false;
};

// The skill service as the prompt sees it: its skills, whose manifests the prompt reads
// as it lists them.
struct PromptSkillService {
  std::vector<PromptSkillSource> skills;
};

PromptSkillService open_prompt_skill_service();

}  // namespace halvet
