// Both session deletions end the session's background commands first; a stop that fails
// keeps the files.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "main/program_commands.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/exec/exec_processes.h"

namespace halvet::commands {
namespace {

using nlohmann::json;

// Runs two deletion commands against a session that owns a live background process, and checks the
// order in which the process and the folder go. Commands travel through the harness to
// dispatch_command, while the test keeps a direct handle on the exec table, so the process it
// starts itself is the one the commands find and stop. Each round saves session s1, starts a sleep
// in its folder, forces one failing stop, then deletes for real and repeats the deletion with
// nothing left.
class SessionDeleteExecHarness {
 public:
  testing::Reply call(const std::string& name, const json& body) { return shell_.call(name, body.dump()); }
  ExecRuntimeState& processes() { return *processes_; }

 private:
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  std::shared_ptr<ExecRuntimeState> processes_ = std::make_shared<ExecRuntimeState>();
  // Declared after both states because its setup callback reads them through this, and members are
  // initialised in declaration order.
  testing::CommandHarness shell_{[](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); },
                                 [this](shell::Builder& b) {
                                   b.manage(manager_);
                                   b.manage(processes_);
                                 }};
};

// Whether kill(pid, 0) stops finding the process within ten seconds.
bool deleted_session_process_gone(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only tests for existence. Only ESRCH counts as gone, since
    // another errno such as EPERM would still mean that the process exists. A child that has died
    // but is not yet reaped is still found, hence the polling.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Makes the exec table's group signal fail for as long as it lives.
class FailingGroupSignal {
 public:
  FailingGroupSignal() {
    set_exec_group_signal_for_tests([](platform::Process&, int) -> Status { return fail("Operation not permitted"); });
  }
  // An empty function takes the override away; left in place, it would also make the real deletion
  // after this scope fail.
  ~FailingGroupSignal() { set_exec_group_signal_for_tests({}); }
};

TEST(SessionDeleteExec, BothDeletionsStopTheSessionsProcessesBeforeTouchingAFolder) {
  testing::IsolatedHome home;
  SessionDeleteExecHarness h;
  const json session = {{"id", "s1"}, {"title", "Plan"}, {"createdAt", 1}, {"updatedAt", 2}, {"messages", json::array()}};
  const std::filesystem::path folder = home.path() / "Documents" / "Halvet" / "sessions" / "s1";
  for (const std::string command : {"delete_chat_session", "delete_session_local_content"}) {
    SCOPED_TRACE(command);
    // Saved again on each round, because the deletion of the round before removed the session.
    ASSERT_EQ(h.call("save_chat_session", {{"request", {{"session", session}}}}).status, 200);
    ASSERT_TRUE(std::filesystem::is_directory(folder));

    LiveSessionRuntime runtime;
    runtime.session_id = "s1";
    runtime.folder = folder;
    ExecRunPlan plan;
    plan.command = "sleep";
    // Thirty seconds outlast the ten-second wait in deleted_session_process_gone, so a process
    // that vanishes in time was ended and did not just run out.
    plan.args = {"30"};
    plan.background = true;
    plan.folder = {"@session", folder.native(), folder.native()};
    auto started = start_background_exec_process(h.processes(), runtime, {"s1", "r", "c"}, plan);
    ASSERT_TRUE(started) << started.error();
    const pid_t pid = (*started)["pid"].get<pid_t>();
    const std::string process_id = (*started)["process_id"].get<std::string>();

    {
      // A stop that fails leaves every folder, index row and process in place.
      FailingGroupSignal failing;
      auto refused = h.call(command, {{"sessionId", "s1"}});
      EXPECT_EQ(refused.status, 400);
      EXPECT_EQ(json::parse(refused.body),
                "EXEC_STOP_FAILED: failed to terminate process '" + process_id + "': Operation not permitted");
      EXPECT_TRUE(std::filesystem::exists(folder / "chat.session.json"));
      EXPECT_EQ(json::parse(h.call("list_chat_sessions", json::object()).body).size(), 1u);
      // Checked inside the scope, before the second attempt ends the process.
      EXPECT_EQ(::kill(pid, 0), 0);
    }

    auto deleted = h.call(command, {{"sessionId", "s1"}});
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_EQ(deleted.body, json({{"removed_count", 1}, {"removed_paths", {folder.string()}}}).dump());
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(deleted_session_process_gone(pid));
    // The stopped process must also leave the table, not only the system.
    EXPECT_TRUE(h.processes().processes_by_id.empty());
    // A deleted id, a blank one and an empty one are all answered as a deletion of nothing, not as
    // an error.
    for (const std::string again : {"s1", "  ", ""}) {
      EXPECT_EQ(h.call(command, {{"sessionId", again}}).body, R"({"removed_count":0,"removed_paths":[]})")
          << "'" << again << "'";
    }
  }
}

}  // namespace
}  // namespace halvet::commands
