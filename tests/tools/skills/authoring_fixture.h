#pragma once
// The fixture of the skill authoring tests: the skill action fixture (session "s1", its
// progress items, a scripted approval gate and a counted broadcast) over real roots, with
// helpers that lay down official and installed hub skills.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "infra/files.h"
#include "skills/hub_skill_state.h"
#include "tools/skills/skill_action_fixture.h"

namespace halvet::testing {

class SkillAuthoringTest : public SkillActionTest {
 protected:
  std::filesystem::path official_skill(const std::string& name) const { return *manager_.system_skills_dir / name; }
  void put_official(const std::string& name, const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    put_official_skill(name);
    write_tree(official_skill(name), extra);
  }
  // An installed hub skill (its folder and its entry in hub_skills.json).
  void put_hub_skill(const std::string& name) {
    const std::filesystem::path dir = *manager_.hub_dir / name;
    write_tree(dir, {{"SKILL.md", skill_md_text(name)}});
    write_tree(*manager_.hub_dir, {{".state/hub_skills.json",
                                    R"({"entries": {")" + name + R"(": {"id": "id-)" + name + R"(", "name": ")" +
                                        name + R"(", "enabled": true, "install_dir": ")" + dir.string() +
                                        R"(", "installed_at": "t", "updated_at": "t"}}})"}});
  }
  std::string file_text(const std::filesystem::path& path) const {
    Result<std::string> text = read_file_text(path);
    return text ? *text : "<" + text.error() + ">";
  }
};

}  // namespace halvet::testing
