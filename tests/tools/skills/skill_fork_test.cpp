// Forking official and hub skills into user skills over real skill roots.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "skills/skill_names.h"
#include "tools/skills/authoring_fixture.h"
#include "tools/skills/skill_fork.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Five skills cover the kinds of source and name clash tested here: `pdf` is an official skill
// with a script and a manifest, `docx` is official and only occupies a name, `core` is official
// but hidden, `maps` comes from the hub and `notes` belongs to the user. The constructor writes
// them anew for each test, so a fork made by one test cannot block a name in another.
class SkillForkTest : public testing::SkillAuthoringTest {
 protected:
  SkillForkTest() {
    // The three manifest keys have different fates in a fork: `name` is rewritten, `halvet` is
    // dropped and `tests` is carried over.
    put_official("pdf", {{"scripts/run.py", "print('pdf')\n"},
                         {"skill.manifest.json", R"({"name": "pdf", "halvet": {"x": 1}, "tests": ["t1"]})"}});
    put_official("docx");
    // The `system` visibility is what turns a fork of `core` into SKILL_SYSTEM_CAPABILITY instead
    // of a copy.
    put_official("core", {{"skill.manifest.json", R"({"metadata": {"visibility": "system"}})"}});
    put_hub_skill("maps");
    put_user_skill("notes");
  }
  // The default scope holds one non-blank entry, so tests about other rules get past the scope
  // check.
  Result<CreatedSkill> fork(const std::string& official, const std::string& name, SkillMutationContent content = {},
                            std::vector<std::string> scope = {"tighten steps"}) {
    return fork_official_skill(manager_, official, name, std::move(content), scope);
  }
  nlohmann::json manifest_of(const std::string& name) {
    return nlohmann::json::parse(file_text(user_skill(name) / "skill.manifest.json"));
  }
};

TEST_F(SkillForkTest, RefusalsBeforeAndAtTheTarget) {
  // Both roots are listed before the loop and compared once after it, so a stray folder left by
  // one of the refusals fails the test.
  const std::vector<std::string> official_before = testing::tree_listing(*manager_.system_skills_dir);
  struct Case {
    std::string official, name;
    std::vector<std::string> scope;
    std::string error;
  };
  // Each row breaks one rule. A scope of `{" ", ""}` counts as no scope at all, forking `pdf` onto
  // itself is a name conflict like any other, and a hub name such as `maps` is reported as
  // reserved by an official skill.
  const std::vector<Case> cases = {
      {"pdf", "Bad", {"x"}, std::string(kInvalidSkillNameText)},
      {"pdf", "pdf-2", {" ", ""}, "SKILL_FORK_SCOPE_REQUIRED"},
      {"pdf", "pdf-2", {}, "SKILL_FORK_SCOPE_REQUIRED"},
      {"nope", "pdf-2", {"x"}, "SKILL_NOT_FOUND: 'nope'"},
      {"notes", "pdf-2", {"x"}, "SKILL_UPDATE_FORBIDDEN: 'notes' is not an official skill"},
      {"core", "pdf-2", {"x"}, "SKILL_SYSTEM_CAPABILITY: 'core' is a system capability and is not user-visible"},
      {"pdf", "pdf", {"x"}, "SKILL_FORK_NAME_CONFLICT_OFFICIAL: 'pdf' is reserved by official skill"},
      {"pdf", "docx", {"x"}, "SKILL_FORK_NAME_CONFLICT_OFFICIAL: 'docx' is reserved by official skill"},
      {"pdf", "maps", {"x"}, "SKILL_FORK_NAME_CONFLICT_OFFICIAL: 'maps' is reserved by official skill"},
      {"pdf", "notes", {"x"}, "SKILL_FORK_NAME_CONFLICT_USER: 'notes' already exists"}};
  const std::vector<std::string> user_before = testing::tree_listing(*manager_.user_dir);
  for (const Case& c : cases) {
    Result<CreatedSkill> forked = fork(c.official, c.name, {}, c.scope);
    ASSERT_FALSE(forked) << c.official << " -> " << c.name;
    EXPECT_EQ(forked.error(), c.error);
  }
  EXPECT_EQ(testing::tree_listing(*manager_.user_dir), user_before);
  EXPECT_EQ(testing::tree_listing(*manager_.system_skills_dir), official_before);
}

TEST_F(SkillForkTest, TheCopyIsRenamedAndLosesTheProductBlock) {
  const auto official_files = testing::tree_files(official_skill("pdf"));
  Result<CreatedSkill> forked = fork("pdf", "pdf-lite");
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_EQ(forked->forked_from, "pdf");
  EXPECT_EQ(forked->path, user_skill("pdf-lite"));
  EXPECT_EQ(testing::tree_files(official_skill("pdf")), official_files);
  // The whole text is compared, so a rename that disturbed the rest of SKILL.md would also show.
  EXPECT_EQ(file_text(user_skill("pdf-lite") / "SKILL.md"), testing::skill_md_text("pdf-lite"));
  EXPECT_EQ(file_text(user_skill("pdf-lite") / "scripts" / "run.py"), "print('pdf')\n");
  EXPECT_TRUE(fs::is_directory(user_skill("pdf-lite") / "references"));
  const nlohmann::json manifest = manifest_of("pdf-lite");
  EXPECT_FALSE(manifest.contains("halvet"));
  EXPECT_EQ(manifest["name"], "pdf-lite");
  EXPECT_EQ(manifest["tests"], nlohmann::json::array({"t1"}));

  // A hub skill forks the same way; without a manifest the fork gets an empty one.
  ASSERT_TRUE(fork("maps", "maps-2"));
  EXPECT_EQ(manifest_of("maps-2")["name"], "maps-2");
}

TEST_F(SkillForkTest, SuppliedDocumentsWin) {
  SkillMutationContent content;
  // The description differs from the default one, so a merely renamed copy of the official
  // SKILL.md would not match.
  content.skill_md = testing::skill_md_text("pdf-own", "Own words");
  // The supplied manifest has its own `halvet` block, which shows that the block is stripped from
  // the caller's document as well as from a copied one.
  Result<SkillManifestDocument> manifest =
      SkillManifestDocument::deserialize(R"({"halvet": {"y": 2}, "credentials": ["K"]})");
  ASSERT_TRUE(manifest) << manifest.error();
  content.skill_manifest = *manifest;
  ASSERT_TRUE(fork("pdf", "pdf-own", content));
  EXPECT_EQ(file_text(user_skill("pdf-own") / "SKILL.md"), testing::skill_md_text("pdf-own", "Own words"));
  const nlohmann::json written = manifest_of("pdf-own");
  EXPECT_FALSE(written.contains("halvet"));
  EXPECT_EQ(written["credentials"], nlohmann::json::array({"K"}));
  // Passes when `tests` is absent or empty and fails if the official `["t1"]` leaked in.
  // `contains` has to come first, because `operator[]` on a const object must not be given an
  // absent key.
  EXPECT_FALSE(written.contains("tests") && !written["tests"].empty());
}

TEST_F(SkillForkTest, AFailureAfterTheCopyLeavesNoFolder) {
  // In UTF-8 the byte 0xE9 opens a three-byte sequence, but a newline follows, so decoding the
  // SKILL.md for the rename fails.
  testing::write_tree(official_skill("latin"), {{"SKILL.md", "---\nname: latin\ndescription: caf\xe9\n---\n"}});
  SkillMutationContent mismatched;
  // This text names `someone-else` while the target is `pdf-bad`, so validation refuses it.
  mismatched.skill_md = testing::skill_md_text("someone-else");
  struct Case {
    std::string official, name;
    SkillMutationContent content;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {{"latin", "latin-2", {}, "invalid utf-8 sequence of 1 bytes from index "},
                                   {"pdf", "pdf-bad", mismatched, "SKILL_VALIDATION_ERROR: "}};
  for (const Case& c : cases) {
    Result<CreatedSkill> forked = fork(c.official, c.name, c.content);
    ASSERT_FALSE(forked) << c.name;
    EXPECT_TRUE(starts_with(forked.error(), c.error_prefix)) << forked.error();
    EXPECT_FALSE(fs::exists(user_skill(c.name))) << c.name;
    // The name is free again for a corrected retry.
    EXPECT_TRUE(fork("pdf", c.name)) << c.name;
  }
}

TEST(SkillForkText, DecodeNamesTheBadSequence) {
  EXPECT_EQ(decode_utf8_text("caf\xc3\xa9"), "caf\xc3\xa9");
  // 0xFF cannot occur in UTF-8. Two ASCII bytes stand before it, so the reported index is 2,
  // counted in bytes from zero.
  Result<std::string> bad = decode_utf8_text("ab\xff");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid utf-8 sequence of 1 bytes from index 2");
}

}  // namespace
}  // namespace halvet
