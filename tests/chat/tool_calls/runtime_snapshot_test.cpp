/*
 * Pins down two operations on the runtime state of a turn: copying it, and persisting it after a
 * tool call. The fixture hands out a runtime whose folder is a real directory, so a save can be
 * read back from session.runtime.json there. Persisting reaches two places, the in-memory session
 * table and that file, and the tests check both, as well as the table and the log when the save
 * fails.
 */
#include "chat/tool_calls/runtime_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class RuntimeSnapshot : public testing::IsolatedHomeTest {
 protected:
  // The "support" profile writes INFO lines.
  RuntimeSnapshot() : IsolatedHomeTest({.log_profile = "support"}) {}
  // Initialised after the base class, so home_ already exists; fs::canonical throws on a path that
  // does not.
  fs::path folder = fs::canonical(home_.path());
  LiveSessionRuntime turn() {
    LiveSessionRuntime r;
    r.session_id = "s1";
    r.folder = folder;
    return r;
  }
};

TEST_F(RuntimeSnapshot, CopyIsDeepAndComplete) {
  LiveSessionRuntime empty;
  EXPECT_EQ(build_runtime_state_snapshot(empty), empty);
  LiveSessionRuntime r = turn();
  r.path_handles["@tool:a"] = PathHandleEntry{"/x", PathHandleKind::tool_output, true, false, false};
  r.loaded_skills = {"k"};
  r.latest_user_turn_images_only = true;
  LiveSessionRuntime copy = build_runtime_state_snapshot(r);
  EXPECT_EQ(copy, r);
  // One write goes into the copy and one into the source, so a container shared in either
  // direction would show.
  copy.path_handles["@tool:b"] = PathHandleEntry{};
  EXPECT_FALSE(r.path_handles.contains("@tool:b"));
  r.loaded_skills.insert("j");
  EXPECT_FALSE(copy.loaded_skills.contains("j"));
}

TEST_F(RuntimeSnapshot, TableTakesTheCopyAndTheFileTheTurnsRecord) {
  struct Case {
    std::optional<std::uint32_t> table_revision;  // mission already in the table
    std::optional<std::uint32_t> turn_revision;
    std::optional<std::uint32_t> table_after;
  };
  const Case cases[] = {
      {std::nullopt, 1, 1},  // nothing in the table yet: the copy as it is
      {3, 1, 3},             // a newer mission in the table is kept there
      {1, 2, 2},
  };
  for (const auto& c : cases) {
    SessionTable table;
    if (c.table_revision) {
      LiveSessionRuntime stored = turn();
      stored.mission = SessionMission{};
      stored.mission->revision = *c.table_revision;
      table.sessions["s1"] = stored;
    }
    LiveSessionRuntime r = turn();
    r.mission = SessionMission{};
    r.mission->revision = *c.turn_revision;
    r.path_handles["@tool:a"] = PathHandleEntry{folder, PathHandleKind::tool_output, true, false, false};
    persist_runtime_state_after_tool_call(table, "s1", r);
    ASSERT_TRUE(table.sessions.contains("s1"));
    EXPECT_EQ(table.sessions.at("s1").mission->revision, *c.table_after);
    // The mission is settled apart from the rest: in the 3 against 1 row the table keeps its
    // mission but still gains the turn's handle.
    EXPECT_TRUE(table.sessions.at("s1").path_handles.contains("@tool:a"));
    // The caller's runtime must not pick up the table's mission: the table ends at 3 while r still
    // says 1.
    EXPECT_EQ(r.mission->revision, *c.turn_revision);
    const std::string file = testing::slurp(folder / "session.runtime.json");
    EXPECT_NE(file.find("@tool:a"), std::string::npos);
  }
}

TEST_F(RuntimeSnapshot, FailedSaveIsLoggedAndTheTableStillUpdated) {
  SessionTable table;
  LiveSessionRuntime r = turn();
  r.folder = folder / "not_a_folder";
  // A regular file stands where the folder should be, so nothing can be saved beneath it. The
  // temporary stream closes at the end of this statement, before the persist call runs.
  std::ofstream(r.folder) << "file in the way";
  persist_runtime_state_after_tool_call(table, "s1", r);
  EXPECT_TRUE(table.sessions.contains("s1"));
  EXPECT_NE(home_.log_text().find("[session-runtime] Failed to persist runtime state after tool call for s1: "),
            std::string::npos)
      << home_.log_text();
}

}  // namespace
}  // namespace halvet
