// Session titles: the prompt texts against their fixtures, the language table, the reply
// cleaning, and each provider's request, log events and failures on a loopback server.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/gemini_adapter/request.h"
#include "infra/llm/openai_adapter/oneshot.h"
#include "infra/llm/side_calls/session_title.h"
#include "side_call_fixtures.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;

// Follows a session title from prompt to cleaned result. The first user message, the attachment
// names and the UI language become a system text and a JSON user text, generate_session_title
// sends them to the chat role's provider, and the reply is cleaned into one line or refused. The
// early tests call the prompt, language and cleaning functions directly; the later ones go through
// a FakeModelServer and read the log events from an isolated home. OpenAI and Anthropic calls
// write those events and Gemini calls do not, so Gemini has a test of its own.
http::Options title_client() {
  http::Options options;
  options.connect_timeout = 2s;
  options.total_timeout = 20s;
  return options;
}

// Sets the chat role alone, as titles are made by the chat model. "chat-1" reappears in the
// request bodies and in the Gemini path.
LlmConfig title_config(LlmProvider provider, std::string base_url) {
  LlmConfig config;
  config.chat = LlmRoleConfig{provider, "chat-1", std::move(base_url), "k-3", LlmRoute::custom_endpoint};
  return config;
}

TEST(SessionTitlePrompt, TextsEqualTheirFixtures) {
  const SessionTitlePrompt prompt = build_session_title_prompt("  帮我看看为什么登录页面一直报错\n", {}, "zh-CN");
  EXPECT_EQ(prompt.system_text, side_call_fixture("title_system_zh.txt"));
  EXPECT_EQ(prompt.user_text, side_call_fixture("title_user_zh.json"));

  const std::vector<std::string> attachments{"report.pdf (application/pdf)", "notes"};
  // The message is cut to its first 1600 characters and "..." is appended, so 2000 x's become 1600
  // x's and three dots. "fr" is not a supported language, so both the title language and the UI
  // code fall back to English.
  const SessionTitlePrompt long_message = build_session_title_prompt(std::string(2000, 'x'), attachments, "fr");
  // The x delimiter is required: the text contains )" after "application/pdf", which would end an
  // ordinary raw string there. The dots opening the last piece are the truncation mark. The keys
  // stand in alphabetical order, as nlohmann::json sorts them by default, and the comparison is on
  // exact text.
  const std::string expected_long = R"x({"attachments":["report.pdf (application/pdf)","notes"],"first_user_message":")x" +
                                    std::string(1600, 'x') +
                                    R"(...","target_title_language":"English","ui_language":"en"})";
  EXPECT_EQ(long_message.user_text, expected_long);
  // The pointer and count pick out the second attachment, "notes". An empty message keeps its key
  // in the JSON, so the prompt has the same shape as with a message.
  const SessionTitlePrompt only_attachment = build_session_title_prompt("", {&attachments[1], 1}, "ja");
  const std::string expected_attachment =
      R"({"attachments":["notes"],"first_user_message":"","target_title_language":"Japanese","ui_language":"ja"})";
  EXPECT_EQ(only_attachment.user_text, expected_attachment);
}

TEST(SessionTitlePrompt, LanguageTags) {
  struct Row {
    const char* tag;
    const char* code;
    const char* name;
  };
  // Case and surrounding spaces do not matter, so " zh-hans " is Chinese. The separator does:
  // "zh_CN" falls back to English. "zh-TW" does so too, because the name offered is Simplified
  // Chinese, while "ja-JP" is accepted as Japanese.
  const Row rows[] = {
      {"ZH-CN", "zh", "Simplified Chinese"}, {" zh-hans ", "zh", "Simplified Chinese"}, {"zh", "zh", "Simplified Chinese"},
      {"zh_CN", "en", "English"},            {"zh-TW", "en", "English"},                {"fr", "en", "English"},
      {"ja-JP", "ja", "Japanese"},           {"JA", "ja", "Japanese"},                  {"", "en", "English"},
  };
  for (const Row& row : rows) {
    const TitleLanguage language = normalize_title_language(row.tag);
    EXPECT_EQ(language.code, row.code) << row.tag;
    EXPECT_EQ(language.name, row.name) << row.tag;
  }
}

// The fence goes first, then the first non-blank line is taken, its label removed and the rest
// trimmed. For "title:  Patent Review \r\nsecond line" that leaves "Patent Review".
TEST(SessionTitlePrompt, CleaningTheReply) {
  struct Row {
    const char* reply;
    std::optional<std::string> title;
  };
  // The label is recognised as "Title:", "title:" or the Chinese word with either colon, but not
  // as "TITLE:", which stays in the title. If the label's line is otherwise empty, the title is
  // refused and the following line is not used instead. "New Chat" is refused in any case mix, but
  // just as the whole title: "New chat session" passes.
  const Row rows[] = {
      {"```\nTitle: Login fix\n```", "Login fix"},
      {"标题：登录修复", "登录修复"},
      {"标题: 登录修复", "登录修复"},
      {"title:  Patent Review \r\nsecond line", "Patent Review"},
      {"TITLE: Login fix", "TITLE: Login fix"},
      {"\n  \nTitle:   \nLogin fix", std::nullopt},
      {"New Chat", std::nullopt},
      {"  nEW cHAT ", std::nullopt},
      {"New chat session", "New chat session"},
      {"``````", std::nullopt},
      {"Title:", std::nullopt},
      {"Plain, with punctuation!", "Plain, with punctuation!"},
  };
  for (const Row& row : rows) {
    auto title = clean_session_title(row.reply);
    if (row.title) {
      ASSERT_TRUE(title) << row.reply;
      EXPECT_EQ(*title, *row.title);
    } else {
      ASSERT_FALSE(title) << row.reply;
      EXPECT_EQ(title.error(), "Session title model returned an empty title");
    }
  }
}

// GoogleTest builds a new fixture for each test, so events do not carry over between tests. Within
// one test they add up, because title_events returns everything logged under the name so far;
// tests that loop over rows must count relative to earlier rows.
class SessionTitleCallTest : public IsolatedHomeTest {
 protected:
  SessionTitleCallTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  std::vector<json> title_events(const char* name) const { return home_.log_events(name); }
};

TEST_F(SessionTitleCallTest, OpenAiAndAnthropicRequestsAndLogEvents) {
  struct Row {
    LlmProvider provider;
    std::string path;
    json reply;
    std::string group;
  };
  const Row rows[] = {
      {LlmProvider::openai, "/v1/chat/completions",
       json::parse(R"({"choices":[{"message":{"content":"```\nTitle: Login fix\n```"}}]})"), "openai_chat_completions"},
      {LlmProvider::anthropic, "/v1/messages",
       json::parse(R"({"content":[{"type":"text","text":"Title: Login fix"}]})"), "anthropic_messages"},
  };
  std::size_t logged = 0;
  for (const Row& row : rows) {
    FakeModelServer server({json_script(200, row.reply)});
    // The base URL ends in two slashes, and the path checked below shows that both are removed
    // before the endpoint is added.
    auto title = generate_session_title(title_config(row.provider, server.url("/v1//")), title_client(), "sess-7",
                                        "fix the login", {}, "en");
    ASSERT_TRUE(title) << title.error();
    EXPECT_EQ(*title, "Login fix");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, row.path);
    EXPECT_EQ(requests[0].header("x-result-id"), "sess-7");
    EXPECT_EQ(requests[0].json().at("max_tokens"), 32);
    EXPECT_EQ(requests[0].json().at("model"), "chat-1");
    EXPECT_FALSE(requests[0].json().contains("temperature"));

    // Raised before the checks because the rows share one log: after the second row there are two
    // request events and two response events, and back() is the newest.
    ++logged;
    const auto sent = title_events("session.title.request");
    const auto answered = title_events("session.title.response");
    ASSERT_EQ(sent.size(), logged);
    ASSERT_EQ(answered.size(), logged);
    // Compared as a whole object, so an extra or missing field fails the test. The response event
    // is checked for its status alone.
    EXPECT_EQ(sent.back(), (json{{"endpoint_group", row.group},
                                 {"provider", std::string(llm_provider_name(row.provider))},
                                 {"status", "sending"}}));
    EXPECT_EQ(answered.back().at("status"), "ok");
  }
  EXPECT_TRUE(title_events("session.title.error").empty());
}

// Separates HTTP failures, which write a session.title.error event, from replies that arrive with
// status 200 but hold no usable title, which write none.
TEST_F(SessionTitleCallTest, FailureTable) {
  struct Row {
    LlmProvider provider;
    StreamScript reply;
    std::string error;
    std::string provider_status;  // of the session.title.error event; empty: none
  };
  const std::string denied = R"({"error":"bad key"})";
  // The error text is taken out of a JSON body, so {"error":"bad key"} is reported as "bad key",
  // while the plain body "down" is quoted whole. An OpenAI reply without choices is "empty
  // content", but an Anthropic reply with just a thinking block gets as far as the cleaning and is
  // reported as "an empty title".
  const Row rows[] = {
      {LlmProvider::openai, whole_reply(401, denied, {{"Content-Type", "application/json"}}),
       "Session title API error 401 Unauthorized: bad key", "401 Unauthorized"},
      {LlmProvider::openai, json_script(200, json::parse(R"({"choices":[]})")),
       "Session title model returned empty content", ""},
      {LlmProvider::openai, json_script(200, json::parse(R"({"choices":[{"message":{"content":"New chat"}}]})")),
       "Session title model returned an empty title", ""},
      {LlmProvider::anthropic, json_script(200, json::parse(R"({"content":[{"type":"thinking","thinking":"x"}]})")),
       "Session title model returned an empty title", ""},
      {LlmProvider::anthropic, whole_reply(500, "down"), "Session title API error 500 Internal Server Error: down",
       "500 Internal Server Error"},
  };
  for (const Row& row : rows) {
    FakeModelServer server({row.reply});
    // Earlier rows may have logged errors already. The 401 row brings the count to one, the next
    // three leave it there, and the 500 row makes it two.
    const auto errors_before = title_events("session.title.error").size();
    auto title = generate_session_title(title_config(row.provider, server.url("/v1")), title_client(), "sess-1",
                                        "hello", {}, "en");
    ASSERT_FALSE(title) << row.error;
    EXPECT_EQ(title.error(), row.error);
    EXPECT_EQ(server.requests().size(), 1u);
    const auto errors = title_events("session.title.error");
    ASSERT_EQ(errors.size(), errors_before + (row.provider_status.empty() ? 0 : 1)) << row.error;
    if (!row.provider_status.empty()) {
      EXPECT_EQ(errors.back().at("status"), "http_error");
      EXPECT_EQ(errors.back().at("provider_status"), row.provider_status);
    }
  }
}

// Gemini's replies pass through the same cleaning, as the spaces and the Chinese label around the
// title show.
TEST_F(SessionTitleCallTest, GeminiGoesThroughTheOneShotCallWithoutLogEvents) {
  const std::string path = "/v1beta/models/chat-1:generateContent";
  FakeModelServer ok_server({json_script(200, json::parse(R"({"candidates":[{"content":{"parts":[{"text":" 标题：登录修复 "}]}}]})"))});
  auto title = generate_session_title(title_config(LlmProvider::gemini, ok_server.url("/v1beta")), title_client(),
                                      "sess-2", "登录报错", {}, "zh");
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "登录修复");
  ASSERT_EQ(ok_server.requests().size(), 1u);
  EXPECT_EQ(ok_server.requests()[0].path, path);
  // The prompt is built again from the same inputs, so the sent body can be compared as text. The
  // 32 is the token limit that the other providers' requests carry as max_tokens.
  const SessionTitlePrompt prompt = build_session_title_prompt("登录报错", {}, "zh");
  EXPECT_EQ(ok_server.requests()[0].body, to_json_text(build_gemini_request(prompt.system_text, prompt.user_text, 32)));
  EXPECT_EQ(ok_server.requests()[0].header("x-result-id"), "sess-2");

  FakeModelServer failing({whole_reply(503, "busy")});
  auto failed = generate_session_title(title_config(LlmProvider::gemini, failing.url("/v1beta")), title_client(),
                                       "sess-2", "x", {}, "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Session title API error 503 Service Unavailable: busy");
  // An empty candidate list is reported as "Session title returned empty content", without the
  // word "model" that the OpenAI message has. Code that matches on these texts has to know both.
  FakeModelServer empty({json_script(200, json::parse(R"({"candidates":[]})"))});
  auto blank = generate_session_title(title_config(LlmProvider::gemini, empty.url("/v1beta")), title_client(),
                                      "sess-2", "x", {}, "en");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Session title returned empty content");

  // Checked after the success, the 503 and the empty reply, so it covers each outcome above: none
  // of them wrote a title event.
  for (const char* event : {"session.title.request", "session.title.response", "session.title.error"})
    EXPECT_TRUE(title_events(event).empty()) << event;
}

}  // namespace
}  // namespace halvet
