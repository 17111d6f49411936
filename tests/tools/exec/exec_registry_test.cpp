/*
 * Exercises the persisted registry of exec processes through its real JSON file under an isolated
 * home directory. Some tests plant raw text at the registry path and check what the reader
 * accepts; others build records in memory, send them through the write, update or removal calls
 * and read the file back. The rules for orphaned records and for status summaries are checked on
 * plain vectors and snapshots without touching the file. The path is shared between fixture and
 * code under test, so both must agree on where the registry lives.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/time.h"
#include "support/isolated_home.h"
#include "tools/exec/exec_registry.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The fixture spells out the registry path itself while the code under test finds it on its own.
// If the location changes in one place but not in the other, planted text is never read and the
// tests on malformed input fail.
class ExecRegistryTest : public testing::IsolatedHomeTest {
 protected:
  fs::path file() const { return home_.app_data() / "exec" / "processes.json"; }

  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // next read sees the full text. Earlier content is truncated, which lets a loop plant one case
  // after another.
  void put(const std::string& text) {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  // Leaves pid, exit code, finish time, note and the stdin and orphaned flags at their defaults,
  // so a test sets just the fields its rule depends on. The background flag is on because orphan
  // marking skips foreground records.
  static PersistedExecRecord record(std::string id, std::uint64_t last_seen, std::string session = "s1") {
    PersistedExecRecord r;
    r.process_id = std::move(id);
    r.session_id = std::move(session);
    r.command = "sleep";
    r.args = {"30"};
    r.cwd_ref = "@session";
    r.cwd_path = "/w";
    r.env_keys = {};
    r.started_at_ms = 1;
    r.last_seen_at_ms = last_seen;
    r.status = "running";
    r.background = true;
    return r;
  }

  // Names what lies beside processes.json, such as a temporary file from an unfinished write. The
  // directory has to exist already, because the iterator throws otherwise, so call this after a
  // read or write has created it.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file().parent_path()))
      if (e.path().filename() != "processes.json") names.push_back(e.path().filename());
    return names;
  }
};

TEST_F(ExecRegistryTest, ReadingFollowsTheRecordRules) {
  // No file has been written yet: a missing registry reads as an empty one stamped 0 rather than
  // as an error, and the read itself creates the parent directory.
  auto empty = read_exec_registry();
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->processes.empty());
  EXPECT_EQ(empty->updated_at_ms, 0u);
  EXPECT_TRUE(fs::is_directory(file().parent_path()));

  // The record is left without its closing brace so that a case can append more keys before
  // closing it. It also omits output_handles, finished_at_ms, exit_code, pid and recovery_note,
  // which makes it the sample for absent optional fields.
  const std::string base = R"({"process_id":"p","session_id":"s","command":"c","args":[],"cwd_ref":"@session",)"
                           R"("cwd_path":"/w","env_keys":[],"started_at_ms":1,"last_seen_at_ms":2,"status":"running",)"
                           R"("stdin_open":true,"background":true,"orphaned":false)";
  struct Case {
    const char* name;
    std::string text;
    const char* error_prefix;  // empty: reads
  };
  // Absent and null are different things for output_handles: leaving it out reads as an empty
  // list, while an explicit null is a parse failure. A record may also be an array, which then
  // needs its 18 values in field order. Bytes that are not UTF-8 fail earlier, with the read code
  // instead of the parse code.
  const Case cases[] = {
      {"blank", " \n\t ", ""},
      {"optional fields absent", R"({"processes":[)" + base + R"(}],"updated_at_ms":3})", ""},
      {"extra keys", R"({"x":1,"processes":[)" + base + R"(,"y":2}],"updated_at_ms":3})", ""},
      {"negative exit code", R"({"processes":[)" + base + R"(,"exit_code":-5}],"updated_at_ms":3})", ""},
      {"positional record", R"({"processes":[["p","s","c",[],"@session","/w",[],[],1,2,null,null,null,"running",true,true,false,null]],"updated_at_ms":3})", ""},
      {"empty object", "{}", "EXEC_REGISTRY_PARSE_FAILED"},
      {"no updated_at_ms", R"({"processes":[]})", "EXEC_REGISTRY_PARSE_FAILED"},
      {"null output_handles", R"({"processes":[)" + base + R"(,"output_handles":null}],"updated_at_ms":3})", "EXEC_REGISTRY_PARSE_FAILED"},
      {"negative pid", R"({"processes":[)" + base + R"(,"pid":-1}],"updated_at_ms":3})", "EXEC_REGISTRY_PARSE_FAILED"},
      {"repeated key", R"({"processes":[)" + base + R"(,"status":"x"}],"updated_at_ms":3})", "EXEC_REGISTRY_PARSE_FAILED"},
      {"short positional", R"({"processes":[["p","s"]],"updated_at_ms":3})", "EXEC_REGISTRY_PARSE_FAILED"},
      {"invalid UTF-8", "{\"processes\":[],\"updated_at_ms\":3,\"x\":\"\xFF\"}", "EXEC_REGISTRY_READ_FAILED"},
  };
  for (const Case& c : cases) {
    put(c.text);
    auto read = read_exec_registry();
    if (std::string(c.error_prefix).empty()) {
      EXPECT_TRUE(read) << c.name << ": " << read.error();
    } else {
      // A fatal assertion, because asking a successful result for its error on the next line would
      // not be valid.
      ASSERT_FALSE(read) << c.name;
      EXPECT_TRUE(read.error().starts_with(std::string(c.error_prefix) + ": failed to")) << c.name << ": " << read.error();
    }
  }
  put(R"({"processes":[)" + base + R"(}],"updated_at_ms":3})");
  auto read = read_exec_registry();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->processes[0].output_handles.empty());
  EXPECT_FALSE(read->processes[0].pid);
  put(R"({"processes":[["p","s"]],"updated_at_ms":3})");
  EXPECT_NE(read_exec_registry().error().find("struct PersistedExecRecord with 18 elements"), std::string::npos);
}

TEST_F(ExecRegistryTest, WritingSortsCapsAndLeavesNoTemporaryFile) {
  PersistedExecRegistry registry;
  // Last-seen values run from 0 to 249 and one more record ties at 249, making 251. Sorted newest
  // first and cut to 200, the file keeps p249, tie-a and then the 198 records from p248 down to
  // p51.
  for (std::uint64_t i = 0; i < 250; ++i) registry.processes.push_back(record("p" + std::to_string(i), i));
  registry.processes.push_back(record("tie-a", 249));  // equal values keep the caller's order
  registry.updated_at_ms = 5;
  // Taken before the write, because the writer puts its own time in the file in place of the
  // caller's 5. The caller's registry keeps its stamp and its 251 unsorted records.
  const std::uint64_t before = now_epoch_ms_clamped();
  ASSERT_TRUE(write_exec_registry(registry));
  EXPECT_EQ(registry.updated_at_ms, 5u);
  EXPECT_EQ(registry.processes.size(), 251u);
  const std::string text = testing::slurp(file());
  // Pins the layout on disk: two-space indentation and no newline after the last brace.
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"processes\": [\n    {\n      \"process_id\": \"p249\""), std::string::npos);
  auto read = read_exec_registry();
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->processes.size(), 200u);
  EXPECT_EQ(read->processes[0].process_id, "p249");
  EXPECT_EQ(read->processes[1].process_id, "tie-a");
  EXPECT_EQ(read->processes.back().process_id, "p51");
  EXPECT_GE(read->updated_at_ms, before);
  // Compares the whole text, so the key order counts as well as the values. Unset optional fields
  // are written as null rather than dropped.
  EXPECT_EQ(read->processes[0].to_json().dump(),
            R"({"process_id":"p249","session_id":"s1","command":"sleep","args":["30"],"cwd_ref":"@session","cwd_path":"/w",)"
            R"("output_handles":[],"env_keys":[],"started_at_ms":1,"last_seen_at_ms":249,"finished_at_ms":null,)"
            R"("exit_code":null,"pid":null,"status":"running","stdin_open":false,"background":true,"orphaned":false,)"
            R"("recovery_note":null})");
  EXPECT_TRUE(leftovers().empty());

  // A failed write or replacement keeps the old file and leaves nothing behind; each stage
  // has its own code.
  const struct {
    FileFault fault;
    const char* error;
  } failures[] = {
      {FileFault::fsync, "EXEC_REGISTRY_WRITE_FAILED: Input/output error (os error 5)"},
      {FileFault::rename, "EXEC_REGISTRY_RENAME_FAILED: Input/output error (os error 5)"},
  };
  for (const auto& f : failures) {
    // The injector fails just the chosen stage with EIO and returns 0 for the others. The previous
    // injector is put back before the first assertion, since a fatal failure would leave the test
    // with the fault still installed.
    auto previous = set_file_fault_injector(
        [fault = f.fault](FileFault point, const fs::path&) { return point == fault ? EIO : 0; });
    // An empty registry would produce different text from the one on disk, so finding the old text
    // afterwards shows that the file was not replaced.
    auto failed = write_exec_registry(PersistedExecRegistry{});
    set_file_fault_injector(std::move(previous));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), f.error);
    EXPECT_EQ(testing::slurp(file()), text);
    EXPECT_TRUE(leftovers().empty());
  }
}

TEST_F(ExecRegistryTest, ConcurrentUpsertsLoseNothing) {
  std::vector<std::jthread> writers;
  for (int i = 0; i < 100; ++i) {
    writers.emplace_back([i] {
      // Reading, changing and writing have to happen as one step. If two threads started from the
      // same content, the later write would drop the other's record and the final count would fall
      // below 100, which is itself under the cap of 200.
      auto updated = update_exec_registry([i](PersistedExecRegistry& registry) {
        upsert_exec_registry_record(registry.processes, record("p" + std::to_string(i), 10));
        return true;
      });
      EXPECT_TRUE(updated) << updated.error();
    });
  }
  // Destroying the jthreads joins them, so the read below starts after the last update has ended.
  writers.clear();
  EXPECT_EQ(read_exec_registry()->processes.size(), 100u);
}

TEST_F(ExecRegistryTest, UpsertReplacesInPlaceThenSorts) {
  // Starts out of order on purpose. Replacing a's 5 with 9 keeps the size at two and gives 9
  // before 7, newest first.
  std::vector<PersistedExecRecord> records = {record("a", 5), record("b", 7)};
  auto replacement = record("a", 9);
  replacement.status = "killed";
  upsert_exec_registry_record(records, replacement);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], replacement);
  EXPECT_EQ(records[1].process_id, "b");
}

TEST_F(ExecRegistryTest, OrphanMarkingTable) {
  // Stands in for the process check: pid 111 has ended, others have not, and the start time is
  // ignored.
  const auto gone = [](std::uint32_t pid, std::uint64_t) { return pid == 111; };
  auto running = record("r", 1);
  running.pid = 222;
  auto gone_running = record("g", 1);
  gone_running.pid = 111;
  gone_running.exit_code = 4;
  auto no_pid = record("n", 1);
  auto noted = record("k", 1);
  noted.pid = 222;
  noted.recovery_note = "own note";
  auto live = record("live", 1);
  live.pid = 111;
  auto foreground = record("f", 1);
  foreground.background = false;
  auto finished = record("x", 1);
  finished.status = "exited";
  std::vector<PersistedExecRecord> records = {running, gone_running, no_pid, noted, live, foreground, finished};
  // The live set wins over the process check: the record "live" has the ended pid 111 but stays
  // running because this program still manages it. Foreground and already exited records are left
  // alone too.
  EXPECT_TRUE(mark_orphaned_exec_records(records, {"live"}, gone));

  // Pid 222 still runs, so the record is orphaned without a finish time and gets the standard
  // note.
  EXPECT_EQ(records[0].status, "orphaned");
  EXPECT_TRUE(records[0].orphaned);
  EXPECT_FALSE(records[0].finished_at_ms);
  EXPECT_EQ(records[0].recovery_note, std::string(kExecRecoveryNote));
  EXPECT_EQ(records[1].status, "exited");  // orphaned and closed in one pass
  EXPECT_FALSE(records[1].orphaned);
  EXPECT_TRUE(records[1].finished_at_ms);
  EXPECT_EQ(records[1].exit_code, 4);
  EXPECT_FALSE(records[1].recovery_note);
  EXPECT_EQ(records[2].status, "orphaned");  // no pid: orphaned for good
  EXPECT_EQ(records[3].recovery_note, "own note");
  EXPECT_EQ(records[4].status, "running");
  EXPECT_EQ(records[5].status, "running");
  EXPECT_EQ(records[6].status, "exited");

  // A record already orphaned with no pid has nothing left to change, so a second pass reports
  // false and the caller can tell that nothing needs saving.
  std::vector<PersistedExecRecord> settled = {records[2]};
  EXPECT_FALSE(mark_orphaned_exec_records(settled, {}, gone));
}

TEST_F(ExecRegistryTest, GoneCheckSeesEndedAndReusedPids) {
  // This process is alive and started before now; with a start time long before it ran,
  // its pid reads as reused.
  const auto self = static_cast<std::uint32_t>(::getpid());
  EXPECT_FALSE(exec_record_process_gone(self, now_epoch_ms_clamped()));
  EXPECT_TRUE(exec_record_process_gone(self, 1000));
  pid_t child = ::fork();
  // Leaves through _exit so the forked copy does not run the test program's exit handlers or flush
  // its buffers a second time.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Until it is reaped, an ended child remains as a zombie and its pid still exists. Waiting first
  // makes the pid really gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(exec_record_process_gone(static_cast<std::uint32_t>(child), now_epoch_ms_clamped()));
}

TEST_F(ExecRegistryTest, SessionRemovalAndRecoveredAnswers) {
  PersistedExecRegistry registry;
  registry.processes = {record("a", 3), record("b", 2, "s2"), record("c", 1)};
  ASSERT_TRUE(write_exec_registry(registry));
  // Returns how many records were removed: a and c belong to s1, so 2, then 0 on the repeat, with
  // b of s2 left in the file.
  EXPECT_EQ(remove_session_exec_records("s1").value(), 2u);
  EXPECT_EQ(remove_session_exec_records("s1").value(), 0u);
  EXPECT_EQ(read_exec_registry()->processes.size(), 1u);

  EXPECT_EQ(unmanaged_after_restart_error("p", std::nullopt),
            "EXEC_PROCESS_UNMANAGED_AFTER_RESTART: process 'p' is only available as a recovered record and can no "
            "longer accept interactive control");
  // A note of blanks counts as no note, but a note with text is appended untrimmed, which is why "
  // n " gives two spaces after the colon.
  EXPECT_EQ(unmanaged_after_restart_error("p", std::string("  ")), unmanaged_after_restart_error("p", std::nullopt));
  EXPECT_EQ(unmanaged_after_restart_error("p", std::string(" n ")), unmanaged_after_restart_error("p", std::nullopt) + ":  n ");

  auto r = record("a", 3);
  r.output_handles = {{"@tool:c:stdout", "/o", true, false, "tool_output"}};
  const nlohmann::json answer = recovered_exec_status_answer(r);
  EXPECT_EQ(answer["message"], "Recovered exec record is available for inspection only.");
  EXPECT_EQ(answer["stdout"], "");
  EXPECT_EQ(answer["registry_scope"], "persistent_exec_registry");
  EXPECT_EQ(answer["output_paths"], nlohmann::json::array({"/o"}));
}

TEST_F(ExecRegistryTest, ControlPlaneCounts) {
  ExecProcessSnapshot live;
  live.status = "running";
  live.registry_scope = "app_process_memory";
  auto orphan_record = record("o", 1);
  orphan_record.status = "orphaned";
  orphan_record.orphaned = true;
  orphan_record.pid = 5;
  ExecProcessSnapshot orphan = persisted_exec_record_snapshot(orphan_record);
  const ExecProcessListSummary summary = summarize_exec_processes({live, orphan});
  // The orphaned record counts as finished as well as orphaned, so the counts overlap and must not
  // be added up to reach the total.
  EXPECT_EQ(summary.total_count, 2u);
  EXPECT_EQ(summary.live_count, 1u);
  EXPECT_EQ(summary.running_count, 1u);
  EXPECT_EQ(summary.finished_count, 1u);
  EXPECT_EQ(summary.orphaned_count, 1u);
  // Status is compared as exact text: a capital letter or a leading space is enough for a process
  // not to be counted as running.
  ExecProcessSnapshot odd;
  odd.status = "Running";
  ExecProcessSnapshot spaced;
  spaced.status = " running";
  EXPECT_EQ(count_exec_process_states({odd, spaced}), (ExecProcessStateCounts{0, 2, 0}));
  // A snapshot leaves unset fields out of its JSON, except pid, which is present as null. The
  // stored record differs here, writing null for each of them.
  const auto json = live.to_json();
  EXPECT_FALSE(json.contains("finished_at_ms"));
  EXPECT_FALSE(json.contains("exit_code"));
  EXPECT_FALSE(json.contains("recovery_note"));
  EXPECT_TRUE(json["pid"].is_null());
  EXPECT_EQ(orphan.to_json()["registry_scope"], "persistent_exec_registry");
}

}  // namespace
}  // namespace halvet
