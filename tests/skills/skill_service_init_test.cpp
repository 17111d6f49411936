// The start-up sweep: leftover package folders removed, backups of user skills moved into the
// trash instead of deleted, interrupted swaps in a skill root put back, repair staging
// emptied of folders, and only the default user root swept.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/app_paths.h"
#include "skills/skill_service_init.h"
#include "skills/skill_store.h"
#include "skill_package_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::skill_md_text;
using testing::tree_listing;

class SkillServiceInitTest : public testing::SkillPackageTest {};

// Each root gets leftovers of several kinds next to folders that merely look similar, so the sweep
// is tested for what it spares as much as for what it removes.
TEST_F(SkillServiceInitTest, SweepKeepsEveryCopyOfAUserSkill) {
  const fs::path temp = temp_dir();
  // The package prefix alone is enough for removal, even with nothing after it, while
  // halvet_skill_other shares just the shorter prefix and stays.
  testing::write_tree(temp, {{"halvet_skill_package_prepare_1_u/skill/SKILL.md", "x"},
                             {"halvet_skill_package_/f", "x"},
                             {"halvet_skill_other/keep", "x"},
                             {"halvet_skill_backup_install_my-skill_5/SKILL.md", skill_md_text("my-skill")},
                             {"halvet_skill_backup_install_my-skill_5/scripts/run.py", "print(1)"}});
  const fs::path hub = *hub_skills_dir();
  // Three interrupted swaps: x has a backup and no folder, so the backup is put back as x; y has
  // both, so the current folder wins and the old copy goes; z has just a staging folder, which may
  // be incomplete and is dropped.
  testing::write_tree(hub, {{".x.backup-0f0e/SKILL.md", skill_md_text("x")},
                            {".y.backup-1a2b/SKILL.md", "old y"},
                            {"y/SKILL.md", skill_md_text("y")},
                            {".z.staging-3c4d/SKILL.md", "partial"}});
  const fs::path user = *skills_dir();
  // The leading dot is what marks a leftover. notes.staging-12 has the same ending without the dot
  // and is a user's skill.
  testing::write_tree(user, {{".notes.staging-12/SKILL.md", "s"},
                             {".backup-99/SKILL.md", "b"},
                             {"notes.staging-12/SKILL.md", skill_md_text("notes.staging-12")},
                             {"kept/SKILL.md", skill_md_text("kept")}});
  // A working folder and a finished archive side by side: the folder goes, the archive remains for
  // the user.
  testing::write_tree(*skill_package_repairs_dir(), {{"run-1/skill/SKILL.md", "s"}, {"fixed-repaired-1.skill", "z"}});

  Result<std::shared_ptr<SkillService>> service = init_skill_service();
  ASSERT_TRUE(service) << service.error();

  EXPECT_EQ(temp_names(), std::vector<std::string>{"halvet_skill_other"});
  // The backup is the only good copy: it lands in the trash, whole.
  const std::vector<std::string> trash = tree_listing(*manager_.trash_dir);
  // Four entries are the trashed folder, its SKILL.md, its scripts folder and run.py. The count is
  // asserted before the first entry is used.
  ASSERT_EQ(trash.size(), 4u) << ::testing::PrintToString(trash);
  // The listing ends folder names with a slash, which is cut off here.
  const std::string trashed = trash[0].substr(0, trash[0].size() - 1);
  // The trashed name is 14 characters, two underscores and the old folder name; the 14 vary, so
  // their number is checked and not their text.
  EXPECT_EQ(trashed.size(), 14 + 2 + std::string("halvet_skill_backup_install_my-skill_5").size()) << trashed;
  EXPECT_TRUE(trashed.ends_with("__halvet_skill_backup_install_my-skill_5")) << trashed;
  EXPECT_EQ(testing::slurp(*manager_.trash_dir / trashed / "scripts/run.py"), "print(1)");

  EXPECT_EQ(tree_listing(hub), (std::vector<std::string>{"x/", "x/SKILL.md", "y/", "y/SKILL.md"}));
  EXPECT_EQ(testing::slurp(hub / "x/SKILL.md"), skill_md_text("x"));
  EXPECT_EQ(testing::slurp(hub / "y/SKILL.md"), skill_md_text("y"));
  // Single names are counted instead of comparing the whole listing, because the service keeps
  // folders of its own in the user root.
  const std::vector<std::string> left = tree_listing(user);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".notes.staging-12/"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".backup-99/"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "notes.staging-12/"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "kept/"), 1);
  EXPECT_EQ(tree_listing(*skill_package_repairs_dir()), std::vector<std::string>{"fixed-repaired-1.skill"});
}

// Guards the order inside the start-up: the sweep must finish before the service scans the roots,
// or restored skills would be absent until the next refresh.
TEST_F(SkillServiceInitTest, SkillsPutBackByTheSweepAreListed) {
  // Only the interrupted swaps' backups exist: the service must see the folders the sweep restores.
  testing::write_tree(*skills_dir(), {{".report.backup-abc/SKILL.md", skill_md_text("report")}});
  const fs::path hub = *hub_skills_dir();
  // The hub state already points at the atlas folder, which does not exist until the backup is put
  // back under that name.
  testing::write_tree(hub, {{".atlas.backup-0f/SKILL.md", skill_md_text("atlas")},
                            {".state/hub_skills.json",
                             R"({"entries": {"atlas": {"id": "id-atlas", "name": "atlas", "enabled": true, )"
                             R"("install_dir": ")" + (hub / "atlas").string() +
                                 R"(", "installed_at": "t", "updated_at": "t"}}})"}});
  Result<std::shared_ptr<SkillService>> service = init_skill_service();
  ASSERT_TRUE(service) << service.error();
  Result<std::vector<SkillListItem>> listed = (*service)->list(SkillListFilter{});
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> names;
  for (const SkillListItem& item : *listed) names.push_back(item.name);
  // Sorted here so that the check does not depend on the order of the listing.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"atlas", "report"}));
  EXPECT_TRUE((*service)->info("report")) << "info of the restored user skill";
}

// Two limits of the sweep: a root chosen by the user is left alone, and a backup is not deleted
// when there is no trash to take it.
TEST_F(SkillServiceInitTest, BackupsStayWithoutATrashAndOtherRootsAreNotSwept) {
  // A user root set elsewhere: its leftovers stay, the default root's go.
  const fs::path elsewhere = home_.path() / "elsewhere";
  testing::write_tree(elsewhere, {{".a.staging-1/f", "x"}});
  // The same leftover lies in both roots, so the root is the only difference between the two
  // outcomes below.
  testing::write_tree(*skills_dir(), {{".a.staging-1/f", "x"}});
  home_.env("HALVET_USER_SKILLS_ROOT", elsewhere.string());
  ASSERT_TRUE(init_skill_service());
  EXPECT_TRUE(fs::exists(elsewhere / ".a.staging-1"));
  EXPECT_FALSE(fs::exists(*skills_dir() / ".a.staging-1"));

  // A user root that cannot be made leaves the manager without a trash: the backup stays.
  testing::write_tree(temp_dir(), {{"halvet_skill_backup_x_1/SKILL.md", "x"}});
  // A regular file sits where a parent folder is needed, so the root cannot be created. The
  // service must start all the same.
  testing::write_tree(home_.path(), {{"blocked", "a file"}});
  home_.env("HALVET_USER_SKILLS_ROOT", (home_.path() / "blocked" / "root").string());
  ASSERT_TRUE(init_skill_service());
  EXPECT_EQ(temp_names(), std::vector<std::string>{"halvet_skill_backup_x_1"});
}

}  // namespace
}  // namespace halvet
