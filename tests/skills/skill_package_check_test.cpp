// Checking and previewing skill packages: the check's refusals in order, layout warnings,
// name conflicts and counts, the two JSON forms of the preview, its failure event, root
// issues with their exact error text, and the staging of a skill folder.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "skills/skill_package_check.h"
#include "skills/skill_package_preview.h"
#include "skill_package_fixture.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::skill_md_text;
using Files = std::vector<std::pair<std::string, std::string>>;

// Each preview made through this fixture also checks for leftover temporary entries, so a test
// gets that check without asking for it.
class SkillPackageCheckTest : public testing::SkillPackageTest {
 protected:
  // Writes the files as a package and previews it. Calls that leave out the name use the same
  // package path, so a test compares against package("pkg.skill").
  Result<SkillPackagePreview> preview(const Files& files, const std::optional<std::string>& target = std::nullopt,
                                      const std::string& name = "pkg.skill") {
    testing::write_package_files(package(name), files);
    Result<SkillPackagePreview> out = preview_skill_package(manager_, package(name), target);
    // Holds for refused packages too, because error_of comes through here: the unpacked copy must
    // be gone whichever check stopped the preview.
    EXPECT_EQ(temp_names(), std::vector<std::string>{});
    return out;
  }
  // A package that is accepted by mistake yields "previewed", so the comparison fails with a
  // readable text instead of reading an error that is not there.
  std::string error_of(const Files& files, const std::optional<std::string>& target = std::nullopt) {
    Result<SkillPackagePreview> out = preview(files, target);
    return out ? "previewed" : out.error();
  }
};

TEST_F(SkillPackageCheckTest, RefusalsInCheckOrder) {
  const std::string md = skill_md_text("my-skill");
  EXPECT_EQ(error_of({{"references/a.md", "a"}}), "SKILL_VALIDATION_ERROR: SKILL.md is required");
  // Only the start is compared, since the path goes on with the temporary folder the package was
  // unpacked to.
  EXPECT_TRUE(error_of({{"SKILL.md", md}, {"skill.manifest.json", "{"}})
                  .starts_with("SKILL_MANIFEST_INVALID: invalid JSON in " + temp_dir().string()));
  EXPECT_EQ(error_of({{"SKILL.md", "no front matter"}}), "SKILL_VALIDATION_ERROR: SKILL.md must contain YAML frontmatter");
  // A valid target name does not make up for an invalid name in the front matter; that one is
  // checked in its own right.
  EXPECT_EQ(error_of({{"SKILL.md", skill_md_text("My Skill")}}, "good-name"),
            "INVALID_SKILL_NAME: imported SKILL.md frontmatter.name must use lowercase letters, numbers, '-' or '_'");
  EXPECT_EQ(error_of({{"SKILL.md", md}, {"skill.manifest.json", R"({"name": "other"})"}}),
            "SKILL_MANIFEST_INVALID: manifest.name 'other' must match skill name 'my-skill'");
  // The text after the code is itself a JSON object with its keys in ascending order, so it can be
  // parsed once the prefix is cut off.
  EXPECT_EQ(error_of({{"SKILL.md", md}, {"manifest.json", R"({"name": "my-skill"})"}}),
            R"(SKILL_PACKAGE_PATH_FORBIDDEN: {"error_code":"SKILL_PACKAGE_LEGACY_MANIFEST_ALIAS","failing_path":"manifest.json","hint":"Rename 'manifest.json' to 'skill.manifest.json' and rerun preview.","kind":"root_package_issue","reason":"Known legacy manifest alias detected at the skill root.","repair_kind":"legacy_manifest_alias","suggested_path":"skill.manifest.json"})");
  // The package itself is fine here, so the refusal can only come from the requested name.
  EXPECT_EQ(error_of({{"SKILL.md", md}}, "My Skill"),
            "INVALID_SKILL_NAME: target_name must use lowercase letters, numbers, '-' or '_'");
}

// Calls the finder directly on a folder. A file counts as a legacy manifest only if its name
// matches, in whatever letter case, and its content is an object with a telling member such as
// name or version. A list, an empty object, a lone license, broken JSON or a folder of that name
// is no issue and no error either.
TEST_F(SkillPackageCheckTest, LegacyManifestIssues) {
  struct Case {
    Files root;
    std::string found;  // "" for none, else code + " " + failing path
  };
  // With both legacy names present, _meta.json is the one reported. A skill.manifest.json next to
  // the legacy file turns the issue into a conflict, even when it is just {}.
  const std::vector<Case> cases = {
      {{{"_meta.json", R"({"name":"x"})"}, {"manifest.json", R"({"name":"x"})"}},
       "SKILL_PACKAGE_LEGACY_MANIFEST_ALIAS _meta.json"},
      {{{"Manifest.JSON", R"({"version":"1"})"}}, "SKILL_PACKAGE_LEGACY_MANIFEST_ALIAS Manifest.JSON"},
      {{{"manifest.json", R"({"name":"x"})"}, {"skill.manifest.json", "{}"}},
       "SKILL_PACKAGE_LEGACY_MANIFEST_ALIAS_CONFLICT manifest.json"},
      {{{"manifest.json", "[1]"}}, ""},
      {{{"manifest.json", "{}"}}, ""},
      {{{"manifest.json", R"({"license":"MIT"})"}}, ""},
      {{{"manifest.json", "not json"}}, ""},
      {{{"manifest.json/inner.txt", "folder"}}, ""},
  };
  for (const Case& c : cases) {
    // A new folder for each case keeps files of one row from deciding the next.
    testing::TempDir dir;
    testing::write_tree(dir.path(), c.root);
    Result<std::optional<SkillPackageIssue>> issue = find_legacy_manifest_alias(dir.path());
    ASSERT_TRUE(issue) << issue.error();
    // The result wraps an optional, so one star reaches the optional and two reach the issue.
    // Manifest.JSON is reported in its own spelling, not in lower case.
    EXPECT_EQ(*issue ? package_issue_error_code(**issue) + " " + (*issue)->failing_path : "", c.found) << c.root[0].first;
  }
  // Built without a folder, to check the wording that tells the user to merge by hand; a plain
  // alias gets a hint to rename instead.
  const SkillPackageIssue conflict = legacy_manifest_alias_conflict_issue("_meta.json");
  EXPECT_EQ(conflict.hint,
            "Merge '_meta.json' into 'skill.manifest.json' deliberately, then remove the legacy alias before retrying install.");
  EXPECT_EQ(conflict.reason, "Both '_meta.json' and 'skill.manifest.json' exist at the skill root.");
}

// Extra entries at the root give warnings, not refusals. A folder is listed once with a trailing
// slash, whatever lies in it, and LICENSE and README.md are passed over. The files c, a/x.txt and
// b are reported as a/, b, c, so the order in the archive does not matter.
TEST_F(SkillPackageCheckTest, WarningsFollowTheRootEntriesSortedByName) {
  const std::string md = skill_md_text("my-skill");
  struct Case {
    Files extra;
    std::vector<std::vector<std::string>> entries;  // per warning: kind, then entries
  };
  // One entry can appear in two warnings: run.sh is both an unusual root and a script outside
  // scripts/. An empty manifest.json is no legacy alias, yet still an unusual root.
  const std::vector<Case> cases = {
      {{{"LICENSE", "l"}, {"README.md", "r"}, {"notes.txt", "n"}}, {{"NON_CANONICAL_PACKAGE_ROOTS", "notes.txt"}}},
      {{{"tools/x.py", "x"}},
       {{"NON_CANONICAL_PACKAGE_ROOTS", "tools/"}, {"SCRIPT_LIKE_FILES_OUTSIDE_SCRIPTS", "tools/"}}},
      {{{"run.sh", "x"}}, {{"NON_CANONICAL_PACKAGE_ROOTS", "run.sh"}, {"SCRIPT_LIKE_FILES_OUTSIDE_SCRIPTS", "run.sh"}}},
      {{{"c", "c"}, {"a/x.txt", "x"}, {"b", "b"}}, {{"NON_CANONICAL_PACKAGE_ROOTS", "a/", "b", "c"}}},
      {{{"manifest.json", "{}"}}, {{"NON_CANONICAL_PACKAGE_ROOTS", "manifest.json"}}},
  };
  for (const Case& c : cases) {
    // A package without SKILL.md would be refused before any warning could be returned.
    Files files = {{"SKILL.md", md}};
    files.insert(files.end(), c.extra.begin(), c.extra.end());
    Result<SkillPackagePreview> p = preview(files);
    ASSERT_TRUE(p) << p.error();
    std::vector<std::vector<std::string>> got;
    for (const SkillPackageWarning& w : p->warnings) {
      // Flattens a warning into one row, its kind first and its entries after, so that a single
      // comparison covers number, order and content.
      got.push_back({w.kind});
      got.back().insert(got.back().end(), w.entries.begin(), w.entries.end());
    }
    EXPECT_EQ(got, c.entries) << c.extra[0].first;
  }
  Result<SkillPackagePreview> three = preview({{"SKILL.md", md}, {"c", "c"}, {"a/x.txt", "x"}, {"b", "b"}});
  ASSERT_TRUE(three);
  EXPECT_EQ(three->warnings[0].message,
            "Compatibility note: preserved non-canonical package content at a/, b, or c. Halvet allows these extra "
            "roots during import instead of rejecting the package, but only SKILL.md, skill.manifest.json, "
            "references/, scripts/, and assets/ are first-class managed roots.");
  Result<SkillPackagePreview> tools = preview({{"SKILL.md", md}, {"tools/x.py", "x"}});
  ASSERT_TRUE(tools);
  // Index 1, because the warning about unusual roots comes before the one about scripts.
  EXPECT_EQ(tools->warnings[1].message,
            "Safety note: detected script-like files outside scripts/ under tools/. They were kept for "
            "compatibility, but Halvet does not treat those locations as canonical helper-script roots.");
}

// Two entries are joined without a comma; from three on, a comma also stands before "or". An empty
// list gives an empty text.
TEST(SkillPackageChoiceList, JoinsOneToThreeEntries) {
  EXPECT_EQ(join_choice_list({}), "");
  EXPECT_EQ(join_choice_list({"a"}), "a");
  EXPECT_EQ(join_choice_list({"a", "b"}), "a or b");
  EXPECT_EQ(join_choice_list({"a", "b", "c"}), "a, b, or c");
  EXPECT_EQ(join_choice_list({"a", "b", "c", "d"}), "a, b, c, or d");
}

TEST_F(SkillPackageCheckTest, ConflictsNamesAndCounts) {
  put_official_skill("pdf");
  // An empty folder is enough for the name to count as taken.
  fs::create_directories(user_skill("pdf"));
  Result<SkillPackagePreview> both = preview({{"SKILL.md", skill_md_text("pdf")}});
  ASSERT_TRUE(both) << both.error();
  ASSERT_EQ(both->conflicts.size(), 2u);
  EXPECT_EQ(both->conflicts[0].kind, "OFFICIAL_NAME_RESERVED");
  EXPECT_EQ(both->conflicts[0].message, "Official skill 'pdf' already exists and cannot be replaced by an imported package");
  EXPECT_EQ(both->conflicts[1].kind, "USER_SKILL_EXISTS");
  EXPECT_EQ(both->conflicts[1].message, "User skill 'pdf' already exists and can be replaced during install");
  // The official skill is what blocks the install: further down, a conflict with a user entry
  // alone leaves can_install true.
  EXPECT_FALSE(both->can_install);

  // A plain file in the user folder takes the name just as a skill folder does. The requested name
  // is trimmed before the lookup, so it still hits plain.
  testing::write_tree(*manager_.user_dir, {{"plain", "a file"}});
  Result<SkillPackagePreview> file = preview({{"SKILL.md", skill_md_text("my-skill")}}, "  plain  ");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->effective_target_name, "plain");
  ASSERT_EQ(file->conflicts.size(), 1u);
  EXPECT_EQ(file->conflicts[0].kind, "USER_SKILL_EXISTS");
  EXPECT_TRUE(file->can_install);

  // A target of blanks counts as none, so the detected name is used.
  Result<SkillPackagePreview> p = preview({{"SKILL.md", skill_md_text("my-skill", "  Does things  ")},
                                           {"scripts/run.py", "1"},
                                           {"scripts2/run.py", "2"},
                                           {"references/a/b.md", "3"},
                                           {"skill.manifest.json", "{}"}},
                                          "   ");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->detected_name, "my-skill");
  EXPECT_EQ(p->effective_target_name, "my-skill");
  EXPECT_EQ(p->description, "Does things");
  EXPECT_EQ(p->author, "");
  EXPECT_EQ(p->package_format, "skill");
  EXPECT_EQ(p->package_path, package("pkg.skill").string());
  // All five files count, SKILL.md and the manifest included. The script count is 1 because
  // scripts2/ merely shares the first letters of scripts/, and the reference is found although it
  // lies one folder deeper.
  EXPECT_EQ(p->file_summary, (SkillPackageFileSummary{.file_count = 5,
                                                      .has_manifest = true,
                                                      .script_count = 1,
                                                      .reference_count = 1,
                                                      .asset_count = 0,
                                                      .has_scripts = true,
                                                      .has_references = true,
                                                      .has_assets = false}));
  // Declared order for the front end, sorted keys for tool results; the same values.
  const std::string ordered = to_json_text(to_ordered_json(*p));
  EXPECT_TRUE(ordered.starts_with(R"({"package_path":)")) << ordered;
  EXPECT_NE(ordered.find(R"("author":"","description":"Does things","file_summary":{"file_count":5,"has_manifest":true,"script_count":1)"),
            std::string::npos)
      << ordered;
  EXPECT_TRUE(ordered.ends_with(R"("conflicts":[],"can_install":true})")) << ordered;
  const Json sorted = to_json(*p);
  // Parsing the ordered text back gives the same value, which shows that the two forms differ in
  // member order alone.
  EXPECT_EQ(sorted, Json::parse(ordered));
  EXPECT_TRUE(to_json_text(sorted).starts_with(R"({"author":"","can_install":true,"conflicts":[])"));
}

TEST_F(SkillPackageCheckTest, AFailedPreviewLogsItsReasonCutTo160Characters) {
  // The name goes down one folder and up two, so it ends above the package root. Its 488
  // characters make the error far longer than the limit for the log.
  const std::string long_name = std::string(480, 'x') + "/../../y";
  Result<SkillPackagePreview> p = preview({{"SKILL.md", skill_md_text("my-skill")}, {long_name, "y"}});
  ASSERT_FALSE(p);
  // The caller gets the whole name; only the logged reason is shortened.
  EXPECT_EQ(p.error(), "SKILL_PACKAGE_PATH_FORBIDDEN: archive entry '" + long_name + "' escapes package root");
  const std::vector<nlohmann::json> events = home_.log_events("skill.package.preview.failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["package_path"], package("pkg.skill").string());
  // The marker is added after the cut, so the logged text is longer than 160 characters. Here 45
  // of them are the message up to the opening quote, which leaves 115 of the name.
  EXPECT_EQ(events[0]["reason"], p.error().substr(0, 160) + "...[truncated]");
}

TEST_F(SkillPackageCheckTest, StagingASkillFolder) {
  testing::TempDir source;
  const fs::path skill = source.path() / "my-skill";
  testing::write_tree(skill, {{"SKILL.md", skill_md_text("my-skill")}, {".hidden", "h"}, {"__pycache__/x.pyc", "c"}});
  // The second argument becomes part of the temporary folder's name, as checked below.
  Result<StagedSourceZip> staged = stage_source_dir_zip(skill, "preview_dir");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->zip_path, staged->temp_dir / "staged-source.zip");
  EXPECT_TRUE(staged->temp_dir.filename().string().starts_with("halvet_skill_package_preview_dir_"));
  const auto entries = testing::read_zip(staged->zip_path);
  // Hidden files and __pycache__ are left out of the archive, so one of three files remains.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].first, "SKILL.md");
  // After a successful staging the folder belongs to the caller, who has to remove it; left here,
  // it would still be around for the later checks on temporary entries.
  fs::remove_all(staged->temp_dir);

  Result<SkillPackagePreview> folder = preview_source_dir(manager_, skill, std::nullopt);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->package_format, "directory");
  // The preview names the folder the user gave, not the staged archive it was made from, and
  // removes that archive itself.
  EXPECT_EQ(folder->package_path, skill.string());
  EXPECT_EQ(temp_names(), std::vector<std::string>{});

  Result<StagedSourceZip> file = stage_source_dir_zip(skill / "SKILL.md", "preview_dir");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "SKILL_SOURCE_DIR_INVALID: '" + (skill / "SKILL.md").string() + "' must resolve to a directory");
  Result<StagedSourceZip> missing = stage_source_dir_zip(source.path() / "nope", "preview_dir");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "SKILL_SOURCE_DIR_NOT_FOUND: " + (source.path() / "nope").string());

  // Staging skips everything in this folder, and the preview then refuses it as empty.
  const fs::path hidden_only = source.path() / "hidden-only";
  testing::write_tree(hidden_only, {{".git/config", "c"}});
  Result<SkillPackagePreview> empty = preview_source_dir(manager_, hidden_only, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "SKILL_PACKAGE_EMPTY: no files found in package");

  // This comes last because the link stays in the skill folder and would make any later staging of
  // it fail.
  fs::create_directories(skill / "references");
  fs::create_symlink("/etc/hostname", skill / "references" / "latest");
  Result<StagedSourceZip> linked = stage_source_dir_zip(skill, "preview_dir");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "SKILL_PACKAGE_PATH_FORBIDDEN: symbolic links are not supported while packaging ('references/latest')");
  // A failed staging returns no path, so it has to clean up after itself.
  EXPECT_EQ(temp_names(), std::vector<std::string>{});
}

}  // namespace
}  // namespace halvet
