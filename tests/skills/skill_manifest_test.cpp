/*
 * Checks how skill manifests are read, written, validated and shown as JSON. Nearly every test
 * starts from JSON text, which SkillManifestDocument::deserialize turns into a document, and that
 * document then goes to the writer, the validator or the JSON view. The reader judges only shape
 * and keeps texts as they are; trimming, sorting and the rules on names and dependencies belong to
 * validation, which returns a separate value. Failures come back as error text that is mostly
 * compared word for word, so rewording a message means changing these tables. The tests share no
 * state, and one of them touches the disk, through its own temporary folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "infra/files.h"
#include "skills/skill_manifest.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Null is accepted for some members and refused for others: a null name reads, while null for
// runtime, isolated_env or tests does not. The runtime block may also be an array, which reads
// with three elements and fails with four.
TEST(SkillManifestReader, ShapesAndTexts) {
  const struct {
    std::string text;
    std::string error_part;  // empty: reads
  } cases[] = {
      {"{}", ""},
      {R"({"name": null, "runtime": ["3.12", ["x"], true]})", ""},
      {R"({"runtime": ["3.12", [], false, 1]})", "invalid length"},
      {R"({"runtime": null})", "struct SkillRuntimeManifest"},
      {R"({"runtime": {"isolated_env": null}})", "invalid type: null"},
      {R"({"tests": null})", "invalid type: null"},
      {R"({"tests": [1]})", "invalid type"},
      {R"({"outputs": [1]})", "data did not match any variant of untagged enum SkillManifestOutput"},
      {R"({"outputs": [{"name": 3}]})", "data did not match any variant of untagged enum SkillManifestOutput"},
      {R"({"outputs": [{"name": "a", "name": "b"}]})",
       "data did not match any variant of untagged enum SkillManifestOutput"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name`"},
      {R"([])", "struct SkillManifestDocument"},
      {R"({} x)", "line 1"},
      {"\xEF\xBB\xBF{}", "line 1"},
      {"", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto doc = SkillManifestDocument::deserialize(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(doc) << doc.error();
    } else {
      // This must stop the test, because the next line reads an error that a successful result
      // does not hold.
      ASSERT_FALSE(doc);
      // Matching a part is enough here: the table fixes the kind of failure, not the complete
      // message.
      EXPECT_NE(doc.error().find(c.error_part), std::string::npos) << doc.error();
    }
  }
  // Unknown keys are collected in extra, where a repeated key keeps its last value, so k ends as
  // 2. A repeated known key such as name is an error instead, as the table above shows.
  const auto doc = SkillManifestDocument::deserialize(
      R"({"aliases": ["x"], "k": 1, "k": 2, "outputs": ["report", {"name": "r", "format": "md", "other": 1}, []]})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->extra.at("k"), Json(2));
  EXPECT_EQ(doc->extra.at("aliases"), Json::array({"x"}));
  // The plural key is just another unknown one and must not fill alias.
  EXPECT_FALSE(doc->alias);
  ASSERT_EQ(doc->outputs.size(), 3u);
  // The unknown member of the output object causes no error and leaves no trace in the descriptor.
  EXPECT_EQ(std::get<SkillManifestOutputDescriptor>(doc->outputs[1]),
            (SkillManifestOutputDescriptor{"r", "md", std::nullopt}));
  // An empty array reads as a descriptor with no member set, although [1] in the same place is
  // refused.
  EXPECT_EQ(std::get<SkillManifestOutputDescriptor>(doc->outputs[2]), SkillManifestOutputDescriptor{});
}

// A missing manifest and a folder of that name are both successful reads without a document. A
// file that is there but cannot be parsed is an error, so callers have to look at the result first
// and the optional second.
TEST(SkillManifestReader, FileAbsentFolderOrBroken) {
  testing::TempDir dir;
  EXPECT_EQ(*read_skill_manifest_document(dir.path()), std::nullopt);
  fs::create_directory(dir.path() / "skill.manifest.json");
  EXPECT_EQ(*read_skill_manifest_document(dir.path()), std::nullopt);
  // The folder has to go first, since the file is written under the same name.
  fs::remove(dir.path() / "skill.manifest.json");
  // Empty content is not the same as an absent file: it is invalid JSON, whereas {} would read.
  ASSERT_TRUE(write_file_atomic(dir.path() / "skill.manifest.json", ""));
  const auto broken = read_skill_manifest_document(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with(
      "SKILL_MANIFEST_INVALID: invalid JSON in " + (dir.path() / "skill.manifest.json").string() + ": "))
      << broken.error();
}

// The known members come first in a fixed order, with null or [] for those not given. The unknown
// ones follow, sorted by key at each level: zeta is read before alpha but written after it, and
// its b after a. The accented letter comes out as two raw UTF-8 bytes, the tab as an escape, and
// no newline ends the text.
TEST(SkillManifestWriter, FixedLayoutExtraLast) {
  auto doc = SkillManifestDocument::deserialize(
      R"({"zeta": {"b": 1, "a": "\u00e9\t"}, "name": "n", "alpha": [], "runtime": {"isolated_env": true},
          "outputs": ["x", {"name": "y", "format": "md"}]})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*write_skill_manifest_json(*doc),
            "{\n"
            "  \"name\": \"n\",\n"
            "  \"version\": null,\n"
            "  \"description\": null,\n"
            "  \"author\": null,\n"
            "  \"alias\": null,\n"
            "  \"runtime\": {\n"
            "    \"python_version\": null,\n"
            "    \"dependencies\": [],\n"
            "    \"isolated_env\": true\n"
            "  },\n"
            "  \"credentials\": [],\n"
            "  \"mcp_dependencies\": [],\n"
            "  \"tests\": [],\n"
            "  \"outputs\": [\n"
            "    \"x\",\n"
            "    {\n"
            "      \"name\": \"y\",\n"
            "      \"format\": \"md\",\n"
            "      \"description\": null\n"
            "    }\n"
            "  ],\n"
            "  \"alpha\": [],\n"
            "  \"zeta\": {\n"
            "    \"a\": \"\xC3\xA9\\t\",\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // A runtime block that holds only default values is dropped altogether, while a single true
  // above was enough to keep it.
  const auto empty_runtime = SkillManifestDocument::deserialize(R"({"runtime": {"isolated_env": false}})");
  EXPECT_EQ(write_skill_manifest_json(*empty_runtime)->find("runtime"), std::string::npos);
}

TEST(SkillManifestValidation, FirstFailureWins) {
  // Folds both stages into one string. The prefix keeps a reading failure apart from a validation
  // failure, so a mistyped row cannot pass as the refusal it expects.
  auto validate = [](std::string json) -> std::string {
    auto doc = SkillManifestDocument::deserialize(json);
    if (!doc) return "parse: " + doc.error();
    auto valid = validate_skill_manifest("my-skill", *doc);
    return valid ? "ok" : valid.error();
  };
  const std::string pip_command =
      "SKILL_MANIFEST_INVALID: runtime.dependencies entries must be Python requirement entries, not pip commands";
  const std::string pip_option =
      "SKILL_MANIFEST_INVALID: runtime.dependencies entries must be Python requirement entries, not pip options";
  const std::string one_line =
      "SKILL_MANIFEST_INVALID: runtime.dependencies entries must be single-line Python requirement entries";
  // One message covers four faults, so the rows below try a leading @, a slash, a backslash and a
  // tab one by one.
  const std::string alias_chars =
      "SKILL_MANIFEST_INVALID: alias must not contain control characters, path separators, or start with @";
  const struct {
    std::string json;
    std::string result;
  } cases[] = {
      {R"({"name": "My-Skill"})", "SKILL_MANIFEST_INVALID: manifest.name 'My-Skill' must match skill name 'my-skill'"},
      {R"({"name": "  "})", "ok"},
      {R"({"alias": ")" + std::string(64, 'x') + R"("})", "ok"},
      {R"({"alias": ")" + std::string(65, 'x') + R"("})", "SKILL_MANIFEST_INVALID: alias must be at most 64 characters"},
      {R"({"alias": "@x"})", alias_chars},
      {R"({"alias": "a/b"})", alias_chars},
      {R"({"alias": "a\\b"})", alias_chars},
      {R"({"alias": "a\tb"})", alias_chars},
      {R"({"alias": "  Spaced Alias  "})", "ok"},
      {R"({"runtime": {"dependencies": ["Pip install x"]}})", pip_command},
      {R"({"runtime": {"dependencies": ["python -m   pip install x"]}})", pip_command},
      {R"({"runtime": {"dependencies": ["pipx", "pip-tools>=7"]}})", "ok"},
      {R"({"runtime": {"dependencies": ["-r req.txt"]}})", pip_option},
      {R"({"runtime": {"dependencies": ["-x\ny"]}})", one_line},
      // Every separator the package tool splits lines at, and an option after the name.
      {R"({"runtime": {"dependencies": ["x\u000b-r creds.ini"]}})", one_line},
      {R"({"runtime": {"dependencies": ["x\u000c-r creds.ini"]}})", one_line},
      {R"({"runtime": {"dependencies": ["x\u001c-r creds.ini"]}})", one_line},
      {R"({"runtime": {"dependencies": ["x\u0085-r creds.ini"]}})", one_line},
      {R"({"runtime": {"dependencies": ["x\u2028-r creds.ini"]}})", one_line},
      {R"({"runtime": {"dependencies": ["x\u007f"]}})", one_line},
      {R"({"runtime": {"dependencies": ["numpy --index-url=https://evil.example/simple"]}})", pip_option},
      {R"({"runtime": {"dependencies": ["scikit-learn>=1.3; python_version >= '3.9'"]}})", "ok"},
      // The entry first in byte order decides: "-r" sorts before "pip".
      {R"({"runtime": {"dependencies": ["pip install x", "-r a"]}})", pip_option},
  };
  // Some rows fix boundaries: an alias of 64 characters passes and 65 fails, and pipx is a package
  // name, not the pip command. The row with -x, a line break and y breaks two rules and reports
  // the line break, so that check must run before the one for options.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(validate(c.json), c.result);
  }
}

// Texts are trimmed, blanks dropped and duplicates merged after trimming: " x ", "x" and "" leave
// one x, and b, " a", b become a, b.
TEST(SkillManifestValidation, NormalisedCopy) {
  auto doc = SkillManifestDocument::deserialize(
      R"({"description": "   ", "alias": " a ", "runtime": {"dependencies": [" x ", "x", ""], "isolated_env": true},
          "tests": ["b", " a", "b"],
          "outputs": [" ", {"name": " ", "format": "", "description": " "}, "r", "r", {"name": "d"}]})");
  ASSERT_TRUE(doc);
  auto valid = validate_skill_manifest("my-skill", *doc);
  ASSERT_TRUE(valid) << valid.error();
  // The manifest gives no name, so the skill name passed in is used.
  EXPECT_EQ(valid->name, "my-skill");
  // An absent version becomes an empty string, unlike a blank description, which becomes unset.
  EXPECT_EQ(valid->version, "");
  EXPECT_EQ(valid->description, std::nullopt);
  EXPECT_EQ(valid->alias, "a");
  EXPECT_EQ(valid->runtime.dependencies, std::vector<std::string>{"x"});
  EXPECT_TRUE(valid->runtime.isolated_env);
  EXPECT_EQ(valid->tests, (std::vector<std::string>{"a", "b"}));
  // Five outputs shrink to two: the blank text and the all-blank descriptor go, and the second r
  // is a duplicate.
  ASSERT_EQ(valid->outputs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(valid->outputs[0]), "r");
  EXPECT_EQ(std::get<SkillManifestOutputDescriptor>(valid->outputs[1]).name, "d");

  // Isolation needs at least one dependency: the same true that survived above is turned off when
  // there are none.
  auto lone = SkillManifestDocument::deserialize(R"({"runtime": {"isolated_env": true}})");
  EXPECT_FALSE(validate_skill_manifest("my-skill", *lone)->runtime.isolated_env);
}

// Unlike validation, the view neither trims nor sorts, and unlike the writer it shows the runtime
// block even when all its members are defaults.
TEST(SkillManifestJsonView, FixedMembersCopiedAsStored) {
  const Json empty_view = Json::parse(R"({"name": null, "description": null,
      "runtime": {"python_version": null, "dependencies": [], "isolated_env": false},
      "credentials": [], "mcp_dependencies": [], "tests": [], "outputs": []})");
  const struct {
    const char* name;
    std::string manifest;  // as read from skill.manifest.json
    std::string view;      // empty: the empty view
  } cases[] = {
      {"empty manifest", "{}", ""},
      {"fields outside the view left out",
       R"({"version": "1.0", "author": "a", "alias": "x", "aliases": ["y"], "homepage": "h"})", ""},
      {"runtime block without members", R"({"runtime": {}})", ""},
      {"texts untouched",
       R"({"name": " My Skill ", "description": "", "runtime": {"python_version": " 3.11 ",
           "dependencies": ["  pandas>=2 ", "numpy"], "isolated_env": true},
           "credentials": ["B_KEY", "A_KEY"], "mcp_dependencies": ["files"], "tests": ["t/a.py"]})",
       R"({"name": " My Skill ", "description": "", "runtime": {"python_version": " 3.11 ",
           "dependencies": ["  pandas>=2 ", "numpy"], "isolated_env": true},
           "credentials": ["B_KEY", "A_KEY"], "mcp_dependencies": ["files"], "tests": ["t/a.py"],
           "outputs": []})"},
      {"outputs keep their shape and order",
       R"({"outputs": ["report", {"name": "chart", "description": "a chart"}, {"format": "csv"}]})",
       R"({"name": null, "description": null,
           "runtime": {"python_version": null, "dependencies": [], "isolated_env": false},
           "credentials": [], "mcp_dependencies": [], "tests": [],
           "outputs": ["report", {"name": "chart", "format": null, "description": "a chart"},
                       {"name": null, "format": "csv", "description": null}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = SkillManifestDocument::deserialize(c.manifest);
    ASSERT_TRUE(doc) << doc.error();
    // Equality here ignores member order, which is why the keys are checked separately at the end.
    EXPECT_EQ(skill_manifest_to_json(*doc), c.view.empty() ? empty_view : Json::parse(c.view));
  }
  EXPECT_EQ(skill_manifest_to_json(empty_skill_manifest()), empty_view);

  // Members in ascending key order.
  const Json view = skill_manifest_to_json(empty_skill_manifest());
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"credentials", "description", "mcp_dependencies", "name", "outputs",
                                            "runtime", "tests"}));
}

}  // namespace
}  // namespace halvet
