/*
 * Checks folder mounts of a session: how a stored record is turned into a view, and how picking,
 * reordering and removing mounts change the session. A change returns the new views, and the tests
 * compare them with the live record in the session table, the saved runtime file and the
 * registered path handles, which have to agree. Most change tests first mount three folders
 * through the fake dialog. The last one installs its own dialog backend and lets several threads
 * change the same session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pickers/pickers_fixture.h"
#include "runtime/pickers/folder_mount_commands.h"
#include "runtime/session/live_session.h"
#include "runtime/session/session_runtime_state.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

std::vector<std::string> ids_of(const std::vector<SessionFolderMountView>& views) {
  std::vector<std::string> ids;
  for (const auto& v : views) ids.push_back(v.mount_id);
  return ids;
}

// ---- Views ------------------------------------------------------------------------------------

class MountView : public PickersFixture {};

TEST_F(MountView, AvailabilityIsComputedNow) {
  const fs::path there = make_dir("there");
  fs::create_directory_symlink(there, home() / "picks" / "link");
  std::ofstream(home() / "picks" / "plain-file") << "x";
  struct Case {
    const char* root;
    bool available;
    std::optional<std::string> reason;
  };
  const std::string not_absolute = "Folder path is not an absolute local directory.";
  // Outer white space is ignored and "~" becomes the home folder, so the first two resolve to
  // absolute paths, the second through a link. A blank root counts as not absolute. A plain file
  // exists but is no folder, so it is reported like a missing path.
  const Case cases[] = {
      {"~/picks/there", true, std::nullopt},
      {"  ~/picks/link  ", true, std::nullopt},
      {"relative/dir", false, not_absolute},
      {"   ", false, not_absolute},
      {"~/picks/plain-file", false, "Folder is not available: " + (home() / "picks" / "plain-file").string()},
      {"/no/such/folder", false, "Folder is not available: /no/such/folder"},
  };
  for (const Case& c : cases) {
    // The id carries spaces on purpose; the handle is built from its trimmed form.
    const SessionFolderMountView view = folder_mount_view(SessionFolderMount{" m1 ", "Label", c.root, false, 42});
    EXPECT_EQ(view.available, c.available) << c.root;
    EXPECT_EQ(view.missing_reason, c.reason) << c.root;
    EXPECT_EQ(view.handle, "@folder:m1");
    // The view repeats the root as stored, with "~" and spaces, while the reason above names the
    // expanded path.
    EXPECT_EQ(view.root_path, c.root);
  }
  const std::vector<SessionFolderMountView> views = {
      folder_mount_view(SessionFolderMount{"m1", "L", "/no/x", true, 7})};
  EXPECT_EQ(serialize_folder_mount_views(views),
            R"([{"mount_id":"m1","handle":"@folder:m1","label":"L","root_path":"/no/x","writable":true,)"
            R"("selected_at":7,"available":false,"missing_reason":"Folder is not available: /no/x"}])");
}

// ---- Changes ----------------------------------------------------------------------------------

class MountCommands : public PickersFixture {
 protected:
  SessionTable table_;
  const std::string id_ = "s1";

  fs::path runtime_file() const {
    return home() / "Documents" / "Halvet" / "sessions" / id_ / "session.runtime.json";
  }
  // The mounts of the stored runtime state, in order.
  std::vector<std::string> stored_ids() const {
    // A missing or empty file makes the parser throw and the test fail, so this is meant for use
    // after a successful save.
    const auto state = nlohmann::json::parse(slurp(runtime_file()));
    std::vector<std::string> ids;
    for (const auto& m : state["folder_mounts"]) ids.push_back(m["mount_id"]);
    return ids;
  }
  const LiveSessionRuntime& live() {
    // The lock covers the lookup only, and the returned reference outlives it. Call this when no
    // other thread is changing the table. An unknown session makes at() throw.
    std::lock_guard lock(table_.mutex);
    return table_.sessions.at(id_);
  }
  bool has_handle(const std::string& name) { return live().path_handles.contains(name); }
  // Mounts a, b and c through the picker.
  void mount_three() {
    // The mount ids come from the folder names, hence "a", "b" and "c". A failed ASSERT in here
    // returns from this helper, and the calling test goes on.
    answer({make_dir("a"), make_dir("b"), make_dir("c")});
    auto views = pick_and_add_session_folder_mounts(table_, id_, std::nullopt);
    ASSERT_TRUE(views) << views.error();
    ASSERT_EQ(ids_of(*views), (std::vector<std::string>{"a", "b", "c"}));
  }
};

TEST_F(MountCommands, PickedFoldersAreSavedRegisteredAndListed) {
  mount_three();
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(has_handle("@folder:a"));
  EXPECT_TRUE(has_handle("@folder:c"));
  const auto listed = list_session_folder_mounts(table_, id_);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[1].root_path, (home() / "picks" / "b").string());
  EXPECT_TRUE(listed[1].available);
  EXPECT_TRUE(listed[1].writable);

  // The same folder again adds nothing and keeps its record; another letter case is
  // another folder.
  const auto before = live().folder_mounts;
  const fs::path upper = make_dir("A");
  answer({home() / "picks" / "a", upper});
  auto again = pick_and_add_session_folder_mounts(table_, id_, std::nullopt);
  ASSERT_TRUE(again) << again.error();
  // Three mounts were there, "a" is a duplicate and "A" is new, which makes four, with the new one
  // at the end.
  ASSERT_EQ(again->size(), 4u);
  EXPECT_EQ(live().folder_mounts[0], before[0]);
  EXPECT_EQ((*again)[3].root_path, upper.string());
}

TEST_F(MountCommands, KeepListRemovesAndReorders) {
  mount_three();
  // Ids are trimmed, the first mention sets the position, and repeated, unknown and blank ids are
  // skipped, so this list comes down to "b", "a". Mount "c" is not named and is therefore removed.
  const std::vector<std::string> keep = {" b ", "a", "b", "zzz", ""};
  auto views = set_session_folder_mounts_state(table_, id_, keep);
  ASSERT_TRUE(views) << views.error();
  EXPECT_EQ(ids_of(*views), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(ids_of(list_session_folder_mounts(table_, id_)), (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(has_handle("@folder:c"));
  EXPECT_TRUE(has_handle("@folder:b"));

  // An empty list is a valid request that unmounts everything; it does not mean "leave as it is".
  auto none = set_session_folder_mounts_state(table_, id_, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(stored_ids().empty());
  EXPECT_FALSE(has_handle("@folder:a"));
}

TEST_F(MountCommands, DeletedFolderIsListedUnavailableAndLosesItsHandle) {
  mount_three();
  fs::remove(home() / "picks" / "b");
  // The listing checks the disk again and takes away the handle of a folder that is gone, so it
  // has to run before the handle checks. The mount record itself stays in the list.
  const auto listed = list_session_folder_mounts(table_, id_);
  EXPECT_FALSE(listed[1].available);
  EXPECT_EQ(listed[1].missing_reason, "Folder is not available: " + (home() / "picks" / "b").string());
  EXPECT_FALSE(has_handle("@folder:b"));
  EXPECT_TRUE(has_handle("@folder:a"));
}

TEST_F(MountCommands, CancelAndPickerErrorsChangeNothing) {
  mount_three();
  // With the file removed, any later save would show by bringing it back.
  fs::remove(runtime_file());

  answer(FakeAnswer::cancel());
  auto cancelled = pick_and_add_session_folder_mounts(table_, id_, std::nullopt);
  ASSERT_TRUE(cancelled) << cancelled.error();
  // A cancel returns the current mounts, not an empty list.
  EXPECT_EQ(ids_of(*cancelled), (std::vector<std::string>{"a", "b", "c"}));

  // The new folder is fine, but the remote entry refuses the whole pick, so "d" must not be
  // mounted either.
  answer({make_dir("d"), "file://nas/share"});
  auto refused = pick_and_add_session_folder_mounts(table_, id_, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Selected URL is not a local file path: file://nas/share");

  answer(FakeAnswer::vanish());
  auto vanished = pick_and_add_session_folder_mounts(table_, id_, std::nullopt);
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), "Folder picker closed unexpectedly");

  EXPECT_FALSE(fs::exists(runtime_file()));  // nothing was saved
  EXPECT_EQ(live().folder_mounts.size(), 3u);
}

TEST_F(MountCommands, FailedSaveKeepsTheLiveRecord) {
  mount_three();
  // A folder in the way of the runtime file: the save fails.
  fs::remove(runtime_file());
  // The child makes the folder non-empty, so a file cannot be renamed over it.
  fs::create_directories(runtime_file() / "x");
  auto views = set_session_folder_mounts_state(table_, id_, std::vector<std::string>{"a"});
  ASSERT_FALSE(views);
  // The wording depends on where the save fails, so the test asks just for some text.
  EXPECT_FALSE(views.error().empty());
  // The live record is replaced after a successful save; otherwise memory would have one mount
  // while nothing was stored.
  EXPECT_EQ(live().folder_mounts.size(), 3u);
  EXPECT_TRUE(has_handle("@folder:c"));
}

// Concurrent additions to one session: each change starts from the record the previous
// one wrote back, so every picked folder ends up mounted.
TEST_F(MountCommands, ConcurrentAdditionsLoseNothing) {
  constexpr int kThreads = 8;
  std::vector<fs::path> folders;
  for (int i = 0; i < kThreads; ++i) folders.push_back(make_dir("f" + std::to_string(i)));
  std::mutex queue_mutex;
  std::size_t next = 0;
  // The fixture's fake gives every caller the same answer and records requests without a lock.
  // This backend hands each request a different folder and guards the index with a mutex. It
  // refers to locals, so the threads must be joined before the test returns.
  platform::set_dialog_backend([&](const platform::DialogRequest&) -> Result<std::optional<std::vector<fs::path>>> {
    std::lock_guard lock(queue_mutex);
    // at() would throw if there were more dialogs than folders.
    return std::optional<std::vector<fs::path>>(std::vector<fs::path>{folders.at(next++)});
  });
  std::vector<std::thread> threads;
  // Threads count failures here, and the main thread checks the total after joining them.
  std::atomic<int> failures = 0;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (!pick_and_add_session_folder_mounts(table_, id_, std::nullopt)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // A change that started from an outdated record would drop another thread's folder and leave
  // fewer than eight, in memory or in the file.
  EXPECT_EQ(live().folder_mounts.size(), static_cast<std::size_t>(kThreads));
  EXPECT_EQ(stored_ids().size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace halvet
