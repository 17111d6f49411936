#pragma once
// A session in a private home for the exec tool's tests: its folder under the sessions
// root (so the registry keeps its records), a process table, and approval hooks that
// record every question and decision and answer with the mode and reply the test sets.
// The working-location check is start-up's, over a session table of its own holding the
// session.
#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/result.h"
#include "runtime/app_paths.h"
#include "runtime/session/live_session.h"
#include "support/isolated_home.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/exec/exec_processes.h"
#include "tools/exec/exec_tool.h"
#include "tools/approval/tool_mutation.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet::testing {

// True once kill(target, 0) finds nothing (target: a pid, or minus a process group id); a
// zombie left to init counts as ended. Waits at most ten seconds for the reaping.
inline bool exec_target_gone(pid_t target) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (::kill(target, 0) != 0 && errno == ESRCH) return true;
    if (target > 0) {
      std::ifstream stat("/proc/" + std::to_string(target) + "/stat");
      std::string line;
      if (std::getline(stat, line)) {
        const auto close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

struct RecordedApprovals {
  std::mutex mutex;
  PermissionMode mode = PermissionMode::full_access;
  bool answer = true;
  std::vector<std::string> remembered;  // keys remembered for the session
  std::vector<ToolApprovalRequest> asked;
  std::vector<bool> asked_with_review;
  std::vector<ApprovalResolution> resolutions;
};

class ExecToolTest : public IsolatedHomeTest {
 protected:
  void SetUp() override {
    auto root = sessions_dir();
    ASSERT_TRUE(root) << root.error();
    session.session_id = "s1";
    session.folder = std::filesystem::canonical(*root) / "s1";
    std::filesystem::create_directories(session.folder);
    sessions.sessions.emplace("s1", copy_live_session_runtime(session));
    install_recording_hooks();
  }

  void TearDown() override {
    stop_all_exec_processes(state);
    set_approval_hooks({});
  }

  void install_recording_hooks() {
    ApprovalHooks hooks;
    auto rec = recorded;
    hooks.await_user_approval = [rec](const ToolApprovalRequest& request, bool review,
                                      std::stop_token) -> Result<ApprovalVerdict> {
      std::lock_guard lock(rec->mutex);
      rec->asked.push_back(request);
      rec->asked_with_review.push_back(review);
      return approval_verdict(rec->answer);
    };
    hooks.request_permission_mode = [rec](ChatManager*, std::string_view) -> Result<PermissionMode> {
      std::lock_guard lock(rec->mutex);
      return rec->mode;
    };
    hooks.running_request_session = [](ChatManager*, std::string_view) -> Result<std::optional<std::string>> {
      return std::optional<std::string>("s1");
    };
    hooks.is_approval_remembered = [rec](ChatManager*, std::string_view, std::string_view key) -> Result<bool> {
      std::lock_guard lock(rec->mutex);
      return std::ranges::any_of(rec->remembered, [&](const std::string& stored) { return remembered_key_covers(stored, key); });
    };
    hooks.record_approval_resolution = [rec](const shell::App*, ChatManager*, const ApprovalResolution& r) {
      std::lock_guard lock(rec->mutex);
      rec->resolutions.push_back(r);
    };
    set_approval_hooks(std::move(hooks));
  }

  Result<nlohmann::json> exec(const nlohmann::json& args, std::stop_token stop = {}, std::string session_id = "s1") {
    ExecToolCall call;
    call.sessions = &sessions;
    call.session_id = std::move(session_id);
    call.session = &session;
    call.request_id = "req-1";
    call.tool_call_id = "call:" + std::to_string(++calls_);
    call.arguments = args;
    return execute_exec_tool(call, state, stop);
  }

  // Writes an executable shell script into the session folder.
  std::filesystem::path script(const std::string& name, const std::string& body) {
    const auto path = session.folder / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  LiveSessionRuntime session;
  SessionTable sessions;
  ExecRuntimeState state;
  std::shared_ptr<RecordedApprovals> recorded = std::make_shared<RecordedApprovals>();

 private:
  int calls_ = 0;
};

}  // namespace halvet::testing
