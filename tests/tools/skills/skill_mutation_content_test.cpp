/*
 * Checks how the content of a skill mutation is turned into a list of changed paths and then into
 * members of the tool's JSON result. `content_with` builds the content, and
 * `mutation_changed_paths` is compared with expected lists for order, trimming and duplicates.
 * `build_applied_text_paths` edits a result object in place, taking the applied paths from its
 * caller instead of deriving them from the content. Draft members appear when a draft pointer is
 * passed, and a result that is not an object stays as it was.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/skills/skill_mutation_content.h"

namespace halvet {
namespace {

using Paths = std::vector<std::string>;

// All files get the same text, because the functions tested here report paths and not contents.
// The paths are taken by value so that each string can be moved into its entry.
SkillMutationContent content_with(Paths file_paths, bool skill_md, bool manifest) {
  SkillMutationContent content;
  for (std::string& path : file_paths) content.files.push_back({std::move(path), "text"});
  if (skill_md) content.skill_md = "# Skill";
  if (manifest) content.skill_manifest = empty_skill_manifest();
  return content;
}

TEST(MutationChangedPaths, DocumentsFirstThenFilesOnceEachTrimmed) {
  // In the first row SKILL.md comes from both `skill_md` and a file entry, yet it is listed once,
  // at the head. Duplicates are found after trimming but by exact spelling, so `./scripts/a.py`
  // and `scripts/a.py` remain two entries.
  const struct {
    const char* name;
    Paths files;
    bool skill_md;
    bool manifest;
    Paths expected;
  } cases[] = {
      {"documents and a SKILL.md file entry", {"SKILL.md", "references/a.md"}, true, true,
       {"SKILL.md", "skill.manifest.json", "references/a.md"}},
      {"manifest only", {}, false, true, {"skill.manifest.json"}},
      {"file entry SKILL.md without skill_md", {"SKILL.md"}, false, false, {"SKILL.md"}},
      {"surrounding blanks trimmed", {"  references/a.md ", "\tscripts/run.py\n"}, false, false,
       {"references/a.md", "scripts/run.py"}},
      {"trimmed duplicate listed once", {"references/a.md", " references/a.md"}, false, false,
       {"references/a.md"}},
      {"blank paths left out", {"", "   ", "a.txt"}, false, false, {"a.txt"}},
      {"no normalisation of separators", {"scripts/a.py", "scripts\\a.py", "./scripts/a.py"}, false, false,
       {"scripts/a.py", "scripts\\a.py", "./scripts/a.py"}},
      {"files keep their order", {"z.md", "a.md", "m.md"}, false, false, {"z.md", "a.md", "m.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mutation_changed_paths(content_with(c.files, c.skill_md, c.manifest)), c.expected);
  }

  SkillMutationContent removals_and_edits;
  // Removals and edits add nothing to the list, so content made of these alone gives an empty one.
  removals_and_edits.remove_paths = {"scripts/old.py"};
  removals_and_edits.edits.emplace_back();
  EXPECT_TRUE(mutation_changed_paths(removals_and_edits).empty());
}

TEST(BuildAppliedTextPaths, SetsMembersReplacingOldOnes) {
  const Paths applied{"SKILL.md", "scripts/run.py"};
  // One member is unrelated and must survive, while `auto_loaded` and `artifacts` hold old values
  // that must be overwritten. Comparing the whole object also shows that no draft members slip in.
  Json result{{"status", "created"}, {"auto_loaded", true}, {"artifacts", "stale"}};
  build_applied_text_paths(result, content_with({"scripts/run.py"}, true, false), applied, false);
  EXPECT_EQ(result, (Json{{"status", "created"},
                          {"files_applied", true},
                          {"applied_text_paths", applied},
                          {"artifacts", applied},
                          {"follow_up_write_required", false},
                          {"auto_loaded", false}}));

  // Content without files: files_applied stays false even with applied paths.
  Json loaded = Json::object();
  build_applied_text_paths(loaded, content_with({}, true, true), applied, true);
  EXPECT_EQ(loaded.at("files_applied"), false);
  EXPECT_EQ(loaded.at("auto_loaded"), true);
  EXPECT_EQ(loaded.at("applied_text_paths"), Json(applied));
  // Without a draft pointer these keys must be absent, not present with null.
  for (const char* key : {"draft_ref", "draft_dir", "attempt_id", "mutation_key", "planned_paths"})
    EXPECT_FALSE(loaded.contains(key)) << key;

  Json empty = Json::object();
  build_applied_text_paths(empty, SkillMutationContent{}, {}, false);
  // An empty list is written as an empty array, so a reader can iterate it without a null check.
  EXPECT_EQ(empty.at("applied_text_paths"), Json::array());
  EXPECT_EQ(empty.at("artifacts"), Json::array());
}

TEST(BuildAppliedTextPaths, DraftIdentityAdded) {
  const SkillMutationDraft draft{.draft_ref = "draft-1",
                                 .draft_dir = "/s/skill-drafts/draft-1",
                                 .attempt_id = "att-1",
                                 .mutation_key = "update:my-skill",
                                 .planned_paths = {"SKILL.md", "references/a.md"}};
  Json result{{"draft_ref", "old"}};
  build_applied_text_paths(result, content_with({"references/a.md"}, true, false), {"references/a.md"}, false,
                           &draft);
  EXPECT_EQ(result.at("draft_ref"), "draft-1");
  EXPECT_EQ(result.at("draft_dir"), "/s/skill-drafts/draft-1");
  EXPECT_EQ(result.at("attempt_id"), "att-1");
  EXPECT_EQ(result.at("mutation_key"), "update:my-skill");
  EXPECT_EQ(result.at("planned_paths"), Json::array({"SKILL.md", "references/a.md"}));
  // Five members are set with or without a draft and five come from the draft. The old `draft_ref`
  // is replaced, so it does not add an eleventh.
  EXPECT_EQ(result.size(), 10u);

  SkillMutationDraft odd_dir = draft;
  // The lone 0xFF is not valid UTF-8 and would make the JSON library throw when dumping. It
  // becomes U+FFFD, the bytes EF BF BD.
  odd_dir.draft_dir = std::string("/s/skill-drafts/d\xFF");
  Json replaced = Json::object();
  build_applied_text_paths(replaced, SkillMutationContent{}, {}, false, &odd_dir);
  EXPECT_EQ(replaced.at("draft_dir"), "/s/skill-drafts/d\xEF\xBF\xBD");
}

TEST(BuildAppliedTextPaths, NonObjectResultsUnchanged) {
  const SkillMutationDraft draft{.draft_ref = "draft-1"};
  // Null matters most here, since `operator[]` with a key would silently turn a null value into an
  // object.
  for (const Json& original : {Json::array({1, "a"}), Json("text"), Json(nullptr), Json(3)}) {
    SCOPED_TRACE(original.dump());
    Json result = original;
    build_applied_text_paths(result, content_with({"a.md"}, true, true), {"a.md"}, true, &draft);
    EXPECT_EQ(result, original);
  }
}

}  // namespace
}  // namespace halvet
