/*
 * Checks the rules for skill names and the handling of SKILL.md: finding the front matter,
 * validating it strictly, editing it as text and reading a display header from it.
 * match_skill_front_matter sets the limits of the block, and the validating functions report the
 * same error when it finds none. The editing functions return new text and must keep what they do
 * not change. The header test is the only one that uses the disk, in a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "infra/files.h"
#include "skills/skill_documents.h"
#include "skills/skill_names.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

TEST(SkillNames, RuleOnTheWholeText) {
  // The shortest valid name has 2 characters and the longest 64. The name with a trailing line
  // feed guards against a match that ignores a final newline.
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {"a", false},       {"a_", true},           {"a1", true},         {std::string(64, 'a'), true},
      {std::string(65, 'a'), false}, {"My-skill", false}, {"-ab", false}, {"_ab", false},
      {"ab.c", false},    {"ab c", false},        {"ab\n", false},      {" ab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_skill_name(c.name), c.valid);
  }
}

TEST(SkillFrontMatter, WhereTheBlockLies) {
  // `block` excludes both fences and the line break before the closing one, but keeps inner CR LF.
  // A closing fence is exactly three dashes, so "--- x" and "----" remain content. Two fences in a
  // row give no block, while a blank line between them gives an empty one.
  const struct {
    std::string text;
    std::optional<std::string> block;
    std::string body;
  } cases[] = {
      {"---\nname: a\n---\nbody", "name: a", "body"},
      {"---\r\nname: a\r\nx: b\r\n---\r\nbody", "name: a\r\nx: b", "body"},
      {"---\nname: a\n---", "name: a", ""},
      {"---\n\n---\n", "", ""},
      {"---\n---\n", std::nullopt, ""},
      {"---\nname: a\n", std::nullopt, ""},
      {" ---\nname: a\n---\n", std::nullopt, ""},
      {"\n---\nname: a\n---\n", std::nullopt, ""},
      {"\xEF\xBB\xBF---\nname: a\n---\n", std::nullopt, ""},
      {"---\na: 1\n--- x\nb: 2\n---\nrest", "a: 1\n--- x\nb: 2", "rest"},
      {"---\na: 1\n----\n---\n", "a: 1\n----", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto m = match_skill_front_matter(c.text);
    // Has to stop on a mismatch, since the match is dereferenced below.
    ASSERT_EQ(m.has_value(), c.block.has_value());
    if (!m) {
      EXPECT_EQ(parse_skill_frontmatter("a", c.text).error(),
                "SKILL_VALIDATION_ERROR: SKILL.md must contain YAML frontmatter");
      EXPECT_EQ(read_frontmatter_name_and_description(c.text).error(),
                "SKILL_VALIDATION_ERROR: SKILL.md must contain YAML frontmatter");
      continue;
    }
    EXPECT_EQ(m->block, *c.block);
    // `end` is an offset into the original text, just past the closing fence and its line break.
    EXPECT_EQ(c.text.substr(m->end), c.body);
  }
}

TEST(SkillFrontMatter, OnlyTheFirstBytesAreSearched) {
  const std::string padding(kFrontMatterMaxBytes, 'x');
  // Closed within the budget: found, however long the body.
  const std::string small = "---\nname: a\n---\n" + padding;
  ASSERT_TRUE(match_skill_front_matter(small));
  EXPECT_EQ(match_skill_front_matter(small)->block, "name: a");
  // Closed only past it: none.
  EXPECT_FALSE(match_skill_front_matter("---\nname: a\nnote: " + padding + "\n---\nbody"));
  // A fence cut at the budget's edge is no fence.
  const std::string edge = "---\nnote: " + std::string(kFrontMatterMaxBytes - 14, 'x') + "\n---more";
  // The parts are 10 bytes, the limit minus 14, and 8 bytes. The limit thus falls right after the
  // three dashes, where the cut text looks closed although the line goes on with "more".
  ASSERT_EQ(edge.size(), kFrontMatterMaxBytes + 4);
  EXPECT_FALSE(match_skill_front_matter(edge));
}

TEST(SkillFrontMatter, StrictCheckInOrder) {
  // The name is trimmed and then compared with case. An unquoted 12 is a number, so it counts as
  // missing. The description length counts characters after trimming: three accented letters take
  // six bytes and give 3.
  const struct {
    std::string text;
    std::string result;
  } cases[] = {
      {"---\nname: ' my-skill '\ndescription: d\n---\n", "SKILL.md validated (name='my-skill', description length=1)"},
      {"---\nname: my-skill\ndescription: \"\xC3\xA9\xC3\xA9\xC3\xA9 \"\n---\n",
       "SKILL.md validated (name='my-skill', description length=3)"},
      {"---\nname: My-Skill\ndescription: d\n---\n",
       "SKILL_VALIDATION_ERROR: frontmatter.name 'My-Skill' must match skill name 'my-skill'"},
      {"---\nname: 12\ndescription: d\n---\n", "SKILL_VALIDATION_ERROR: frontmatter.name is required"},
      {"---\nname: my-skill\ndescription: '  '\n---\n", "SKILL_VALIDATION_ERROR: frontmatter.description is required"},
      {"---\n- a\n- b\n---\n", "SKILL_VALIDATION_ERROR: frontmatter must be a YAML object"},
      {"---\n!custom\nname: my-skill\ndescription: tagged\n---\n",
       "SKILL.md validated (name='my-skill', description length=6)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = parse_skill_frontmatter("my-skill", c.text);
    EXPECT_EQ(checked ? checked->message : checked.error(), c.result);
  }
  const auto bad_yaml = parse_skill_frontmatter("my-skill", "---\nname: [a\n---\n");
  ASSERT_FALSE(bad_yaml);
  // Only the fixed prefix is compared, because the rest is the YAML parser's own wording.
  EXPECT_TRUE(bad_yaml.error().starts_with("SKILL_VALIDATION_ERROR: invalid YAML frontmatter in SKILL.md: "))
      << bad_yaml.error();
}

TEST(SkillFrontMatter, RewritesTheNameAndTheDescription) {
  // Just the top-level name changes, not the indented one. The front matter comes back with LF
  // line ends while the body keeps its CR LF.
  EXPECT_EQ(*set_frontmatter_name("---\r\nname: old\r\nmeta:\r\n  name: inner\r\n---\r\nbody\r\n", "new"),
            "---\nname: new\nmeta:\n  name: inner\n---\nbody\r\n");
  // Keys are matched with case, so `Name` stays and a new `name` line goes in at the top.
  EXPECT_EQ(*set_frontmatter_name("---\nName: x\n---", "new"), "---\nname: new\nName: x\n---");
  EXPECT_FALSE(set_frontmatter_name("no front matter", "new"));

  const std::string addition = R"(say "hi" \ bye)";
  // A missing description is added as the last line of the block, in double quotes with quotes and
  // backslashes escaped.
  auto [added, changed] = fill_frontmatter_description("---\nname: a\n---\nbody", addition);
  EXPECT_TRUE(changed);
  EXPECT_EQ(added, "---\nname: a\ndescription: \"say \\\"hi\\\" \\\\ bye\"\n---\nbody");
  // An empty quoted description is replaced in place, so the order of the keys is kept.
  auto [replaced, changed2] = fill_frontmatter_description("---\nname: a\ndescription: \"\"\nx: 1\n---\n", "d");
  EXPECT_TRUE(changed2);
  EXPECT_EQ(replaced, "---\nname: a\ndescription: \"d\"\nx: 1\n---\n");
  // A bare key, a number and an existing text all count as present; they are left alone, as is a
  // text without front matter.
  for (const std::string text : {"---\nname: a\ndescription:\n---\n", "---\nname: a\ndescription: 3\n---\n",
                                 "---\nname: a\ndescription: kept\n---\n", "plain"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(fill_frontmatter_description(text, "d"), std::make_pair(text, false));
  }
}

TEST(SkillFrontMatter, AppendsToOneSection) {
  const std::string text = "# Top\n\n### Usage\nline\n#### Deep\nmore\n\n\n## Next\nafter\n";
  // Only the title is matched, so "## Usage" finds "### Usage". The deeper heading belongs to the
  // section, which ends at the higher "## Next". The two blank lines before it shrink to one on
  // each side of the addition.
  EXPECT_EQ(*append_to_markdown_section(text, "## Usage", "added"),
            "# Top\n\n### Usage\nline\n#### Deep\nmore\n\nadded\n\n## Next\nafter\n");
  EXPECT_EQ(*append_to_markdown_section("## A\nx", "A", "y"), "## A\nx\n\ny");
  // Without a blank after the marks, the line is no heading and the section is not found.
  EXPECT_EQ(append_to_markdown_section("##Usage\nx\n", "Usage", "y"), std::nullopt);
  // Seven marks are too many for a heading, yet the count is still returned.
  EXPECT_EQ(markdown_heading_level("####### x"), std::make_pair(false, std::size_t{7}));
  EXPECT_EQ(markdown_heading_level("##\tx"), std::make_pair(true, std::size_t{2}));
  EXPECT_EQ(markdown_heading_level("###"), std::make_pair(false, std::size_t{3}));
}

TEST(SkillFrontMatter, HeaderFallsBackToManifestThenName) {
  testing::TempDir dir;
  SkillManifestDocument manifest;
  manifest.author = "  Manifest Author ";
  manifest.version = "   ";
  // There is no SKILL.md yet, so the name comes from the argument and the author from the
  // manifest, trimmed. A blank version counts as absent.
  SkillMdHeader header = read_skill_md_header(dir.path(), "fallback", &manifest);
  EXPECT_EQ(header, (SkillMdHeader{"fallback", "Manifest Author", "", ""}));

  ASSERT_TRUE(write_file_atomic(dir.path() / "SKILL.md",
                                "---\nname: Shown\nauthor: Front\ndescription: Does things\nversion: 1.0\n---\nbody"));
  // Values in the front matter now win over both the argument and the manifest.
  header = read_skill_md_header(dir.path(), "fallback", &manifest);
  // A bare YAML number is no version.
  EXPECT_EQ(header, (SkillMdHeader{"Shown", "Front", "Does things", ""}));
  // The byte 0xFF is not valid UTF-8, so the name is not taken from this file, and with no
  // fallback given the header stays empty.
  ASSERT_TRUE(write_file_atomic(dir.path() / "SKILL.md", "---\nname: \xFF\n---\n"));
  EXPECT_EQ(read_skill_md_header(dir.path(), "", nullptr), (SkillMdHeader{}));
}

}  // namespace
}  // namespace halvet
