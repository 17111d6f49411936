#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "exec_fixture.h"
#include "infra/text.h"
#include "tools/exec/exec_registry.h"

namespace halvet {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

class ExecBackgroundTest : public testing::ExecToolTest {
 protected:
  std::string start(const std::string& shell_line) {
    auto started = exec({{"action", "run"}, {"command", "sh"}, {"args", {"-c", shell_line}}, {"background", true}});
    EXPECT_TRUE(started) << (started ? "" : started.error());
    if (!started) return "";
    EXPECT_EQ((*started)["status"], "running");
    EXPECT_EQ((*started)["stream_artifacts"][0]["size_bytes"], 0);
    return (*started)["process_id"];
  }

  json status(const std::string& id) {
    auto answer = exec({{"action", "status"}, {"process_id", id}});
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : json();
  }

  // Polls the status until `done` holds; ten seconds at most.
  json status_until(const std::string& id, const std::function<bool(const json&)>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    json s = status(id);
    while (!done(s) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      s = status(id);
    }
    return s;
  }

  std::shared_ptr<ManagedExecProcess> live(const std::string& id) {
    std::lock_guard lock(state.mutex);
    return state.processes_by_id.at(id);
  }
};

TEST_F(ExecBackgroundTest, WrittenStdinComesBackAndClosingRefusesLaterWrites) {
  const std::string id = start("cat; sleep 30");
  ASSERT_EQ(id.size(), 41u);
  EXPECT_TRUE(id.starts_with("exec-"));
  auto written = exec({{"action", "write"}, {"process_id", id}, {"stdin_text", "abc"}, {"append_newline", true}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ((*written)["bytes_written"], 4);
  EXPECT_EQ((*written)["message"], "Wrote stdin payload to managed process.");
  EXPECT_EQ((*written)["stdin_open"], true);
  const json echoed = status_until(id, [](const json& s) { return s["stdout_size_bytes"] == 4; });
  EXPECT_EQ(echoed["stdout"], "abc\n");

  auto closed = exec({{"action", "write"}, {"process_id", id}, {"close_stdin", true}});
  ASSERT_TRUE(closed) << closed.error();
  EXPECT_EQ((*closed)["bytes_written"], 0);
  EXPECT_EQ((*closed)["stdin_open"], false);
  EXPECT_EQ((*closed)["message"], "Closed stdin for managed process.");
  auto refused = exec({{"action", "write"}, {"process_id", id}, {"stdin_text", "x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "EXEC_STDIN_CLOSED: process '" + id + "' no longer accepts stdin");
}

TEST_F(ExecBackgroundTest, StopEndsTheWholeGroupAndASecondStopReportsTheCode) {
  const std::string id = start("sleep 30 & sleep 30");
  const pid_t leader = static_cast<pid_t>(status(id)["pid"].get<int>());
  auto stopped = exec({{"action", "stop"}, {"process_id", id}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["message"], "Stopped managed background process.");
  EXPECT_EQ((*stopped)["status"], "killed");
  EXPECT_EQ((*stopped)["stdin_open"], false);
  EXPECT_TRUE(testing::exec_target_gone(-leader));  // no member of the group is left
  auto again = exec({{"action", "stop"}, {"process_id", id}});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["message"], "Process already exited with code " + std::to_string((*stopped)["exit_code"].get<int>()) + ".");
  auto write = exec({{"action", "write"}, {"process_id", id}, {"stdin_text", "x"}});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error(), "EXEC_PROCESS_EXITED: cannot write to exited process '" + id + "'");
}

TEST_F(ExecBackgroundTest, ALeaderIgnoringTermIsKilledAfterTheGrace) {
  const std::string id = start("trap '' TERM; echo ready; while :; do sleep 1; done");
  ASSERT_EQ(status_until(id, [](const json& s) { return s["stdout"] == "ready\n"; })["stdout"], "ready\n");
  const auto before = Clock::now();
  auto stopped = exec({{"action", "stop"}, {"process_id", id}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_GE(Clock::now() - before, kExecStopGrace);
  EXPECT_LT(Clock::now() - before, 10 * kExecStopGrace);
  EXPECT_EQ((*stopped)["status"], "killed");
  EXPECT_EQ((*stopped)["exit_code"], 128 + SIGKILL);
}

TEST_F(ExecBackgroundTest, OutputKeepsABoundedTailAndTheWholeFile) {
  const std::string id = start("head -c 40000 /dev/zero | tr '\\0' a");
  const json ended = status_until(id, [](const json& s) { return s["status"] == "exited"; });
  ASSERT_EQ(ended["status"], "exited");
  EXPECT_EQ(ended["exit_code"], 0);
  EXPECT_TRUE(ended["pid"].is_null());
  EXPECT_EQ(ended["stdin_open"], false);
  EXPECT_EQ(ended["stdout_size_bytes"], 40000);
  EXPECT_EQ(ended["stdout_size_chars"], 40000);
  EXPECT_EQ(ended["stdout_truncated"], true);
  EXPECT_EQ(ended["stdout_preview"], std::string(2000, 'a') + "...");
  EXPECT_EQ(ended["stream_artifacts"][0]["size_bytes"], 40000);
  const ExecOutputSnapshot snap = snapshot_exec_output(*live(id)->stdout_capture);
  EXPECT_EQ(snap.tail, std::string(16000, 'a'));
  EXPECT_TRUE(snap.truncated);
  EXPECT_EQ(std::filesystem::file_size(ended["stream_artifacts"][0]["path"].get<std::string>()), 40000u);
}

TEST_F(ExecBackgroundTest, ControlPlaneRecordsOfLiveProcesses) {
  // Running: the end fields are left out, the pid is written.
  const std::string running = start("sleep 30");
  auto record = live_exec_process_snapshot(*live(running));
  ASSERT_TRUE(record) << record.error();
  const json running_json = json::parse(to_json_text(record->to_json()));
  EXPECT_EQ(running_json["status"], "running");
  EXPECT_TRUE(running_json["pid"].is_number());
  EXPECT_FALSE(running_json.contains("finished_at_ms"));
  EXPECT_FALSE(running_json.contains("exit_code"));
  EXPECT_EQ(running_json["registry_scope"], "app_process_memory");
  EXPECT_EQ(running_json["cwd"], session.folder.string());

  // 9,000 characters: the tail is not cut, so the record's flag is false while the
  // status answer, measured against the inline limit, reports the output cut.
  const std::string printed = start("head -c 9000 /dev/zero | tr '\\0' b");
  const json ended = status_until(printed, [](const json& s) { return s["status"] == "exited"; });
  ASSERT_EQ(ended["status"], "exited");
  EXPECT_EQ(ended["stdout_truncated"], true);
  auto finished = live_exec_process_snapshot(*live(printed));
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(finished->stdout_truncated);
  EXPECT_EQ(finished->stdout_preview, std::string(2000, 'b') + "...");
  EXPECT_EQ(finished->exit_code, 0);
  EXPECT_FALSE(finished->pid);
  const json finished_json = json::parse(to_json_text(finished->to_json()));
  EXPECT_TRUE(finished_json["pid"].is_null());
  EXPECT_TRUE(finished_json.contains("finished_at_ms"));

  const ExecProcessListSummary summary = summarize_exec_processes({*record, *finished});
  EXPECT_EQ(summary.total_count, 2u);
  EXPECT_EQ(summary.live_count, 2u);
  EXPECT_EQ(summary.running_count, 1u);
  EXPECT_EQ(summary.finished_count, 1u);
}

TEST_F(ExecBackgroundTest, LookupsAreScopedToTheSession) {
  const std::string id = start("sleep 30");
  auto foreign = exec({{"action", "status"}, {"process_id", id}}, {}, "s2");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "EXEC_PROCESS_SCOPE_VIOLATION: process '" + id + "' does not belong to this session");
  auto unknown = exec({{"action", "stop"}, {"process_id", "exec-nope"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "EXEC_PROCESS_NOT_FOUND: 'exec-nope'");
  auto listed = exec({{"action", "list"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["count"], 1);
  EXPECT_EQ((*listed)["processes"][0]["process_id"], id);
  EXPECT_EQ((*listed)["processes"][0]["registry_scope"], "app_process_memory");
  auto other_list = exec({{"action", "list"}}, {}, "s2");
  ASSERT_TRUE(other_list) << other_list.error();
  EXPECT_EQ((*other_list)["count"], 0);
}

TEST_F(ExecBackgroundTest, KeepingLastBytesStartsAtACharacter) {
  std::string text = "ab\xE2\x82\xAC" "cd";  // 7 bytes
  EXPECT_TRUE(keep_last_bytes(text, 4));       // the cut falls inside the euro sign
  EXPECT_EQ(text, "cd");
  std::string exact(16000, 'x');
  EXPECT_FALSE(keep_last_bytes(exact, 16000));
  ExecOutputCapture capture;
  append_exec_output_chunk(capture, "\xE2\x82");
  append_exec_output_chunk(capture, "\xAC");
  EXPECT_EQ(capture.total_bytes, 3u);
  EXPECT_EQ(capture.total_chars, 2u);  // each piece decodes on its own
}

// Reads of many sizes, fed whole, give the totals, tail and flag that the pump's rule gives
// when each 4,096-byte piece is decoded, counted, appended and cut on its own.
TEST_F(ExecBackgroundTest, WholeReadsMatchPieceByPieceAppends) {
  struct PieceByPiece {
    std::string tail;
    std::uint64_t bytes = 0, chars = 0;
    bool truncated = false;
    void add(std::string_view read) {
      for (std::size_t at = 0; at < read.size(); at += kExecPumpChunkBytes) {
        const std::string_view piece = read.substr(at, kExecPumpChunkBytes);
        const std::string text = sanitize_utf8(piece);
        bytes += piece.size();
        chars += scalar_count(text);
        tail += text;
        if (keep_last_bytes(tail, kExecTailMaxBytes)) truncated = true;
      }
    }
  };
  const auto stream_of = [](int kind, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; out.size() < n; ++i) {
      if (kind == 1 && i % 97 == 0) out += "\xE2\x82\xAC";
      else if (kind == 1 && i % 1009 == 0) out += '\xFF';
      else if (kind == 2) out += "\xC3\xA9";
      else out += static_cast<char>('a' + i % 26);
    }
    out.resize(n);
    return out;
  };
  const std::size_t sizes[] = {1, 3, 4096, 4097, 4098, 4099, 4100, 16003, 20000, 20483, 20482, 24579, 50000, 65536, 131073, 2};
  for (int kind : {0, 1, 2}) {
    std::size_t total = 0;
    for (std::size_t n : sizes) total += n;
    const std::string stream = stream_of(kind, total);
    PieceByPiece expected;
    ExecOutputCapture capture;
    std::size_t at = 0;
    for (std::size_t n : sizes) {
      const std::string_view read = std::string_view(stream).substr(at, n);
      at += n;
      expected.add(read);
      append_exec_output(capture, read);
      const ExecOutputSnapshot snap = snapshot_exec_output(capture);
      ASSERT_EQ(snap.tail, expected.tail) << "kind " << kind << " after a read of " << n;
      ASSERT_EQ(snap.total_bytes, expected.bytes);
      ASSERT_EQ(snap.total_chars, expected.chars) << "kind " << kind << " after a read of " << n;
      ASSERT_EQ(snap.truncated, expected.truncated);
    }
  }
}

TEST_F(ExecBackgroundTest, SessionCleanUpStopsItsProcessesAndRecords) {
  const std::string id = start("sleep 30");
  const pid_t pid = static_cast<pid_t>(status(id)["pid"].get<int>());
  auto registry = read_exec_registry();
  ASSERT_TRUE(registry) << registry.error();
  ASSERT_EQ(registry->processes.size(), 1u);

  set_exec_group_signal_for_tests([](platform::Process&, int) -> Status { return fail("Operation not permitted"); });
  auto failed = stop_session_exec_processes(state, "s1");
  set_exec_group_signal_for_tests({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "EXEC_STOP_FAILED: failed to terminate process '" + id + "': Operation not permitted");
  EXPECT_EQ(::kill(pid, 0), 0);
  EXPECT_EQ(read_exec_registry()->processes.size(), 1u);

  auto stopped = stop_session_exec_processes(state, "s1");
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, 1u);
  EXPECT_TRUE(state.processes_by_id.empty());
  EXPECT_TRUE(read_exec_registry()->processes.empty());
  EXPECT_TRUE(testing::exec_target_gone(pid));
}

TEST_F(ExecBackgroundTest, AfterARestartRecordsAreOrphanedThenExitedAndRefuseControl) {
  const std::string id = start("sleep 30");
  ExecRuntimeState fresh;
  ExecToolCall call;
  call.sessions = &sessions;
  call.session_id = "s1";
  call.session = &session;
  call.request_id = "req-2";
  call.tool_call_id = "call-2";
  const auto run = [&](const json& args) {
    call.arguments = args;
    return execute_exec_tool(call, fresh);
  };
  auto orphaned = run({{"action", "status"}, {"process_id", id}});
  ASSERT_TRUE(orphaned) << orphaned.error();
  EXPECT_EQ((*orphaned)["status"], "orphaned");
  EXPECT_EQ((*orphaned)["registry_scope"], "persistent_exec_registry");
  const std::string refusal = unmanaged_after_restart_error(id, std::string(kExecRecoveryNote));
  EXPECT_EQ((*orphaned)["message"], refusal);
  for (const char* action : {"write", "stop"}) {
    auto refused = run({{"action", action}, {"process_id", id}, {"stdin_text", "x"}});
    ASSERT_FALSE(refused) << action;
    EXPECT_EQ(refused.error(), refusal);
  }
  auto listed = run({{"action", "list"}});
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["processes"][0]["action"], "list");
  EXPECT_EQ((*listed)["processes"][0]["orphaned"], true);

  // The first program run lets its process go; the record then closes.
  {
    auto p = live(id);
    std::lock_guard lock(p->child_mutex);
    (void)p->child->kill_group(SIGKILL);
    (void)p->child->wait();
  }
  auto exited = run({{"action", "status"}, {"process_id", id}});
  ASSERT_TRUE(exited) << exited.error();
  EXPECT_EQ((*exited)["status"], "exited");
  EXPECT_EQ((*exited)["orphaned"], false);
  EXPECT_TRUE((*exited)["recovery_note"].is_null());
  EXPECT_EQ((*exited)["message"], "Recovered exec record is available for inspection only.");
}

}  // namespace
}  // namespace halvet
