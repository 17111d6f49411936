/*
 * Builds one small skill folder per table row, runs validate_skill_structure on it and compares
 * the outcome with the row. An invalid folder is expected to yield exactly one error, so a row
 * with several faults also fixes which check comes first. Rows about the manifest or the layout
 * start from the same valid SKILL.md, which leaves the change made by their setup as the only
 * cause of an error. Messages are compared in full, so a change of wording in the validator has to
 * be made here as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "infra/files.h"
#include "skills/skill_validator.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The name has to equal the folder name "demo" used in the loop below, or each row built on this
// text would stop at the name mismatch.
constexpr std::string_view kGood = "---\nname: demo\ndescription: Does a thing\n---\nbody\n";

// One row per outcome, in the validator's check order: a SKILL.md text (empty: none), a
// change to the folder, and the code and message expected ("" code: valid).
struct Row {
  // Shown in the trace when a check fails, since many rows share the same code.
  std::string label;
  std::string skill_md;
  // Runs after SKILL.md is written. A nullptr leaves the function empty, and the loop tests for
  // that before calling it.
  std::function<void(const fs::path&)> setup;
  std::string code;
  std::string message;
};

// Creates missing parent folders first. Given a bare path such as "agents" it makes a plain file,
// which is how one row shows that a forbidden root is refused even when it is no folder.
void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

TEST(SkillValidator, EveryCodeInOrder) {
  const std::string manifest_prefix = "skill.manifest.json runtime.";
  // Returns a setup step that writes the given manifest. The text is captured by value because the
  // step runs later, when the argument is long gone.
  auto manifest = [](std::string json) { return [json](const fs::path& d) { put(d / "skill.manifest.json", json); }; };
  const std::string good(kGood);
  const std::vector<Row> rows = {
      {"valid", good, nullptr, "", ""},
      {"missing", "", nullptr, "SKILL_MD_MISSING", "SKILL.md not found"},
      {"not utf-8", "---\nname: \xFF\n---\n", nullptr, "SKILL_MD_UNREADABLE",
       "Could not read SKILL.md: invalid utf-8 sequence of 1 bytes from index 10"},
      {"bom", "\xEF\xBB\xBF" + good, nullptr, "SKILL_MD_FRONTMATTER_MISSING", "Invalid frontmatter format"},
      {"unclosed", "---\nname: demo\n", nullptr, "SKILL_MD_FRONTMATTER_MISSING", "Invalid frontmatter format"},
      // The fence the loader reads: "---" alone at the start of the first line.
      {"fence with blanks", " --- \nname: demo\ndescription: d\n---\n", nullptr, "SKILL_MD_FRONTMATTER_MISSING",
       "Invalid frontmatter format"},
      {"comments and blank lines", "---\nname: demo\ndescription: d\n  # indented comment\n\n---\n", nullptr, "", ""},
      {"no colon", "---\nname demo\n---\n", nullptr, "SKILL_MD_FRONTMATTER_INVALID",
       "Invalid YAML in frontmatter: frontmatter must be a YAML mapping"},
      {"tab indentation", "---\nname: demo\nmetadata:\n\tkey: v\n---\n", nullptr, "SKILL_MD_FRONTMATTER_INVALID",
       "Invalid YAML in frontmatter: illegal map value at line 3 column 5"},
      {"number name", "---\nname: 12\ndescription: d\n---\n", nullptr, "SKILL_MD_FRONTMATTER_INVALID",
       "Invalid YAML in frontmatter: 'name' must be a text"},
      {"list description", "---\nname: demo\ndescription: [a]\n---\n", nullptr, "SKILL_MD_FRONTMATTER_INVALID",
       "Invalid YAML in frontmatter: 'description' must be a text"},
      {"name twice", "---\nname: demo\ndescription: d\nname: demo\n---\n", nullptr, "SKILL_MD_FRONTMATTER_INVALID",
       "Invalid YAML in frontmatter: duplicate entry with key \"name\""},
      {"unexpected", "---\nversion: 1\nName: demo\n---\n", nullptr, "SKILL_MD_UNEXPECTED_KEYS",
       "Unexpected key(s) in SKILL.md frontmatter: Name, version. Allowed properties are: allowed-tools, "
       "compatibility, context_policy, description, license, metadata, name"},
      {"no name", "---\ndescription: d\n---\n", nullptr, "SKILL_MD_NAME_MISSING", "Missing 'name' in frontmatter"},
      {"no description", "---\nname: ''\n---\n", nullptr, "SKILL_MD_DESCRIPTION_MISSING",
       "Missing 'description' in frontmatter"},
      {"empty name", "---\nname: ''\ndescription: d\n---\n", nullptr, "SKILL_MD_NAME_EMPTY",
       "Frontmatter 'name' cannot be empty"},
      {"bad name", "---\nname: Demo!\ndescription: d\n---\n", nullptr, "SKILL_MD_NAME_FORMAT",
       "Name 'Demo!' must match ^[a-z0-9][a-z0-9_-]{1,63}$"},
      // Quotes and the blanks around the text inside them go.
      {"quoted name", "---\nname: ' demo '\ndescription: d\n---\n", nullptr, "", ""},
      {"other folder name", "---\nname: other\ndescription: d\n---\n", nullptr, "SKILL_MD_NAME_MISMATCH",
       "Frontmatter name 'other' must match skill directory 'demo'"},
      {"empty description", "---\nname: demo\ndescription:\n---\n", nullptr, "SKILL_MD_DESCRIPTION_EMPTY",
       "Frontmatter 'description' cannot be empty"},
      // Folded and literal texts are texts: their indicator is no angle bracket.
      {"folded description", "---\nname: demo\ndescription: >\n  folded\n  text\n---\n", nullptr, "", ""},
      {"literal description", "---\nname: demo\ndescription: |\n  kept\n---\n", nullptr, "", ""},
      {"angle brackets", "---\nname: demo\ndescription: \"<b>\"\n---\n", nullptr,
       "SKILL_MD_DESCRIPTION_ANGLE_BRACKETS", "Description cannot contain angle brackets (< or >)"},
      {"metadata and tools", "---\nname: demo\ndescription: d\nmetadata: {a: b}\nallowed-tools: [Read]\n---\n",
       nullptr, "", ""},
      {"1024 chars", "---\nname: demo\ndescription: " + std::string(1024, 'x') + "\n---\n", nullptr, "", ""},
      {"1025 chars", "---\nname: demo\ndescription: " + std::string(1025, 'x') + "\n---\n", nullptr,
       "SKILL_MD_DESCRIPTION_TOO_LONG", "Description is too long (1025 characters). Maximum is 1024 characters."},
      {"agents file", good, [](const fs::path& d) { put(d / "agents", "x"); }, "SKILL_FORBIDDEN_ROOT",
       "Forbidden root 'agents/'. Halvet skills should use references/, scripts/, and assets/ instead."},
      {"manifest array", good, manifest("[]"), "SKILL_MANIFEST_INVALID", "skill.manifest.json must contain a JSON object"},
      {"manifest empty object", good, manifest("{}"), "", ""},
      {"runtime empty", good, manifest(R"({"runtime": {}})"), "SKILL_MANIFEST_INVALID",
       "skill.manifest.json runtime is empty. Omit the runtime block or declare actual python_version/dependencies."},
      {"isolated alone", good, manifest(R"({"runtime": {"isolated_env": true}})"), "SKILL_MANIFEST_INVALID",
       manifest_prefix + "isolated_env should only be true when runtime.dependencies is non-empty"},
      {"python only", good, manifest(R"({"runtime": {"python_version": "3.12"}})"), "", ""},
      {"pip command", good, manifest(R"({"runtime": {"dependencies": ["UV PIP install x"]}})"), "SKILL_MANIFEST_INVALID",
       manifest_prefix + "dependencies must contain Python requirement entries, not pip commands"},
      {"blank dependency", good, manifest(R"({"runtime": {"dependencies": ["  "]}})"), "SKILL_MANIFEST_INVALID",
       manifest_prefix + "dependencies must contain non-empty single-line Python requirement entries"},
      {"object output", good, manifest(R"({"outputs": [{"name": "x"}]})"), "SKILL_MANIFEST_INVALID",
       "skill.manifest.json field 'outputs' must be an array of strings"},
      {"manifest name", good, manifest(R"({"name": "other"})"), "SKILL_MANIFEST_INVALID",
       "skill.manifest.json name 'other' must match skill directory 'demo'"},
      {"docs folder", good, [](const fs::path& d) { fs::create_directories(d / "docs"); }, "SKILL_LAYOUT_INVALID",
       "Unsupported root directory 'docs/'. Halvet skills should use references/, scripts/, and assets/ instead."},
      {"first in lower-cased order", good,
       [](const fs::path& d) {
         // Written first but not reported first: in lower case "a.txt" sorts before "b.py", so the
         // error names A.txt, spelled as on disk.
         put(d / "b.py", "x");
         put(d / "A.txt", "x");
         put(d / "README.md", "x");
         put(d / "License.txt", "x");
         // Sorts ahead of A.txt because of its dot, so the expected error also shows that a .git
         // folder is passed over.
         fs::create_directories(d / ".git");
       },
       "SKILL_LAYOUT_INVALID",
       "Unsupported root file 'A.txt'. Use Markdown for auxiliary docs, or put runtime materials under references/, "
       "scripts/, and assets/."},
      {"legacy rename", good, [](const fs::path& d) { put(d / "manifest.json", R"({"name": "demo"})"); },
       "SKILL_LAYOUT_INVALID",
       "Legacy manifest alias 'manifest.json' detected. Rename it to 'skill.manifest.json' and rerun validation."},
      {"legacy merge", good,
       [](const fs::path& d) {
         // An empty object is a valid manifest, as an earlier row shows, so the error comes from
         // having both files side by side. With the alias alone the advice is to rename it instead
         // of merging.
         put(d / "skill.manifest.json", "{}");
         put(d / "manifest.json", R"({"name": "demo"})");
       },
       "SKILL_LAYOUT_INVALID",
       "Legacy manifest alias 'manifest.json' conflicts with 'skill.manifest.json'. Merge it into "
       "'skill.manifest.json' and remove the alias."},
      {"meta without keys", good, [](const fs::path& d) { put(d / "_meta.json", R"({"x": 1})"); },
       "SKILL_LAYOUT_INVALID",
       "Unsupported root file '_meta.json'. Use Markdown for auxiliary docs, or put runtime materials under "
       "references/, scripts/, and assets/."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A new root for each row, so files left by one setup cannot change the outcome of the next.
    testing::TempDir root;
    // The folder name is part of the input: the names in both the front matter and the manifest
    // are compared with it.
    const fs::path dir = root.path() / "demo";
    fs::create_directories(dir);
    if (!row.skill_md.empty()) put(dir / "SKILL.md", row.skill_md);
    if (row.setup) row.setup(dir);
    const SkillStructureReport report = validate_skill_structure(dir);
    // Holds for valid and invalid rows alike; none of these folders may produce a warning.
    EXPECT_TRUE(report.warnings.empty());
    if (row.code.empty()) {
      EXPECT_TRUE(report.valid);
      // The streamed message is evaluated only when the check fails, and then there is at least
      // one error, so front() has something to return.
      EXPECT_TRUE(report.errors.empty()) << report.errors.front().message;
      continue;
    }
    EXPECT_FALSE(report.valid);
    // ASSERT, not EXPECT, because the lines below index the first error and must not run on an
    // empty list.
    ASSERT_EQ(report.errors.size(), 1u);
    EXPECT_EQ(report.errors[0].code, row.code);
    EXPECT_EQ(report.errors[0].message, row.message);
  }
}

}  // namespace
}  // namespace halvet
