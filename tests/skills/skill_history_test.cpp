// History snapshots of user skills, restore from them, and updates that roll back.
#include "skills/skill_history.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/time.h"
#include "skills/skill_package_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::tree_files;
using testing::write_tree;
using Files = std::vector<std::pair<std::string, std::string>>;

// 2026-12-17 10:58:15 UTC.
const SystemTime kStart = SystemTime{std::chrono::seconds{1797505095}};

// Fixture for snapshots, restores and updates on a user skill. Snapshot ids begin with the time in
// seconds and are sorted as text, so the tests move a fake clock by hand to decide which snapshot
// is newest. Without it, ids would depend on how fast a test runs.
class SkillHistoryTest : public testing::SkillPackageTest {
 protected:
  // Needs history_dir to be set, so the test that runs without history clears it on a copy of the
  // manager.
  fs::path history(const std::string& name) const { return *manager_.history_dir / name; }
  // Ids come back newest first: front() is the latest snapshot and back() the next one to be
  // pruned.
  std::vector<std::string> ids(const std::string& name) const {
    std::vector<std::string> out;
    const std::vector<SkillHistoryEntry> entries = list_skill_history(manager_, name).value();
    for (const SkillHistoryEntry& entry : entries) out.push_back(entry.id);
    return out;
  }
  // Writes the skill with `body` in references/notes.md and snapshots it, one second later.
  void snapshot_state(const std::string& name, const std::string& body) {
    write_tree(user_skill(name), {{"references/notes.md", body}});
    // The clock moves before the snapshot, so repeated calls get different seconds and sort in the
    // order they were made.
    clock_.advance(std::chrono::seconds{1});
    ASSERT_TRUE(snapshot_skill_history(manager_, name, user_skill(name), "update").has_value());
  }
  // Looks in the temporary folder for the copy an update or restore makes to roll back from. It
  // should be gone after a success or a completed rollback and stay when the rollback itself
  // fails.
  bool backup_left() const {
    for (const std::string& name : temp_names())
      if (name.starts_with("halvet_skill_backup_")) return true;
    return false;
  }
  // Builds a change set with one replace. An old_text that is not in the file is how the tests
  // make an update fail after it has started.
  static SkillChangeSet replace_in(std::string path, std::string old_text, std::string new_text) {
    SkillChangeSet changes;
    changes.edits.push_back(SkillEdit{.path = std::move(path), .op = SkillEditOp::replace,
                                      .old_string = std::move(old_text), .new_string = std::move(new_text)});
    return changes;
  }

  ScopedFakeClock clock_{kStart};
};

// A badly formed name is an error, but a valid name with no history is an empty list, so callers
// need not check for the folder first.
TEST_F(SkillHistoryTest, ListingChecksTheNameAndSkipsWhatIsNotAFolder) {
  EXPECT_EQ(list_skill_history(manager_, "Bad Name").error(),
            "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'");
  EXPECT_EQ(list_skill_history(manager_, "never-seen").value(), std::vector<SkillHistoryEntry>{});

  // The stray file would sort first by name, so its absence below shows that entries are filtered
  // by being folders.
  write_tree(history("demo"), {{"20260101000000__update/SKILL.md", "a"}, {"20270101000000__update/SKILL.md", "b"},
                               {"20280101000000__stray.txt", "not a snapshot"}});
  EXPECT_EQ(list_skill_history(manager_, "demo").value(),
            (std::vector<SkillHistoryEntry>{{"20270101000000__update", history("demo") / "20270101000000__update"},
                                            {"20260101000000__update", history("demo") / "20260101000000__update"}}));

  // With no history folder configured, listing gives an empty list and a snapshot gives no id;
  // neither counts as an error.
  SkillManager without_history = manager_;
  without_history.history_dir.reset();
  EXPECT_EQ(list_skill_history(without_history, "demo").value(), std::vector<SkillHistoryEntry>{});
  EXPECT_FALSE(snapshot_skill_history(without_history, "demo", user_skill("demo"), "update").has_value());
}

TEST_F(SkillHistoryTest, SnapshotsOfTheSameSecondGetTheNanosecondsAndPruningKeepsTen) {
  put_user_skill("demo");
  const std::string stamp = format_utc(kStart, "%Y%m%d%H%M%S");
  // The first snapshot of a second gets the short id. The second one finds that name taken and
  // adds the nanosecond count, so it does not overwrite the first.
  EXPECT_EQ(snapshot_skill_history(manager_, "demo", user_skill("demo"), "update"), stamp + "__update");
  EXPECT_EQ(snapshot_skill_history(manager_, "demo", user_skill("demo"), "update"),
            stamp + "__update__" + u128_decimal(epoch_ns_clamped(kStart)));
  EXPECT_EQ(tree_files(history("demo") / (stamp + "__update")), tree_files(user_skill("demo")));

  // This name sorts below the snapshot ids, so pruning that counted plain files would delete it
  // first.
  write_tree(history("demo"), {{"0_plain_file", "kept"}});
  // Two snapshots exist already, so nine more make eleven, and exactly one must be pruned to get
  // back to ten.
  for (int i = 0; i < 9; ++i) {
    clock_.advance(std::chrono::seconds{1});
    (void)snapshot_skill_history(manager_, "demo", user_skill("demo"), "update");
  }
  const std::vector<std::string> kept = ids("demo");
  ASSERT_EQ(kept.size(), kSkillHistoryLimit);
  // The two of the first second sort lowest: the shorter name went, the nanosecond one stayed.
  EXPECT_EQ(kept.back(), stamp + "__update__" + u128_decimal(epoch_ns_clamped(kStart)));
  EXPECT_TRUE(fs::is_regular_file(history("demo") / "0_plain_file"));
}

TEST_F(SkillHistoryTest, RestoreChoosesTheNewestOrTheTrimmedIdAndRefusesWhatItCannot) {
  put_user_skill("demo");
  put_official_skill("official-one");
  snapshot_state("demo", "first");
  snapshot_state("demo", "second");
  // Index 0 is the state "second" and index 1 the state "first".
  const std::vector<std::string> before = ids("demo");

  // Ids are matched exactly. A different case must be refused even where the file system would
  // open the folder under that name.
  std::string other_case = before[1];
  other_case.replace(other_case.find("__update"), 8, "__UPDATE");

  const struct {
    std::string name;
    std::optional<std::string> id;
    std::string error;
  } refused[] = {
      {"missing", std::nullopt, "SKILL_NOT_FOUND: 'missing'"},
      {"official-one", std::nullopt, "SKILL_RESTORE_FORBIDDEN: 'official-one' is official and cannot be restored"},
      {"demo", before[1] + "X", "SKILL_HISTORY_NOT_FOUND: no snapshot '" + before[1] + "X' for 'demo'"},
      {"demo", other_case, "SKILL_HISTORY_NOT_FOUND: no snapshot '" + other_case + "' for 'demo'"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name + " / " + c.id.value_or("(none)"));
    // A refusal has to come before any side effect: the files stay as they are, and no pre-restore
    // snapshot joins the list.
    EXPECT_EQ(restore_skill_snapshot(manager_, c.name, c.id).error(), c.error);
    EXPECT_EQ(testing::slurp(user_skill("demo") / "references/notes.md"), "second");
    EXPECT_EQ(ids("demo"), before);
  }

  // The restore first saves the current state as "__pre-restore". In the same second as the last
  // update that id would sort below "__update", because p comes before u, and would not be the
  // newest. The extra second makes it so.
  clock_.advance(std::chrono::seconds{1});
  EXPECT_EQ(restore_skill_snapshot(manager_, "demo", "  " + before[1] + "\n").value(),
            (SkillRestoreResult{"demo", before[1]}));
  EXPECT_EQ(testing::slurp(user_skill("demo") / "references/notes.md"), "first");
  // Blank asks for the newest: now the pre-restore snapshot of the state "second".
  const std::string newest = ids("demo").front();
  EXPECT_TRUE(newest.ends_with("__pre-restore"));
  clock_.advance(std::chrono::seconds{1});
  // The returned id is the one that was newest before the call, so the snapshot is chosen before
  // this restore adds its own. Otherwise it would pick the state it had just saved and change
  // nothing.
  EXPECT_EQ(restore_skill_snapshot(manager_, "demo", "   ").value().snapshot_id, newest);
  EXPECT_EQ(testing::slurp(user_skill("demo") / "references/notes.md"), "second");
  EXPECT_FALSE(backup_left());

  // A skill without snapshots gets an error of its own, separate from an unknown id.
  put_user_skill("empty-history");
  EXPECT_EQ(restore_skill_snapshot(manager_, "empty-history", std::nullopt).error(),
            "SKILL_HISTORY_EMPTY: no history snapshots for 'empty-history'");
}

// The two states differ in three ways: extra.md exists only in the old one, new.py only in the
// current one, and notes.md has different text. A restore must replace the folder and not merge
// into it, or new.py would survive the first step and extra.md the second.
TEST_F(SkillHistoryTest, ASecondRestoreUndoesTheFirst) {
  put_user_skill("demo", {{"references/extra.md", "only before"}});
  snapshot_state("demo", "old");
  fs::remove(user_skill("demo") / "references/extra.md");
  write_tree(user_skill("demo"), {{"references/notes.md", "current"}, {"scripts/new.py", "print(1)"}});
  const Files current = tree_files(user_skill("demo"));

  clock_.advance(std::chrono::seconds{1});
  ASSERT_TRUE(restore_skill_snapshot(manager_, "demo", std::nullopt));
  EXPECT_EQ(testing::slurp(user_skill("demo") / "references/notes.md"), "old");
  EXPECT_FALSE(fs::exists(user_skill("demo") / "scripts/new.py"));
  EXPECT_TRUE(ids("demo").front().ends_with("__pre-restore"));

  clock_.advance(std::chrono::seconds{1});
  // With no id given, this takes the newest snapshot, which is the state saved by the first
  // restore.
  ASSERT_TRUE(restore_skill_snapshot(manager_, "demo", std::nullopt));
  EXPECT_EQ(tree_files(user_skill("demo")), current);
}

// The history is full, so the pre-restore snapshot makes eleven and pruning would normally drop
// the oldest, which is the very one being restored. It has to be spared and another one goes
// instead, leaving ten with the restored id still last.
TEST_F(SkillHistoryTest, RestoringTheOldestOfTenKeepsItFromThePruning) {
  put_user_skill("demo");
  for (int i = 0; i < 10; ++i) snapshot_state("demo", "state " + std::to_string(i));
  const std::string oldest = ids("demo").back();

  clock_.advance(std::chrono::seconds{1});
  Result<SkillRestoreResult> restored = restore_skill_snapshot(manager_, "demo", oldest);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(*restored, (SkillRestoreResult{"demo", oldest}));
  EXPECT_EQ(testing::slurp(user_skill("demo") / "references/notes.md"), "state 0");
  const std::vector<std::string> after = ids("demo");
  EXPECT_EQ(after.size(), kSkillHistoryLimit);
  EXPECT_EQ(after.back(), oldest);
  EXPECT_TRUE(after.front().ends_with("__pre-restore"));
}

TEST_F(SkillHistoryTest, ALinkInTheSkillFailsRestoreAndUpdateBeforeAnyFileChanges) {
  put_user_skill("demo", {{"references/notes.md", "body"}});
  // This snapshot has to be taken before the link exists, since a folder with a link in it cannot
  // be copied.
  snapshot_state("demo", "snap");
  write_tree(user_skill("demo"), {{"references/notes.md", "live"}});
  fs::create_symlink(packages_.path(), user_skill("demo") / "outside");
  const Files before = tree_files(user_skill("demo"));
  const std::string forbidden = "SKILL_UPDATE_FORBIDDEN: unsupported file type in skill directory (" +
                                (user_skill("demo") / "outside").string() + ")";

  // The refusal names the link's own path. It reaches the caller as the error and is also written
  // to the log as a failed snapshot.
  EXPECT_EQ(restore_skill_snapshot(manager_, "demo", std::nullopt).error(), forbidden);
  EXPECT_EQ(tree_files(user_skill("demo")), before);
  EXPECT_TRUE(fs::is_symlink(user_skill("demo") / "outside"));
  EXPECT_NE(home_.log_text().find("[skill] failed to snapshot history for 'demo': " + forbidden), std::string::npos);

  EXPECT_EQ(update_skill_with_rollback(manager_, "demo", replace_in("references/notes.md", "live", "x")).error(),
            forbidden);
  EXPECT_EQ(testing::slurp(user_skill("demo") / "references/notes.md"), "live");
  // Neither attempt leaves a partial snapshot in the list; the one entry is from before the link.
  EXPECT_EQ(ids("demo").size(), 1u);
}

TEST_F(SkillHistoryTest, UpdateAppliesTheEditOrLeavesTheFilesByteIdentical) {
  put_user_skill("demo", {{"references/notes.md", "alpha beta"}, {"scripts/run.py", "print('x')\r\n"}});
  put_official_skill("official-one");
  // The change set is empty in both calls, so the errors come from the checks on the skill itself.
  EXPECT_EQ(update_skill_with_rollback(manager_, "missing", {}).error(), "SKILL_NOT_FOUND: 'missing'");
  EXPECT_EQ(update_skill_with_rollback(manager_, "official-one", {}).error(),
            "SKILL_UPDATE_FORBIDDEN: 'official-one' is official and cannot be updated");

  std::vector<SkillChangePhase> phases;
  Result<SkillUpdateResult> updated = update_skill_with_rollback(
      manager_, "demo", replace_in("references/notes.md", "beta", "gamma"),
      [&](SkillChangeProgress progress) { phases.push_back(progress.phase); });
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(updated->skill.dir, user_skill("demo"));
  EXPECT_TRUE(updated->skill.user);
  EXPECT_TRUE(updated->outcome.validation.ok);
  EXPECT_FALSE(phases.empty());
  EXPECT_EQ(testing::slurp(user_skill("demo") / "references/notes.md"), "alpha gamma");
  // The snapshot holds the state before the edit: "alpha beta" is in the history while the skill
  // now reads "alpha gamma".
  ASSERT_EQ(ids("demo").size(), 1u);
  EXPECT_TRUE(ids("demo").front().ends_with("__update"));
  EXPECT_EQ(testing::slurp(history("demo") / ids("demo").front() / "references/notes.md"), "alpha beta");
  EXPECT_TRUE(fs::is_directory(user_skill("demo") / "assets"));
  EXPECT_FALSE(backup_left());

  const Files before = tree_files(user_skill("demo"));
  // Gives the next snapshot a later second, so that front() below is the one taken by the failing
  // update.
  clock_.advance(std::chrono::seconds{1});
  EXPECT_EQ(update_skill_with_rollback(manager_, "demo", replace_in("references/notes.md", "absent", "x")).error(),
            "SKILL_EDIT_NO_MATCH: old_string not found in 'references/notes.md'");
  EXPECT_EQ(tree_files(user_skill("demo")), before);
  // The snapshot is taken before the edit is tried and is not withdrawn when the edit fails, so
  // the history grows although the skill did not change.
  EXPECT_EQ(ids("demo").size(), 2u);
  EXPECT_EQ(testing::slurp(history("demo") / ids("demo").front() / "references/notes.md"), "alpha gamma");
  EXPECT_FALSE(backup_left());
}

TEST_F(SkillHistoryTest, AFailedRollbackKeepsTheBackupAndTheSnapshot) {
  put_user_skill("demo", {{"references/notes.md", "precious"}});
  // A link put into the backup while the edit runs makes the copy back fail.
  auto spoil_backup = [&](const SkillChangeProgress&) {
    // The callback runs while the backup already exists, which makes this possible. It is called
    // for each progress event, and creating the same link twice would throw, hence the is_symlink
    // test.
    for (const auto& entry : fs::directory_iterator(temp_dir()))
      if (entry.path().filename().string().starts_with("halvet_skill_backup_demo_") &&
          !fs::is_symlink(entry.path() / "zz-link"))
        fs::create_symlink(packages_.path(), entry.path() / "zz-link");
  };
  // Two failures follow each other: the edit finds no match, which starts the rollback, and the
  // rollback then refuses to copy the link. The error must carry both, the cause first.
  Result<SkillUpdateResult> updated =
      update_skill_with_rollback(manager_, "demo", replace_in("references/notes.md", "absent", "x"), spoil_backup);
  ASSERT_FALSE(updated);
  // Compares the beginning alone, because the text goes on with the path of a temporary folder
  // whose name is not known here.
  EXPECT_TRUE(updated.error().starts_with(
      "SKILL_VALIDATION_ERROR: update failed and rollback failed: SKILL_EDIT_NO_MATCH: old_string not found in "
      "'references/notes.md' / SKILL_UPDATE_FORBIDDEN: unsupported file type in skill directory ("))
      << updated.error();
  // When the copy back fails, the backup may hold the last complete state of the skill, so it must
  // not be cleaned up.
  ASSERT_TRUE(backup_left());
  ASSERT_EQ(ids("demo").size(), 1u);
  EXPECT_EQ(testing::slurp(history("demo") / ids("demo").front() / "references/notes.md"), "precious");
  // Finds the backup by its prefix, as the full name is not reported, and checks that the original
  // text is still in it.
  for (const auto& entry : fs::directory_iterator(temp_dir())) {
    if (entry.path().filename().string().starts_with("halvet_skill_backup_demo_")) {
      EXPECT_EQ(testing::slurp(entry.path() / "references/notes.md"), "precious");
    }
  }
}

}  // namespace
}  // namespace halvet
