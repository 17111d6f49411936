// New user skills from the basic and the Python template over real skill roots.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "skills/skill_documents.h"
#include "skills/skill_names.h"
#include "skills/skills_state.h"
#include "skills/skill_store.h"
#include "tools/skills/authoring_fixture.h"
#include "tools/skills/skill_templates.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::SkillAuthoringTest;

constexpr std::string_view kReportKitSkillMd =
    "---\n"
    "name: report--kit\n"
    "description: \"User-created workflow skill.\"\n"
    "---\n"
    "\n"
    "# Report Kit\n"
    "\n"
    "## Overview\n"
    "\n"
    "[TODO: 1-2 sentences explaining what this skill enables]\n"
    "\n"
    "## Structuring This Skill\n"
    "\n"
    "[TODO: Choose a structure that fits this skill: workflow-based, task-based, reference-guidelines, or "
    "capability-based.]\n"
    "\n"
    "## First Section\n"
    "\n"
    "[TODO: Add concrete procedures and examples for repeated execution.]\n"
    "\n"
    "## Resources (optional)\n"
    "\n"
    "- `scripts/`: deterministic executable helpers\n"
    "- `references/`: docs loaded on demand\n"
    "- `assets/`: output templates/static files\n"
    "\n"
    "Template: `python`\n";

std::string template_description_of(const std::string& skill_md) {
  std::optional<YAML::Node> front = parse_frontmatter_mapping(skill_md);
  return front ? (*front)["description"].as<std::string>() : "<no front matter>";
}

TEST(SkillTemplateText, TheTemplateByteForByteAndItsTitles) {
  EXPECT_EQ(render_skill_md_template("report--kit", "User-created workflow skill.", true), kReportKitSkillMd);
  EXPECT_EQ(kStarterScriptText.size(), 114u);
  const std::vector<std::pair<std::string, std::string>> titles = {
      {"data-tools-pro", "# Data Tools Pro\n"}, {"report--x", "# Report X\n"}, {"x_1", "# X_1\n"}, {"a-", "# A\n"},
      {"9lives-b", "# 9lives B\n"}};
  for (const auto& [name, title] : titles)
    EXPECT_NE(render_skill_md_template(name, "d", false).find("\n" + title), std::string::npos) << name;
}

TEST(SkillTemplateText, DescriptionsReadBackUnchanged) {
  for (const std::string description : {"say \"hi\"", "C:\\data\\new", "two\nlines", "tab\there", "cr\rlf\r\n",
                                        "\\\"", "plain"}) {
    const std::string text = render_skill_md_template("ab", description, false);
    EXPECT_EQ(template_description_of(text), description);
  }
  EXPECT_NE(render_skill_md_template("ab", "say \"hi\"", false).find("description: \"say \\\"hi\\\"\"\n"),
            std::string::npos);
}

TEST(SkillTemplateText, MainScriptIsFoundWithEitherSlashOnly) {
  const std::vector<std::pair<std::string, bool>> paths = {{"scripts/main.py", true},
                                                           {" scripts\\main.py ", true},
                                                           {"Scripts/main.py", false},
                                                           {"scripts/Main.py", false},
                                                           {"scripts/main.pyc", false}};
  for (const auto& [path, found] : paths)
    EXPECT_EQ(files_include_main_script({SkillTextFile{path, "x"}}), found) << path;
}

class SkillTemplateCreateTest : public SkillAuthoringTest {};

TEST_F(SkillTemplateCreateTest, RefusalsTouchNothing) {
  put_official("pdf");
  put_hub_skill("maps");
  put_user_skill("notes");
  const std::string reserved = "' is an official reserved skill name.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My-Skill", std::string(kInvalidSkillNameText)},
      {"a", std::string(kInvalidSkillNameText)},
      {"-x", std::string(kInvalidSkillNameText)},
      {std::string(65, 'a'), std::string(kInvalidSkillNameText)},
      {"pdf", "SKILL_ALREADY_EXISTS: 'pdf" + reserved},
      {"maps", "SKILL_ALREADY_EXISTS: 'maps" + reserved},
      {"notes", "SKILL_ALREADY_EXISTS: 'notes'"}};
  const std::vector<std::string> before = testing::tree_listing(*manager_.user_dir);
  for (const auto& [name, error] : cases) {
    Result<CreatedSkill> created = create_user_skill_from_template(manager_, name, false, std::nullopt, {});
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error(), error);
  }
  EXPECT_EQ(testing::tree_listing(*manager_.user_dir), before);

  SkillManager no_user = manager_;
  no_user.user_dir.reset();
  Result<CreatedSkill> created = create_user_skill_from_template(no_user, "ab", false, std::nullopt, {});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "User skills directory unavailable");
}

TEST_F(SkillTemplateCreateTest, NamesThatPassAndWhatTheFolderHolds) {
  for (const std::string name : {"ab", "a-", "x_1"}) {
    Result<CreatedSkill> created = create_user_skill_from_template(manager_, name, false, "  ", {});
    ASSERT_TRUE(created) << name << ": " << created.error();
    EXPECT_EQ(created->path, user_skill(name));
    EXPECT_EQ(created->source, "user");
    EXPECT_TRUE(created->can_disable && created->can_delete && created->can_export);
    EXPECT_EQ(testing::tree_listing(user_skill(name)),
              (std::vector<std::string>{"SKILL.md", "assets/", "references/", "scripts/"}));
    EXPECT_EQ(template_description_of(file_text(user_skill(name) / "SKILL.md")), kDefaultUserSkillDescription);
  }
}

TEST_F(SkillTemplateCreateTest, ThePythonTemplatesStarterScript) {
  struct Case {
    std::string name;
    std::vector<SkillTextFile> files;
    std::string expected_main;  // empty: no scripts/main.py
    std::vector<std::string> listing_extra;
  };
  const std::vector<Case> cases = {
      {"starter", {}, std::string(kStarterScriptText), {}},
      {"own-slash", {{"scripts/main.py", "print(1)\n"}}, "print(1)\n", {}},
      {"own-backslash", {{"scripts\\main.py", "print(2)\n"}}, "print(2)\n", {}},
      {"other-case", {{"scripts/Main.py", "print(3)\n"}}, std::string(kStarterScriptText), {"scripts/Main.py"}}};
  for (const Case& c : cases) {
    SkillMutationContent content;
    content.files = c.files;
    Result<CreatedSkill> created = create_user_skill_from_template(manager_, c.name, true, "d", content);
    ASSERT_TRUE(created) << c.name << ": " << created.error();
    EXPECT_EQ(file_text(user_skill(c.name) / "scripts" / "main.py"), c.expected_main) << c.name;
    std::vector<std::string> listing = {"SKILL.md", "assets/", "references/", "scripts/", "scripts/main.py"};
    listing.insert(listing.end(), c.listing_extra.begin(), c.listing_extra.end());
    std::sort(listing.begin(), listing.end());
    EXPECT_EQ(testing::tree_listing(user_skill(c.name)), listing) << c.name;
    EXPECT_NE(file_text(user_skill(c.name) / "SKILL.md").find("Template: `python`\n"), std::string::npos);
  }
}

TEST_F(SkillTemplateCreateTest, ASuppliedSkillMdGetsItsDescriptionFilledIn) {
  SkillMutationContent content;
  content.skill_md = "---\nname: filled\n---\n# Filled\n";
  Result<CreatedSkill> created = create_user_skill_from_template(manager_, "filled", false, " Makes reports ", content);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->outcome.warnings, std::vector<std::string>{std::string(kAutoFilledDescriptionWarning)});
  const std::string text = file_text(user_skill("filled") / "SKILL.md");
  EXPECT_EQ(template_description_of(text), "Makes reports");
  EXPECT_NE(text.find("# Filled\n"), std::string::npos);
}

TEST_F(SkillTemplateCreateTest, AFailedWriteLeavesNoFolderAndARetryWorks) {
  SkillMutationContent content;
  content.skill_md = "---\nname: someone-else\ndescription: d\n---\nbody\n";
  Result<CreatedSkill> created = create_user_skill_from_template(manager_, "retry", false, std::nullopt, content);
  ASSERT_FALSE(created);
  EXPECT_TRUE(starts_with(created.error(), "SKILL_VALIDATION_ERROR: ")) << created.error();
  EXPECT_FALSE(fs::exists(user_skill("retry")));
  EXPECT_TRUE(create_user_skill_from_template(manager_, "retry", false, std::nullopt, {}));
}

TEST_F(SkillTemplateCreateTest, AnOldDisabledEntryIsDropped) {
  ASSERT_TRUE(set_skill_disabled_state(manager_, "revived", true, std::string("old")));
  ASSERT_TRUE(create_user_skill_from_template(manager_, "revived", false, std::nullopt, {}));
  const std::optional<SkillRecord> record = refresh_skill_entry(manager_, "revived");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->disabled);
}

}  // namespace
}  // namespace halvet
