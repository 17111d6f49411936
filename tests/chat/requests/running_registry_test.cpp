// Admission under the per-session and global limits, stops, release and the listing.
#include <gtest/gtest.h>

#include <string>

#include "chat/requests/running_registry.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

class RunningRegistryTest : public testing::IsolatedHomeTest {
 protected:
  RunningRegistryTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  Result<std::stop_source> admit(const std::string& request, const std::string& session) {
    return register_running_request(manager_, request, session, {});
  }
  ChatManager manager_;
};

TEST_F(RunningRegistryTest, TheLimitComesFromTheSettingOrDefaultsToThree) {
  const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
      {std::nullopt, 3}, {" 5 ", 5}, {"+2", 2}, {"0", 3}, {"-1", 3}, {"abc", 3}, {"", 3}, {"+", 3},
      {"2 tasks", 3},    {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 3},
  };
  for (const auto& [value, limit] : cases) {
    ScopedEnv env("AGENT_MAX_CONCURRENT_TASKS", value);
    EXPECT_EQ(max_concurrent_tasks(3), limit) << value.value_or("<unset>");
  }
}

TEST_F(RunningRegistryTest, AdmissionRefusesBusySessionsReusedIdsAndRequestsOverTheLimit) {
  ScopedEnv env("AGENT_MAX_CONCURRENT_TASKS", std::nullopt);
  ASSERT_TRUE(admit("r1", "s1"));
  ASSERT_TRUE(admit("r2", "s2"));
  EXPECT_EQ(admit("r9", "s1").error(), "E_SESSION_BUSY");
  EXPECT_EQ(admit("r1", "s9").error(), "E_REQUEST_ID_IN_USE");
  ASSERT_TRUE(admit("r3", "s3"));
  EXPECT_EQ(admit("r4", "s4").error(), "E_GLOBAL_LIMIT");
  EXPECT_EQ(admit("r4", "s1").error(), "E_SESSION_BUSY");  // busy wins over the limit
  {
    // A raised limit applies at the next admission; a lowered one stops nothing.
    ScopedEnv raised("AGENT_MAX_CONCURRENT_TASKS", "4");
    ASSERT_TRUE(admit("r4", "s4"));
  }
  ScopedEnv lowered("AGENT_MAX_CONCURRENT_TASKS", "1");
  EXPECT_EQ(admit("r5", "s5").error(), "E_GLOBAL_LIMIT");
  EXPECT_EQ(list_running_requests(manager_).size(), 4u);
  release_running_request(manager_, "r1", "s1");
  EXPECT_EQ(admit("r5", "s5").error(), "E_GLOBAL_LIMIT");
  EXPECT_TRUE(register_running_request(manager_, "r1b", "s1", {}).error() == "E_GLOBAL_LIMIT");
}

TEST_F(RunningRegistryTest, OnlyARequestWithoutAScheduledRunKeepsTheModeItAskedFor) {
  const struct {
    std::string id;
    std::optional<ScheduledRunExecutionContext> run;
    PermissionMode asked, read;
  } rows[] = {
      {"attended-review", std::nullopt, PermissionMode::auto_review, PermissionMode::auto_review},
      {"attended-full", std::nullopt, PermissionMode::full_access, PermissionMode::full_access},
      {"scheduled-full", ScheduledRunExecutionContext{"t", "run"}, PermissionMode::full_access,
       PermissionMode::default_permissions},
  };
  for (const auto& row : rows) {
    ASSERT_TRUE(register_running_request(manager_, row.id, "s-" + row.id, RequestAdmission{row.run, row.asked, {}}));
    EXPECT_EQ(request_permission_mode(manager_, row.id), row.read) << row.id;
  }
}

TEST_F(RunningRegistryTest, AStopReachesTheTokenAdmissionFiledAndReleaseForgetsEverything) {
  RequestAdmission admission{ScheduledRunExecutionContext{"t", "run"}, PermissionMode::auto_review, "hello"};
  auto source = register_running_request(manager_, "r1", "scheduled::t", admission);
  ASSERT_TRUE(source);
  EXPECT_EQ(running_request_session(manager_, "r1"), "scheduled::t");
  EXPECT_EQ(request_user_message(manager_, "r1"), "hello");
  // A scheduled run reads as the default mode whatever its request asked for.
  EXPECT_EQ(request_permission_mode(manager_, "r1"), PermissionMode::default_permissions);
  EXPECT_EQ(request_permission_mode(manager_, "nobody"), PermissionMode::default_permissions);
  // The live-run check is consulted only for a scheduled session of that task.
  int checks = 0;
  manager_.is_live_scheduled_run = [&checks](const shell::App*, const ScheduledRunExecutionContext& ctx,
                                             std::string_view session) -> Result<bool> {
    ++checks;
    return ctx.run_id == "run" && session == "scheduled::t";
  };
  EXPECT_EQ(is_scheduled_run_request(nullptr, manager_, "r1"), true);
  ASSERT_TRUE(register_running_request(manager_, "r2", "plain", RequestAdmission{ScheduledRunExecutionContext{"t", "run"}}));
  EXPECT_EQ(is_scheduled_run_request(nullptr, manager_, "r2"), false);
  EXPECT_EQ(is_scheduled_run_request(nullptr, manager_, "nobody"), false);
  EXPECT_EQ(checks, 1);

  auto token = request_cancel_token(manager_, "r1");
  ASSERT_TRUE(token);
  cancel_request(manager_, "r1");
  cancel_request(manager_, "never-ran");
  EXPECT_TRUE(token->stop_requested());
  EXPECT_TRUE(source->get_token().stop_requested());
  EXPECT_EQ(list_running_requests(manager_).size(), 2u);  // listed until released

  // Entries of "r1" and of the look-alike "r1::x" request: release touches only its own.
  auto [ask_tx, ask_rx] = make_one_shot<AskResult>();
  auto [other_tx, other_rx] = make_one_shot<AskResult>();
  manager_.pending_asks.emplace(InteractionKey{"r1", "c"}, std::move(ask_tx));
  manager_.ask_payloads.emplace(InteractionKey{"r1", "c"}, PendingAsk{"r1", "c", "q", {}, {}});
  manager_.pending_asks.emplace(InteractionKey{"r1::x", "c"}, std::move(other_tx));
  release_running_request(manager_, "r1", "scheduled::t");
  EXPECT_EQ(ask_rx.wait({}, std::chrono::steady_clock::now()).end, OneShotEnd::closed);
  EXPECT_EQ(other_rx.wait({}, std::chrono::steady_clock::now()).end, OneShotEnd::timed_out);
  EXPECT_FALSE(request_cancel_token(manager_, "r1"));
  EXPECT_TRUE(manager_.cancelled_requests.contains("never-ran"));
  EXPECT_FALSE(manager_.cancelled_requests.contains("r1"));
  EXPECT_EQ(manager_.ask_payloads.size(), 0u);
  EXPECT_EQ(manager_.pending_asks.size(), 1u);
  EXPECT_EQ(home_.log_events("chat.pending_interactions.cleanup"),
            (std::vector<nlohmann::json>{{{"cleared_approvals", 0}, {"cleared_asks", 2}, {"request_id", "r1"}}}));
  release_running_request(manager_, "r1", "scheduled::t");  // a second release logs nothing
  EXPECT_EQ(home_.log_events("chat.pending_interactions.cleanup").size(), 1u);
}

TEST_F(RunningRegistryTest, ReleaseLeavesASessionEntryNamingAnotherRequest) {
  ASSERT_TRUE(admit("r1", "s1"));
  manager_.registry.sessions["s1"] = "other";
  release_running_request(manager_, "r1", "s1");
  EXPECT_EQ(manager_.registry.sessions.at("s1"), "other");
  EXPECT_TRUE(manager_.registry.requests.empty());
}

TEST_F(RunningRegistryTest, TheListingShowsEachRequestWithItsOwnPendingInteractions) {
  EXPECT_EQ(running_requests_json(list_running_requests(manager_)), "[]");
  ASSERT_TRUE(admit("a", "s1"));
  ASSERT_TRUE(admit("a::b", "s2"));
  manager_.ask_payloads.emplace(InteractionKey{"a::b", "c"}, PendingAsk{"a::b", "c", "q", {}, {}});
  manager_.approval_payloads.emplace(InteractionKey{"a", "b::c"},
                                     PendingApproval{"a", "b::c", "id", "exec", "ok?", Json::object(), {}});
  auto list = list_running_requests(manager_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].request_id, "a");
  EXPECT_FALSE(list[0].pending_ask);
  EXPECT_EQ(list[0].pending_approval->tool_call_id, "b::c");
  EXPECT_EQ(list[1].pending_ask->tool_call_id, "c");
  EXPECT_FALSE(list[1].pending_approval);
  EXPECT_GT(list[0].started_at, 0u);
}

}  // namespace
}  // namespace halvet
