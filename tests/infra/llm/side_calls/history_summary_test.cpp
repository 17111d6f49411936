// History summaries: the prompt forms and cuts, each provider's request and failures on a
// loopback server, and the deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/llm/openai_adapter/oneshot.h"
#include "infra/llm/side_calls/history_summary.h"
#include "side_call_fixtures.h"
#include "support/fake_model_server.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;

http::Options summary_client() {
  http::Options options;
  options.connect_timeout = 2s;
  options.total_timeout = 30s;
  return options;
}

LlmConfig summary_config(LlmProvider provider, std::string base_url) {
  LlmConfig config;
  config.memory = LlmRoleConfig{provider, "mem-1", std::move(base_url), "k-5", LlmRoute::custom_endpoint};
  // base_url was moved from on the line above, so the address is read back from the memory role.
  // Both roles share one server, which makes a fallback to the chat model show up as an extra
  // request.
  config.chat = LlmRoleConfig{provider, "chat-1", config.memory.base_url, "k-5", LlmRoute::custom_endpoint};
  return config;
}

TEST(HistorySummaryPrompt, FormsAndCuts) {
  const HistorySummaryPrompt long_form =
      build_history_summary_prompt("\nuser: go on\nassistant: done", "  Goal: port the parser.\n", "German");
  EXPECT_EQ(long_form.system_text, side_call_fixture("summary_system_de.txt"));
  EXPECT_EQ(long_form.user_text, side_call_fixture("summary_user_long.txt"));

  // A prior summary of blanks alone counts as none, so its heading is left out, while the turns
  // keep their leading newlines.
  const HistorySummaryPrompt short_form = build_history_summary_prompt("\n\nturns", " \n\t", "en");
  EXPECT_EQ(short_form.user_text, "Older turns to summarize (oldest to newest):\n\n\nturns\n");

  // The two limits are separate: 2500 characters of prior summary become 2000 and 9000 of turns
  // become 8000. Three dots follow each cut, so a cut text ends up three characters longer than
  // its limit.
  const HistorySummaryPrompt cut = build_history_summary_prompt(std::string(9000, 't'), std::string(2500, 'p'), "en");
  EXPECT_EQ(cut.user_text, "Prior summary so far (for continuity — extend it, do not repeat verbatim):\n" +
                               std::string(2000, 'p') + "...\n\nOlder turns to summarize (oldest to newest):\n" +
                               std::string(8000, 't') + "...\n");
}

TEST(HistorySummaryCall, ProvidersAndFailures) {
  {
    FakeModelServer server({json_script(200, json::parse(R"({"choices":[{"message":{"content":"\n  Goal: x. \n"}}]})"))});
    auto summary = summarize_history(summary_config(LlmProvider::openai, server.url("/v1/")), summary_client(), "s-1",
                                     "turns", "", "en");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, "Goal: x.");
    ASSERT_EQ(server.requests().size(), 1u);
    const HistorySummaryPrompt prompt = build_history_summary_prompt("turns", "", "en");
    EXPECT_EQ(server.requests()[0].path, "/v1/chat/completions");
    // The expected body comes from the same builders, so this pins the memory model, the limit of
    // 1200 and the way the prompt is passed on, not the wording, which the prompt test covers.
    EXPECT_EQ(server.requests()[0].body,
              to_json_text(build_openai_request("mem-1", prompt.system_text, prompt.user_text, 1200)));
    EXPECT_EQ(server.requests()[0].header("x-result-id"), "s-1");
  }
  {
    FakeModelServer server({whole_reply(500, "oops")});
    auto summary = summarize_history(summary_config(LlmProvider::openai, server.url("/v1")), summary_client(), "s-1",
                                     "turns", "", "en");
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), "History summary API error 500 Internal Server Error: oops");
    EXPECT_EQ(server.requests().size(), 1u);  // no retry, no chat model
  }
  {
    // Text made only of newlines counts as empty, and that is a failure even with status 200.
    FakeModelServer server({json_script(200, json::parse(R"({"content":[{"type":"text","text":"\n\n"}]})"))});
    auto summary = summarize_history(summary_config(LlmProvider::anthropic, server.url("/v1")), summary_client(), "s-1",
                                     "turns", "", "en");
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), "History summary returned empty content");
    EXPECT_EQ(server.requests()[0].path, "/v1/messages");
    EXPECT_EQ(server.requests()[0].json().at("max_tokens"), 1200);
  }
  {
    // Status 429 ends the call after one request too, and a body that is not JSON is quoted as it
    // stands.
    FakeModelServer server({whole_reply(429, "slow")});
    auto summary = summarize_history(summary_config(LlmProvider::gemini, server.url("/v1beta")), summary_client(), "s-1",
                                     "turns", "", "en");
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), "History summary API error 429 Too Many Requests: slow");
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/v1beta/models/mem-1:generateContent");
  }
  {
    // Nothing is expected to listen on port 1, so connecting fails and network_error takes the
    // place of the HTTP status. The rest of the message is left open, so only its start is
    // compared.
    auto summary = summarize_history(summary_config(LlmProvider::openai, "http://127.0.0.1:1/v1"), summary_client(),
                                     "s-1", "turns", "", "en");
    ASSERT_FALSE(summary);
    EXPECT_TRUE(summary.error().starts_with("History summary API error network_error: ")) << summary.error();
  }
}

TEST(HistorySummaryCall, DeadlineDropsTheRequest) {
  StreamScript slow = json_script(200, json::parse(R"({"choices":[{"message":{"content":"late"}}]})"));
  // The server holds its reply for 10 seconds and the client would wait 30, so the 300 ms limit is
  // what has to end the call within the 5 seconds allowed below.
  slow.head_delay = 10s;
  FakeModelServer server({slow});
  const auto started = std::chrono::steady_clock::now();
  auto outcome = summarize_history_within(summary_config(LlmProvider::openai, server.url("/v1")), summary_client(),
                                          "s-1", "turns", "", "en", {}, 300ms);
  EXPECT_EQ(outcome.end, SideCallEnd::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Returning early is not enough: the connection has to be closed as well, or the request would
  // go on after its caller had given up.
  EXPECT_TRUE(server.peer().wait_client_closed(0, 5s));
}

}  // namespace
}  // namespace halvet
