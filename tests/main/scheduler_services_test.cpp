// The scheduler as the chat side reaches it: a request that runs a queued scheduled run in
// its own session is unattended (the scheduler tool is refused) until the run finishes.
#include <gtest/gtest.h>

#include "chat/turn_services.h"
#include "chat/requests/interaction_waits.h"
#include "chat/requests/running_registry.h"
#include "chat/requests/chat_manager.h"
#include "main/startup.h"
#include "platform/wakeup/fake_wakeup.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_runtime_state.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "tools/scheduler/scheduler_tool.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

// Exercises the scheduler through one shell app from three sides: the scheduler's own functions,
// the tool dispatcher and the turn services the chat manager carries. The fixture puts a
// ChatManager, the scheduler's runtime state and a fake wake-up adapter into the app, then
// connects the run check and turn services to them. Tests create tasks or runs through one side
// and read the outcome through another. Every side has to work on the same app, which is why each
// scheduler context is built from shell_.app().
class SchedulerServicesTest : public testing::IsolatedHomeTest {
 protected:
  SchedulerServicesTest()
      : IsolatedHomeTest({.own_data_home = true}),
        shell_([](shell::CommandInvocation) { return false; },
               [this](shell::Builder& b) {
                 b.manage(manager_);
                 b.manage(std::make_shared<SchedulerRuntimeState>());
                 b.manage<platform::WakeupAdapter>(wakeup_);
               }) {
    // These calls need the finished app and manager, so they stand in the body, after the members
    // are built.
    install_scheduled_run_check(*manager_);
    install_turn_services(*manager_, shell_.app(), {});
    install_chat_interaction_seams();
  }
  // The run check is set through a free function and not on a member, so it has to be cleared here
  // or it would outlast this fixture's manager and app.
  ~SchedulerServicesTest() override { set_is_scheduled_run_request(nullptr); }

  // Goes straight to the dispatcher, with no model turn. "scheduler" is in the enabled set, so a
  // refusal can't come from the tool being switched off. The request points at the locals
  // `runtime` and `enabled`, which live until the outcome is returned.
  ToolOutcome call_scheduler_tool(std::string_view request_id, std::string session = "scheduled::t1",
                                  nlohmann::json args = nlohmann::json::object()) {
    LiveSessionRuntime runtime;
    std::set<std::string> enabled{"scheduler"};
    ToolDispatchRequest r;
    r.app = &shell_.app();
    r.chat_manager = manager_.get();
    r.session_id = std::move(session);
    r.session_runtime = &runtime;
    r.tool_call = {"call_1", "scheduler", std::move(args)};
    r.enabled_tools = &enabled;
    r.request_id = std::string(request_id);
    return execute_tool_call(r);
  }

  // manager_ and wakeup_ stay declared before shell_: members are built in this order, and the
  // shell's set-up callback reads both.
  std::shared_ptr<ChatManager> manager_ = std::make_shared<ChatManager>();
  std::shared_ptr<platform::FakeWakeupAdapter> wakeup_ = std::make_shared<platform::FakeWakeupAdapter>();
  testing::CommandHarness shell_;
};

TEST_F(SchedulerServicesTest, AQueuedRunInItsSessionIsUnattendedUntilItFinishes) {
  const SchedulerContext ctx = scheduler_context(shell_.app());
  SchedulerCreateTaskRequest request{"t1", "n", "p", ScheduleSpec{ScheduleKind::hourly, std::nullopt, 5, {}}, {}, {}, {}};
  ASSERT_TRUE(create_scheduled_task(ctx, request));
  auto queued = run_scheduled_task_now(ctx, "t1");
  // Two layers are checked before run_id is read: the outer result holds an error, the inner one
  // may hold no run.
  ASSERT_TRUE(queued && *queued);
  const std::string run_id = (*queued)->run_id;

  // Both requests name the same task and run and differ only in session. "scheduled::t1" is the
  // task's own session and counts as unattended; "scheduled::t1-copy" does not, so carrying the
  // run's ids is not enough.
  ASSERT_TRUE(register_running_request(*manager_, "req", "scheduled::t1",
                                       RequestAdmission{ScheduledRunExecutionContext{"t1", run_id}}));
  ASSERT_TRUE(register_running_request(*manager_, "other", "scheduled::t1-copy",
                                       RequestAdmission{ScheduledRunExecutionContext{"t1", run_id}}));
  EXPECT_EQ(is_scheduled_run_request(&shell_.app(), *manager_, "req"), true);
  EXPECT_EQ(is_scheduled_run_request(&shell_.app(), *manager_, "other"), false);
  auto refused = call_scheduler_tool("req");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Tool 'scheduler' is disabled during unattended scheduled runs to avoid recursive scheduled tasks.");

  // "req" stays registered here. The check turns false because the run is finished, so the answer
  // follows the run's state and not just the registration.
  ASSERT_TRUE(finish_scheduled_run(ctx, {"t1", run_id, "done", {}}));
  EXPECT_EQ(is_scheduled_run_request(&shell_.app(), *manager_, "req"), false);
  auto after = call_scheduler_tool("req");
  // The call has empty arguments and may still fail for another reason; only a refusal that
  // mentions "unattended" would be wrong.
  EXPECT_TRUE(after || after.error().find("unattended") == std::string::npos) << after.error();
}

TEST_F(SchedulerServicesTest, ATaskTheSchedulerToolCreatesAllowsNothingUnattended) {
  install_scheduler_tool_services();
  // A request without a run context counts as attended, so the tool may run. Full access is the
  // strongest case: even then the four permissions asked for below must not reach the stored task.
  ASSERT_TRUE(register_running_request(*manager_, "page", "s1", RequestAdmission{std::nullopt, PermissionMode::full_access}));
  auto created = call_scheduler_tool("page", "s1",
                                     {{"action", "create_one_time"},
                                      {"prompt", "Check the prices"},
                                      {"trigger_mode", "after_minutes"},
                                      {"after_minutes", 30},
                                      {"unattended_allow", {"exec", "python", "skills", "mcp"}}});
  ASSERT_TRUE(created) << created.error();
  auto tasks = list_scheduled_tasks(scheduler_context(shell_.app()));
  ASSERT_TRUE(tasks) << tasks.error();
  ASSERT_EQ(tasks->size(), 1u) << to_json_text(*created);
  EXPECT_TRUE((*tasks)[0].unattended_allow.empty());
  EXPECT_EQ(scheduled_task_unattended_allow(scheduler_context(shell_.app()), (*tasks)[0].id),
            std::vector<std::string>{});
  // The tool's services are also set through a free function, so they are emptied again for later
  // tests.
  set_scheduler_tool_services({});
}

TEST_F(SchedulerServicesTest, TheRouterCreatesOneTimeTasksThroughTheScheduler) {
  auto services = manager_->turn_services->open_scheduler();
  ASSERT_TRUE(services);
  auto at = services->builder.resolve_trigger("after_minutes", 30, std::nullopt);
  ASSERT_TRUE(at) << at.error();
  auto built = services->builder.build_request("  Call Bob\nabout it", std::nullopt, *at, "en", "chat_router");
  ASSERT_TRUE(built);
  // With no name given, the name comes from the prompt's first line, trimmed: "  Call Bob\nabout
  // it" gives "Call Bob" after the prefix.
  EXPECT_EQ(built->name, "Scheduler - Call Bob");
  auto id = services->create_task(*built);
  ASSERT_TRUE(id) << id.error();
  auto tasks = list_scheduled_tasks(scheduler_context(shell_.app()));
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].id, *id);
  EXPECT_EQ((*tasks)[0].created_via, "chat_router");
  EXPECT_EQ((*tasks)[0].one_time_at, built->one_time_at);
  EXPECT_EQ(services->copy_text("zh", "confirm_skip_label"), "不创建");
  EXPECT_EQ(services->builder.resolve_trigger("later", std::nullopt, std::nullopt).error(),
            "Unsupported trigger_mode: later (expected after_minutes or at_local_datetime)");
}

}  // namespace
}  // namespace halvet
