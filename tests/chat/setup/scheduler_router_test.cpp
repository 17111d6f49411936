// The scheduler intent router of a turn against a fake model server, a fake scheduler and a
// fake confirmation: when it asks, creates, declines, stops and proceeds.
#include "chat/setup/scheduler_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "capability/prompt.h"
#include "chat/turn_services.h"
#include "support/fake_model_server.h"
#include "support/fake_router_scheduler.h"
#include "support/isolated_home.h"
#include "support/log_events.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;

// The decision is dumped to text because the router reads it from the message content. With the
// fixture's clock at 10:00, the ten minutes make the task due at 10:10. run_now sets the flag that
// the log calls dual_intent.
StreamScript decision_script(double confidence, bool run_now = false) {
  const json decision{{"kind", "create_one_time"},   {"confidence", confidence},
                      {"prompt", "stretch"},         {"trigger_mode", "after_minutes"},
                      {"after_minutes", 10},         {"run_immediately_also", run_now}};
  return json_script(200, json{{"choices", json::array({json{{"message", json{{"content", decision.dump()}}}}})}});
}

// Routes a turn through a real HTTP call to the fake model, while the scheduler and the
// confirmation are stubs that record what they were given. Tests change the members and then call
// route(), which builds a new request from them.
class SchedulerRouterTest : public IsolatedHomeTest {
 protected:
  // The fixed instant is 2025-12-18 10:00 UTC, on which the expected times in replies, questions
  // and prompts rest.
  SchedulerRouterTest() : IsolatedHomeTest({.log_profile = "debug"}), clock_(from_epoch_ms(1'766'052'000'000)) {
    // The language prefix lets a test read from the reply which copy was chosen. The router has to
    // fill {display_local} and {prompt}; a key without a text here comes back as itself, for
    // example "en: schedule_not_created".
    scheduler_.copy_text = [](std::string_view language, std::string_view key) {
      if (key == "confirm_create_question") return std::string(language) + ": create at {display_local}? {prompt}";
      if (key == "schedule_created") return std::string(language) + ": created for {display_local}";
      return std::string(language) + ": " + std::string(key);
    };
    services_.open_scheduler = [this] { return scheduler_.open(); };
    // answer_ is read when the question is asked, so a test can set another answer between two
    // routes.
    waits_.await_router_confirmation = [this](const AskWaitRequest& ask, std::stop_token) -> Result<AskResult> {
      asks_.push_back(ask);
      return answer_;
    };
    messages_ = {{"user", "remind me in 10 minutes to stretch", {}}};
  }

  // The server is passed in because each test scripts its own. The default stop token can never be
  // stopped.
  SchedulerIntentOutcome route(const FakeModelServer& server, std::stop_token stop = {}) {
    config_.memory = LlmRoleConfig{LlmProvider::openai, "m-1", server.url("/v1"), "k", LlmRoute::custom_endpoint};
    config_.chat = config_.memory;
    SchedulerRouteRequest request;
    request.request_id = "req-1";
    request.session_id = session_id_;
    request.messages = messages_;
    request.reply_language = reply_language_;
    request.fallback_ui_language = "en";
    // The request points at the fixture's config_, which outlives the call.
    request.config = &config_;
    request.client.connect_timeout = 2s;
    request.client.total_timeout = 60s;
    return route_scheduler_intent(services_, waits_, request, stop);
  }

  // With a zero offset, local times equal UTC and the expected texts do not depend on the
  // machine's zone.
  ScopedTimeZone tz_{"UTC0"};
  ScopedFakeClock clock_;
  TurnServices services_;
  SchedulerRouterWaits waits_;
  LlmConfig config_;
  std::vector<ChatMessageInput> messages_;
  std::string session_id_ = "sess-1";
  std::string reply_language_ = "en";
  Result<AskResult> answer_ = AskResult{AskSelected{"create"}};
  std::vector<AskWaitRequest> asks_;
  FakeRouterScheduler scheduler_;
  // These references alias the fake scheduler's own records, so clearing them clears the fake.
  // They are declared after scheduler_, which they refer to.
  std::vector<OneTimeTaskRequest>& created_ = scheduler_.created;
  std::vector<std::string>& languages_ = scheduler_.languages;
};

// 0.7 is under the 0.75 needed for a question, so the turn goes on as a normal chat turn. The line
// prints the confidence with two decimals.
TEST_F(SchedulerRouterTest, LowConfidenceProceedsWithTheNoPreflightLine) {
  FakeModelServer server({decision_script(0.7)});
  const auto outcome = route(server);
  EXPECT_EQ(outcome.kind, SchedulerIntentOutcomeKind::proceed);
  EXPECT_EQ(lines_with(home_.log_text(), "[scheduler-router] request=req-1 no preflight create (kind=create_one_time "
                                         "confidence=0.70 dual_intent=false)")
                .size(),
            1u);
  EXPECT_TRUE(created_.empty());
}

// The message names a time and 0.95 is past the 0.9 limit, so the router creates the task at once
// and its text becomes the reply.
TEST_F(SchedulerRouterTest, ClearWordingAndHighConfidenceCreateWithoutAsking) {
  FakeModelServer server({decision_script(0.95)});
  const auto outcome = route(server);
  EXPECT_EQ(outcome.kind, SchedulerIntentOutcomeKind::reply);
  EXPECT_EQ(outcome.text, "en: created for 2025-12-18 10:10");
  EXPECT_TRUE(asks_.empty());
  ASSERT_EQ(created_.size(), 1u);
  EXPECT_EQ(created_[0].created_via, "chat_router");
  const auto events = home_.log_events("scheduler.intent_router");
  ASSERT_EQ(events.size(), 1u);
  // The event is compared as a whole, so an added or missing field fails the test.
  EXPECT_EQ(events[0], (json{{"request_id", "req-1"}, {"status", "created"}, {"task_id", "task-1"},
                             {"confidence", 0.95}}));
}

// 0.8 lies between 0.75 and 0.9, so even clear wording leads to a question.
TEST_F(SchedulerRouterTest, MiddleConfidenceAsksAndOnlyASelectedCreateConsents) {
  FakeModelServer server({decision_script(0.8)});
  struct Case {
    std::string name;
    Result<AskResult> answer;
    SchedulerIntentOutcomeKind kind;
    std::string text;
    bool creates;
  };
  // Consent is a single selection whose id is exactly "create". The same word with a capital,
  // typed as free text or inside a multiple selection counts as a refusal and gets a reply. A
  // dismissal becomes the cancellation error, and a failed wait passes its own text on as the
  // error.
  const Case cases[] = {
      {"create", AskResult{AskSelected{"create"}}, SchedulerIntentOutcomeKind::reply,
       "en: created for 2025-12-18 10:10", true},
      {"skip", AskResult{AskSelected{"skip"}}, SchedulerIntentOutcomeKind::reply,
       "en: schedule_not_created", false},
      {"Create", AskResult{AskSelected{"Create"}}, SchedulerIntentOutcomeKind::reply,
       "en: schedule_not_created", false},
      {"free text", AskResult{AskFreeText{"create"}}, SchedulerIntentOutcomeKind::reply,
       "en: schedule_not_created", false},
      {"many", AskResult{AskSelectedMany{{"create"}}}, SchedulerIntentOutcomeKind::reply,
       "en: schedule_not_created", false},
      {"dismissed", AskResult{AskDismissed{}}, SchedulerIntentOutcomeKind::error, "E_REQUEST_CANCELLED", false},
      {"cancelled", fail(std::string("E_REQUEST_CANCELLED")), SchedulerIntentOutcomeKind::error, "E_REQUEST_CANCELLED",
       false},
      {"timed out", fail(std::string("Ask timed out")), SchedulerIntentOutcomeKind::error, "Ask timed out", false},
  };
  for (const Case& c : cases) {
    // The fakes keep what they record across rounds, so both lists are emptied to make the counts
    // below belong to this case.
    created_.clear();
    asks_.clear();
    answer_ = c.answer;
    const auto outcome = route(server);
    EXPECT_EQ(outcome.kind, c.kind) << c.name;
    EXPECT_EQ(outcome.text, c.text) << c.name;
    EXPECT_EQ(created_.size(), c.creates ? 1u : 0u) << c.name;
    ASSERT_EQ(asks_.size(), 1u) << c.name;
    // The id is derived from the request id, here req-1, and the question shows the local time and
    // the prompt put into the copy text.
    EXPECT_EQ(asks_[0].tool_call_id, "scheduler-router-confirm-req-1");
    EXPECT_EQ(asks_[0].kind, "scheduler_intent_router_confirm");
    EXPECT_EQ(asks_[0].question, "en: create at 2025-12-18 10:10? stretch");
    ASSERT_TRUE(asks_[0].options.has_value());
    ASSERT_EQ(asks_[0].options->size(), 2u);
    EXPECT_EQ((*asks_[0].options)[0].id, "create");
    EXPECT_EQ((*asks_[0].options)[1].label, "en: confirm_skip_label");
  }
  const auto events = home_.log_events("scheduler.intent_router");
  const auto declined = std::count_if(events.begin(), events.end(),
                                      [](const json& e) { return e.at("status") == "confirmation_declined"; });
  // The four are skip, Create, free text and many. The dismissed, cancelled and timed out rounds
  // end as errors and do not count as declined.
  EXPECT_EQ(declined, 4);
}

TEST_F(SchedulerRouterTest, WithoutAConfirmationServiceNothingIsCreated) {
  FakeModelServer server({decision_script(0.8)});
  // Puts back the member's default in place of the fixture's stub, so the router meets a turn for
  // which nobody supplied a confirmation. It must end in an error and not treat the missing answer
  // as consent.
  waits_.await_router_confirmation = SchedulerRouterWaits{}.await_router_confirmation;
  const auto outcome = route(server);
  EXPECT_EQ(outcome.kind, SchedulerIntentOutcomeKind::error);
  EXPECT_EQ(outcome.text, kRouterAskMissing);
  EXPECT_TRUE(created_.empty());
}

// The held decision would create a task at 0.95, so an empty created_ shows that it was not used.
// A stop ends the turn with an error, whereas a classifier failure lets it proceed.
TEST_F(SchedulerRouterTest, AStopDuringTheClassifierEndsAsStopped) {
  StreamScript held = decision_script(0.95);
  held.head_delay = 20s;
  FakeModelServer server({held});
  std::stop_source stop;
  // Waiting for the request first makes the stop fall into the model call and not before it.
  std::jthread canceller([&] {
    if (server.peer().wait_request(0, 10s)) stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto outcome = route(server, stop.get_token());
  canceller.join();
  EXPECT_EQ(outcome.kind, SchedulerIntentOutcomeKind::error);
  EXPECT_EQ(outcome.text, "E_REQUEST_CANCELLED");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);  // the held reply would take 20 s
  EXPECT_TRUE(created_.empty());
}

TEST_F(SchedulerRouterTest, AStopDuringTheConfirmationEndsAsStopped) {
  FakeModelServer server({decision_script(0.8)});
  std::stop_source stop;
  // The stub itself requests the stop, which needs no second thread, and checks that the token
  // handed to the confirmation belongs to the caller's source.
  waits_.await_router_confirmation = [&](const AskWaitRequest&, std::stop_token token) -> Result<AskResult> {
    stop.request_stop();  // the user stops while the question is open
    EXPECT_TRUE(token.stop_requested());
    return fail(std::string("E_REQUEST_CANCELLED"));
  };
  const auto outcome = route(server, stop.get_token());
  EXPECT_EQ(outcome.text, "E_REQUEST_CANCELLED");
  EXPECT_TRUE(created_.empty());
}

// The script would lead to a created task, so a turn that passed the early checks would show up in
// the request count or in created_. The cases share one server, and the final checks cover them
// together.
TEST_F(SchedulerRouterTest, TurnsThatProceedWithoutARequest) {
  FakeModelServer server({decision_script(0.95)});
  // A session id with this prefix keeps the router out, though the message is an explicit request.
  session_id_ = "scheduled::task-9";
  EXPECT_EQ(route(server).kind, SchedulerIntentOutcomeKind::proceed);
  session_id_ = "sess-1";
  // The wording is unchanged; the attachment alone makes the turn proceed.
  messages_ = {{"user", "remind me in 10 minutes to stretch", {{"a.pdf", "/x/a.pdf", std::nullopt, {}}}}};
  EXPECT_EQ(route(server).kind, SchedulerIntentOutcomeKind::proceed);
  messages_ = {{"user", "   ", {}}};
  EXPECT_EQ(route(server).kind, SchedulerIntentOutcomeKind::proceed);
  // This has to come before the next message: the first three turns are passed over silently,
  // while the question below does write a router line.
  EXPECT_TRUE(lines_with(home_.log_text(), "[scheduler-router]").empty());
  messages_ = {{"user", "why did the schedule not run at 9:00", {}}};
  EXPECT_EQ(route(server).kind, SchedulerIntentOutcomeKind::proceed);
  EXPECT_EQ(lines_with(home_.log_text(), "[scheduler-router] request=req-1 skipped local scheduler intent gate").size(),
            1u);
  // Clear wording again, so the absent scheduler is the one reason left to proceed.
  messages_ = {{"user", "remind me in 10 minutes to stretch", {}}};
  services_.open_scheduler = TurnServices{}.open_scheduler;
  EXPECT_EQ(route(server).kind, SchedulerIntentOutcomeKind::proceed);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(created_.empty());
}

// Clear wording and 0.99 would otherwise create the task. A request to run now as well is left to
// the normal turn.
TEST_F(SchedulerRouterTest, RunNowAsWellProceeds) {
  FakeModelServer server({decision_script(0.99, true)});
  EXPECT_EQ(route(server).kind, SchedulerIntentOutcomeKind::proceed);
  EXPECT_EQ(lines_with(home_.log_text(), "confidence=0.99 dual_intent=true)").size(), 1u);
  EXPECT_TRUE(created_.empty());
}

// Assistant messages stand between the user turns, so the window of six must count user messages
// alone: turns 4 to 9 are sent and 1 to 3 are left out.
TEST_F(SchedulerRouterTest, NineUserTurnsSendTheLastSix) {
  FakeModelServer server({decision_script(0.7)});
  messages_.clear();
  std::vector<std::string> turns;
  for (int i = 1; i <= 9; ++i) {
    messages_.push_back({"user", "turn " + std::to_string(i) + " remind me in 10 minutes", {}});
    messages_.push_back({"assistant", "ok", {}});
    // The assistant message was pushed last, so the user message is the second from the end.
    if (i >= 4) turns.push_back(messages_[messages_.size() - 2].content);
  }
  // Drops the last assistant message so that the conversation ends with the user's turn.
  messages_.pop_back();
  route(server);
  ASSERT_EQ(server.requests().size(), 1u);
  // The local time and zone come from the fixture's clock and zone; the prompt shows the offset
  // next to the zone name.
  const SchedulerIntentPrompt prompt = scheduler_intent_router_prompt("en", "2025-12-18 10:00", "UTC +00:00", turns);
  EXPECT_EQ(server.requests()[0].json().at("messages")[1].at("content"), prompt.user_text);
}

// The router is an optional step: when the model answers with status 500, the turn continues and
// leaves one event and one log line.
TEST_F(SchedulerRouterTest, AClassifierFailureProceeds) {
  FakeModelServer server({json_script(500, json{{"error", "boom"}})});
  EXPECT_EQ(route(server).kind, SchedulerIntentOutcomeKind::proceed);
  const auto events = home_.log_events("scheduler.intent_router");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].at("status"), "classifier_failed");
  EXPECT_EQ(lines_with(home_.log_text(), "[scheduler-router] request=req-1 intent router skipped after classifier error: ")
                .size(),
            1u);
}

TEST_F(SchedulerRouterTest, ReplyLanguagePicksTheCopyLanguage) {
  FakeModelServer server({decision_script(0.95)});
  // The reply language writes Chinese as "cn" while the copy texts use "zh", so the first pair is
  // the one that needs a mapping. Both the language passed to the builder and the reply text are
  // checked.
  for (const auto& [reply, copy] : {std::pair{"cn", "zh"}, std::pair{"ja", "ja"}, std::pair{"en", "en"}}) {
    languages_.clear();
    reply_language_ = reply;
    const auto outcome = route(server);
    ASSERT_EQ(languages_.size(), 1u);
    EXPECT_EQ(languages_[0], copy);
    EXPECT_TRUE(outcome.text.starts_with(std::string(copy) + ": created")) << outcome.text;
  }
}

}  // namespace
}  // namespace halvet
