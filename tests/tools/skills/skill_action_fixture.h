#pragma once
// The fixture of the skill package and lifecycle action tests: the package test home, one
// open session "s1" (its folder created) whose live runtime the call holds, a recording
// progress sink, a counting control-plane broadcast and a scripted approval gate.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/session/live_session.h"
#include "skills/skill_package_fixture.h"
#include "tools/approval/tool_mutation.h"
#include "tools/skills/control_plane_broadcast.h"
#include "tools/skills/skill_action_call.h"

namespace halvet::testing {

class SkillActionTest : public SkillPackageTest {
 protected:
  SkillActionTest() {
    session_folder_ = home_.path() / "sessions" / "s1";
    std::filesystem::create_directories(session_folder_);
    live_ = build_live_session_runtime("s1", "s1", session_folder_, std::nullopt);
    {
      std::lock_guard lock(sessions_.mutex);
      sessions_.sessions.emplace("s1", live_);
    }
    previous_broadcast_ = control_plane_broadcaster().exchange([this](const shell::App*) { ++broadcasts_; });
    answer_with(true);
  }
  ~SkillActionTest() override {
    control_plane_broadcaster().set(previous_broadcast_);
    set_approval_hooks({});
  }

  // Every wait is answered with `answer` and recorded.
  void answer_with(Result<bool> answer) {
    ApprovalHooks hooks;
    hooks.await_user_approval = [this, answer](const ToolApprovalRequest& request, bool, std::stop_token) {
      asked_.push_back(request);
      return approval_verdict(answer);
    };
    set_approval_hooks(std::move(hooks));
  }

  SkillActionCall call() {
    return SkillActionCall{.app = nullptr,
                           .chat_manager = nullptr,
                           .sessions = &sessions_,
                           .manager = &manager_,
                           .session_id = "s1",
                           .live = &live_,
                           .request_id = "req-1",
                           .tool_call_id = "c7",
                           .step = 2,
                           .emit = [this](std::string_view, std::string payload) {
                             items_.push_back(nlohmann::json::parse(payload).at("progress"));
                           },
                           .stop = {}};
  }

  // "<phase>:<status>" of every progress item, in order.
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const nlohmann::json& item : items_)
      out.push_back(item.at("args").at("phase").get<std::string>() + ":" + item.at("status").get<std::string>());
    return out;
  }

  std::filesystem::path session_folder_;
  SessionTable sessions_;
  LiveSessionRuntime live_;
  std::vector<nlohmann::json> items_;
  std::vector<ToolApprovalRequest> asked_;
  std::atomic<int> broadcasts_{0};
  ControlPlaneBroadcast previous_broadcast_;
};

}  // namespace halvet::testing
