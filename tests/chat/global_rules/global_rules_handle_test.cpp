// The handles every turn refreshes: "@halvet_rules" under the app data root and one
// "@skillfs:" per loaded skill, against real skill folders in a private home.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chat/global_rules_handle.h"
#include "infra/files.h"
#include "skills/skill_store.h"
#include "skills/skills_state.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class GlobalRulesHandle : public ::testing::Test {
 protected:
  GlobalRulesHandle() {
    manager_.user_dir = home_.path() / "skills";
    runtime_.session_id = "s1";
    runtime_.folder = home_.path() / "sessions" / "s1";
    fs::create_directories(runtime_.folder);
  }
  void put_rules_skill(const std::string& name, const std::string& manifest = "") {
    const fs::path dir = *manager_.user_dir / name;
    fs::create_directories(dir);
    ASSERT_TRUE(write_file_atomic(dir / "SKILL.md", "---\nname: " + name + "\ndescription: about it\n---\nbody\n"));
    if (!manifest.empty()) {
      ASSERT_TRUE(write_file_atomic(dir / "skill.manifest.json", manifest));
    }
  }
  const PathHandleEntry* handle(const std::string& name) const {
    const auto found = runtime_.path_handles.find(name);
    return found == runtime_.path_handles.end() ? nullptr : &found->second;
  }

  testing::IsolatedHome home_;
  SkillManager manager_;
  LiveSessionRuntime runtime_;
};

TEST_F(GlobalRulesHandle, RulesHandleIsWritableAndSurvivesTurns) {
  runtime_.path_handles["@script_dir"] = {home_.path(), PathHandleKind::script_dir, true, false, false};
  runtime_.path_handles["@scripts:old"] = {home_.path(), PathHandleKind::script_dir, true, false, false};
  runtime_.path_handles["@upload:a"] = {home_.path() / "a", PathHandleKind::upload, true, false, false};
  register_global_rules_handle(std::nullopt, runtime_);

  const PathHandleEntry* rules = handle("@halvet_rules");
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(*rules, (PathHandleEntry{home_.app_data() / "HALVET.md", PathHandleKind::persistent_file, true, true,
                                     false}));
  EXPECT_FALSE(fs::exists(rules->resolved_path));  // named, not created
  EXPECT_EQ(handle("@script_dir"), nullptr);
  EXPECT_EQ(handle("@scripts:old"), nullptr);
  ASSERT_NE(handle("@session"), nullptr);
  EXPECT_NE(handle("@upload:a"), nullptr);  // other kinds stay

  // The rules handle keeps its first registration time, so a full table of persistent files
  // registered after it in one turn may evict it; the next turn registers it again.
  for (int i = 0; i < 200; ++i)
    register_path_handle(runtime_, "@file:" + std::to_string(i),
                         {home_.path() / std::to_string(i), PathHandleKind::persistent_file, true, false, false});
  register_global_rules_handle(std::nullopt, runtime_);
  ASSERT_NE(handle("@halvet_rules"), nullptr);
  EXPECT_TRUE(handle("@halvet_rules")->writable);
}

TEST_F(GlobalRulesHandle, NoHomeFolderGivesNoRulesHandle) {
  const fs::path file = home_.path() / "not-a-folder";
  ASSERT_TRUE(write_file_atomic(file, "x"));
  home_.env("HOME", file.string());
  put_rules_skill("pdf");
  runtime_.loaded_skills = {"pdf"};
  register_global_rules_handle(manager_, runtime_);
  EXPECT_EQ(handle("@halvet_rules"), nullptr);
  EXPECT_NE(handle("@session"), nullptr);
  EXPECT_NE(handle("@skillfs:pdf"), nullptr);
  EXPECT_NE(handle("@skillws:pdf"), nullptr);
}

TEST_F(GlobalRulesHandle, LoadedSkillsGetSourceHandlesWhileUsable) {
  put_rules_skill("pdf");
  put_rules_skill("charts", R"({"name": "charts"})");
  put_rules_skill("broken");
  put_rules_skill("off");
  runtime_.loaded_skills = {"pdf", "charts ", "broken", "off", "gone"};
  // Earlier turns' handles of skills that now fail.
  for (const char* name : {"@skillfs:broken", "@skillfs:off", "@skillfs:gone"})
    runtime_.path_handles[name] = {home_.path(), PathHandleKind::skill, true, false, false};
  ASSERT_TRUE(write_file_atomic(*manager_.user_dir / "broken" / "skill.manifest.json", "{not json"));
  manager_.state_path = *manager_.user_dir / ".state" / "skills_state.json";
  ASSERT_TRUE(set_skill_disabled_state(manager_, "off", true, std::nullopt));
  ASSERT_TRUE(scan_skills(manager_).at("off").disabled);

  const LoadedSkillHandleSync sync = sync_loaded_skill_handles(manager_, runtime_);
  EXPECT_EQ(sync.registered, (std::vector<std::string>{"@skillfs:pdf"}));
  // "charts " is looked up as loaded, with its blank, and is not installed under that name.
  EXPECT_EQ(sync.removed, (std::vector<std::string>{"broken", "charts ", "gone", "off"}));
  EXPECT_EQ(*handle("@skillfs:pdf"),
            (PathHandleEntry{*manager_.user_dir / "pdf", PathHandleKind::skill, true, false, false}));
  for (const char* name : {"@skillfs:broken", "@skillfs:off", "@skillfs:gone", "@skillfs:charts"})
    EXPECT_EQ(handle(name), nullptr) << name;

  // A skill deleted between turns loses its handle at the next turn's start.
  fs::remove_all(*manager_.user_dir / "pdf");
  register_global_rules_handle(manager_, runtime_);
  EXPECT_EQ(handle("@skillfs:pdf"), nullptr);
  EXPECT_NE(handle("@halvet_rules"), nullptr);
}

TEST_F(GlobalRulesHandle, ATrailingBlankIsDroppedFromTheHandleOnly) {
  put_rules_skill("charts ");
  runtime_.loaded_skills = {"charts "};
  ASSERT_TRUE(scan_skills(manager_).contains("charts "));
  const LoadedSkillHandleSync sync = sync_loaded_skill_handles(manager_, runtime_);
  EXPECT_EQ(sync.registered, (std::vector<std::string>{"@skillfs:charts"}));
  EXPECT_TRUE(sync.removed.empty());
  ASSERT_NE(handle("@skillfs:charts"), nullptr);
  EXPECT_EQ(handle("@skillfs:charts")->resolved_path, *manager_.user_dir / "charts ");
}

}  // namespace
}  // namespace halvet
