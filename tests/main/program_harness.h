#pragma once
// A shell app that serves the program's commands with every managed state the commands take
// (the chat manager, deep links, skills, previews, sign-in, the scheduler runtime and the
// update state), its loop on a thread. `without_skills` leaves the skill store unregistered.
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app_update_state.h"
#include "chat/requests/chat_manager.h"
#include "main/program_commands.h"
#include "main/startup.h"
#include "runtime/desktop_states.h"
#include "scheduler/scheduler_runtime_state.h"
#include "skills/skill_service.h"
#include "support/command_harness.h"
#include "tools/exec/exec_runtime_state.h"

namespace halvet::testing {

class ProgramHarness {
 public:
  struct Options {
    bool without_skills = false;
  };
  ProgramHarness() : ProgramHarness(Options{}) {}
  explicit ProgramHarness(Options options)
      : shell_([](shell::CommandInvocation inv) { return commands::dispatch_command(std::move(inv)); },
               [this, options](shell::Builder& b) {
                 b.manage(manager_);
                 b.manage(std::make_shared<PendingDeepLinkUrls>());
                 if (!options.without_skills) b.manage(*SkillService::create());
                 b.manage(std::make_shared<DocumentPreviewState>());
                 b.manage(std::make_shared<OAuthLoopbackState>());
                 b.manage(std::make_shared<SchedulerRuntimeState>());
                 b.manage(std::make_shared<ExecRuntimeState>());
                 b.manage(std::make_shared<AppUpdateRuntimeState>());
               }) {}

  Reply call(const std::string& name, const nlohmann::json& body) { return shell_.call(name, body.dump()); }
  Reply call_raw(const std::string& name, const std::string& body, const std::string& type) {
    return shell_.call(name, body, type);
  }
  ChatManager& manager() { return *manager_; }
  shell::App& app() { return shell_.app(); }

 private:
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  CommandHarness shell_;
};

}  // namespace halvet::testing
