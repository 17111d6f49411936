// The scheduler intent router call of a turn: its request, and cancellation while the
// model holds its reply.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "capability/prompt.h"
#include "chat/setup/scheduler_intent_router.h"
#include "support/fake_model_server.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;

// Both roles point at the same fake server, so the request arrives there whichever of the two the
// router picks.
LlmConfig router_config(const FakeModelServer& server) {
  LlmConfig config;
  config.memory = LlmRoleConfig{LlmProvider::openai, "mem-1", server.url("/v1"), "k-7", LlmRoute::custom_endpoint};
  config.chat = LlmRoleConfig{LlmProvider::openai, "chat-1", server.url("/v1"), "k-7", LlmRoute::custom_endpoint};
  return config;
}

http::Options router_client() {
  http::Options options;
  // The 60 s total lies well above the 20 s that the cancellation test holds its reply, so a
  // timeout cannot end that call in place of the stop.
  options.connect_timeout = 2s;
  options.total_timeout = 60s;
  return options;
}

// The request and the expected prompt are built from the same turns, so the comparison of messages
// depends on the router alone.
const std::vector<std::string> kTurns{"remind me", "in 10 minutes to stretch"};

SchedulerIntentRequest router_request() {
  return {"req-1", "en", "2026-12-18 10:00", "UTC", kTurns};
}

TEST(SchedulerIntentRouterCall, SendsThePromptAndReadsTheDecision) {
  // The message content is JSON inside a JSON string, so the decision takes a second parse. It has
  // no confidence and no trigger mode, and the read still succeeds.
  FakeModelServer server({json_script(200, json::parse(
      R"({"choices":[{"message":{"content":"{\"kind\":\"create_one_time\",\"prompt\":\"stretch\",\"after_minutes\":10}"}}]})"))});
  auto outcome = call_scheduler_intent_router(router_config(server), router_client(), router_request(), {});
  ASSERT_EQ(outcome.end, SideCallEnd::value) << outcome.error;
  EXPECT_EQ(outcome.value->kind, "create_one_time");
  EXPECT_EQ(outcome.value->after_minutes, 10u);
  ASSERT_EQ(server.requests().size(), 1u);
  const json body = server.requests()[0].json();
  const SchedulerIntentPrompt prompt = scheduler_intent_router_prompt("en", "2026-12-18 10:00", "UTC", kTurns);
  EXPECT_EQ(body.at("messages")[0].at("content"), prompt.system_text);
  EXPECT_EQ(body.at("messages")[1].at("content"), prompt.user_text);
  EXPECT_EQ(body.at("max_tokens"), 500);
  EXPECT_EQ(server.requests()[0].header("x-result-id"), "req-1");
}

// The stop is requested after the server has seen the request, so it hits a call that is waiting
// for its reply and not one that has yet to start.
TEST(SchedulerIntentRouterCall, CancellingWhileTheModelHoldsTheReply) {
  StreamScript held = json_script(200, json::parse(R"({"choices":[{"message":{"content":"{}"}}]})"));
  held.head_delay = 20s;
  FakeModelServer server({held});
  std::stop_source stop;
  // Written by the canceller thread and read by the test, hence atomic. The epoch value means that
  // the request never arrived, which the ASSERT_NE below catches before the time difference is
  // used.
  std::atomic<std::chrono::steady_clock::time_point> stopped_at{};
  std::jthread canceller([&] {
    if (!server.peer().wait_request(0, 10s)) return;
    stopped_at = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  auto outcome = call_scheduler_intent_router(router_config(server), router_client(), router_request(), stop.get_token());
  const auto returned_at = std::chrono::steady_clock::now();
  // Joining first makes sure that the canceller has finished with stop and stopped_at before they
  // are checked.
  canceller.join();
  EXPECT_EQ(outcome.end, SideCallEnd::cancelled);
  EXPECT_TRUE(outcome.error.empty());
  ASSERT_NE(stopped_at.load(), std::chrono::steady_clock::time_point{});
  EXPECT_LT(returned_at - stopped_at.load(), 10s);  // well under a second in practice; the margin absorbs load
  // Returning early is not enough: the client must also close its connection, and the request
  // count of one shows that it did not retry.
  EXPECT_TRUE(server.peer().wait_client_closed(0, 5s));
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace halvet
