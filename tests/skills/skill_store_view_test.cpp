// The turn's views of the skill roots over real folders: each skill's origin, visibility,
// disabled state and author, which of them count as system skills, and the prompt's list.
#include "skills/skill_store_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "infra/files.h"
#include "skills/skill_roots.h"
#include "skills/skills_state.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// ASSERT_TRUE returns from this helper only, so after a failed write the calling test carries on
// and fails again at its own checks.
void put_view_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

// SKILL.md with the given extra front matter lines.
void put_view_skill(const fs::path& dir, const std::string& name, const std::string& front = "") {
  // The extra lines go in unchanged just before the closing fence, so each caller must end them
  // with a newline, as "author: Ada\n" does.
  put_view_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: about " + name + "\n" + front + "---\nbody\n");
}

class SkillStoreViewTest : public testing::IsolatedHomeTest {
 protected:
  // The environment and the system folder are set up first, because resolve_skill_roots() runs
  // last and the tests then dereference the roots it found.
  SkillStoreViewTest() {
    home_.env("HALVET_USER_SKILLS_ROOT", (home_.path() / "user").string());
    fs::create_directories(home_.app_data() / ".system_skills");
    roots_ = resolve_skill_roots();
  }
  // Used to place the fixtures and to write the disabled state. The views under test take no
  // roots, so they have to reach the same folders by themselves.
  SkillManager roots_;
};

TEST_F(SkillStoreViewTest, RecordsOfEachRoot) {
  // The padding and mixed case are deliberate: the record is expected to hold "SyStem", trimmed
  // but with its case kept, and "core" must still count as a system skill.
  const std::string system = "metadata:\n  visibility: \" SyStem \"\n";
  put_view_skill(*roots_.system_skills_dir / "core", "core", system);
  put_view_skill(*roots_.system_skills_dir / "pdf", "pdf", "author: Ada\n");
  const fs::path charts = *roots_.hub_dir / "charts";
  put_view_skill(charts, "charts", system);
  put_view_file(*roots_.hub_dir / ".state" / "hub_skills.json",
                "{\"entries\": {\"c\": {\"id\": \"id-charts\", \"name\": \"charts\", \"enabled\": true, "
                "\"install_dir\": \"" + charts.string() + "\", \"installed_at\": \"t\", \"updated_at\": \"t\"}}}");
  put_view_skill(*roots_.user_dir / "notes", "notes", system);
  // The author may come from the manifest as well as from front matter: " Bo " is expected back as
  // "Bo", while "pdf" gets "Ada" from its SKILL.md.
  put_view_file(*roots_.user_dir / "notes" / "skill.manifest.json", R"({"author": " Bo "})");
  ASSERT_TRUE(set_skill_disabled_state(roots_, "notes", true, std::nullopt).has_value());

  const SkillStoreView view = open_skill_store_view();
  struct Row {
    const char* name;
    SkillOrigin origin;
    std::optional<std::string> visibility;
    bool disabled;
    std::optional<std::string> author;
    bool system;
  };
  const Row rows[] = {
      {"core", SkillOrigin::official, "SyStem", false, std::nullopt, true},
      {"pdf", SkillOrigin::official, std::nullopt, false, "Ada", false},
      // A hub or user skill is never a system skill, whatever its front matter says.
      {"charts", SkillOrigin::hub, "SyStem", false, std::nullopt, false},
      {"notes", SkillOrigin::user, "SyStem", true, "Bo", false},
  };
  // The loop below looks up expected names only, so this count is what catches an extra record.
  EXPECT_EQ(view.skills.size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SkillStoreRecord* record = view.find(row.name);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(*record, (SkillStoreRecord{row.name, row.origin, row.visibility, row.disabled, row.author}));
    EXPECT_EQ(is_system_skill_record(*record), row.system);
  }
  EXPECT_EQ(view.find("Notes"), nullptr);  // names are looked up exactly
}

TEST_F(SkillStoreViewTest, PromptList) {
  put_view_skill(*roots_.user_dir / "plain", "plain");
  put_view_skill(*roots_.user_dir / "named", "named");
  put_view_skill(*roots_.system_skills_dir / "pdf", "pdf");
  ASSERT_TRUE(set_skill_disabled_state(roots_, "plain", true, std::nullopt).has_value());

  const PromptSkillService service = open_prompt_skill_service();
  std::string listed;
  // Sources are expected in name order across the roots, not in the order they were created, and a
  // disabled skill stays in the list with its flag set.
  for (const PromptSkillSource& skill : service.skills)
    listed += skill.name + (skill.disabled ? ":off" : "") + "@" + skill.folder.filename().string() + " ";
  EXPECT_EQ(listed, "named@named pdf@pdf plain:off@plain ");
  // The string above holds just the last part of each folder, so the full path is checked here for
  // one entry.
  EXPECT_EQ(service.skills.at(1).folder, *roots_.system_skills_dir / "pdf");
}

}  // namespace
}  // namespace halvet
