/*
 * Tests the path from the text of a skill's SKILL.md to the resource list built for its directory.
 * The first tests check single-line helpers that spot list items, optional, timing and required
 * wording, path mentions and activation terms. The requirement tests write a SKILL.md into a demo
 * directory under an isolated home and check the policy parsed for a given path. The snapshot
 * tests load a whole directory and check order, ids, actions and the policy attached to a
 * resource. A last table pins the mapping from file extension to MIME type.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "support/isolated_home.h"
#include "tools/skills/skill_resource_snapshot.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The assertion lives in a void helper, so a failed write ends just this call and the caller
// carries on. It also lets a fixture constructor use it, where a fatal assertion cannot be written
// directly.
void write_snapshot_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(write_file_atomic(path, text));
}

// A list marker counts only when whitespace follows it, so "-item" and a bare "-" fail. In "1.2.
// Step" the first dot is followed by a digit, not a space, and the line is rejected.
TEST(SkillPhraseTests, ListItemsOptionalMarkersAndTimingCues) {
  const struct {
    std::string text;
    bool expected;
  } list_items[] = {{"- item", true},   {"   - item", true}, {"* item", true},   {"3. item", true},
                    {"12. Step", true}, {"-item", false},    {"** bold", false}, {"3) item", false},
                    {"a. item", false}, {"1.2. Step", false}, {"-", false}};
  for (const auto& c : list_items) EXPECT_EQ(is_skill_doc_list_item(c.text), c.expected) << c.text;

  // Position and negation both matter: "optionally read it" counts but "read it optionally" does
  // not, and "not", "non-", "non_", 不是 or 非 in front of the word cancels it.
  const struct {
    std::string text;
    bool expected;
  } optional[] = {{"optional: see below", true},     {"optionally read it", true},  {"this step is optional.", true},
                  {"可选参考", true},                {"this step is not optional.", false},
                  {"non-optional references", false}, {"read it optionally", false}, {"这不是可选的", false},
                  {"非 可选", false},                {"non_optional", false}};
  for (const auto& c : optional) EXPECT_EQ(has_optional_marker(c.text), c.expected) << c.text;

  // Leading spaces are skipped but a list marker is not, and the marker must end at a word
  // boundary, hence "unlessx" fails.
  EXPECT_TRUE(starts_with_optional_marker("unless the user asks"));
  EXPECT_TRUE(starts_with_optional_marker("   unless the user asks"));
  EXPECT_FALSE(starts_with_optional_marker("unlessx"));
  EXPECT_FALSE(starts_with_optional_marker("- optional"));

  // A cue word has to stand alone, so "whenever" is no match for "when". Likewise 前 counts after a
  // verb as in 撰写前, but not inside the noun 前言.
  const struct {
    std::string text;
    bool expected;
  } timing[] = {{"step 2: draft", true},       {"for demo use", true}, {"before drafting", true},
                {"read this before drafting", true}, {"撰写前先阅读", true}, {"当需要时阅读", true},
                {"用于报告", true},            {"whenever", false},    {"前言", false}};
  for (const auto& c : timing) EXPECT_EQ(has_timing_cue(c.text), c.expected) << c.text;

  EXPECT_TRUE(has_required_phrase("use the required template"));
  EXPECT_TRUE(has_required_phrase("务必使用"));
  // An order to use something is kept apart from an order to read it.
  EXPECT_FALSE(has_must_read_phrase("must use"));
  EXPECT_TRUE(mentions_reference_words("see the 指南"));
  EXPECT_TRUE(mentions_asset_words("start from here"));
}

// The comparison is on whole vectors, so the order of terms matters too. A file stem gives its
// lower-cased form, the form with separators turned to spaces, then its words: Ref_Doc becomes
// "ref_doc", "ref doc", "ref", "doc". In the third case the number, the single letter and the
// 33-letter run yield no term.
TEST(SkillPhraseTests, ActivationTerms) {
  const struct {
    std::string context;
    std::string mention;
    std::vector<std::string> terms;
  } cases[] = {
      {"When rendering the report, start from assets/report.html.", "assets/report.html", {"report", "start"}},
      {"- 撰写权利要求前阅读 references/claims-guide.md", "references/claims-guide.md",
       {"claims-guide", "claims guide", "guide"}},
      {"for 2024 x " + std::string(33, 'a') + " (quoted) 专利 报告", "references/a.md", {"quoted", "专利", "报告"}},
      {"Use references/Ref_Doc.md", "references/Ref_Doc.md", {"ref_doc", "ref doc", "ref", "doc"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_activation_terms(c.context, c.mention), c.terms) << c.context;
}

// Stripping puts one space in place of a mention, which explains the doubled spaces: "See
// references/guide.md." becomes "See  ." and keeps its full stop. Matching is case-sensitive,
// refuses a ".." segment and stops at the first non-ASCII character. A repeated path is listed
// once, yet both occurrences are stripped.
TEST(SkillPhraseTests, PathMentions) {
  const struct {
    std::string text;
    std::vector<std::string> mentions;
    std::string stripped;
  } cases[] = {
      {"See references/guide.md.", {"references/guide.md"}, "See  ."},
      {"references/../secret.md", {}, "references/../secret.md"},
      {"references/指南.md", {"references/"}, " 指南.md"},
      {"x references/assets/logo.png y", {"references/assets/logo.png", "assets/logo.png"}, "x   y"},
      {"assets/a.png and assets/a.png", {"assets/a.png"}, "  and  "},
      {"References/x.md", {}, "References/x.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_path_mentions(c.text), c.mentions) << c.text;
    EXPECT_EQ(strip_path_mentions(c.text), c.stripped) << c.text;
  }
}

class SkillRequirementsTest : public testing::IsolatedHomeTest {
 protected:
  // The files exist before a scan because a mention of an absent file gives no policy;
  // references/missing.md is left out of this list to show that.
  SkillRequirementsTest() {
    dir_ = home_.path() / "demo";
    for (const char* file : {"references/setup.md", "references/extra.md", "references/x.md", "references/a.md",
                             "references/b.md", "references/claims.md", "references/guide.md", "references/c.md",
                             "references/d.md", "references/required-fields.md", "assets/template.docx", "assets/report.html"})
      write_snapshot_file(dir_ / file, "x");
  }
  // Overwrites SKILL.md and leaves the other files alone, so cases can run one after another in
  // the same directory.
  std::map<std::string, SkillResourceUsePolicy> scan(const std::string& skill_md) {
    write_snapshot_file(dir_ / "SKILL.md", skill_md);
    return parse_skill_md_requirements(dir_);
  }
  fs::path dir_;
};

TEST_F(SkillRequirementsTest, LinesMakeRequirements) {
  // Omitted fields are still compared: a row without terms or group asserts that the policy has
  // neither. Lines count from 1.
  struct Expect {
    std::string path;
    std::string requirement;  // empty: no policy
    std::uint64_t line = 0;
    std::vector<std::string> terms;
    std::optional<std::string> group;
  };
  const struct {
    std::string skill_md;
    std::vector<Expect> expect;
  } cases[] = {
      {"Read this first: references/setup.md\n", {{"references/setup.md", "required", 1}}},
      {"Optional: references/extra.md\n- references/extra.md (optional)\n", {{"references/extra.md", ""}}},
      {"- This is not optional: read references/x.md first.\n", {{"references/x.md", ""}}},
      {"Must read these references before starting:\n- references/a.md\n- references/b.md\n",
       {{"references/a.md", "required", 2}, {"references/b.md", "required", 3}}},
      {"Useful background:\n- references/a.md\n- references/b.md\n", {{"references/a.md", ""}, {"references/b.md", ""}}},
      {"Must read these references before starting:\n\n- references/a.md\n", {{"references/a.md", ""}}},
      {"Must read these references before starting:\n| t |\n- references/a.md\n", {{"references/a.md", ""}}},
      {"Must read these references before starting:\n- no mention here\n- references/a.md\n",
       {{"references/a.md", "required", 3}}},
      {"- Claims drafting -> references/claims.md\n",
       {{"references/claims.md", "alternative", 1, {}, "skill_md_reference_routing"}}},
      {"- Claims drafting → references/claims.md\n",
       {{"references/claims.md", "alternative", 1, {}, "skill_md_reference_routing"}}},
      {"* Claims drafting -> references/claims.md\n", {{"references/claims.md", ""}}},
      {"| Read this first | references/setup.md |\n", {{"references/setup.md", ""}}},
      {"- Route -> references/c.md\n\n\nAlways read references/c.md\n", {{"references/c.md", "required", 4}}},
      {"Always read references/d.md\nMust read references/d.md\n", {{"references/d.md", "required", 1}}},
      {"Use assets/template.docx as the required template.\n", {{"assets/template.docx", "required", 1}}},
      {"When rendering the report, start from assets/report.html.\n",
       {{"assets/report.html", "conditional", 1, {"report", "start"}}}},
      {"See references/guide.md.\nMust read references/missing.md\n",
       {{"references/guide.md", ""}, {"references/missing.md", ""}}},
      {"Read the references/required-fields.md first\r\nUse the workflow in references/guide.md\r\n",
       {{"references/required-fields.md", ""}, {"references/guide.md", "conditional", 2, {"guide", "workflow", "in"}}}},
  };
  for (const auto& c : cases) {
    const auto map = scan(c.skill_md);
    for (const Expect& e : c.expect) {
      auto found = map.find(e.path);
      if (e.requirement.empty()) {
        EXPECT_EQ(found, map.end()) << c.skill_md << " " << e.path;
        // Stops here because the iterator is the end of the map and must not be read below.
        continue;
      }
      // Fatal, since the checks below dereference the iterator; a failure also skips the remaining
      // cases.
      ASSERT_NE(found, map.end()) << c.skill_md << " " << e.path;
      EXPECT_EQ(found->second.requirement, e.requirement) << c.skill_md;
      EXPECT_EQ(found->second.source_line, e.line) << c.skill_md;
      EXPECT_EQ(found->second.activation_terms, e.terms) << c.skill_md;
      EXPECT_EQ(found->second.group, e.group) << c.skill_md;
      // These two values are the same for each policy the table expects, so they are checked here
      // instead of in its rows.
      EXPECT_EQ(found->second.enforce_before, std::vector<std::string>{"pre_step"});
      EXPECT_EQ(found->second.source, "skill_md");
    }
  }
}

TEST_F(SkillRequirementsTest, AnInvalidManifestGivesNoPolicies) {
  write_snapshot_file(dir_ / "skill.manifest.json", "{not json");
  EXPECT_TRUE(scan("Read this first: references/setup.md\n").empty());
  // The same text is scanned again without the manifest, which shows that the broken manifest
  // alone emptied the first result.
  fs::remove(dir_ / "skill.manifest.json");
  EXPECT_EQ(scan("Read this first: references/setup.md\n").size(), 1u);
}

class SkillSnapshotTest : public testing::IsolatedHomeTest {
 protected:
  // Only sets the path; the directory appears with the first file written, so a snapshot holds
  // nothing a test did not put there.
  SkillSnapshotTest() { dir_ = home_.path() / "demo"; }
  fs::path dir_;
};

TEST_F(SkillSnapshotTest, OnlySkillMd) {
  write_snapshot_file(dir_ / "SKILL.md", "---\nname: demo\n---\n");
  const auto snapshot = load_skill_resource_snapshot("demo", dir_, "@skillfs:demo");
  ASSERT_EQ(snapshot.size(), 1u);
  // The size and hash belong to the exact text above: 4 + 11 + 4 = 19 bytes, so editing it means
  // changing both. Key order is checked as well, and it is not the alphabetical order a plain
  // nlohmann::json object would give.
  EXPECT_EQ(skill_resource_descriptor_json(snapshot[0]).dump(),
            R"({"resource_id":"demo:skill_md:SKILL.md","kind":"skill_md","relative_path":"SKILL.md",)"
            R"("path_ref":"@skillfs:demo/SKILL.md",)"
            R"("content_sha256":"cdf39f8b9bc4b22ff8e36d06bde35037a9deacf83d2e8df5d00cd8fcb53f4680","size_bytes":19,)"
            R"("mime":"text/markdown","actions":{"read_resource":{"tool":"skills","action":"read_resource",)"
            R"("resource_id":"demo:skill_md:SKILL.md","name":"demo"}}})");
}

TEST_F(SkillSnapshotTest, OrderKindsActionsAndMime) {
  write_snapshot_file(dir_ / "SKILL.md", "Use assets/t.docx as the required template.\n");
  write_snapshot_file(dir_ / "skill.manifest.json", "{}");
  for (const char* file : {"scripts/b.py", "assets/t.docx", "references/z.md", "references/a.md",
                           "references/sub/guide.md", "references/Chart.PNG", "references/Makefile", "references/.env",
                           "scripts/tool.sh", "scripts/run.mjs", "scripts/__pycache__/tool.cpython-312.pyc",
                           "scripts/util.pyc"})
    write_snapshot_file(dir_ / file, "x");
  // Neither a link to a file nor a link to a directory shows up in the expected list, so a.md and
  // the scripts are not reported a second time under references.
  fs::create_symlink(dir_ / "references" / "a.md", dir_ / "references" / "link.md");
  fs::create_directory_symlink(dir_ / "scripts", dir_ / "references" / "linked");

  // The vector keeps the order in which the loader returned entries, which the map would lose by
  // sorting its keys.
  std::vector<std::string> order;
  std::map<std::string, SkillResourceDescriptor> by_path;
  for (const auto& d : load_skill_resource_snapshot("demo", dir_, "@skillfs:demo")) {
    order.push_back(d.relative_path);
    by_path[d.relative_path] = d;
  }
  // Groups come in a fixed order: SKILL.md, manifest, references, assets, scripts. Inside a group
  // paths sort by byte value, so ".env" and the capitalised names precede "a.md". The bytecode
  // files are missing from the list.
  EXPECT_EQ(order, (std::vector<std::string>{"SKILL.md", "skill.manifest.json", "references/.env",
                                             "references/Chart.PNG", "references/Makefile", "references/a.md",
                                             "references/sub/guide.md", "references/z.md", "assets/t.docx",
                                             "scripts/b.py", "scripts/run.mjs", "scripts/tool.sh"}));
  // A lookup with [] adds an empty descriptor if the path is absent, so a lost file appears as
  // failed comparisons. References into a std::map stay valid across such insertions.
  const auto& guide = by_path["references/sub/guide.md"];
  // The id drops the "references/" folder in favour of the kind, while path_ref keeps the full
  // relative path.
  EXPECT_EQ(guide.resource_id, "demo:reference:sub/guide.md");
  EXPECT_EQ(guide.path_ref, "@skillfs:demo/references/sub/guide.md");
  EXPECT_EQ(skill_resource_descriptor_json(guide)["actions"].dump(),
            R"({"read_resource":{"tool":"skills","action":"read_resource","resource_id":"demo:reference:sub/guide.md","name":"demo"}})");
  EXPECT_FALSE(skill_resource_descriptor_json(guide).contains("use_policy"));
  EXPECT_EQ(by_path["references/Chart.PNG"].mime, "image/png");
  EXPECT_EQ(by_path["references/Makefile"].mime, "application/octet-stream");
  EXPECT_EQ(by_path["references/.env"].mime, "application/octet-stream");
  const auto& asset = by_path["assets/t.docx"];
  EXPECT_TRUE(asset.actions.read_resource && asset.actions.materialize_resource && !asset.actions.run_script);
  // The empty but valid manifest does not suppress the policy read from SKILL.md, unlike the
  // unparsable one tested earlier.
  ASSERT_TRUE(asset.use_policy);
  EXPECT_EQ(asset.use_policy->requirement, "required");
  // A shell file is still listed as a script, but it gets no runner, no script id and no run
  // action.
  const auto& tool = by_path["scripts/tool.sh"];
  EXPECT_EQ(tool.kind, "script");
  EXPECT_EQ(tool.mime, "application/octet-stream");
  EXPECT_FALSE(tool.script_id || tool.runner || tool.actions.run_script);
  const auto& py = by_path["scripts/b.py"];
  EXPECT_EQ(py.runner, "python");
  EXPECT_EQ(py.script_id, "b");
  ASSERT_TRUE(py.actions.run_script);
  EXPECT_EQ(py.actions.run_script->script_id, "b");
  EXPECT_EQ(by_path["scripts/run.mjs"].runner, "node");
  EXPECT_EQ(by_path["scripts/run.mjs"].mime, "text/javascript");
}

// Only the last extension of the file name counts, in either case: "a.tar.GZ" is looked up as gz,
// and the dot in "dir.v1" is ignored. Unknown, empty or missing extensions fall back to
// application/octet-stream.
TEST(SkillResourceMime, ByLowerCasedExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.md", "text/markdown"},   {"a.MARKDOWN", "text/markdown"}, {"a.Txt", "text/plain"},
      {"a.py", "text/x-python"},   {"a.cjs", "text/javascript"},    {"a.tsx", "text/typescript"},
      {"a.json", "application/json"}, {"a.yml", "application/yaml"}, {"a.HTM", "text/html"},
      {"a.css", "text/css"},       {"a.csv", "text/csv"},           {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},      {"a.svg", "image/svg+xml"},      {"a.webp", "image/webp"},
      {"a.pdf", "application/pdf"}, {"a.docx", "application/octet-stream"}, {"dir.v1/Makefile", "application/octet-stream"},
      {"a.tar.GZ", "application/octet-stream"}, {"a.", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) EXPECT_EQ(skill_resource_mime(name), mime) << name;
}

}  // namespace
}  // namespace halvet
