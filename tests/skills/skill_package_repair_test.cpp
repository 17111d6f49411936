// Repairing packages: loose root files moved by extension or content, legacy manifests
// migrated or merged (and a conflict handed to chat), the pass limit, the repaired
// package's name, the chat fallback of import errors, and the flow's events.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skills/skill_package_import.h"
#include "skills/skill_package_repair.h"
#include "skills/skill_store.h"
#include "skill_package_fixture.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::skill_md_text;
using Files = std::vector<std::pair<std::string, std::string>>;

// Flattens each change into one "kind from -> to risk" string, so a single comparison pins the
// kinds, paths, risks and also the order in which the repair made them.
std::vector<std::string> change_lines(const SkillPackageRepairResult& r) {
  std::vector<std::string> out;
  for (const SkillPackageRepairChange& c : r.changes)
    out.push_back(c.kind + " " + c.from_path + " -> " + c.to_path + " " + std::string(behavior_risk_text(c.behavior_risk)));
  return out;
}

// Fixture for driving the repair on real archives. The base fixture supplies the manager, the
// package folder, the temp folder listing and the event log that the tests read.
class SkillPackageRepairTest : public testing::SkillPackageTest {
 protected:
  // Writes the files as an archive, repairs it and hands back the raw result, so a test can look
  // at refusals as well as successes. Calls with the same name use the same package path, so a
  // test that repairs several packages holds on to results, not archives.
  Result<SkillPackageRepairResult> repair(const Files& files, const std::string& name = "pkg.skill",
                                          const std::optional<std::string>& target = std::nullopt) {
    testing::write_package_files(package(name), files);
    Result<SkillPackageRepairResult> out = repair_skill_package(manager_, package(name), target);
    // Runs after successes and refusals alike: a working folder left in temp by any outcome fails
    // the test that caused it.
    EXPECT_EQ(temp_names(), std::vector<std::string>{});
    return out;
  }
  // The files of the repaired package, read back through the import.
  std::vector<std::pair<std::string, std::string>> repaired_files(const SkillPackageRepairResult& r) {
    // A result without an archive reads as an empty list, which keeps the optional from being
    // dereferenced below.
    if (!r.repaired_package_path) return {};
    Result<ImportedSkillPackage> imported = import_skill_package(*r.repaired_package_path, "check");
    // The import error is returned as if it were a file entry, so its text shows up in the failed
    // comparison.
    if (!imported) return {{"import failed", imported.error()}};
    // The tree has to be read before temp_dir goes, because the files lie in the import's temp
    // folder and removing that folder falls to the caller.
    auto files = testing::tree_files(imported->skill_dir);
    fs::remove_all(imported->temp_dir);
    return files;
  }
  // Names of the direct entries of the repairs folder, files and folders alike. The iterator
  // throws if the folder does not exist and gives no fixed order, so the result suits a check for
  // emptiness.
  std::vector<std::string> staging_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(*skill_package_repairs_dir())) names.push_back(e.path().filename().string());
    return names;
  }
};

// A package that already passes is a success with a preview of the original: the attempt is
// logged, but neither a repair nor a chat fallback.
TEST_F(SkillPackageRepairTest, NothingToRepairWritesNoArchive) {
  Result<SkillPackageRepairResult> r = repair({{"SKILL.md", skill_md_text("my-skill")}, {"README.md", "r"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->needs_chat_fallback);
  EXPECT_FALSE(r->auto_repair_applied);
  EXPECT_FALSE(r->repaired_package_path);
  ASSERT_TRUE(r->preview);
  EXPECT_EQ(r->preview->package_path, package("pkg.skill").string());
  EXPECT_EQ(r->impact_summary, "No automatic repair was needed. The package preview already passes as-is.");
  // Covers two things at once: no archive was written and no working folder stayed behind.
  EXPECT_EQ(staging_names(), std::vector<std::string>{});
  EXPECT_EQ(home_.log_events("skill.package.repair.attempted").size(), 1u);
  EXPECT_TRUE(home_.log_events("skill.package.repair.auto_fixed").empty());
  EXPECT_TRUE(home_.log_events("skill.package.repair.chat_fallback").empty());
  // The literal prefix is 26 characters long and 26 + 34 = 60, so this pins the first JSON key and
  // the start of its value without depending on the fields that follow.
  EXPECT_EQ(to_json_text(to_ordered_json(*r)).substr(0, 60),
            R"({"original_package_path":")" + package("pkg.skill").string().substr(0, 34));
}

// Fourteen files go in, seven are moved and seven stay: three accepted root files, the unparsable
// manifest.json and the three files already under references/recovered, which are there to force
// name clashes.
TEST_F(SkillPackageRepairTest, LooseRootFilesMoveByExtensionOrContent) {
  const std::string md = skill_md_text("my-skill");
  // The length argument of data.bin keeps its NUL byte in the string, where a plain literal would
  // end at "a". That byte marks binary content and sends the file to assets, while the
  // extensionless but readable "run" goes to references.
  Result<SkillPackageRepairResult> r = repair({{"SKILL.md", md},
                                               {"README.md", "r"},
                                               {"LICENSE", "l"},
                                               {"notes.txt", "n"},
                                               {"tool.py", "t"},
                                               {"logo.PNG", "p"},
                                               {"run", "echo text"},
                                               {"data.bin", std::string("a\0b", 3)},
                                               {"manifest.json", "not json"},
                                               {"_meta.json", R"({"license": "MIT"})"},
                                               {"references/recovered/notes.txt", "taken"},
                                               {"references/recovered/notes_2.txt", "taken too"},
                                               {"references/recovered/Makefile", "taken"},
                                               {"Makefile", "all:"}},
                                              "My Skill 2.skill");
  ASSERT_TRUE(r) << r.error();
  // Moves come in byte order of the path: upper case, then the underscore, then lower case. A
  // clash counts up from _2 until a name is free, before the extension: notes.txt and notes_2.txt
  // are taken, so notes_3.txt. Makefile has no extension, so the number ends the name. _meta.json
  // holds just a license, so it is moved like any loose file instead of becoming a manifest.
  EXPECT_EQ(change_lines(*r), (std::vector<std::string>{
                                  "root_file_relocated Makefile -> references/recovered/Makefile_2 low",
                                  "root_file_relocated _meta.json -> references/recovered/_meta.json low",
                                  "root_file_relocated data.bin -> assets/recovered/data.bin low",
                                  "root_file_relocated logo.PNG -> assets/recovered/logo.PNG low",
                                  "root_file_relocated notes.txt -> references/recovered/notes_3.txt low",
                                  "root_file_relocated run -> references/recovered/run low",
                                  "root_file_relocated tool.py -> scripts/recovered/tool.py low",
                              }));
  EXPECT_EQ(r->changes[0].summary, "Moved unsupported root file 'Makefile' into 'references/recovered/Makefile_2'.");
  EXPECT_TRUE(r->auto_repair_applied);
  EXPECT_EQ(r->impact_summary,
            "Applied 7 structural repair(s). Only package layout was normalized; the original package was left untouched.");
  ASSERT_TRUE(r->repaired_package_path);
  const fs::path repaired(*r->repaired_package_path);
  // The archive goes into the repairs folder, not beside the user's package.
  EXPECT_EQ(repaired.parent_path(), *skill_package_repairs_dir());
  const std::string name = repaired.filename().string();
  // Both ends of the name are checked and the part between them is left open. The spaces of "My
  // Skill 2" have become hyphens.
  EXPECT_TRUE(name.starts_with("My-Skill-2-repaired-") && name.ends_with(".skill")) << name;
  ASSERT_TRUE(r->preview);
  // After a repair the preview describes the new archive, unlike the case without changes, where
  // it describes the original.
  EXPECT_EQ(r->preview->package_path, *r->repaired_package_path);
  std::vector<std::string> paths;
  // Compares the paths alone, since the moves are the subject here and the contents play no part.
  for (const auto& [path, text] : repaired_files(*r)) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"LICENSE", "README.md", "SKILL.md", "assets/recovered/data.bin",
                                             "assets/recovered/logo.PNG", "manifest.json",
                                             "references/recovered/Makefile", "references/recovered/Makefile_2",
                                             "references/recovered/_meta.json", "references/recovered/notes.txt",
                                             "references/recovered/notes_2.txt", "references/recovered/notes_3.txt",
                                             "references/recovered/run", "scripts/recovered/tool.py"}));
  const std::vector<nlohmann::json> fixed = home_.log_events("skill.package.repair.auto_fixed");
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0]["changes"], 7);
  // The user's package is only read.
  EXPECT_EQ(testing::read_zip(package("My Skill 2.skill")).size(), 14u);
}

// Four stages of the same rule: one legacy manifest becomes the manifest, a second is merged into
// it, a legacy file with nothing new to add is dropped, and a contradiction stops the repair.
TEST_F(SkillPackageRepairTest, LegacyManifestsAreMigratedThenMerged) {
  const std::string md = skill_md_text("my-skill");
  // The odd case of Manifest.JSON shows that legacy names are recognised regardless of letter
  // case, while the target name is fixed.
  Result<SkillPackageRepairResult> migrated =
      repair({{"SKILL.md", md}, {"Manifest.JSON", R"({"name": "my-skill", "version": "2.0", "tests": ["t1"]})"}});
  ASSERT_TRUE(migrated) << migrated.error();
  EXPECT_EQ(change_lines(*migrated),
            std::vector<std::string>{"manifest_migrated Manifest.JSON -> skill.manifest.json medium"});
  EXPECT_EQ(migrated->changes[0].summary, "Migrated legacy manifest 'Manifest.JSON' into 'skill.manifest.json'.");
  // A medium risk change switches the summary to the wording about installation behavior; the low
  // risk moves in the test above get the layout wording.
  EXPECT_EQ(migrated->impact_summary,
            "Applied 1 structural repair(s). Manifest/runtime metadata was normalized, so installation behavior may "
            "change slightly, but the original package was left untouched.");
  const auto files = repaired_files(*migrated);
  // The size is asserted first because the next lines index the list. 'S' sorts before 's', so
  // SKILL.md is entry 0 and the manifest entry 1.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].first, "skill.manifest.json");
  EXPECT_EQ(nlohmann::json::parse(files[1].second)["tests"], nlohmann::json::array({"t1"}));

  // '_' sorts before 'm', so _meta.json is handled first and creates skill.manifest.json, and
  // manifest.json then finds a manifest to merge into. The description is equal in both and does
  // not conflict; credentials and tests each come from one side and both survive.
  Result<SkillPackageRepairResult> both = repair({{"SKILL.md", md},
                                                  {"_meta.json", R"({"description": "d", "credentials": ["K"]})"},
                                                  {"manifest.json", R"({"description": "d", "tests": ["t"]})"}});
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(change_lines(*both), (std::vector<std::string>{"manifest_migrated _meta.json -> skill.manifest.json medium",
                                                           "manifest_merged manifest.json -> skill.manifest.json medium"}));
  const nlohmann::json merged = nlohmann::json::parse(repaired_files(*both)[1].second);
  EXPECT_EQ(merged["credentials"], nlohmann::json::array({"K"}));
  EXPECT_EQ(merged["tests"], nlohmann::json::array({"t"}));

  // Equal or empty legacy fields: the present manifest stays byte for byte, the legacy file goes.
  const std::string present = R"({"name": "my-skill", "description": "d", "tests": ["t"]})";
  // The empty credentials list counts as nothing to add, so the present manifest is not rewritten.
  // Dropping the legacy file is still recorded as a merge.
  Result<SkillPackageRepairResult> same = repair({{"SKILL.md", md},
                                                  {"skill.manifest.json", present},
                                                  {"manifest.json", R"({"description": "d", "tests": ["t"], "credentials": []})"}});
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(change_lines(*same), std::vector<std::string>{"manifest_merged manifest.json -> skill.manifest.json medium"});
  EXPECT_EQ(repaired_files(*same), (std::vector<std::pair<std::string, std::string>>{{"SKILL.md", md},
                                                                                    {"skill.manifest.json", present}}));

  // Both sides set runtime, to 3.11 and 3.12, and the repair does not choose between them. The
  // call itself succeeds: the conflict is reported through needs_chat_fallback, not as an error.
  Result<SkillPackageRepairResult> conflict =
      repair({{"SKILL.md", md},
              {"skill.manifest.json", R"({"description": "d", "runtime": {"python_version": "3.11"}})"},
              {"manifest.json", R"({"description": "d", "runtime": {"python_version": "3.12"}})"}});
  ASSERT_TRUE(conflict) << conflict.error();
  EXPECT_TRUE(conflict->needs_chat_fallback);
  EXPECT_FALSE(conflict->auto_repair_applied);
  EXPECT_FALSE(conflict->preview);
  EXPECT_EQ(conflict->impact_summary,
            "Automatic repair could not finish safely. Continue in chat. Reason: Automatic repair found conflicting "
            "manifest field 'runtime'.");
  // The merge was refused before it became a change, hence 0. The log gathers events over the
  // whole test, so the latest one is read.
  EXPECT_EQ(home_.log_events("skill.package.repair.chat_fallback").back()["changes"], 0);
}

// Shows that changes already made are still reported when the repair ends in a fallback, whether
// the loop ran out or the final check refused the result.
TEST_F(SkillPackageRepairTest, PassLimitAndFailingFinalChecks) {
  // The two counts sit on either side of the limit. With one move per pass, 63 moves leave a pass
  // that can find nothing more to do, while 64 moves use up the passes and end in chat.
  for (const int loose : {63, 64}) {
    Files files = {{"SKILL.md", skill_md_text("my-skill")}};
    // Starting at 100 keeps the numbers three digits long, f100 to f163 at most, so the names sort
    // in numeric order.
    for (int i = 0; i < loose; ++i) files.emplace_back("f" + std::to_string(100 + i) + ".txt", "x");
    Result<SkillPackageRepairResult> r = repair(files);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->changes.size(), static_cast<std::size_t>(loose));
    EXPECT_EQ(r->needs_chat_fallback, loose == 64);
    if (loose == 64) {
      EXPECT_EQ(r->impact_summary,
                "Halvet applied 64 structural change(s), but automatic repair could not finish safely. Continue in "
                "chat. Reason: Repair loop exceeded the safety limit.");
    }
  }
  // The two loose files can be moved, but no move cures the skill name, so the final check fails.
  // auto_repair_applied therefore says that changes were made, not that a package came out:
  // preview and path both stay empty.
  Result<SkillPackageRepairResult> bad =
      repair({{"SKILL.md", skill_md_text("Bad Name")}, {"notes.txt", "n"}, {"tool.py", "t"}});
  ASSERT_TRUE(bad) << bad.error();
  EXPECT_TRUE(bad->needs_chat_fallback);
  EXPECT_TRUE(bad->auto_repair_applied);
  EXPECT_EQ(bad->changes.size(), 2u);
  EXPECT_FALSE(bad->preview);
  EXPECT_FALSE(bad->repaired_package_path);
}

// Import errors split in two: a layout that a person could sort out becomes a successful result
// with a chat fallback, while a wrong format or an excessive size is returned as an error.
TEST_F(SkillPackageRepairTest, ImportErrorsGoToChatOrBack) {
  const std::string layout =
      "SKILL_PACKAGE_LAYOUT_INVALID: expected either flat package files or one top-level skill directory";
  // Two top-level folders with a SKILL.md each are neither flat files nor a single skill
  // directory, so there is no way to tell which one is meant.
  Result<SkillPackageRepairResult> chat = repair({{"a/SKILL.md", "a"}, {"b/SKILL.md", "b"}});
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_TRUE(chat->needs_chat_fallback);
  EXPECT_FALSE(chat->auto_repair_applied);
  EXPECT_TRUE(chat->changes.empty());
  EXPECT_EQ(chat->impact_summary, "Automatic repair could not finish safely. Continue in chat. Reason: " + layout);
  const std::vector<nlohmann::json> fallback = home_.log_events("skill.package.repair.chat_fallback");
  ASSERT_EQ(fallback.size(), 1u);
  // The event carries the bare import error; the sentence about continuing in chat is added just
  // for the summary.
  EXPECT_EQ(fallback[0]["reason"], layout);
  EXPECT_EQ(fallback[0]["package_path"], package("pkg.skill").string());

  // A plain file is written here instead of an archive, and the refusal names the expected
  // extensions. It is logged as handle_error, not as a chat fallback.
  testing::write_tree(packages_.path(), {{"notes.txt", "x"}});
  Result<SkillPackageRepairResult> text = repair_skill_package(manager_, package("notes.txt"), std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "SKILL_PACKAGE_FORMAT_UNSUPPORTED: expected .skill or .zip");
  ASSERT_EQ(home_.log_events("skill.package.repair.handle_error").size(), 1u);
  // A size refusal is no chat matter either.
  testing::write_package_files(package("ok.skill"), {{"SKILL.md", skill_md_text("my-skill")}});
  // The package is valid, so the one-byte limit is the sole cause of the refusal. Limits not named
  // in the braces keep their defaults.
  Result<SkillPackageRepairResult> big =
      repair_skill_package(manager_, package("ok.skill"), std::nullopt, {.max_total_bytes = 1});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "SKILL_PACKAGE_TOO_LARGE: expands beyond 1 bytes");
}

// The suffix is passed in, which makes the whole name predictable here.
TEST(SkillPackageRepairName, StemAndExtension) {
  EXPECT_EQ(repaired_package_file_name("/p/My Skill 2.skill", "7"), "My-Skill-2-repaired-7.skill");
  // A stem of nothing but spaces leaves no usable characters, so a fixed stem takes its place.
  EXPECT_EQ(repaired_package_file_name("/p/   .skill", "7"), "skill-package-repaired-7.skill");
  // The accented letter is two UTF-8 bytes but yields one hyphen, so a run of replaced bytes
  // collapses. Underscore and hyphen are kept, as is the upper case of the extension.
  EXPECT_EQ(repaired_package_file_name("/p/caf\xC3\xA9_x-y.ZIP", "7"), "caf-_x-y-repaired-7.ZIP");
}

}  // namespace
}  // namespace halvet
