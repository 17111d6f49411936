/*
 * Sends JSON calls through the files tool's entry and checks what happens around the actions:
 * which check fails first, which window a read gets, what the session runtime notes, what is
 * logged and how the dispatcher gets there. Most cases run in a session folder from the shared
 * fixture, through its call, call_ok and call_err helpers. Reads can be diverted to a recorder,
 * which installs its own handler and puts the old one back when it goes. The expiry case moves a
 * fake clock, and the log case calls the entry directly on its own runtime.
 */
#include "tools/files/files_tool.h"

#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "infra/time.h"
#include "support/isolated_home.h"
#include "tools/files/files_session_fixture.h"
#include "tools/files/files_transactional.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Records what the entry hands the read actions' reader.
class RecordingReader {
 public:
  // The handler captures this, so the recorder must stay alive and unmoved while reads can reach
  // it. The setter returns the handler it replaces, which is kept for the destructor.
  RecordingReader()
      : previous_(set_files_read_handler([this](LiveSessionRuntime&, const FilesReadRequest& r, std::stop_token) {
          seen.push_back({std::string(r.action), r.path, r.offset, r.limit});
          // A fixed marker, so that a case can tell that the reader's own result came back through
          // the entry.
          return Result<Json>(Json{{"read", true}});
        })) {}
  ~RecordingReader() { set_files_read_handler(std::move(previous_)); }

  struct Seen {
    std::string action;
    fs::path path;
    std::uint64_t offset;
    std::uint64_t limit;
  };
  std::vector<Seen> seen;

 private:
  FilesReadHandler previous_;
};

class FilesEntry : public testing::FilesSessionTest {};

TEST_F(FilesEntry, OrderOfChecks) {
  const struct {
    const char* args;
    // Only the start is compared: "{" asks for no more than an error text that opens with a brace.
    const char* error_start;
  } cases[] = {
      // content is checked before the handle is resolved
      {R"({"action":"write","path_ref":"@nope/a"})", "content required for write"},
      {R"({"action":"append","path_ref":"@nope/a"})", "content required for append"},
      // cp and mv resolve (and guard) the source before they look for dest_ref
      {R"({"action":"cp","path_ref":"@nope/a"})", "{"},
      {R"({"action":"cp","path_ref":"@session/a"})", "dest_ref required for cp"},
      {R"({"action":"mv","path_ref":"@session/a"})", "dest_ref required for mv"},
      {R"({"action":"cp","path_ref":"@session/x/source_index/a"})", "SOURCE_INDEX_INTERNAL_ONLY: "},
      // find and grep report a missing pattern only after resolution and guard
      {R"({"action":"find","path_ref":"@nope"})", "{"},
      {R"({"action":"find","path_ref":"@session"})", "pattern required for find"},
      {R"({"action":"grep","path_ref":"@session/source_index/x"})", "SOURCE_INDEX_INTERNAL_ONLY: "},
      {R"({"action":"grep","path_ref":"@session"})", "pattern required for grep"},
      {R"({"action":"ls","path_ref":"session"})", "PATH_HANDLE_REQUIRED: expected handle reference"},
      // actions are exact: no case folding, no trimming, no aliases
      {R"({"action":"Cat","path_ref":"@session"})", "Unknown files action: Cat"},
      {R"({"action":"cat ","path_ref":"@session"})", "Unknown files action: cat "},
      {R"({"action":"read","path_ref":"@session"})", "Unknown files action: read"},
      {R"(["begin_write","@session/a",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
       "Unknown files action: begin_write"},
      {R"({"path_ref":"@session"})", "Invalid files tool arguments: missing field `action`"},
      {R"({"action":"head","path_ref":"@session/a"})", "File not found: "},
  };
  for (const auto& c : cases) {
    const std::string error = call_err(Json::parse(c.args));
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.args << " -> " << error;
  }
  EXPECT_TRUE(fs::is_empty(root())) << "a failed check touched the disk";
}

TEST_F(FilesEntry, MoveNeedsAWritableSourceHandleCopyDoesNot) {
  const fs::path skill = put(dir_.path() / "skill" / "tool.py", "print(1)\n");
  add_handle("@skillfs:demo", skill.parent_path(), PathHandleKind::skill);
  // A move also removes its source, so a handle of kind skill is refused; the copy below only
  // reads it and may use the same handle.
  const std::string error = call_err(Json{{"action", "mv"}, {"path_ref", "@skillfs:demo/tool.py"}, {"dest_ref", "@session/t.py"}});
  EXPECT_NE(error.find("PATH_HANDLE_INTENT_MISMATCH"), std::string::npos) << error;
  EXPECT_TRUE(fs::exists(skill));
  call_ok(Json{{"action", "cp"}, {"path_ref", "@skillfs:demo/tool.py"}, {"dest_ref", "@session/t.py"}});
  EXPECT_EQ(testing::slurp(root() / "t.py"), "print(1)\n");
}

TEST_F(FilesEntry, ReadWindowsHandedToTheReader) {
  RecordingReader reader;
  put("a.txt");
  // The entry turns lines, offset and end_offset into a window. Head allows 1 to 2000 lines, so 0
  // becomes 1 and 5000 becomes 2000; cat stops at 500. With offset 10, end_offset 12 gives limit
  // 2, while end_offset 4 gives 0, as an unsigned 4 - 10 would wrap to a huge limit.
  const struct {
    const char* args;
    const char* action;
    std::uint64_t offset;
    std::uint64_t limit;
  } cases[] = {
      {R"({"action":"head"})", "head", 0, 320},
      {R"({"action":"head","lines":0})", "head", 0, 1},
      {R"({"action":"head","lines":5000})", "head", 0, 2000},
      {R"({"action":"head","offset":10,"end_offset":12})", "head", 10, 2},
      {R"({"action":"head","offset":10,"end_offset":4})", "head", 10, 0},
      {R"({"action":"tail","lines":0})", "tail", 0, 1},
      {R"({"action":"tail","lines":99999})", "tail", 0, 2000},
      {R"({"action":"cat"})", "cat", 0, 500},
      {R"({"action":"cat","lines":900,"offset":7})", "cat", 7, 500},
      {R"({"action":"cat","lines":0})", "cat", 0, 1},
      {R"({"action":"grep","pattern":"x","offset":3})", "grep", 3, 500},
  };
  for (const auto& c : cases) {
    Json args = Json::parse(c.args);
    args["path_ref"] = "@session/a.txt";
    EXPECT_EQ(call_ok(args), (Json{{"read", true}}));
    // back() on an empty vector is undefined, so the case stops here if the reader was not
    // reached.
    ASSERT_FALSE(reader.seen.empty());
    EXPECT_EQ(reader.seen.back().action, c.action) << c.args;
    EXPECT_EQ(reader.seen.back().path, root() / "a.txt");
    EXPECT_EQ(reader.seen.back().offset, c.offset) << c.args;
    EXPECT_EQ(reader.seen.back().limit, c.limit) << c.args;
  }
}

TEST_F(FilesEntry, PythonScriptReadsNotedOncePerHandle) {
  RecordingReader reader;
  put("a.py");
  put("b.PY");
  put("c.pyw");
  put("d.txt");
  // The padded first reference and the plain second one count as the same after trimming. The
  // extension matches in either case, .pyw does not count, and a file that is missing adds
  // nothing. call is used since it accepts a failing result.
  for (const char* ref : {" @session/a.py ", "@session/a.py", "@session/b.PY", "@session/c.pyw", "@session/d.txt",
                          "@session/missing.py"}) {
    call(Json{{"action", "cat"}, {"path_ref", ref}});
  }
  EXPECT_EQ(rt_.read_python_script_refs, (std::vector<std::string>{"@session/a.py", "@session/b.PY"}));
  // A reference that does not begin with "@" records nothing.
  LiveSessionRuntime other;
  // a.py exists, so only the text of the reference can keep it from being noted.
  note_python_script_read(other, "session/a.py", root() / "a.py");
  EXPECT_TRUE(other.read_python_script_refs.empty());
}

TEST_F(FilesEntry, EveryCallExpiresStaleWritesFirst) {
  ScopedFakeClock clock(SystemTime(std::chrono::hours(1000)));
  const Json begun = call_ok(Json{{"action", "begin_write"}, {"path_ref", "@session/big.txt"}});
  const std::string id = begun["write_id"];
  ASSERT_EQ(rt_.pending_writes.count(id), 1u);
  const fs::path temp = rt_.pending_writes.at(id).temp_path;
  // The temporary file sits beside its target, since a rename replaces a file in one step only
  // within one file system.
  EXPECT_EQ(temp.parent_path(), root());
  ASSERT_TRUE(fs::exists(temp));
  // 30 minutes are 1,800,000 ms: here the write is one millisecond short of that, and the next
  // advance reaches it exactly, which is enough to expire.
  clock.advance(std::chrono::milliseconds(1'799'999));
  call_err(Json{{"action", "nope"}, {"path_ref", "@session"}});
  EXPECT_EQ(rt_.pending_writes.count(id), 1u);
  EXPECT_TRUE(fs::exists(temp));
  clock.advance(std::chrono::milliseconds(1));
  call_err(Json::object());  // even a call whose arguments fail
  EXPECT_EQ(rt_.pending_writes.count(id), 0u);
  EXPECT_FALSE(fs::exists(temp));
}

class FilesEntryLog : public testing::IsolatedHomeTest {};

TEST_F(FilesEntryLog, StartAndFailedEvents) {
  LiveSessionRuntime rt;
  testing::TempDir dir;
  rt.folder = dir.path();
  ASSERT_FALSE(execute_files_tool(rt, Json{{"path_ref", "@session"}}));
  ASSERT_FALSE(execute_files_tool(rt, Json{{"action", "ls"}, {"path_ref", 5}}));
  ASSERT_TRUE(execute_files_tool(rt, Json{{"action", "exists"}, {"path_ref", "@session"}}));
  // 200 letters make the error text longer than the 120 bytes that the log keeps.
  const std::string long_value(200, 'q');
  ASSERT_FALSE(execute_files_tool(rt, Json{{"action", "ls"}, {"path_ref", long_value}, {"lines", long_value}}));

  const auto starts = home_.log_events("tool.call.start");
  // Each of the four calls logs a start, even the one without an action, but only three fail:
  // failed[2] belongs to the fourth call.
  ASSERT_EQ(starts.size(), 4u);
  EXPECT_EQ(starts[0], (Json{{"tool_name", "files"}, {"action", "unknown"}, {"status", "started"}, {"retry_count", 0}}));
  EXPECT_EQ(starts[2]["action"], "exists");
  const auto failed = home_.log_events("tool.call.failed");
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[0], (Json{{"tool_name", "files"},
                             {"action", "unknown"},
                             {"status", "failed"},
                             {"retry_count", 0},
                             {"error_code", "missing field `action`"}}));
  EXPECT_EQ(failed[1]["error_code"], "invalid type: integer `5`, expected a string");
  const std::string cut = failed[2]["error_code"];
  EXPECT_TRUE(cut.ends_with("...[truncated]")) << cut;
  // 120 bytes are kept and the 14-byte marker is added after them, 134 in all.
  EXPECT_EQ(cut.size(), 120u + std::string("...[truncated]").size());
}

TEST(FilesRoute, DispatcherRoutesFilesCalls) {
  testing::TempDir dir;
  LiveSessionRuntime rt;
  rt.folder = dir.path();
  const std::set<std::string> enabled = {"files"};
  ToolDispatchRequest request;
  // The request holds pointers, so the runtime and the set of enabled tools must outlive the call.
  request.session_runtime = &rt;
  request.enabled_tools = &enabled;
  request.tool_call = LlmToolCall{"c1", "files", Json{{"action", "mkdir"}, {"path_ref", "@session/made"}}};
  auto outcome = execute_tool_call(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(fs::is_directory(dir.path() / "made"));
}

}  // namespace
}  // namespace halvet
