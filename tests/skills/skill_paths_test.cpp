/*
 * Pins how a skill path typed by a user or found in a SKILL.md is judged, from raw text to a place
 * on disk. A raw string is first normalized or refused, then sorted into a kind, and the kind
 * together with the intended use decides whether it is accepted. The edit and target checks add
 * the skill folder itself, so that links leading out of it are caught. The tests are mostly tables
 * of input and exact answer, which makes the refusal texts part of the contract. Tests that need
 * real files build them in temporary folders.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "infra/files.h"
#include "skills/skill_paths.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The rows also settle which refusal wins. "../.env" is both traversal and hidden and is reported
// as traversal; "..." is not a parent step, so it counts as hidden. A trailing newline is refused
// instead of being trimmed away like the outer spaces.
TEST(SkillPaths, RelativePathRule) {
  // Messages quote the input as it was given, leading space included, but write control characters
  // as escapes so a refusal stays on one line. Bytes C2 85 decode to U+0085 and E2 80 A9 to
  // U+2029; a lone FF is no UTF-8 and is shown as a byte. Some literals are split before "b"
  // because a hex escape would otherwise take it as another digit.
  const struct {
    std::string raw;
    std::string result;  // the slash form, or the refusal
  } cases[] = {
      {"", "SKILL_PATH_FORBIDDEN: empty path"},
      {"   ", "SKILL_PATH_FORBIDDEN: empty path"},
      {".", "SKILL_PATH_FORBIDDEN: empty normalized path"},
      {"./", "SKILL_PATH_FORBIDDEN: empty normalized path"},
      {" ./references//guide.md ", "references/guide.md"},
      {"references\\a.md", "references/a.md"},
      {"../x", "SKILL_PATH_FORBIDDEN: path traversal is not allowed (../x)"},
      {"a/../b", "SKILL_PATH_FORBIDDEN: path traversal is not allowed (a/../b)"},
      {"../.env", "SKILL_PATH_FORBIDDEN: path traversal is not allowed (../.env)"},
      {".env", "SKILL_PATH_FORBIDDEN: hidden paths are not allowed (.env)"},
      {" references/.cache/a", "SKILL_PATH_FORBIDDEN: hidden paths are not allowed ( references/.cache/a)"},
      {"...", "SKILL_PATH_FORBIDDEN: hidden paths are not allowed (...)"},
      {"/x", "SKILL_PATH_FORBIDDEN: absolute paths are not allowed"},
      {"\\x", "SKILL_PATH_FORBIDDEN: absolute paths are not allowed"},
      {"\\\\server\\share\\x", "SKILL_PATH_FORBIDDEN: absolute paths are not allowed"},
      {"C:x", "C:x"},
      {"references/a\nSKILL.md", "SKILL_PATH_FORBIDDEN: control characters are not allowed (references/a\\u000ASKILL.md)"},
      {"references/a.md\n", "SKILL_PATH_FORBIDDEN: control characters are not allowed (references/a.md\\u000A)"},
      {"a\x1b[2Jb", "SKILL_PATH_FORBIDDEN: control characters are not allowed (a\\u001B[2Jb)"},
      {"a\xc2\x85" "b", "SKILL_PATH_FORBIDDEN: control characters are not allowed (a\\u0085b)"},
      {"a\xe2\x80\xa9" "b", "SKILL_PATH_FORBIDDEN: control characters are not allowed (a\\u2029b)"},
      {"a\xff" "b", "SKILL_PATH_FORBIDDEN: control characters are not allowed (a\\xFFb)"},
      {"r\xc3\xa9sum\xc3\xa9.md", "r\xc3\xa9sum\xc3\xa9.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // One expression covers both outcomes: generic_string gives forward slashes on each platform,
    // and a refusal is compared by its full text.
    const auto checked = check_skill_relative_path(c.raw);
    EXPECT_EQ(checked ? checked->generic_string() : checked.error(), c.result);
  }
}

// Checks that a path's kind depends on its spelling alone, and that the four modes answer
// differently for the same kind. No folder is involved, so nothing here touches the disk.
TEST(SkillPaths, KindsAndFileTargetRules) {
  using K = SkillPathKind;
  // The sidebar, write and remove answers for a loose root file share this tail and differ in the
  // code put before it.
  const std::string other_root =
      ": unsupported root file 'notes.txt'. Use Markdown for auxiliary docs, or put runtime materials under "
      "references/, scripts/, or assets/";
  // Each row: path, kind, then the answer of package, sidebar read, write and remove mode
  // ("" accepts).
  const struct {
    // Letter case matters for the special names: "skill.md" is an auxiliary document and
    // "References/" is no resource root, yet "LICENSE.TXT" is still recognised. Package mode
    // accepts stray files such as notes.txt, which the other three modes refuse.
    std::string path;
    K kind;
    std::string package, read, write, remove;
  } cases[] = {
      {"SKILL.md", K::SkillMd, "", "", "SKILL_PATH_FORBIDDEN: use 'skill_md' for SKILL.md updates", ""},
      {"skill.manifest.json", K::Manifest, "", "",
       "SKILL_PATH_FORBIDDEN: use 'skill_manifest' for skill.manifest.json updates", ""},
      {"skill.md", K::RootAuxDoc, "", "",
       "SKILL_PATH_FORBIDDEN: root auxiliary docs are read-only; use remove_paths to delete them", ""},
      {"LICENSE.TXT", K::RootAuxDoc, "", "",
       "SKILL_PATH_FORBIDDEN: root auxiliary docs are read-only; use remove_paths to delete them", ""},
      {"scripts", K::ResourceDir,
       "SKILL_PACKAGE_PATH_FORBIDDEN: 'scripts' must target a nested path under references/, scripts/, or assets/",
       "SKILL_FILE_PATH_FORBIDDEN: 'scripts' must include a nested path under references/, scripts/, or assets/",
       "SKILL_PATH_FORBIDDEN: 'scripts' must target a nested path under references/, scripts/, or assets/",
       "SKILL_PATH_FORBIDDEN: 'scripts' must target a nested path under references/, scripts/, or assets/"},
      {"references/a.md", K::ResourceFile, "", "", "", ""},
      {"agents/x/y.md", K::Agents, "SKILL_PACKAGE_PATH_FORBIDDEN: agents/** is not allowed in skill packages",
       "SKILL_FILE_PATH_FORBIDDEN: agents/** is not readable from sidebar", "SKILL_PATH_FORBIDDEN: agents/** cannot be modified",
       "SKILL_PATH_FORBIDDEN: agents/** cannot be modified"},
      {"notes.txt", K::Other, "", "SKILL_FILE_PATH_FORBIDDEN" + other_root, "SKILL_PATH_FORBIDDEN" + other_root,
       "SKILL_PATH_FORBIDDEN" + other_root},
      {"References/a.md", K::Other, "", "SKILL_FILE_PATH_FORBIDDEN: 'References/a.md' is outside allowed roots",
       "SKILL_PATH_FORBIDDEN: 'References/a.md' is outside allowed roots",
       "SKILL_PATH_FORBIDDEN: 'References/a.md' is outside allowed roots"},
      {"../a", K::Invalid, "SKILL_PACKAGE_PATH_FORBIDDEN: invalid path root",
       "SKILL_FILE_PATH_FORBIDDEN: invalid root (../a)", "SKILL_PATH_FORBIDDEN: invalid path root",
       "SKILL_PATH_FORBIDDEN: invalid path root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(classify_skill_path(c.path), c.kind);
    // Ties each column of the table to its mode; a new mode needs a new column and a new entry
    // here.
    const std::pair<SkillFileMode, std::string> modes[] = {{SkillFileMode::package, c.package},
                                                           {SkillFileMode::sidebar_read, c.read},
                                                           {SkillFileMode::write, c.write},
                                                           {SkillFileMode::remove, c.remove}};
    for (const auto& [mode, expected] : modes) {
      // The mode is a scoped enum without text output, so its number is traced.
      SCOPED_TRACE(static_cast<int>(mode));
      const auto checked = check_skill_file_target(c.path, mode);
      if (expected.empty()) {
        ASSERT_TRUE(checked) << checked.error();
        // On acceptance the check returns the kind, which must agree with what the classifier said
        // above.
        EXPECT_EQ(*checked, c.kind);
      } else {
        // The word "accepted" stands in when a refusal was expected but did not come, because
        // error() may not be asked of a success.
        EXPECT_EQ(checked ? "accepted" : checked.error(), expected);
      }
    }
  }
}

// Adds the disk to the rules: a path can be well formed and of an editable kind and still lead
// outside the skill folder.
TEST(SkillPaths, EditRuleAndConfinement) {
  testing::TempDir skill;
  testing::TempDir outside;
  fs::create_directories(skill.path() / "references");
  // The link's parent has to exist first. Through it references/shared looks like an ordinary
  // subfolder, and the way out shows up only when the link is resolved.
  fs::create_directory_symlink(outside.path(), skill.path() / "references" / "shared");
  // Targets need not exist yet: references/new/deep/file.md is accepted with none of its folders
  // present. For references/shared/a/b/c.md the part after the link is missing too, so the escape
  // must be found from the part that does exist.
  const struct {
    std::string raw;
    std::string result;
  } cases[] = {
      {"README.md", "README.md"},
      {"SKILL.md", "SKILL.md"},
      {"skill.manifest.json", "skill.manifest.json"},
      {"references/new/deep/file.md", "references/new/deep/file.md"},
      {"scripts", "SKILL_PATH_FORBIDDEN: 'scripts' must target a nested file, not a directory"},
      {"agents/a.md", "SKILL_PATH_FORBIDDEN: agents/** cannot be modified"},
      {"notes.txt", "SKILL_PATH_FORBIDDEN: 'notes.txt' is not an editable skill path"},
      {"docs/a.md", "SKILL_PATH_FORBIDDEN: 'docs/a.md' is not an editable skill path"},
      {"references/shared/new.md", "SKILL_PATH_FORBIDDEN: path escapes skill root (references/shared/new.md)"},
      {"references/shared/a/b/c.md", "SKILL_PATH_FORBIDDEN: path escapes skill root (references/shared/a/b/c.md)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    const auto checked = check_skill_edit_path(skill.path(), c.raw);
    EXPECT_EQ(checked ? checked->generic_string() : checked.error(), c.result);
  }
  // The last argument decides whether root documents such as README.md may be targeted. With false
  // the link is refused here and README.md below is read-only; with true README.md passes.
  EXPECT_EQ(check_skill_target_path(skill.path(), "references/shared/x.md", false).error(),
            "SKILL_PATH_FORBIDDEN: path escapes skill root (references/shared/x.md)");
  EXPECT_EQ(check_skill_target_path(skill.path(), "README.md", false).error(),
            "SKILL_PATH_FORBIDDEN: root auxiliary docs are read-only; use remove_paths to delete them");
  EXPECT_EQ(check_skill_target_path(skill.path(), "README.md", true)->generic_string(), "README.md");
}

// Covers finding references in the text of a SKILL.md and then checking each of them against the
// skill folder.
TEST(SkillPaths, ReferencedFiles) {
  // A reference must start at a word boundary, so x/references/no.md is not one. Backticks,
  // parentheses and brackets end a path, but a full stop directly after it stays part of it. The
  // result is sorted and scripts/run.py, named twice, appears once.
  EXPECT_EQ(collect_referenced_skill_paths("references/a.md see `scripts/run.py` (scripts/run.py). and "
                                           "see references/guide.md. x/references/no.md [assets/x.png]"),
            (std::vector<std::string>{"assets/x.png", "references/a.md", "references/guide.md.", "scripts/run.py"}));

  testing::TempDir skill;
  fs::create_directories(skill.path() / "references");
  ASSERT_TRUE(write_file_atomic(skill.path() / "references" / "here.md", "x"));
  EXPECT_TRUE(check_referenced_skill_files(skill.path(), "see references/here.md"));
  // Missing files are gathered into one message in sorted order, not in the order of the text, and
  // the file that exists is left out.
  EXPECT_EQ(check_referenced_skill_files(skill.path(), "references/b.md references/a.md references/here.md").error(),
            "SKILL_VALIDATION_ERROR: referenced skill files are missing: references/a.md, references/b.md");
  // A malformed reference is reported ahead of a missing file: references/b.md does not exist
  // either, but goes unmentioned.
  EXPECT_EQ(check_referenced_skill_files(skill.path(), "references/b.md references/.x").error(),
            "SKILL_VALIDATION_ERROR: invalid referenced path 'references/.x' in SKILL.md: SKILL_PATH_FORBIDDEN: hidden "
            "paths are not allowed (references/.x)");
  // "scripts/." normalizes to "scripts", which is a valid relative path but names a directory.
  // That is why the message says forbidden and not invalid.
  EXPECT_EQ(check_referenced_skill_files(skill.path(), "scripts/.").error(),
            "SKILL_VALIDATION_ERROR: forbidden referenced path 'scripts/.' in SKILL.md: SKILL_PATH_FORBIDDEN: 'scripts' "
            "must target a nested path under references/, scripts/, or assets/");
}

// These helpers only compare and tidy text and refuse nothing; a path with nothing left in it has
// no normalized form.
TEST(SkillPaths, SlashPathHelpers) {
  EXPECT_EQ(normalize_slash_path(" \\a\\b/ "), "a/b");
  EXPECT_EQ(normalize_slash_path(" / "), std::nullopt);
  // A path also matches one that lies below it, judged by whole segments: "a" covers "a/b" but not
  // "ab". An empty path matches nothing.
  EXPECT_TRUE(same_normalized_path("a", "a/b"));
  EXPECT_TRUE(same_normalized_path("/a/", "a"));
  EXPECT_FALSE(same_normalized_path("a", "ab"));
  EXPECT_FALSE(same_normalized_path("", "a"));
}

}  // namespace
}  // namespace halvet
