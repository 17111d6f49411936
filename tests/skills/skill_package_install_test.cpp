// Installing packages into the user skill root: a new skill, replacement with and without
// permission, blocked names, a different target name, a refused target, a failed state
// update rolled back to the old skill byte for byte, moves across file systems through the
// rename seam, and a backup kept when it cannot be moved back.
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skills/skill_package_install.h"
#include "skills/skill_store.h"
#include "skills/skills_state.h"
#include "skill_package_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::skill_md_text;
using Files = std::vector<std::pair<std::string, std::string>>;

// Restores the real rename when a test ends.
struct RenameSeam {
  // Setting a rename returns the one in place before, which is kept for the destructor. Build the
  // object in place, as the emplace calls do: the destructor of a copy would put the old rename
  // back too early.
  explicit RenameSeam(SkillDirRename rename) { previous = set_skill_dir_rename(std::move(rename)); }
  ~RenameSeam() { set_skill_dir_rename(std::move(previous)); }
  SkillDirRename previous;
};

// Acts like rename(2) between two file systems: it reports the error code as its return value,
// where 0 would mean success, and moves nothing. Every move then has to take the copy fallback.
int cross_device(const fs::path&, const fs::path&) { return EXDEV; }

class SkillPackageInstallTest : public testing::SkillPackageTest {
 protected:
  // The default name is reused, so each call replaces the package of the one before.
  fs::path pack(const Files& files, const std::string& name = "pkg.skill") {
    testing::write_package_files(package(name), files);
    return package(name);
  }
  // Runs one install and checks that the temporary folder is empty afterwards, whether it worked
  // or not: neither the unpacked package nor a backup may remain. A test that expects a backup to
  // stay has to call the install directly.
  Result<SkillPackageInstallResult> install(const Files& files, const std::optional<std::string>& target = std::nullopt,
                                            bool replace = false) {
    Result<SkillPackageInstallResult> out = install_skill_from_staging(manager_, pack(files), target, replace);
    EXPECT_EQ(temp_names(), std::vector<std::string>{});
    return out;
  }
};

TEST_F(SkillPackageInstallTest, NewAndReplacedSkills) {
  // The whole sequence runs twice, once with real renames and once with every rename refused, and
  // must give the same results.
  for (const bool across_devices : {false, true}) {
    SCOPED_TRACE(across_devices ? "copy fallback" : "rename");
    // Declared inside the loop so the real rename is back at the end of each round.
    std::optional<RenameSeam> seam;
    if (across_devices) seam.emplace(cross_device);
    // Clears the skill the first round installed; otherwise the second round's first install would
    // be refused as a duplicate.
    fs::remove_all(user_skill("my-skill"));
    // Leaves a disabled entry for a skill that is not there. A fresh install has to drop it, or
    // the new skill would start out disabled; the check of the skills state below looks for that.
    ASSERT_TRUE(set_skill_disabled_state(manager_, "my-skill", true, std::string("old")));
    Result<SkillPackageInstallResult> fresh =
        install({{"my-skill/SKILL.md", skill_md_text("my-skill")}, {"my-skill/scripts/run.py", "v1"}});
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->skill, "my-skill");
    EXPECT_EQ(fresh->path, user_skill("my-skill").string());
    EXPECT_FALSE(fresh->replaced_existing);
    EXPECT_EQ(fresh->preview.detected_name, "my-skill");
    EXPECT_FALSE(read_skills_state(manager_).skills.contains("my-skill"));
    EXPECT_EQ(testing::tree_listing(user_skill("my-skill")),
              (std::vector<std::string>{"SKILL.md", "assets/", "references/", "scripts/", "scripts/run.py"}));

    // The same skill in the flat layout this time, so a replacement need not have the layout of
    // the first install.
    const Files v2 = {{"SKILL.md", skill_md_text("my-skill")}, {"scripts/run.py", "v2"}};
    Result<SkillPackageInstallResult> refused = install(v2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "SKILL_ALREADY_EXISTS: 'my-skill' (set replace_existing=true to overwrite the user skill)");
    // The refusal came before the installed files were touched.
    EXPECT_EQ(testing::slurp(user_skill("my-skill") / "scripts/run.py"), "v1");

    Result<SkillPackageInstallResult> replaced = install(v2, std::nullopt, true);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_TRUE(replaced->replaced_existing);
    EXPECT_EQ(testing::slurp(user_skill("my-skill") / "scripts/run.py"), "v2");
    const std::string text = to_json_text(to_ordered_json(*replaced));
    // The search covers four neighbouring keys, so it pins their order; the leading comma shows
    // that other fields come before them.
    EXPECT_NE(text.find(R"(,"skill":"my-skill","source":"user","status":"active","path":)"), std::string::npos) << text;
  }
  // These packages came from the packages folder, not from the repair folder, so the repair event
  // must not appear.
  EXPECT_TRUE(home_.log_events("skill.package.install.after_repair.succeeded").empty());
}

TEST_F(SkillPackageInstallTest, BlockedNamesAndRefusedTargets) {
  put_official_skill("pdf");
  // A user skill of the same name exists as well, yet the official one decides: the answer is the
  // same with and without permission to replace.
  put_user_skill("pdf");
  for (const bool replace : {false, true}) {
    Result<SkillPackageInstallResult> blocked = install({{"SKILL.md", skill_md_text("pdf")}}, std::nullopt, replace);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              "SKILL_PACKAGE_INSTALL_BLOCKED: Official skill 'pdf' already exists and cannot be replaced by an imported package");
  }
  testing::write_tree(*manager_.user_dir, {{"plain", "a file"}});
  // The package would install under its own name; only the target makes it collide with the plain
  // file. Permission to replace covers skill folders, not other files.
  Result<SkillPackageInstallResult> file = install({{"SKILL.md", skill_md_text("my-skill")}}, "plain", true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(),
            "SKILL_INSTALL_FORBIDDEN: target path '" + user_skill("plain").string() + "' exists and is not a directory");
  EXPECT_EQ(testing::slurp(user_skill("plain")), "a file");
  // Without that permission the name counts as taken first, and the kind of file is not what gets
  // reported.
  EXPECT_TRUE(install({{"SKILL.md", skill_md_text("my-skill")}}, "plain", false).error().starts_with("SKILL_ALREADY_EXISTS"));

  // Works on a copy, so the fixture's manager keeps its user root.
  SkillManager without_user = manager_;
  without_user.user_dir.reset();
  EXPECT_EQ(install_skill_from_staging(without_user, pack({{"SKILL.md", skill_md_text("x1")}}), std::nullopt, false).error(),
            "User skills directory unavailable");
}

TEST_F(SkillPackageInstallTest, ATargetNameRenamesFrontMatterAndManifest) {
  Result<SkillPackageInstallResult> installed =
      install({{"SKILL.md", skill_md_text("my-skill", "Keeps lines", "author: Ann\n")},
               {"skill.manifest.json", R"({"name": "my-skill", "version": "1.0"})"}},
              "other-name");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->skill, "other-name");
  // The preview still gives the name found in the package, while skill gives the one installed.
  EXPECT_EQ(installed->preview.detected_name, "my-skill");
  // Compared as whole text: only the name line changes, and the author line and the body survive.
  EXPECT_EQ(testing::slurp(user_skill("other-name") / "SKILL.md"),
            "---\nname: other-name\ndescription: Keeps lines\nauthor: Ann\n---\nbody\n");
  // Parsed before comparing, so the layout of the rewritten JSON does not matter.
  const nlohmann::json manifest = nlohmann::json::parse(testing::slurp(user_skill("other-name") / "skill.manifest.json"));
  EXPECT_EQ(manifest["name"], "other-name");
  EXPECT_EQ(manifest["version"], "1.0");
}

TEST_F(SkillPackageInstallTest, AFailedStateUpdateBringsTheOldSkillBack) {
  for (const bool across_devices : {false, true}) {
    SCOPED_TRACE(across_devices ? "copy fallback" : "rename");
    std::optional<RenameSeam> seam;
    if (across_devices) seam.emplace(cross_device);
    fs::remove_all(user_skill("my-skill"));
    // The first round left a folder at this path; it has to go before the next round sets up its
    // skill.
    fs::remove_all(*manager_.state_path);
    put_user_skill("my-skill", {{"scripts/old.py", "old"}, {"references/deep/a.md", "a"}});
    // The files with their contents, taken before the install, so the comparison at the end also
    // catches a leftover new.py or a changed SKILL.md.
    const auto before = testing::tree_files(user_skill("my-skill"));
    // A folder where skills_state.json belongs: the state file cannot be written.
    fs::create_directories(*manager_.state_path);
    // The helper also checks the temporary folder, so the backup has to be used up by the rollback
    // and not just copied from.
    Result<SkillPackageInstallResult> failed =
        install({{"SKILL.md", skill_md_text("my-skill")}, {"scripts/new.py", "new"}}, std::nullopt, true);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("SKILL_INSTALL_STATE_SYNC_FAILED: ")) << failed.error();
    EXPECT_EQ(testing::tree_files(user_skill("my-skill")), before);
  }
}

TEST_F(SkillPackageInstallTest, ABackupThatCannotBeMovedBackIsKept) {
  put_user_skill("my-skill", {{"scripts/old.py", "old"}});
  fs::create_directories(user_skill("my-skill") / "references");
  // The link matters only on the way back: a rename carries it along unread, but the copy fallback
  // refuses it.
  fs::create_symlink("/etc/hostname", user_skill("my-skill") / "references" / "latest");
  fs::create_directories(*manager_.state_path);
  // Renames into the temporary folder work; the way back is refused, and the copy fallback
  // refuses the old skill's link, so the backup cannot return.
  const fs::path temp = temp_dir();
  // Matches only moves of a direct child of the temporary folder into the user root, which is the
  // backup's way home. An unpacked skill lies one level deeper, in its import's own folder, so its
  // move is not caught. The lambda refers to temp, which is declared earlier and so outlives the
  // seam.
  RenameSeam seam([&](const fs::path& from, const fs::path& to) {
    if (from.parent_path() == temp && to.parent_path() == *manager_.user_dir) return EXDEV;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  });
  // Called directly because the install helper would fail on the backup that is meant to stay.
  Result<SkillPackageInstallResult> failed =
      install_skill_from_staging(manager_, pack({{"SKILL.md", skill_md_text("my-skill")}}), std::nullopt, true);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("SKILL_INSTALL_STATE_SYNC_FAILED: ")) << failed.error();
  const std::vector<nlohmann::json> events = home_.log_events("skill.package.install.rollback_failed");
  ASSERT_EQ(events.size(), 1u);
  // The log event tells where the backup lies, so the test follows it as a user would have to.
  const fs::path backup = events[0]["backup_path"].get<std::string>();
  EXPECT_TRUE(backup.filename().string().starts_with("halvet_skill_backup_install_my-skill_")) << backup;
  EXPECT_EQ(testing::slurp(backup / "scripts/old.py"), "old");
  // The backup is the one thing left; the unpacked package was still cleaned up.
  EXPECT_EQ(temp_names(), std::vector<std::string>{backup.filename().string()});
  // The new skill is gone too: a failed rollback leaves no skill under the name rather than one
  // whose state was never saved.
  EXPECT_FALSE(fs::exists(user_skill("my-skill")));
}

TEST_F(SkillPackageInstallTest, FromAFolderAndFromRepairStaging) {
  testing::TempDir source;
  testing::write_tree(source.path() / "src", {{"SKILL.md", skill_md_text("from-dir")}});
  Result<SkillPackageInstallResult> folder =
      install_skill_from_dir(manager_, source.path() / "src", std::nullopt, false);
  ASSERT_TRUE(folder) << folder.error();
  // A folder install reports "directory" as its format and the source folder as its package path.
  EXPECT_EQ(folder->preview.package_format, "directory");
  EXPECT_EQ(folder->preview.package_path, (source.path() / "src").string());
  EXPECT_EQ(temp_names(), std::vector<std::string>{});

  Result<fs::path> staging = skill_package_repairs_dir();
  ASSERT_TRUE(staging);
  // Placed in the repair folder itself, which sets this install apart from the ones that must log
  // no repair event.
  testing::write_package_files(*staging / "fixed-repaired-1.skill", {{"SKILL.md", skill_md_text("fixed")}});
  Result<SkillPackageInstallResult> repaired =
      install_skill_from_staging(manager_, *staging / "fixed-repaired-1.skill", std::nullopt, false);
  ASSERT_TRUE(repaired) << repaired.error();
  const std::vector<nlohmann::json> events = home_.log_events("skill.package.install.after_repair.succeeded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["skill"], "fixed");
  EXPECT_EQ(events[0]["package_path"], (*staging / "fixed-repaired-1.skill").string());
}

TEST_F(SkillPackageInstallTest, BackupPathsAreNamedByLabelAndTime) {
  Result<fs::path> backup = skill_backup_path("install_x");
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->parent_path(), temp_dir());
  const std::string name = backup->filename().string();
  ASSERT_TRUE(name.starts_with("halvet_skill_backup_install_x_")) << name;
  // Searches from the end of the prefix for anything but a digit; npos means the time part is
  // purely numeric.
  EXPECT_EQ(name.find_first_not_of("0123456789", std::string("halvet_skill_backup_install_x_").size()), std::string::npos);
  // The call only works out a path. Creating the folder is left to the move that uses it.
  EXPECT_FALSE(fs::exists(*backup));
}

}  // namespace
}  // namespace halvet
