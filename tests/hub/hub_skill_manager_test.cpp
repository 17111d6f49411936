/*
 * Exercises the stored record of installed hub skills together with the skill folders on disk. The
 * fixture resolves the state file and skill root inside a test home; tests seed the state file,
 * create the folders they need, call one operation and then read both back. Recording and removal
 * change the state file, merging joins it with catalogue items and user skills into display rows,
 * and the last test moves a user skill away and brings it back. Entries can be matched by map key,
 * name or id, and many cases set these three apart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hub/hub_skill_manager.h"
#include "hub/hub_test_support.h"
#include "infra/files.h"
#include "skills/skill_roots.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The skill name lives in the front matter, apart from the folder name, so a folder called
// beta-dir can hold beta. The temporary stream closes at the end of its statement, so the file is
// complete on return.
void write_skill_folder(const fs::path& dir, const std::string& name, const std::string& description) {
  fs::create_directories(dir);
  std::ofstream(dir / "SKILL.md") << "---\nname: " << name << "\ndescription: " << description << "\n---\n# " << name
                                  << "\n";
}

HubSkillRemoteItem hub_item(std::string id, std::string name, std::optional<std::string> description = std::nullopt) {
  HubSkillRemoteItem item;
  item.id = std::move(id);
  item.name = std::move(name);
  item.description = std::move(description);
  item.source = "official";
  item.status = "published";
  return item;
}

// The folder is only recorded, not created; tests that need it on disk write it themselves.
HubSkillLocalEntry hub_entry(std::string id, std::string name, const fs::path& dir, bool enabled = true) {
  return HubSkillLocalEntry{.id = std::move(id),
                            .name = std::move(name),
                            .enabled = enabled,
                            .install_dir = dir.string(),
                            .installed_at = "2026-01-01T00:00:00+00:00",
                            .updated_at = "2026-01-01T00:00:00+00:00"};
}

class HubManagerTest : public ::testing::Test {
 protected:
  // hub_ is declared before paths_, so the test home is in place when the state path is resolved.
  // EXPECT is used because gtest's ASSERT macros return from the function and do not work in a
  // constructor.
  HubManagerTest() {
    Result<HubSkillPaths> resolved = hub_skills_state_path();
    EXPECT_TRUE(resolved) << resolved.error();
    paths_ = *resolved;
  }
  // Stores the map as given, so a key may differ from its entry's name, which the removal and
  // merge tests rely on.
  void seed(const std::map<std::string, HubSkillLocalEntry>& entries) {
    HubSkillsStateStore store;
    store.entries = entries;
    ASSERT_TRUE(write_hub_skills_store(paths_.state_file, store));
  }
  // Used to show that no temporary file is left beside the state file.
  std::vector<std::string> state_folder_names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(paths_.state_file.parent_path())) names.push_back(e.path().filename());
    return names;
  }

  testing::HubHome hub_;
  HubSkillPaths paths_;
};

TEST(HubSkillChecks, IdAndNamePatterns) {
  struct Case {
    std::string id;
    std::string name;
    std::string expected;
  };
  // An id of 128 characters is accepted and one of 129 is not. An id may contain - and _ but not
  // start with them, and a trailing line feed must not slip through. A one-letter name and upper
  // case are refused.
  const std::vector<Case> cases = {
      {std::string(128, 'a'), "ok-name", ""},
      {std::string(129, 'a'), "ok-name", "HUB_SKILL_ID_INVALID: "},
      {"-a", "ok-name", "HUB_SKILL_ID_INVALID: "},
      {"_a", "ok-name", "HUB_SKILL_ID_INVALID: "},
      {"a.b", "ok-name", "HUB_SKILL_ID_INVALID: "},
      {"a\n", "ok-name", "HUB_SKILL_ID_INVALID: "},
      {"Ab_9-x", "a", "HUB_SKILL_NAME_INVALID: a"},
      {"Ab_9-x", "Upper", "HUB_SKILL_NAME_INVALID: Upper"},
      {"Ab_9-x", "fine_name-2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " / " + c.name);
    Status s = validate_hub_skill_id_and_name(hub_item(c.id, c.name));
    if (c.expected.empty()) {
      EXPECT_TRUE(s) << s.error();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(s.error().starts_with(c.expected)) << s.error();
    }
  }
  // A blank catalogue description is no update, even when the installed text differs. Otherwise
  // the two texts are compared with the spaces at their ends ignored.
  EXPECT_FALSE(hub_update_available(hub_item("a", "aa", "   "), "old"));
  EXPECT_TRUE(hub_update_available(hub_item("a", "aa", " new "), ""));
  EXPECT_FALSE(hub_update_available(hub_item("a", "aa", " same "), "same  "));
}

TEST_F(HubManagerTest, RecordingReplacesEntriesOfTheSameIdOrNameAndFailsWithoutTouchingTheFile) {
  seed({{"old-name", hub_entry("id1", "old-name", paths_.root / "old-name")},
        {"other", hub_entry("id2", "other", paths_.root / "other")}});
  const HubSkillRemoteItem item = hub_item("id1", "new-name", " Fresh ");
  // The new entry has id1 under another name, so old-name is dropped and returned in replaced: two
  // entries, minus one, plus one, leaves two. Its enabled flag is false, hence installed_disabled
  // in the row.
  Result<RecordedHubInstall> recorded =
      record_hub_skill_install(paths_, item, hub_entry("id1", "new-name", paths_.root / "new-name", false));
  ASSERT_TRUE(recorded) << recorded.error();
  ASSERT_EQ(recorded->replaced.size(), 1u);
  EXPECT_EQ(recorded->replaced[0].name, "old-name");
  EXPECT_EQ(recorded->row.install_status, "installed_disabled");
  EXPECT_EQ(recorded->row.description, "Fresh");
  Result<HubSkillsStateStore> store = load_hub_skills_state(paths_);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->entries.size(), 2u);
  EXPECT_TRUE(store->entries.contains("new-name"));
  EXPECT_FALSE(store->entries.contains("old-name"));
  EXPECT_EQ(state_folder_names(), std::vector<std::string>{"hub_skills.json"});

  // A file that no longer parses: the operation fails and leaves it byte for byte.
  ASSERT_TRUE(write_file_atomic(paths_.state_file, "[]"));
  // The content [] is valid JSON of the wrong shape. Recording has to refuse it, because writing a
  // new store here would replace contents that could not be read.
  Result<RecordedHubInstall> broken = record_hub_skill_install(paths_, item, hub_entry("id1", "new-name", paths_.root));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("HUB_STATE_PARSE_FAILED: ")) << broken.error();
  EXPECT_EQ(*read_file_text(paths_.state_file), "[]");
  EXPECT_EQ(state_folder_names(), std::vector<std::string>{"hub_skills.json"});
}

TEST_F(HubManagerTest, RemovingANameDropsEveryMatchAndOnlyFoldersInsideTheRoot) {
  testing::TempDir outside;
  write_skill_folder(paths_.root / "alpha", "alpha", "a");
  write_skill_folder(paths_.root / "beta-dir", "beta", "b");
  write_skill_folder(outside.path() / "elsewhere", "elsewhere", "c");
  // Key "alpha" and another entry whose name is "alpha"; a third points outside the root.
  seed({{"alpha", hub_entry("id1", "x", paths_.root / "alpha")},
        {"second", hub_entry("id2", "alpha", paths_.root / "beta-dir")},
        {"third", hub_entry("id3", "third", outside.path() / "elsewhere")}});
  // The name matches the first entry by key and the second by its name field, so both go and one
  // of three stays. Neither id has a folder of its own, so the recorded install_dir is what gets
  // deleted.
  ASSERT_TRUE(remove_hub_skill_entry(paths_, "alpha"));
  EXPECT_FALSE(fs::exists(paths_.root / "alpha"));
  EXPECT_FALSE(fs::exists(paths_.root / "beta-dir"));
  Result<HubSkillsStateStore> store = load_hub_skills_state(paths_);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->entries.size(), 1u);

  // Removing an entry that points outside the root still succeeds; only its folder is spared.
  ASSERT_TRUE(remove_hub_skill_entry(paths_, "third"));
  EXPECT_TRUE(fs::exists(outside.path() / "elsewhere" / "SKILL.md"));  // outside the root: kept

  Status missing = remove_hub_skill_entry(paths_, "nobody");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "HUB_SKILL_NOT_FOUND: nobody");
}

TEST_F(HubManagerTest, TheFolderNamedByTheIdBeatsTheRecordedInstallDir) {
  write_skill_folder(paths_.root / "the-id", "gamma", "from id folder");
  write_skill_folder(paths_.root / "gamma", "gamma", "from install dir");
  // Both folders exist at this point. The one named by the id is chosen, and removal deletes just
  // that one.
  const HubSkillLocalEntry entry = hub_entry("the-id", "gamma", paths_.root / "gamma");
  EXPECT_EQ(hub_skill_install_dir(paths_, entry), paths_.root / "the-id");
  seed({{"gamma", entry}});
  ASSERT_TRUE(remove_hub_skill_entry(paths_, "gamma"));
  EXPECT_FALSE(fs::exists(paths_.root / "the-id"));
  EXPECT_TRUE(fs::exists(paths_.root / "gamma"));
}

TEST_F(HubManagerTest, MergedRowsJoinCatalogueAndInstalledSkillsSortedByName) {
  write_skill_folder(paths_.root / "beta", "beta", "Installed text");
  // No folder is written for Zed and no catalogue item matches it, yet it must still get a row.
  // The by-id entry meets gamma only through the id c3.
  seed({{"beta", hub_entry("b2", "beta", paths_.root / "beta")},
        {"Zed", hub_entry("z9", "Zed", paths_.root / "Zed")},
        {"by-id", hub_entry("c3", "renamed", paths_.root / "renamed")}});
  const SkillManager roots = resolve_skill_roots();
  write_skill_folder(*roots.user_dir / "alpha", "alpha", "Old text");
  // Four items give four rows, since c3 joins gamma with its entry, and Zed adds the fifth.
  const std::vector<HubSkillRemoteItem> items = {hub_item("a1", "alpha", " New text "),
                                                 hub_item("b2", "beta", "Installed text"),
                                                 hub_item("c3", "gamma", "G"), hub_item("d4", "delta", "D")};
  const std::vector<HubSkillRow> rows = merge_hub_catalogue_with_state(paths_, items);
  std::vector<std::string> names;
  for (const HubSkillRow& row : rows) names.push_back(row.name);
  // "Zed" sorts first (upper case before lower case); the entry sharing only its id with
  // gamma shows in gamma's row, not in one of its own.
  EXPECT_EQ(names, (std::vector<std::string>{"Zed", "alpha", "beta", "delta", "renamed"}));
  const HubSkillRow& zed = rows[0];
  EXPECT_EQ(zed.id, "z9");
  EXPECT_EQ(zed.install_status, "installed_enabled");
  // alpha exists as a user folder without a state entry, so it reads as not_installed and yet can
  // be deleted. Its row shows the text on disk, and the catalogue's New text differs from that,
  // hence the update.
  const HubSkillRow& alpha = rows[1];
  EXPECT_EQ(alpha.install_status, "not_installed");
  EXPECT_EQ(alpha.description, "Old text");
  EXPECT_TRUE(alpha.can_delete);
  EXPECT_TRUE(alpha.update_available);
  const HubSkillRow& beta = rows[2];
  EXPECT_FALSE(beta.update_available);
  EXPECT_TRUE(beta.can_delete);
  const HubSkillRow& delta = rows[3];
  EXPECT_FALSE(delta.can_delete);
  EXPECT_EQ(delta.description, "D");
  const HubSkillRow& renamed = rows[4];
  EXPECT_EQ(renamed.id, "c3");  // the item's id: the row is gamma's item joined with the entry
}

TEST_F(HubManagerTest, FindingTheInstalledEntryPrefersTheKeyThenNameOrId) {
  std::map<std::string, HubSkillLocalEntry> entries;
  EXPECT_FALSE(find_installed_hub_entry(entries, hub_item("a1", "alpha")));
  // Only the id matches here, as both the key zz and the name other differ from alpha. Once a key
  // alpha exists it wins, although its id q does not match.
  entries["zz"] = hub_entry("a1", "other", paths_.root);
  EXPECT_EQ(find_installed_hub_entry(entries, hub_item("a1", "alpha"))->name, "other");
  entries["alpha"] = hub_entry("q", "alpha", paths_.root);
  EXPECT_EQ(find_installed_hub_entry(entries, hub_item("a1", "alpha"))->id, "q");
}

TEST_F(HubManagerTest, AUserSkillSetAsideComesBackWhenRestored) {
  const SkillManager roots = resolve_skill_roots();
  const fs::path user_skill = *roots.user_dir / "delta";
  write_skill_folder(user_skill, "delta", "mine");
  // An absent skill is a success with an empty optional, so callers have to test both layers
  // before using the result.
  Result<std::optional<TrashedUserSkill>> none = trash_user_skill_by_name("not-there");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Result<std::optional<TrashedUserSkill>> moved = trash_user_skill_by_name("delta");
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(*moved);
  EXPECT_FALSE(fs::exists(user_skill));
  restore_hub_skill_backup(*moved);
  EXPECT_TRUE(fs::exists(user_skill / "SKILL.md"));
}

}  // namespace
}  // namespace halvet
