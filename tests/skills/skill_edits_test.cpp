/*
 * Runs change sets against a real skill folder under a temporary directory and checks the files,
 * error texts and progress events that result. The fixture writes a valid SKILL.md before each
 * test, and its helpers build an edit, apply a change set and read a file back. One test takes
 * single edits from a table, one follows a mixed change set through planning, writing and
 * validation, and the last covers refusals. In the last one the steps share a folder, so later
 * checks rely on what earlier ones left there.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/text.h"
#include "skills/skill_edits.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The description is 12 characters long, which the validation message repeats, and the whole text
// is 69, which the half-size rule compares new versions with.
constexpr std::string_view kSkillMd = "---\nname: demo\ndescription: Does a thing\n---\n# Demo\n\n## Usage\nrun it\n";

class SkillEditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.path() / "demo";
    put("SKILL.md", kSkillMd);
  }
  // An ASSERT here ends just this helper: the test is marked failed, but the caller carries on.
  void put(const std::string& rel, std::string_view text) {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(write_file_atomic(dir_ / rel, text));
  }
  std::string read(const std::string& rel) const { return testing::slurp(dir_ / rel); }
  // Events are stored only if the caller passes a vector. The warning "w" goes in so that a test
  // can check it comes out again.
  Result<SkillChangeOutcome> apply(const SkillChangeSet& changes, std::vector<SkillChangeProgress>* seen = nullptr) {
    return apply_skill_edits("demo", dir_, changes, std::nullopt, {"w"}, [seen](SkillChangeProgress p) {
      if (seen) seen->push_back(std::move(p));
    });
  }
  // What a and b mean depends on op: old and new text for replace, content for append (b is
  // dropped), section and content for append_to_section. A value left out leaves its field unset.
  static SkillEdit edit(std::string path, SkillEditOp op, std::optional<std::string> a = std::nullopt,
                        std::optional<std::string> b = std::nullopt) {
    SkillEdit e{.path = std::move(path), .op = op};
    if (op == SkillEditOp::replace) {
      e.old_string = std::move(a);
      e.new_string = std::move(b);
    } else if (op == SkillEditOp::append) {
      e.content = std::move(a);
    } else {
      e.section = std::move(a);
      e.content = std::move(b);
    }
    return e;
  }
  testing::TempDir root_;
  fs::path dir_;
};

TEST_F(SkillEditsTest, EditOperations) {
  // Append adds a line break only when non-empty text lacks one: "a" and "a\n" both give "a\nb",
  // while "" gives "b". Matches are counted without overlap, so "xx" occurs once in "xxx" and the
  // result is "yx". A replace without new_string deletes the match. The section can be named
  // without its # marks, and CRLF comes out as LF.
  const struct {
    std::string before;
    SkillEdit edit;
    std::string result;  // the file after, or the error
  } cases[] = {
      {"a", edit("references/f.md", SkillEditOp::append, "b"), "a\nb"},
      {"a\n", edit("references/f.md", SkillEditOp::append, "b"), "a\nb"},
      {"", edit("references/f.md", SkillEditOp::append, "b"), "b"},
      {"a", edit("references/f.md", SkillEditOp::append), "SKILL_EDIT_INVALID: append on 'references/f.md' requires content"},
      {"x x", edit("references/f.md", SkillEditOp::replace, "x", "y"),
       "SKILL_EDIT_AMBIGUOUS: old_string matches 2 times in 'references/f.md'; make it unique"},
      {"xxx", edit("references/f.md", SkillEditOp::replace, "xx", "y"), "yx"},
      {"abc", edit("references/f.md", SkillEditOp::replace, "q", "y"),
       "SKILL_EDIT_NO_MATCH: old_string not found in 'references/f.md'"},
      {"", edit("references/f.md", SkillEditOp::replace, "", "new"), "new"},
      // An empty old_string matches at every character boundary: characters, not bytes.
      {"\u00e9", edit("references/f.md", SkillEditOp::replace, "", "new"),
       "SKILL_EDIT_AMBIGUOUS: old_string matches 2 times in 'references/f.md'; make it unique"},
      {"ab", edit("references/f.md", SkillEditOp::replace, "", "new"),
       "SKILL_EDIT_AMBIGUOUS: old_string matches 3 times in 'references/f.md'; make it unique"},
      {"abc", edit("references/f.md", SkillEditOp::replace, "b"), "ac"},
      {"## A\r\nx\r\n## B\r\ny\r\n", edit("references/f.md", SkillEditOp::append_to_section, "A", "z"),
       "## A\nx\n\nz\n\n## B\ny\n"},
      {"## A\nx\n", edit("references/f.md", SkillEditOp::append_to_section, "## Missing", "z"),
       "SKILL_EDIT_SECTION_NOT_FOUND: section '## Missing' not found in 'references/f.md'"},
      {"", edit("references/none.md", SkillEditOp::append),
       "SKILL_EDIT_TARGET_MISSING: 'references/none.md' does not exist; use files[] to create it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    put("references/f.md", c.before);
    // The last case needs its target absent. Its edit lacks content too, yet the error names the
    // missing file, so existence is checked first.
    fs::remove(dir_ / "references" / "none.md");
    const auto outcome = apply(SkillChangeSet{.edits = {c.edit}});
    EXPECT_EQ(outcome ? read(c.edit.path) : outcome.error(), c.result);
    if (!outcome) {
      EXPECT_EQ(read("references/f.md"), c.before);
    }
  }
  EXPECT_EQ(SkillEdit::from_json(Json::parse(R"({"path": "a", "op": "prepend"})")).error().find("unknown variant"), 0u);
  EXPECT_NE(SkillEdit::from_json(Json::parse(R"({"op": "append"})")).error().find("missing field `path`"),
            std::string::npos);
}

TEST_F(SkillEditsTest, OrderProgressAndOutcome) {
  put("references/old.md", "old");
  SkillManifestDocument manifest;
  manifest.version = " 1.0 ";
  // The new text refers to references/a.md, which exists only once files is written, so references
  // must be validated after the writes.
  const std::string new_md = std::string(kSkillMd) + "See `references/a.md`.\n";
  SkillChangeSet changes{.files = {{"references/a.md", "A"}, {"scripts/run.py", "print(1)"}, {"references/a.md", "A2"}},
                         .remove_paths = {"references/old.md", "references/missing.md"},
                         .edits = {edit("references/a.md", SkillEditOp::append, "more")},
                         .skill_md = new_md,
                         .skill_manifest = manifest};
  changes.edits.push_back(edit("references/a.md", SkillEditOp::append, "again"));
  std::vector<SkillChangeProgress> seen;
  const auto outcome = apply(changes, &seen);
  ASSERT_TRUE(outcome) << outcome.error();
  // Each path appears once, in byte order, so the capital S puts SKILL.md first. The path that did
  // not exist is no error and is left out of removed_paths.
  EXPECT_EQ(outcome->changed_paths,
            (std::vector<std::string>{"SKILL.md", "references/a.md", "scripts/run.py", "skill.manifest.json"}));
  EXPECT_EQ(outcome->removed_paths, std::vector<std::string>{"references/old.md"});
  EXPECT_EQ(outcome->validation.message, "SKILL.md validated (name='demo', description length=12)");
  EXPECT_EQ(outcome->skill_manifest->version, "1.0");
  EXPECT_EQ(outcome->warnings, std::vector<std::string>{"w"});
  EXPECT_EQ(read("references/a.md"), "A2\nmore\nagain");

  std::vector<std::string> trail;
  for (const SkillChangeProgress& p : seen) {
    // total counts distinct paths and index counts writes: references/a.md is written twice and
    // edited twice, so index reaches 7 while total stays 4.
    EXPECT_EQ(p.total, 4u);
    const char* phase = p.phase == SkillChangePhase::Planned ? "P" : p.phase == SkillChangePhase::Writing ? "W" : "V";
    trail.push_back(concat(phase, p.index ? std::to_string(*p.index) : "", ":", p.current_path.value_or(""),
                           p.validation ? "+v" : ""));
  }
  EXPECT_EQ(trail, (std::vector<std::string>{"P:", "W1:SKILL.md", "W2:skill.manifest.json", "W3:references/a.md",
                                             "W4:scripts/run.py", "W5:references/a.md", "W6:references/a.md",
                                             "W7:references/a.md", "V:", "V:+v"}));
}

TEST_F(SkillEditsTest, RefusalsAndGuards) {
  testing::TempDir outside;
  fs::create_directories(dir_ / "references");
  fs::create_directory_symlink(outside.path(), dir_ / "references" / "shared");
  // scripts/ok.py stands first in the list, so code that checked and wrote one file at a time
  // would already have created it.
  const auto escaped = apply(SkillChangeSet{.files = {{"scripts/ok.py", "x"}, {"references/shared/x.md", "x"}}});
  EXPECT_EQ(escaped.error(), "SKILL_PATH_FORBIDDEN: path escapes skill root (references/shared/x.md)");
  EXPECT_FALSE(fs::exists(dir_ / "scripts" / "ok.py"));  // planning refuses before any write

  const std::string fragment_text =
      "SKILL_DESTRUCTIVE_OVERWRITE: new SKILL.md drops the YAML frontmatter that the current file has.";
  // At 57 characters against the current 69 this text passes the half-size rule, so the missing
  // frontmatter alone causes the refusal.
  EXPECT_TRUE(apply(SkillChangeSet{.skill_md = std::string("# only a body, long enough to be more than half of it all")})
                  .error()
                  .starts_with(fragment_text));
  // The frontmatter takes 34 characters, so the file is exactly 1000 long. The limit is then 500:
  // a text of 499 is refused and one of 500 passes.
  put("SKILL.md", "---\nname: demo\ndescription: d\n---\n" + std::string(1000 - 34, 'x'));
  const std::string half_fail = "---\nname: demo\ndescription: d\n---\n" + std::string(499 - 34, 'y');
  EXPECT_TRUE(apply(SkillChangeSet{.skill_md = half_fail}).error().find("(499 chars) is less than half the current "
                                                                        "file (1000 chars)") != std::string::npos);
  const std::string half_pass = "---\nname: demo\ndescription: d\n---\n" + std::string(500 - 34, 'y');
  EXPECT_TRUE(apply(SkillChangeSet{.skill_md = half_pass}));

  EXPECT_EQ(apply(SkillChangeSet{.remove_paths = {"SKILL.md"}}).error(), "SKILL_VALIDATION_ERROR: SKILL.md is required");
  // The removal happens before validation fails, and apply_skill_edits does not undo it; that is
  // the part update_skill_with_rollback adds.
  EXPECT_FALSE(fs::exists(dir_ / "SKILL.md"));
  EXPECT_TRUE(apply_skill_edits("demo", dir_, SkillChangeSet{}, std::string(kSkillMd), {}));
  EXPECT_EQ(read("SKILL.md"), kSkillMd);
  EXPECT_EQ(apply(SkillChangeSet{.skill_md = std::string(kSkillMd) + "Uses references/gone.md\n"}).error(),
            "SKILL_VALIDATION_ERROR: referenced skill files are missing: references/gone.md");
}

}  // namespace
}  // namespace halvet
