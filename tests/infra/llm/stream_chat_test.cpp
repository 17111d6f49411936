// The front door of a streamed chat call: each provider of the chat role reaches its own
// route, against a fake model server that answers all three wire formats at once.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/environment.h"
#include "infra/llm/stream_chat.h"
#include "infra/logger.h"
#include "support/fake_model_server.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using json = nlohmann::json;
using testing::FakeModelServer;
using testing::ModelReply;
using testing::ScriptRoute;

// Goes into the request and also into the expected Gemini path, which carries the model name, so
// the two have to stay equal.
constexpr std::string_view kModel = "route-model";

ModelReply reply_text(std::string text) {
  ModelReply reply;
  reply.text(std::move(text));
  return reply;
}

// The calls differ only in provider; the base URL, model and messages are the same, so a
// difference in the path reached comes from the provider alone.
StreamChatRequest chat_call(LlmProvider provider, std::string base_url) {
  StreamChatRequest call;
  call.config.chat.provider = provider;
  call.config.chat.model = std::string(kModel);
  call.config.chat.base_url = std::move(base_url);
  call.config.chat.api_key = "front-door-key";
  call.config.chat.route = LlmRoute::custom_endpoint;
  call.system_prompt = "rules";
  call.messages = {LlmMessage{"user", {LlmContentPart::text("hi")}}};
  call.session_id = "s1";
  call.request_id = "r1";
  call.step = 1;
  // The initial timeout also bounds the wait for the head: 1 s, not a loaded machine's delay.
  call.timing = StreamTiming{[](bool) { return std::chrono::milliseconds(1000); },
                             [] { return std::chrono::milliseconds(5000); }};
  return call;
}

TEST(StreamChatTest, EachProviderTakesItsOwnRoute) {
  // Declared before the HOME override, so the override is undone before the directory object is
  // destroyed.
  testing::TempDir home;
  ScopedEnv home_env("HOME", home.path().string());
  reset_log_state_for_tests();
  const std::string gemini_path = "/v1/models/" + std::string(kModel) + ":streamGenerateContent";
  // All three routes are open during every call, each with its own text. A call sent down the
  // wrong route would still get an answer, but the text and the recorded path would give it away.
  FakeModelServer server({
      ScriptRoute{.path = "/v1/chat/completions",
                  .scripts = {testing::sse_script(testing::openai_stream_events(reply_text("via chat completions")))}},
      ScriptRoute{.path = "/v1/messages",
                  .scripts = {testing::sse_script(testing::anthropic_stream_events(reply_text("via messages")))}},
      ScriptRoute{.path = gemini_path,
                  .scripts = {testing::sse_script(testing::gemini_stream_events(reply_text("via gemini")))}},
  });

  const struct {
    LlmProvider provider;
    std::string path;
    std::string text;
  } cases[] = {
      {LlmProvider::openai, "/v1/chat/completions", "via chat completions"},
      {LlmProvider::anthropic, "/v1/messages", "via messages"},
      {LlmProvider::gemini, gemini_path, "via gemini"},
  };
  // Raised by one for each call before the comparison, so a retry or a second request shows up as
  // a wrong count.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(llm_provider_name(c.provider)));
    auto answer = stream_chat(chat_call(c.provider, server.url("/v1")));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->text, c.text);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), ++sent) << "one request per call";
    EXPECT_EQ(requests.back().path, c.path);
  }
  // Runs while HOME still points to the temporary directory, as the locals are destroyed only at
  // the end of the test.
  reset_log_state_for_tests();
}

}  // namespace
}  // namespace halvet
