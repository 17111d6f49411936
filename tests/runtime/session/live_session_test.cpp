/*
 * Checks the in-memory record of an open session: how it is built from its runtime file, saved,
 * copied, merged into the shared SessionTable and cleared of skills, servers and script records. A
 * typical test writes a state file or fills a record by hand, runs one operation, and compares the
 * record, the table entry and, where saving matters, the file read back. The table is the shared
 * state: turns take copies out and write them back later, while progress updates and summaries
 * change the entry in place. Several tests therefore fix which side wins when both have changed.
 * The access mode and loaded skill tests need no fixture and work in memory.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/path_util.h"
#include "infra/time.h"
#include "runtime/session/live_session.h"
#include "runtime/session/loaded_skills.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// Each test has its own HOME (log lines and "~" stay inside it) and a session folder.
class LiveSession : public testing::IsolatedHomeTest {
 protected:
  // The base class has set up home_ by the time this is initialised. The folder itself is not
  // created here, so a test starts without a runtime file.
  fs::path folder_ = home_.path() / "sessions" / "s1";

  fs::path file() const { return folder_ / kSessionRuntimeFileName; }
  void write_raw(const std::string& text) {
    fs::create_directories(folder_);
    std::ofstream(file(), std::ios::binary) << text;
  }
  // Writes the state exactly as given (not normalised).
  void write_state(const SessionRuntimeState& state) { write_raw(serialize_session_runtime_state(state)); }
  // Creates the missing parent folders and a one-byte file, then returns the path so that it can
  // be used directly in an entry.
  fs::path touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    return p;
  }
  // Reads the runtime file again on every call, so calling it after a save stands for reopening
  // the session.
  LiveSessionRuntime build() { return build_live_session_runtime("s1", "s1", folder_, std::nullopt); }
  // Every file below HOME outside the session folder (the log files), concatenated.
  std::string logs() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(home_.path())) {
      if (e.is_regular_file() && e.path().parent_path() != folder_) out += slurp(e.path());
    }
    return out;
  }
};

// The revision goes into the mission and into its progress, which have to agree. The times are
// fixed at 10 and 20, and progress_revision keeps its default, so the first applied update makes
// it 1.
SessionMission mission(std::uint32_t revision, std::uint64_t seq, std::string objective = "goal") {
  SessionMission m;
  m.objective_raw = std::move(objective);
  m.revision = revision;
  m.progress_update_seq = seq;
  m.progress = default_mission_progress();
  m.progress.mission_revision = revision;
  m.created_at_ms = 10;
  m.updated_at_ms = 20;
  return m;
}

// Makes the progress of an update. Its revision decides whether the update fits the stored
// mission, and the focus text shows later which update won.
MissionProgress progress_for(std::uint32_t revision, std::string focus) {
  MissionProgress p = default_mission_progress();
  p.mission_revision = revision;
  p.status = "in_progress";
  p.current_focus = std::move(focus);
  return p;
}

// ---- Building and restoring ------------------------------------------------------------

TEST_F(LiveSession, MissingFileGivesDefaultsWithoutHandles) {
  // The trailing blank in the id must survive, as the id is taken over unchanged. A missing file
  // is an ordinary new session, not a failed read, and no handle is registered for it, not even
  // "@session".
  LiveSessionRuntime r = build_live_session_runtime("id ", "name", folder_, "Title");
  EXPECT_EQ(r.session_id, "id ");
  EXPECT_EQ(r.folder_name, "name");
  EXPECT_EQ(r.folder, folder_);
  EXPECT_EQ(r.title, "Title");
  EXPECT_FALSE(r.mission);
  EXPECT_EQ(r.active_context_policy, default_context_policy());
  EXPECT_TRUE(r.path_handles.empty());
  EXPECT_FALSE(r.runtime_read_failed);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(clone_workspace_root(r), folder_);
}

TEST_F(LiveSession, RestoresSkillsAndFocus) {
  struct Case {
    const char* active;
    std::optional<std::string> expected;
  };
  // The focus is trimmed and then has to name a loaded skill: " a " becomes "a", while "c" is
  // dropped because it is not loaded. The repeated "b" merges into one entry of the set.
  for (const Case& c : {Case{" a ", "a"}, Case{"b", "b"}, Case{"c", std::nullopt}}) {
    SessionRuntimeState s;
    s.loaded_skills = {"b", "a", "b"};
    s.active_skill = c.active;
    write_state(s);
    LiveSessionRuntime r = build();
    EXPECT_EQ(r.loaded_skills, (std::set<std::string>{"a", "b"})) << c.active;
    EXPECT_EQ(r.active_skill, c.expected) << c.active;
    // Each skill gets its workspace folder and handle; "@session" is registered.
    for (const char* skill : {"a", "b"}) {
      EXPECT_TRUE(fs::is_directory(folder_ / skill));
      ASSERT_TRUE(r.path_handles.contains(std::string("@skillws:") + skill));
      EXPECT_EQ(r.path_handles.at(std::string("@skillws:") + skill).kind, PathHandleKind::skill_workspace);
    }
    ASSERT_TRUE(r.path_handles.contains("@session"));
    EXPECT_EQ(r.path_handles.at("@session").resolved_path, folder_);
    EXPECT_TRUE(r.path_handles.at("@session").writable);
  }
}

TEST_F(LiveSession, SkillNamesThatLeaveTheSessionGetNoFolderNorHandle) {
  const fs::path outside = home_.path() / "outside";
  SessionRuntimeState s;
  // Joining a folder with an absolute path yields the absolute path alone, so the second name
  // would land in "outside" as surely as "../../x" would climb out. "a/b" would stay within the
  // session but is more than a single folder name, and it gets no workspace either.
  s.loaded_skills = {"../../x", outside.string(), "..", ".", "a/b", "ok"};
  write_state(s);
  LiveSessionRuntime r = build();
  // The names stay loaded; they only get no workspace.
  EXPECT_TRUE(r.loaded_skills.contains("../../x"));
  EXPECT_TRUE(r.loaded_skills.contains(outside.string()));
  // The session folder is HOME/sessions/s1, so "../../x" would end up in HOME/x. The next check
  // reaches the same place by starting from the session folder.
  EXPECT_FALSE(fs::exists(home_.path() / "x"));
  EXPECT_FALSE(fs::exists(folder_.parent_path().parent_path() / "x"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(folder_ / "a"));
  for (const auto& [name, entry] : r.path_handles) {
    if (entry.kind == PathHandleKind::skill_workspace) {
      EXPECT_EQ(name, "@skillws:ok");
    }
  }
  EXPECT_TRUE(r.path_handles.contains("@skillws:ok"));
}

TEST_F(LiveSession, RestoresHandlesWithTheirAgeAndStampsOnlyMissingTimes) {
  // A clock at 9000 makes a new stamp easy to tell from the restored time 5.
  ScopedFakeClock clock(from_epoch_ms(9000));
  const fs::path upload = touch(home_.path() / "up.txt");
  const fs::path output = touch(home_.path() / "out.txt");
  const PathHandleEntry upload_entry{.resolved_path = upload, .kind = PathHandleKind::upload, .readable = true};
  const PathHandleEntry output_entry{.resolved_path = output, .kind = PathHandleKind::tool_output, .readable = true};
  SessionRuntimeState s;
  // The first handle name has blanks around it, which must be trimmed, and metadata with no value
  // set. The second carries a time that has to survive, or its age would be lost at every
  // reopening.
  s.persisted_path_handles = {
      {.handle = " @upload:x ", .entry = upload_entry, .metadata = PathHandleMetadata{}},
      {.handle = "@tool:old", .entry = output_entry, .metadata = PathHandleMetadata{.registered_at_ms = 5}},
  };
  write_state(s);
  LiveSessionRuntime r = build();
  ASSERT_TRUE(r.path_handles.contains("@upload:x"));
  EXPECT_EQ(r.path_handles.at("@upload:x"), upload_entry);
  // The empty metadata was not restored; stamping then gave the handle "now" only.
  EXPECT_EQ(r.path_handle_metadata.at("@upload:x"), PathHandleMetadata{.registered_at_ms = 9000});
  EXPECT_EQ(r.path_handle_metadata.at("@tool:old").registered_at_ms, 5u);
}

TEST_F(LiveSession, RestorePrunesTheOldestBeyondTheCap) {
  const fs::path f = touch(home_.path() / "f.txt");
  // Each kind has its own cap. Of 66 uploads the two oldest go and 64 stay; of 300 tool outputs
  // the oldest 44 go and 256 stay.
  const struct {
    PathHandleKind kind;
    std::string prefix;
    int stored;
    int cap;
  } cases[] = {{PathHandleKind::upload, "@upload:", 66, 64}, {PathHandleKind::tool_output, "@tool:call:", 300, 256}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    SessionRuntimeState s;
    // The number serves as both name and time, from 1000 upward, so the name alone tells a
    // handle's age. All handles share one file, as it is the handles that are counted.
    for (int i = 0; i < c.stored; ++i) {
      s.persisted_path_handles.push_back(
          {.handle = c.prefix + std::to_string(1000 + i),
           .entry = {.resolved_path = f, .kind = c.kind, .readable = true},
           .metadata = PathHandleMetadata{.registered_at_ms = static_cast<std::uint64_t>(1000 + i)}});
    }
    write_state(s);
    LiveSessionRuntime r = build();
    int kept = 0;
    // Counts a single kind, because building also adds handles such as "@session".
    for (const auto& [name, entry] : r.path_handles) kept += entry.kind == c.kind ? 1 : 0;
    EXPECT_EQ(kept, c.cap);
    // The oldest go; the newest `cap` stay.
    const int first_kept = 1000 + c.stored - c.cap;
    // For the uploads first_kept is 1000 + 66 - 64 = 1002, so 1001 must be gone while 1002 and the
    // newest, 1065, are present. The tool outputs give 1044 and 1299 in the same way.
    EXPECT_FALSE(r.path_handles.contains(c.prefix + std::to_string(first_kept - 1)));
    EXPECT_TRUE(r.path_handles.contains(c.prefix + std::to_string(first_kept)));
    EXPECT_TRUE(r.path_handles.contains(c.prefix + std::to_string(999 + c.stored)));
  }
}

TEST_F(LiveSession, UnreadableFileOpensFreshAndIsKeptAsBadAtTheNextSave) {
  const std::string garbage = "{\"loaded_skills\": [";
  write_raw(garbage);
  LiveSessionRuntime r = build();
  EXPECT_TRUE(r.loaded_skills.empty());
  EXPECT_TRUE(r.runtime_read_failed);
  EXPECT_EQ(slurp(file()), garbage);  // building never writes

  r.loaded_skills.insert("k");
  // The save has to set the old bytes aside before it writes the new state, or the only copy of
  // the unreadable content would be lost. When it succeeds it also clears the flag for the failed
  // read.
  ASSERT_TRUE(save_session_runtime_state(r));
  EXPECT_FALSE(r.runtime_read_failed);
  EXPECT_EQ(slurp(folder_ / kSessionRuntimeBadFileName), garbage);
  EXPECT_EQ(build().loaded_skills, std::set<std::string>{"k"});
}

TEST_F(LiveSession, SaveThenBuildGivesTheRecordBackAndASecondSaveIsIdentical) {
  const fs::path out = touch(home_.path() / "out.txt");
  const fs::path mount_dir = home_.path() / "proj";
  fs::create_directories(mount_dir);
  // Uses the canonical path as both key and record path, since a HOME reached through a link would
  // otherwise give another spelling. The script itself does not exist, and the lenient form still
  // gives a path.
  const std::string script = canonicalize_lenient((folder_ / "run.py").string()).value();

  LiveSessionRuntime r = build();
  r.loaded_skills = {"pdf"};
  r.active_skill = "pdf";
  r.mission = mission(2, 4);
  r.script_provenance[script] = {.path = script,
                                 .kind = ScriptProvenanceKind::agent_authored,
                                 .content_sha256 = "abc",
                                 .updated_at = 7};
  r.skill_resource_states["pdf::r1"] = {.skill_name = "pdf", .resource_id = "r1", .content_sha256 = "h", .updated_at = 3};
  r.path_handles["@tool:1"] = {.resolved_path = out, .kind = PathHandleKind::tool_output, .readable = true};
  r.path_handle_metadata["@tool:1"] = {.registered_at_ms = 11};
  r.folder_mounts = {{.mount_id = "proj", .label = "proj", .root_path = mount_dir.string(), .selected_at = 5}};
  // Filled in reverse order on purpose: the saved list has to be sorted by reference, with img-a
  // first.
  for (const char* ref : {"img-b", "img-a"}) {
    r.image_assets[ref] = {.image_ref = ref, .source_type = "file", .original_source = "/x.png",
                           .preview_source = {.source_type = "file", .path_or_url = "/x.png"}};
  }
  r.context_checkpoint = SessionContextCheckpointState{.current_epoch_id = "e1"};
  r.history_summary = {.evicted_span_summaries = {"old"}, .summarized_message_count = 9};
  // Belongs to the running session only and is not part of the saved state, so it has to be empty
  // after rebuilding.
  r.mcp_failed_capabilities["srv::t"] = "not saved";
  ASSERT_TRUE(save_session_runtime_state(r));
  const std::string first = slurp(file());
  EXPECT_EQ(nlohmann::json::parse(first)["image_assets"][0]["image_ref"], "img-a");

  LiveSessionRuntime back = build();
  // Compares only what is persisted. The full records differ, for instance in the failed
  // capabilities and in handles that are registered while building.
  EXPECT_EQ(session_runtime_state_of(back), session_runtime_state_of(r));
  EXPECT_TRUE(back.mcp_failed_capabilities.empty());
  EXPECT_EQ(back.path_handles.at("@folder:proj").resolved_path, mount_dir);
  // An identical second file shows two things: the output order is stable, and building adds
  // nothing that would then be saved as if it were new state.
  ASSERT_TRUE(save_session_runtime_state(back));
  EXPECT_EQ(slurp(file()), first);
}

TEST_F(LiveSession, CopyIsIndependentOfTheOriginal) {
  LiveSessionRuntime r = build();
  r.mission = mission(1, 1);
  r.loaded_skills = {"a"};
  r.path_handles["@x"] = {.resolved_path = "/a", .kind = PathHandleKind::skill};
  r.mcp_inspected_tools["s::t"] = McpInspectedTool{.name = "d", .original_name = "d"};
  // A snapshot taken before the copy is changed. If the copy shared any data with the original,
  // one of the changes below would show up as a difference from it.
  const LiveSessionRuntime before = r;
  LiveSessionRuntime copy = copy_live_session_runtime(r);
  EXPECT_EQ(copy, r);
  // Changes a list two levels down, which a copy that shared its mission would pass on to the
  // original.
  copy.mission->progress.blockers.push_back("b");
  copy.loaded_skills.insert("z");
  copy.path_handles["@x"].resolved_path = "/b";
  copy.mcp_inspected_tools.clear();
  EXPECT_EQ(r, before);
  EXPECT_EQ(clone_session_runtime(r), before);
}

// ---- Workspace handles -----------------------------------------------------------------

TEST_F(LiveSession, RegistrationRebuildsSessionLevelHandles) {
  const fs::path kept = home_.path() / "kept";
  const fs::path gone = home_.path() / "gone";
  const fs::path tilde = home_.path() / "docs";
  for (const fs::path& p : {kept, gone, tilde}) fs::create_directories(p);
  LiveSessionRuntime r = build();
  r.loaded_skills = {"alpha"};
  // Ids and paths are trimmed, and "~" is expanded to HOME. A relative or blank path gives no
  // handle. A mount is writable unless it says otherwise, as "home" shows against "ro".
  r.folder_mounts = {{.mount_id = " ro ", .label = "k", .root_path = " " + kept.string() + " ", .writable = false},
                     {.mount_id = "gone", .label = "g", .root_path = gone.string()},
                     {.mount_id = "home", .label = "d", .root_path = "~/docs"},
                     {.mount_id = "rel", .label = "r", .root_path = "relative/dir"},
                     {.mount_id = "blank", .label = "b", .root_path = "  "}};
  register_session_workspace_handles(r);
  EXPECT_EQ(r.path_handles.at("@folder:ro").resolved_path, kept);
  EXPECT_TRUE(r.path_handles.at("@folder:ro").readable);
  EXPECT_FALSE(r.path_handles.at("@folder:ro").writable);
  EXPECT_EQ(r.path_handles.at("@folder:home").resolved_path, tilde);
  EXPECT_TRUE(r.path_handles.at("@folder:home").writable);
  EXPECT_TRUE(r.path_handles.contains("@folder:gone"));
  EXPECT_FALSE(r.path_handles.contains("@folder:rel"));
  EXPECT_FALSE(r.path_handles.contains("@folder:blank"));

  // Second round: beta's stale workspace and the shared skill handles go, the deleted
  // mount loses its handle, a same-named handle of another kind stays.
  fs::remove(gone);
  // Its name has the prefix of a skill workspace, but its kind is upload. The clean-up must go by
  // kind as well, or it would delete an unrelated handle.
  const PathHandleEntry other{.resolved_path = "/o", .kind = PathHandleKind::upload};
  r.path_handles["@skillws:beta"] = {.resolved_path = folder_ / "beta", .kind = PathHandleKind::skill_workspace};
  r.path_handles["@skillws:gamma"] = other;
  for (const char* shared : {"@skill", "@script_dir", "@skill_workspace"}) {
    r.path_handles[shared] = {.resolved_path = "/s", .kind = PathHandleKind::skill};
    r.path_handle_metadata[shared] = {.mime_type = "m"};
  }
  r.path_handle_metadata["@skillws:beta"] = {.mime_type = "m"};
  register_session_workspace_handles(r);
  // Handle and metadata must go together; metadata left behind would attach itself to a later
  // handle of the same name.
  for (const char* removed : {"@skillws:beta", "@skill", "@script_dir", "@skill_workspace", "@folder:gone"}) {
    EXPECT_FALSE(r.path_handles.contains(removed)) << removed;
    EXPECT_FALSE(r.path_handle_metadata.contains(removed)) << removed;
  }
  EXPECT_EQ(r.path_handles.at("@skillws:gamma"), other);
  EXPECT_TRUE(r.path_handles.contains("@skillws:alpha"));
  EXPECT_TRUE(r.path_handles.contains("@folder:ro"));
}

TEST(AccessMode, OnlyExactNames) {
  EXPECT_EQ(parse_access_mode("read"), FsPathIntent::read);
  EXPECT_EQ(parse_access_mode("write"), FsPathIntent::write);
  // No trimming and no case folding: each of these is refused, and the message quotes the input
  // unchanged, even when it is empty.
  for (const char* bad : {"Read", "rw", "", " read"}) {
    Result<FsPathIntent> r = parse_access_mode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), std::string("unknown variant `") + bad + "`, expected `read` or `write`");
  }
}

TEST(AccessMode, JsonFormsAndRefusals) {
  // A mode may be written as a string or as a map with one key whose value is null. The outcome
  // column holds the mode's name on success and the full error text otherwise, so one comparison
  // covers both.
  const struct {
    const char* text;
    std::string outcome;
  } cases[] = {
      {R"("read")", "read"},
      {R"({"write":null})", "write"},
      {R"("Write")", "unknown variant `Write`, expected `read` or `write`"},
      {R"({"append":null})", "unknown variant `append`, expected `read` or `write`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"read":null,"write":null})", "invalid value: map, expected map with a single key"},
      {R"({"read":true})", "invalid type: boolean `true`, expected unit"},
      {"1", "invalid type: integer `1`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {R"(["read"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    Result<FsPathIntent> r = parse_json_as<FsPathIntent>(c.text);
    EXPECT_EQ(r ? std::string(json_enum_name(*r)) : r.error(), c.outcome) << c.text;
  }
}

// ---- Write-back and in-place updates -----------------------------------------------------

TEST_F(LiveSession, WriteBackKeepsTheNewerMission) {
  // The stored mission is the one in the table, the copy is what a turn brings back, and the
  // expected one is what the table must hold afterwards.
  struct Case {
    const char* name;
    std::optional<SessionMission> stored;
    std::optional<SessionMission> copy;
    std::optional<SessionMission> expected;
  };
  // The revision is compared before the sequence: revision 5 with sequence 1 beats revision 3 with
  // sequence 9.
  SessionMission stored5 = mission(5, 1, "stored");
  SessionMission copy3 = mission(3, 9, "copy");
  SessionMission stored_seq8 = mission(2, 8, "stored");
  stored_seq8.progress = progress_for(2, "stored focus");
  stored_seq8.progress_revision = 6;
  stored_seq8.updated_at_ms = 500;
  SessionMission copy_seq7 = mission(2, 7, "copy");
  copy_seq7.constraints = {"c"};
  copy_seq7.updated_at_ms = 300;
  // With equal revisions the result is mixed. Objective and constraints come from the copy;
  // progress, its revision and the sequence come from the stored mission, whose 8 beats 7. The
  // time is the later of the two, so 500 here against the copy's 300.
  SessionMission merged = copy_seq7;
  merged.progress = stored_seq8.progress;
  merged.progress_revision = 6;
  merged.progress_update_seq = 8;
  merged.updated_at_ms = 500;
  // Same merge, but now the copy has the later time, so 900 wins over 500.
  SessionMission copy_seq7_later = copy_seq7;
  copy_seq7_later.updated_at_ms = 900;
  SessionMission merged_later = merged;
  merged_later.updated_at_ms = 900;

  // The variable names fit only some rows: in "copy revision higher", for example, copy3 is the
  // stored mission and stored5 the one coming back.
  const Case cases[] = {
      {"copy without mission", stored5, std::nullopt, stored5},
      {"stored revision higher", stored5, copy3, stored5},
      {"copy revision higher", copy3, stored5, stored5},
      {"same revision, stored sequence higher", stored_seq8, copy_seq7, merged},
      {"same revision, copy newer time", stored_seq8, copy_seq7_later, merged_later},
      {"same revision, copy sequence higher", copy_seq7, stored_seq8, stored_seq8},
      {"equal missions", stored5, stored5, stored5},
      {"stored without mission", std::nullopt, copy3, copy3},
  };
  for (const Case& c : cases) {
    SessionTable table;
    LiveSessionRuntime stored = build();
    stored.mission = c.stored;
    // Gone after the write-back, because outside the mission and the history summary the copy's
    // values replace the stored ones completely.
    stored.loaded_skills = {"stored-only"};
    table.sessions.emplace("s1", stored);
    LiveSessionRuntime copy = build();
    copy.mission = c.copy;
    copy.title = "copy title";
    sync_session_context(table, "s1", copy);
    const LiveSessionRuntime& now = table.sessions.at("s1");
    EXPECT_EQ(now.mission, c.expected) << c.name;
    // Everything else is the copy's.
    EXPECT_EQ(now.title, "copy title") << c.name;
    EXPECT_TRUE(now.loaded_skills.empty()) << c.name;
  }

  // A session id that the table does not know is added with the copy as it is.
  SessionTable empty;
  LiveSessionRuntime copy = build();
  copy.mission = copy3;
  sync_session_context(empty, "new", copy);
  EXPECT_EQ(empty.sessions.at("new").mission, copy3);

  // A summary appended while the copy was out is kept; a copy that covers more wins.
  for (const std::uint64_t copy_count : {4u, 9u}) {
    SessionTable table;
    LiveSessionRuntime stored = build();
    // The stored summary covers 6 messages. A copy that covers 4 is outdated and must not undo the
    // appended part; one that covers 9 replaces it. The larger count stands in both rounds.
    stored.history_summary = HistorySummaryState{{"old", "appended"}, 6};
    table.sessions.emplace("s1", stored);
    LiveSessionRuntime out = build();
    out.history_summary = HistorySummaryState{{"old"}, copy_count};
    sync_session_context(table, "s1", out);
    EXPECT_EQ(table.sessions.at("s1").history_summary.summarized_message_count, std::max<std::uint64_t>(6, copy_count));
  }
}

TEST_F(LiveSession, MissionProgressUpdates) {
  struct Case {
    const char* name;
    std::uint32_t update_revision;
    std::uint64_t seq;
    bool applied;
  };
  // An update applies only if its revision equals the stored 4 and its sequence is at least the
  // stored 10. A repeated 10 is accepted. With another revision, even a newer one, a high sequence
  // does not help.
  const Case cases[] = {
      {"same sequence", 4, 10, true},
      {"higher sequence", 4, 11, true},
      {"lower sequence", 4, 9, false},
      {"other revision", 3, 50, false},
      {"newer revision", 5, 50, false},
  };
  for (const Case& c : cases) {
    // Removes the file an earlier round may have saved, since the refused rounds check that none
    // exists.
    fs::remove_all(folder_);
    SessionTable table;
    LiveSessionRuntime r = build();
    r.mission = mission(4, 10);
    r.mission->progress_revision = 2;
    table.sessions.emplace("s1", r);
    MissionProgressUpdateResult result =
        apply_mission_progress_update(table, "s1", progress_for(c.update_revision, "focus"), c.seq, 777);
    const SessionMission& m = *table.sessions.at("s1").mission;
    if (c.applied) {
      auto* applied = std::get_if<MissionProgressApplied>(&result);
      ASSERT_NE(applied, nullptr) << c.name;
      EXPECT_TRUE(applied->save) << c.name;
      // The stored progress revision was set to 2, and an applied update raises it by one.
      EXPECT_EQ(applied->progress_revision, 3u) << c.name;
      EXPECT_EQ(m.progress.current_focus, "focus");
      EXPECT_EQ(m.progress_update_seq, c.seq);
      EXPECT_EQ(m.updated_at_ms, 777u);
      // Reads the file again to show that the update reached the disk and that file and table hold
      // the same mission.
      Result<SessionRuntimeState> saved = read_session_runtime_file(file());
      ASSERT_TRUE(saved) << saved.error();
      EXPECT_EQ(saved->mission, m) << c.name;
    } else {
      // The refusal reports the stored sequence and revision, not those of the update. Table and
      // disk stay untouched.
      EXPECT_EQ(std::get<MissionProgressStale>(result), (MissionProgressStale{.progress_update_seq = 10, .revision = 4}))
          << c.name;
      EXPECT_EQ(m, *r.mission) << c.name;
      EXPECT_FALSE(fs::exists(file())) << c.name;
    }
  }
}

TEST_F(LiveSession, MissionProgressWithoutMissionOrSessionAndAtTheLimit) {
  SessionTable table;
  table.sessions.emplace("plain", build());
  // An unknown session and a session without a mission give the same answer, and an update does
  // not create a mission.
  EXPECT_TRUE(std::holds_alternative<MissionProgressNoMission>(
      apply_mission_progress_update(table, "missing", progress_for(1, "f"), 1, 1)));
  EXPECT_TRUE(std::holds_alternative<MissionProgressNoMission>(
      apply_mission_progress_update(table, "plain", progress_for(1, "f"), 1, 1)));
  EXPECT_FALSE(table.sessions.at("plain").mission);

  LiveSessionRuntime r = build();
  r.mission = mission(1, 0);
  // This is the largest 32-bit value. The counter stops there; wrapping round to 0 would make the
  // newest progress look like the oldest.
  r.mission->progress_revision = 4294967295u;
  table.sessions.emplace("s1", r);
  auto result = apply_mission_progress_update(table, "s1", progress_for(1, "f"), 1, 1);
  EXPECT_EQ(std::get<MissionProgressApplied>(result).progress_revision, 4294967295u);
  EXPECT_EQ(table.sessions.at("s1").mission->progress_revision, 4294967295u);
}

TEST_F(LiveSession, FailedSaveKeepsTheUpdateInTheTable) {
  fs::create_directories(folder_.parent_path());
  // A plain file in place of the session folder makes the save fail for every user, including
  // root, whom folder permissions would not stop.
  std::ofstream(folder_) << "a file where the folder belongs";
  SessionTable table;
  LiveSessionRuntime r = build();
  r.mission = mission(1, 0);
  table.sessions.emplace("s1", r);
  auto result = apply_mission_progress_update(table, "s1", progress_for(1, "kept"), 3, 5);
  const auto& applied = std::get<MissionProgressApplied>(result);
  // The update counts as applied although the save failed. The error is handed back beside it, so
  // a caller has to look at both, and the table keeps the new progress.
  ASSERT_FALSE(applied.save);
  EXPECT_FALSE(applied.save.error().empty());
  EXPECT_EQ(applied.progress_revision, 1u);
  EXPECT_EQ(table.sessions.at("s1").mission->progress.current_focus, "kept");
  EXPECT_EQ(table.sessions.at("s1").mission->progress_update_seq, 3u);

  // The evicted-span summary is kept too, logged, and still reported as recorded.
  reset_log_state_for_tests();
  // The line looked for below is written at INFO level, which the debug profile lets through.
  ASSERT_TRUE(set_log_profile_override(LogProfile::debug, std::nullopt));
  EXPECT_TRUE(persist_evicted_span_summary(table, "s1", "summary", 4));
  reset_log_state_for_tests();
  EXPECT_EQ(table.sessions.at("s1").history_summary.evicted_span_summaries, std::vector<std::string>{"summary"});
  const std::string log = logs();
  EXPECT_NE(log.find("[INFO] [evicted-span-summary] Failed to persist for s1: "), std::string::npos) << log;
}

TEST_F(LiveSession, EvictedSpanSummaries) {
  struct Case {
    const char* name;
    const char* text;
    std::uint64_t count;
    bool recorded;
  };
  // The text is trimmed, and blank text is refused. The count must be higher than the stored 5: 5
  // and 4 bring nothing new, while 6 is recorded.
  const Case cases[] = {
      {"white space only", " \n\t ", 9, false},
      {"count equal to stored", "text", 5, false},
      {"count below stored", "text", 4, false},
      {"trimmed and recorded", "  text \n", 6, true},
  };
  for (const Case& c : cases) {
    fs::remove_all(folder_);
    SessionTable table;
    LiveSessionRuntime r = build();
    r.history_summary = {.evicted_span_summaries = {"first"}, .summarized_message_count = 5};
    table.sessions.emplace("s1", r);
    EXPECT_EQ(persist_evicted_span_summary(table, "s1", c.text, c.count), c.recorded) << c.name;
    const HistorySummaryState& h = table.sessions.at("s1").history_summary;
    if (c.recorded) {
      // The new summary is appended after the earlier one, while the message count is replaced,
      // not summed.
      EXPECT_EQ(h.evicted_span_summaries, (std::vector<std::string>{"first", "text"}));
      EXPECT_EQ(h.summarized_message_count, c.count);
      EXPECT_EQ(read_session_runtime_file(file()).value().history_summary, h);
    } else {
      EXPECT_EQ(h, r.history_summary) << c.name;
      EXPECT_FALSE(fs::exists(file())) << c.name;
    }
  }
  SessionTable table;
  EXPECT_FALSE(persist_evicted_span_summary(table, "unknown", "text", 1));
}

TEST_F(LiveSession, PurgeMcpServer) {
  // The last field lists the keys that must remain, and it is checked for failed capabilities and
  // inspected tools alike.
  struct Case {
    const char* name;
    std::optional<std::string_view> server;
    std::set<std::string> left;
  };
  // The server name is trimmed and lower-cased, then compared with the whole part before "::", so
  // "github" leaves "githubx::c" alone. No name, or a blank one, means all servers and empties
  // both maps.
  const Case cases[] = {
      {"named with blanks and capitals", " GitHub ", {"githubx::c", "other::d"}},
      {"unknown server", "nope", {"github::a", "githubx::c", "other::d"}},
      {"no name", std::nullopt, {}},
      {"blank name", "   ", {}},
  };
  for (const Case& c : cases) {
    SessionTable table;
    // Two sessions show that the purge covers the whole table and not just the first match.
    for (const char* id : {"s1", "s2"}) {
      LiveSessionRuntime r = build();
      r.session_id = id;
      r.title = "t";
      for (const char* key : {"github::a", "githubx::c", "other::d"}) {
        r.mcp_failed_capabilities[key] = "x";
        r.mcp_inspected_tools[key] = McpInspectedTool{.name = "y", .original_name = "y"};
      }
      table.sessions.emplace(id, r);
    }
    purge_mcp_server_from_sessions(table, c.server);
    for (const auto& [id, r] : table.sessions) {
      std::set<std::string> texts, inspected;
      for (const auto& [k, v] : r.mcp_failed_capabilities) texts.insert(k);
      for (const auto& [k, v] : r.mcp_inspected_tools) inspected.insert(k);
      EXPECT_EQ(texts, c.left) << c.name << " " << id;
      EXPECT_EQ(inspected, c.left) << c.name << " " << id;
      EXPECT_EQ(r.title, "t");
    }
  }
  EXPECT_FALSE(fs::exists(file()));  // nothing is saved
}

// ---- Script provenance -------------------------------------------------------------------

TEST_F(LiveSession, ScriptProvenanceLookups) {
  // Records are stored under canonical paths. Starting from the canonical HOME keeps the keys
  // comparable even if the temporary folder is reached through a link.
  const fs::path root = fs::canonical(home_.path());
  LiveSessionRuntime r = build();
  auto add = [&](const fs::path& p) {
    r.script_provenance[p.string()] = {.path = p.string(), .kind = ScriptProvenanceKind::agent_authored,
                                       .content_sha256 = "h", .updated_at = 1};
  };
  // The folder "work" has a record of its own, next to two scripts below it. "workshop" shares its
  // first letters only, and so tells a comparison by path from one by text.
  for (const fs::path& p : {root / "work", root / "work/a.py", root / "work/sub/b.py", root / "workshop/c.py"}) add(p);
  fs::create_directories(root / "work");

  struct Lookup {
    std::string path;
    std::optional<std::string> found;
  };
  // A path with ".." is resolved first, although "sub" does not exist on disk. Relative and empty
  // paths find nothing.
  const Lookup lookups[] = {
      {(root / "work/a.py").string(), (root / "work/a.py").string()},
      {(root / "work/sub/../a.py").string(), (root / "work/a.py").string()},
      {(root / "work/none.py").string(), std::nullopt},
      {"work/a.py", std::nullopt},
      {"", std::nullopt},
  };
  for (const Lookup& l : lookups) {
    std::optional<SessionScriptProvenanceRecord> rec = lookup_script_provenance(r, l.path);
    EXPECT_EQ(rec ? std::optional(rec->path) : std::nullopt, l.found) << l.path;
  }

  EXPECT_EQ(remove_script_provenance_under(r, "work"), 0u);
  EXPECT_EQ(r.script_provenance.size(), 4u);
  // Takes the record of the folder itself, a.py and sub/b.py, hence 3, and leaves the script in
  // "workshop". The relative name before it removed nothing.
  EXPECT_EQ(remove_script_provenance_under(r, (root / "work").string()), 3u);
  ASSERT_EQ(r.script_provenance.size(), 1u);
  EXPECT_TRUE(r.script_provenance.contains((root / "workshop/c.py").string()));
}

// ---- Concurrency ---------------------------------------------------------------------------

// Turns write back copies taken before progress updates landed; no update may be lost.
TEST_F(LiveSession, WriteBackRacingProgressUpdatesLosesNoProgress) {
  SessionTable table;
  LiveSessionRuntime r = build();
  r.mission = mission(1, 0);
  table.sessions.emplace("s1", r);
  constexpr int kUpdates = 60;
  std::atomic<bool> done = false;
  std::thread writer([&] {
    int round = 0;
    while (!done) {
      LiveSessionRuntime copy;
      {
        // The lock covers only the copying. It is released before the write-back so that progress
        // updates can land in between, which is the race under test.
        std::lock_guard guard(table.mutex);
        copy = table.sessions.at("s1");
      }
      copy.title = "round " + std::to_string(++round);
      // Gives the other thread a chance to run while this copy is growing stale.
      std::this_thread::yield();
      sync_session_context(table, "s1", std::move(copy));
    }
  });
  int applied = 0;
  // Sequences rise from 1 to 60, so each update must be applied. If a write-back put an older
  // mission into the table, the progress recorded since that copy was taken would be lost.
  for (int seq = 1; seq <= kUpdates; ++seq) {
    auto result = apply_mission_progress_update(table, "s1", progress_for(1, std::to_string(seq)), seq, seq);
    if (std::holds_alternative<MissionProgressApplied>(result)) ++applied;
  }
  done = true;
  writer.join();
  EXPECT_EQ(applied, kUpdates);
  const SessionMission& m = *table.sessions.at("s1").mission;
  EXPECT_EQ(m.progress_update_seq, static_cast<std::uint64_t>(kUpdates));
  // Each applied update adds one, so a single rollback along the way would leave the final
  // revision below 60, even if the last focus were right.
  EXPECT_EQ(m.progress_revision, static_cast<std::uint32_t>(kUpdates));
  EXPECT_EQ(m.progress.current_focus, std::to_string(kUpdates));
}

// ---- Loaded skills -------------------------------------------------------------------------

TEST(LoadedSkills, Focus) {
  struct Case {
    const char* name;
    bool focused;
    std::optional<std::string> active_after;
  };
  // Only the exact name of a loaded skill takes the focus. Other case or a leading blank is
  // refused, and the earlier focus then stays.
  const Case cases[] = {
      {"beta", true, "beta"}, {"alpha", true, "alpha"}, {"gamma", false, "alpha"},
      {"Beta", false, "alpha"}, {" beta", false, "alpha"},
  };
  for (const Case& c : cases) {
    LiveSessionRuntime r;
    r.loaded_skills = {"beta", "alpha"};
    r.active_skill = "alpha";
    EXPECT_EQ(focus_loaded_skill(r, c.name), c.focused) << c.name;
    EXPECT_EQ(r.active_skill, c.active_after) << c.name;
  }
  LiveSessionRuntime r;
  r.loaded_skills = {"b", "B", "a"};
  // The order is by byte value, so the capital "B" comes before both small letters.
  EXPECT_EQ(loaded_skill_list(r), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(LoadedSkills, RemoveLoadedSkillForgetsOnlyThatSkill) {
  LiveSessionRuntime r;
  r.loaded_skills = {"pdf"};
  r.active_skill = "pdf";
  r.loaded_skill_records["pdf"] = {.skill_name = "pdf"};
  r.loaded_skill_records["pdfx"] = {.skill_name = "pdfx"};
  // The part before the first colon, or the whole key without one, is the skill name. "pdf",
  // "pdf:x" and "pdf:a:b" therefore belong to pdf, while "pdfx:y" and "pd:f" do not.
  for (const char* key : {"pdf:x", "pdf", "pdf:a:b", "pdfx:y", "pd:f"}) r.skill_content_entries[key] = SkillContentEntry{"c", "", 1};
  r.skill_resource_states["pdf::r"] = {.skill_name = "pdf", .resource_id = "r"};
  r.skill_resource_states["pdfx::r"] = {.skill_name = "pdfx", .resource_id = "r"};
  r.path_handles["@skillfs:pdf"] = {.resolved_path = "/p", .kind = PathHandleKind::skill};

  EXPECT_TRUE(remove_loaded_skill(r, "pdf"));
  std::set<std::string> content;
  for (const auto& [k, v] : r.skill_content_entries) content.insert(k);
  EXPECT_EQ(content, (std::set<std::string>{"pdfx:y", "pd:f"}));
  EXPECT_FALSE(r.loaded_skill_records.contains("pdf"));
  EXPECT_TRUE(r.loaded_skill_records.contains("pdfx"));
  EXPECT_FALSE(r.skill_resource_states.contains("pdf::r"));
  EXPECT_TRUE(r.skill_resource_states.contains("pdfx::r"));
  // Despite the method's name, the skill stays loaded and focused and keeps its handles. Only its
  // record, cached content and resource states are forgotten.
  EXPECT_EQ(r.loaded_skills, std::set<std::string>{"pdf"});
  EXPECT_EQ(r.active_skill, "pdf");
  EXPECT_TRUE(r.path_handles.contains("@skillfs:pdf"));
  // The return value tells whether anything was forgotten, so a second call gives false although
  // the name is still in the loaded set.
  EXPECT_FALSE(remove_loaded_skill(r, "pdf"));
}

TEST(LoadedSkills, UnloadSkill) {
  // Makes a new record with pdf loaded, since each part below changes it. The doc handle is there
  // to show that other skills keep theirs.
  auto loaded = [] {
    LiveSessionRuntime r;
    r.loaded_skills = {"pdf"};
    r.active_skill = "pdf";
    r.path_handles["@skillfs:pdf"] = {.resolved_path = "/p", .kind = PathHandleKind::skill};
    r.path_handle_metadata["@skillws:pdf"] = {.mime_type = "m"};  // metadata alone counts
    r.path_handles["@skillfs:doc"] = {.resolved_path = "/d", .kind = PathHandleKind::skill};
    return r;
  };

  LiveSessionRuntime r = loaded();
  EXPECT_TRUE(unload_skill_from_session(r, "pdf"));
  EXPECT_TRUE(r.loaded_skills.empty());
  EXPECT_FALSE(r.active_skill);
  EXPECT_FALSE(r.path_handles.contains("@skillfs:pdf"));
  EXPECT_FALSE(r.path_handle_metadata.contains("@skillws:pdf"));
  EXPECT_TRUE(r.path_handles.contains("@skillfs:doc"));

  // A name with blanks is not the loaded one, but its handles use the trimmed name.
  r = loaded();
  EXPECT_TRUE(unload_skill_from_session(r, " pdf "));
  EXPECT_EQ(r.loaded_skills, std::set<std::string>{"pdf"});
  EXPECT_EQ(r.active_skill, "pdf");
  EXPECT_FALSE(r.path_handles.contains("@skillfs:pdf"));

  // The shared handles go whichever skill is unloaded.
  r = loaded();
  r.path_handles["@skill"] = {.resolved_path = "/s", .kind = PathHandleKind::skill};
  // Nothing of this skill was loaded; the result is true only because a shared handle was removed.
  EXPECT_TRUE(unload_skill_from_session(r, "never"));
  EXPECT_FALSE(r.path_handles.contains("@skill"));
  EXPECT_EQ(r.loaded_skills, std::set<std::string>{"pdf"});

  // Clearing the focus alone is no change.
  LiveSessionRuntime bare;
  bare.active_skill = "x";
  EXPECT_FALSE(unload_skill_from_session(bare, "x"));
  EXPECT_FALSE(bare.active_skill);
  EXPECT_FALSE(unload_skill_from_session(bare, "y"));
}

// Over the table: one session with the skill loaded and a cached item, one with only a
// stale cached item, one without anything of it.
TEST(LoadedSkills, TableWideCountUnloadAndRefresh) {
  auto fill = [](SessionTable& table) {
    table.sessions.clear();
    LiveSessionRuntime& a = table.sessions["a"];
    a.loaded_skills = {"pdf", "doc"};
    a.active_skill = "pdf";
    a.skill_content_entries["pdf:SKILL.md"] = SkillContentEntry{"old", "", 3};
    a.path_handles["@skillfs:pdf"] = {.resolved_path = "/p", .kind = PathHandleKind::skill};
    LiveSessionRuntime& b = table.sessions["b"];
    b.loaded_skills = {"pdf"};
    LiveSessionRuntime& c = table.sessions["c"];
    c.skill_content_entries["pdf:SKILL.md"] = SkillContentEntry{"stale", "", 5};
    table.sessions["d"].loaded_skills = {"PDF", "pdfx"};
  };
  SessionTable table;
  fill(table);
  // Counts loaded names only: a and b make 2. The stale cached item in c does not count, and the
  // name is compared without trimming or case folding.
  EXPECT_EQ(count_sessions_using_skill(table, "pdf"), 2u);
  EXPECT_EQ(count_sessions_using_skill(table, " pdf"), 0u);
  EXPECT_EQ(count_sessions_using_skill(table, "doc"), 1u);

  unload_skill_from_open_sessions(table, "pdf");
  EXPECT_EQ(count_sessions_using_skill(table, "pdf"), 0u);
  EXPECT_EQ(table.sessions["a"].loaded_skills, std::set<std::string>{"doc"});
  EXPECT_FALSE(table.sessions["a"].active_skill);
  EXPECT_FALSE(table.sessions["a"].path_handles.contains("@skillfs:pdf"));
  // The skill was not loaded in c, yet its stale cached item has to go as well.
  EXPECT_TRUE(table.sessions["c"].skill_content_entries.empty());
  EXPECT_EQ(table.sessions["d"].loaded_skills, (std::set<std::string>{"PDF", "pdfx"}));

  fill(table);
  ContextPolicy policy;
  policy.evidence_mode = "strict";
  EXPECT_EQ(refresh_skill_in_open_sessions(table, "pdf", policy), 3u);  // a, b loaded; c had a cached item
  // A refresh drops cached content but leaves loaded names, focus and handles as they were.
  EXPECT_EQ(table.sessions["a"].loaded_skills, (std::set<std::string>{"doc", "pdf"}));
  EXPECT_EQ(table.sessions["a"].active_skill, "pdf");
  EXPECT_TRUE(table.sessions["a"].skill_content_entries.empty());
  EXPECT_TRUE(table.sessions["a"].path_handles.contains("@skillfs:pdf"));
  EXPECT_EQ(table.sessions["a"].active_context_policy.evidence_mode, "strict");
  EXPECT_EQ(table.sessions["b"].active_context_policy.evidence_mode, "strict");
  // Session c was counted for its cached item, but the new policy goes only to sessions that have
  // the skill loaded. Without a policy, as in the next round, no session's policy changes.
  EXPECT_EQ(table.sessions["c"].active_context_policy.evidence_mode, "balanced");
  EXPECT_EQ(table.sessions["d"].active_context_policy.evidence_mode, "balanced");

  fill(table);
  EXPECT_EQ(refresh_skill_in_open_sessions(table, "pdf", std::nullopt), 3u);
  EXPECT_EQ(table.sessions["a"].active_context_policy.evidence_mode, "balanced");
  EXPECT_EQ(refresh_skill_in_open_sessions(table, "pdf", std::nullopt), 2u);  // nothing cached any more
  EXPECT_EQ(refresh_skill_in_open_sessions(table, "none", policy), 0u);
}

// A tool call's own runtime beside the table: the current session's entry becomes a copy
// of it and is not counted twice.
TEST(LoadedSkills, RefreshAndUnloadWithTheCallsOwnRuntime) {
  // Session b has the skill loaded, c holds nothing but a resource state of it, and d uses
  // "report2", whose name merely begins the same way. The live runtime holds content of both
  // skills.
  auto fill = [](SessionTable& table, LiveSessionRuntime& live) {
    table.sessions.clear();
    live = LiveSessionRuntime{};
    live.loaded_skills = {"report"};
    live.loaded_skill_records["report"] = {.skill_name = "report"};
    live.skill_content_entries["report:SKILL.md"] = SkillContentEntry{"old", "", 3};
    live.skill_content_entries["report2:SKILL.md"] = SkillContentEntry{"other", "", 5};
    table.sessions["cur"].loaded_skills = {"stale"};  // replaced by the copy of live
    table.sessions["b"].loaded_skill_records["report"] = {.skill_name = "report"};
    table.sessions["b"].loaded_skills = {"report"};
    table.sessions["c"].skill_resource_states["report::r"] = {.skill_name = "report", .resource_id = "r"};
    table.sessions["d"].skill_content_entries["report2:x"] = SkillContentEntry{"y", "", 1};
    table.sessions["d"].loaded_skills = {"report2"};
  };
  SessionTable table;
  LiveSessionRuntime live;
  fill(table, live);
  EXPECT_EQ(refresh_sessions_with_skill(table, "cur", live, "report"), 3u);  // live, b, and c's resource state
  EXPECT_EQ(session_refresh_json(3).dump(), R"({"refreshed_sessions":3,"status":"refreshed"})");
  EXPECT_EQ(live.loaded_skills, std::set<std::string>{"report"});  // loaded names stay
  EXPECT_EQ(live.skill_content_entries.size(), 1u);
  EXPECT_TRUE(live.skill_content_entries.contains("report2:SKILL.md"));
  // The old entry with "stale" is replaced as a whole by the cleaned live runtime, and so it also
  // carries the content of report2.
  EXPECT_EQ(table.sessions["cur"].loaded_skills, std::set<std::string>{"report"});
  EXPECT_TRUE(table.sessions["cur"].skill_content_entries.contains("report2:SKILL.md"));
  EXPECT_TRUE(table.sessions["c"].skill_resource_states.empty());
  EXPECT_TRUE(table.sessions["d"].skill_content_entries.contains("report2:x"));
  // Here only sessions that lost something are counted, so a repeat gives 0 although the skill is
  // still loaded in live and in b. refresh_skill_in_open_sessions, in contrast, counts a loaded
  // skill each time.
  EXPECT_EQ(refresh_sessions_with_skill(table, "cur", live, "report"), 0u);
  EXPECT_EQ(session_refresh_json(0).dump(), R"({"refreshed_sessions":0,"status":"not_required"})");

  fill(table, live);
  table.sessions["b"].path_handles["@skillfs:report"] = {.resolved_path = "/p", .kind = PathHandleKind::skill};
  // The three are live, b and c, where c counts for its resource state alone. The table entry
  // "cur" follows live and adds nothing to the number.
  EXPECT_EQ(unload_skill_from_open_sessions(table, "cur", live, "report"), 3u);
  EXPECT_TRUE(live.loaded_skills.empty());
  EXPECT_TRUE(table.sessions["cur"].loaded_skills.empty());
  EXPECT_TRUE(table.sessions["b"].loaded_skills.empty());
  EXPECT_FALSE(table.sessions["b"].path_handles.contains("@skillfs:report"));
  EXPECT_EQ(table.sessions["d"].loaded_skills, std::set<std::string>{"report2"});
}

}  // namespace
}  // namespace halvet
