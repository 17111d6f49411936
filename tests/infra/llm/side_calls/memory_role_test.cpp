// The memory-role procedure (memory model, then chat model) against a loopback server, and
// the lenient reader of the scheduler intent router's reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/side_calls/memory_role.h"
#include "infra/llm/side_calls/scheduler_intent.h"
#include "support/fake_model_server.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;

// Exercises call_memory_role_with_fallback and parse_scheduler_intent_decision, together and
// apart. The procedure asks the memory model, hands the reply text to the parser, and may ask
// again under the chat role's model name when the attempt fails. Scripted replies on a
// FakeModelServer choose the failure, and the recorded requests show how many attempts were made
// and for which model. The reader's table then runs without a server, since the parser needs
// nothing but the reply text. The two labels in this constant are equal, so the tests using it
// cannot tell which one an error message takes.
constexpr MemoryRoleCall kTestCall{"Scheduler intent router", "Scheduler intent router", 500};

// These limits leave ample room for a loopback exchange; the timeout case copies them and shortens
// the total.
http::Options memory_client() {
  http::Options options;
  options.connect_timeout = 2s;
  options.total_timeout = 20s;
  return options;
}

// The chat role gets a different key and an address where no test server runs. Just its model name
// may be used: a second attempt sent to the chat role's own endpoint would never show up in the
// server's request list.
LlmConfig memory_config(LlmProvider provider, std::string base_url, std::string memory_model = "mem-1",
                        std::string chat_model = "chat-1") {
  LlmConfig config;
  config.memory = LlmRoleConfig{provider, std::move(memory_model), std::move(base_url), "k-4", LlmRoute::custom_endpoint};
  config.chat = LlmRoleConfig{LlmProvider::openai, std::move(chat_model), "http://127.0.0.1:1/unused", "other",
                              LlmRoute::custom_endpoint};
  return config;
}

// Wraps the text as {"choices":[{"message":{"content":text}}]}. The text stays a JSON string, so a
// decision such as {"kind":"schedule"} is parsed twice: once as part of the reply, once by the
// intent reader.
StreamScript openai_text_reply(const std::string& text) {
  return json_script(200, json{{"choices", json::array({json{{"message", json{{"content", text}}}}})}});
}

// Passes the real intent parser, so a reply the parser rejects counts as a failed attempt just
// like an HTTP error.
Result<SchedulerIntentDecision> run_router(const LlmConfig& config) {
  return call_memory_role_with_fallback<SchedulerIntentDecision>(config, memory_client(), "turn-1", "sys", "user",
                                                                 kTestCall, parse_scheduler_intent_decision);
}

// Lists the model of each request in the order the server recorded them. It reads the "model"
// field of the body and at() throws without one, so it does not suit Gemini requests, which name
// the model in the path.
std::vector<std::string> models_asked(const FakeModelServer& server) {
  std::vector<std::string> models;
  for (const ModelRequest& request : server.requests()) models.push_back(request.json().at("model").get<std::string>());
  return models;
}

// A 400 for the first model does not end the call; the chat model is asked next, with the same
// endpoint, key, result id and token limit. The reply's kind "schedule" comes back as
// "create_one_time".
TEST(MemoryRoleFallback, SecondModelAfterARefusal) {
  FakeModelServer server({whole_reply(400, "bad model"), openai_text_reply(R"({"kind":"schedule","confidence":0.9})")});
  auto decision = run_router(memory_config(LlmProvider::openai, server.url("/v1/")));
  ASSERT_TRUE(decision) << decision.error();
  EXPECT_EQ(decision->kind, "create_one_time");
  EXPECT_EQ(models_asked(server), (std::vector<std::string>{"mem-1", "chat-1"}));
  for (const ModelRequest& request : server.requests()) {
    EXPECT_EQ(request.path, "/v1/chat/completions");
    EXPECT_EQ(request.header("authorization"), "Bearer k-4");  // the memory role's key for both
    EXPECT_EQ(request.header("x-result-id"), "turn-1");
    EXPECT_EQ(request.json().at("max_tokens"), 500);
    EXPECT_FALSE(request.json().contains("temperature"));
  }
}

// Each block has its own server, so the request counts start from zero every time.
TEST(MemoryRoleFallback, EndingRules) {
  {  // A transport failure ends at once: no answer within the client's time limit.
    // The reply's head comes after 5s while the client gives up after 300ms. The second scripted
    // reply has no delay, so a fallback would be answered; the single recorded request proves that
    // none was made.
    StreamScript silent = openai_text_reply("{}");
    silent.head_delay = 5s;
    FakeModelServer server({silent, openai_text_reply("{}")});
    http::Options impatient = memory_client();
    impatient.total_timeout = 300ms;
    auto decision = call_memory_role_with_fallback<SchedulerIntentDecision>(
        memory_config(LlmProvider::openai, server.url("/v1")), impatient, std::nullopt, "sys", "user", kTestCall,
        parse_scheduler_intent_decision);
    ASSERT_FALSE(decision);
    EXPECT_TRUE(decision.error().starts_with("Scheduler intent router API error network_error: ")) << decision.error();
    EXPECT_EQ(server.requests().size(), 1u);
  }
  {  // Equal model names: one attempt.
    // When both roles name the same model, a second attempt would repeat the first, so the 500 is
    // reported after one request.
    FakeModelServer server({whole_reply(500, "down")});
    auto decision = run_router(memory_config(LlmProvider::openai, server.url("/v1"), "same", "same"));
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "Scheduler intent router API error 500 Internal Server Error: down");
    EXPECT_EQ(models_asked(server), (std::vector<std::string>{"same"}));
  }
  {  // Two replies that are no JSON: the second one's parse failure.
    // The two texts differ so that the message shows which reply it quotes. "first {" also shows
    // that a lone brace is not taken for JSON.
    FakeModelServer server({openai_text_reply("first {"), openai_text_reply("second")});
    auto decision = run_router(memory_config(LlmProvider::openai, server.url("/v1")));
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "Scheduler intent router response is not valid JSON: second");
    EXPECT_EQ(server.requests().size(), 2u);
  }
  {  // A later failure replaces an earlier one.
    // The failures are of different kinds, a parse error and then an HTTP status, and the message
    // still comes from the last attempt.
    FakeModelServer server({openai_text_reply("nope"), whole_reply(429, "slow")});
    auto decision = run_router(memory_config(LlmProvider::openai, server.url("/v1")));
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "Scheduler intent router API error 429 Too Many Requests: slow");
  }
  {  // OpenAI-compatible replies whose text is blank or missing are empty content.
    // Two ways of having no text: content made of whitespace, and a choices array with no entry.
    // Neither reaches the caller as a JSON parse failure.
    FakeModelServer server({openai_text_reply(" \n "), json_script(200, json::parse(R"({"choices":[]})"))});
    auto decision = run_router(memory_config(LlmProvider::openai, server.url("/v1")));
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "Scheduler intent router returned empty content");
    EXPECT_EQ(server.requests().size(), 2u);
  }
  {  // Anthropic replies of blank text blocks count as empty content.
    // One reply is scripted but two requests are expected: the server answers the second attempt
    // with the same script, so both models return blank text.
    FakeModelServer server({json_script(200, json::parse(R"({"content":[{"type":"text","text":"  \n"}]})"))});
    auto decision = run_router(memory_config(LlmProvider::anthropic, server.url("/v1")));
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error(), "Scheduler intent router returned empty content");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[0].path, "/v1/messages");
  }
}

// The model names differ here, yet Gemini gets one request, for the memory model. The two labels
// differ as well, which shows that the empty-content message uses the second.
TEST(MemoryRoleFallback, GeminiMakesOneCallWithItsLabel) {
  const MemoryRoleCall call{"Mission router", "Mission decision router", 500};
  FakeModelServer server({json_script(200, json::parse(R"({"candidates":[{"content":{"parts":[{"text":" "}]}}]})"))});
  // The parser accepts whatever it is given, so the failure must arise before the text is handed
  // over.
  const Status done = call_memory_role_with_fallback(memory_config(LlmProvider::gemini, server.url("/v1beta")),
                                                     memory_client(), std::nullopt, "s", "u", call,
                                                     [](std::string_view) { return ok(); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Mission decision router returned empty content");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/v1beta/models/mem-1:generateContent");
}

TEST(SchedulerIntentReader, NormalisationTable) {
  struct Row {
    const char* reply;
    SchedulerIntentDecision expected;
  };
  // Starts from a default decision, so a row lists just the fields that should differ. An input
  // that is dropped appears as a missing assignment, and the equality check still covers it.
  auto make = [](auto&& fill) {
    SchedulerIntentDecision d;
    fill(d);
    return d;
  };
  // Values that cannot be used are dropped without failing the reply. Minutes of 2.5, -5, 0 or "15
  // min" leave after_minutes unset, the trigger mode "cron" is ignored, and a prompt of "NULL" or
  // a blank name counts as absent. For run_immediately_also, 2 means true, while 0.5, "no" and
  // 18446744073709551615, the largest unsigned 64-bit value, leave the default. A top-level array
  // gives the default decision too.
  const Row rows[] = {
      {R"({"kind":"Schedule","confidence":"0.8","prompt":" water plants ","trigger_mode":"relative","after_minutes":15})",
       make([](auto& d) {
         d.kind = "create_one_time";
         // Numbers may arrive as text: "0.8" is read as 0.8.
         d.confidence = 0.8;
         d.prompt = "water plants";
         d.trigger_mode = "after_minutes";
         d.after_minutes = 15;
       })},
      {R"({"kind":"scheduled-task","confidence":1.7,"trigger_mode":"Absolute","after_minutes":"+15","local_datetime":"2026-01-02 09:00"})",
       make([](auto& d) {
         d.kind = "create_one_time";
         // Confidence is capped at 1, so 1.7 becomes 1, and the text "inf" further down ends at
         // the same cap.
         d.confidence = 1;
         d.trigger_mode = "at_local_datetime";
         // A leading plus sign is accepted in "+15". The minutes are kept even though the trigger
         // mode is the local date and time.
         d.after_minutes = 15;
         d.local_datetime = "2026-01-02 09:00";
       })},
      {R"({"kind":"create_one_time","confidence":-3,"trigger_mode":"cron","after_minutes":"15 min","prompt":"NULL"})",
       make([](auto& d) { d.kind = "create_one_time"; })},
      {R"({"kind":"create_one_time","after_minutes":2.5})", make([](auto& d) { d.kind = "create_one_time"; })},
      {R"({"kind":"create_one_time","after_minutes":-5,"name":"  "})", make([](auto& d) { d.kind = "create_one_time"; })},
      {R"({"kind":"create_one_time","after_minutes":0})", make([](auto& d) { d.kind = "create_one_time"; })},
      {R"({"kind":"CLARIFY","trigger_mode":"relative","after_minutes":5,"local_datetime":"x","clarification":"When?","confidence":"word"})",
       make([](auto& d) {
         // A clarification discards the schedule details: the reply's trigger mode, minutes and
         // local time are absent from the expected decision. The confidence "word" is no number
         // and leaves the default.
         d.kind = "needs_clarification";
         d.clarification = "When?";
       })},
      {R"({"kind":"not_scheduler","prompt":"do it","name":"n","run_immediately_also":"Yes"})", make([](auto& d) {
         // For "not_scheduler" the kind equals the default and the prompt is dropped, while the
         // name and the run-immediately flag survive.
         d.name = "n";
         d.run_immediately_also = true;
       })},
      {R"({"kind":"none","run_immediately_also":2})", make([](auto& d) { d.run_immediately_also = true; })},
      {R"({"run_immediately_also":0.5})", make([](auto&) {})},
      {R"({"run_immediately_also":"no"})", make([](auto&) {})},
      {R"({"run_immediately_also":18446744073709551615})", make([](auto&) {})},
      {R"({"confidence":"nan"})", make([](auto&) {})},
      {R"({"confidence":"inf"})", make([](auto& d) { d.confidence = 1; })},
      {R"([{"kind":"schedule"}])", make([](auto&) {})},
      {"```json\n{\"kind\":\"ambiguous\",\"confidence\":\"+0.25\"}\n```", make([](auto& d) {
         // The Markdown code fence around the JSON is removed before parsing.
         d.kind = "needs_clarification";
         d.confidence = 0.25;
       })},
  };
  for (const Row& row : rows) {
    auto decision = parse_scheduler_intent_decision(row.reply);
    ASSERT_TRUE(decision) << row.reply << ": " << decision.error();
    EXPECT_EQ(*decision, row.expected) << row.reply;
    // NaN needs its own check because comparisons with it are false, so a plain range clamp would
    // let the text "nan" through.
    EXPECT_FALSE(std::isnan(decision->confidence));
  }
  // Blank text is an error, unlike a readable reply with no usable fields, which yields the
  // default decision.
  auto empty = parse_scheduler_intent_decision("  \n");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Scheduler intent router response is empty");
}

}  // namespace
}  // namespace halvet
