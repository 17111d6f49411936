// Image analysis against a loopback model server: the three providers' requests and
// replies, the quota retries with their recorded waits, and every failure text.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/anthropic_adapter/oneshot.h"
#include "infra/llm/gemini_adapter/image.h"
#include "infra/llm/side_calls/image_analysis.h"
#include "side_call_fixtures.h"
#include "support/fake_model_server.h"
#include "support/side_call_waits.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;

// Runs analyze_images end to end and compares its result with what a loopback FakeModelServer
// recorded. The server has to exist before the config, because the role's base URL is taken from
// its url(). A RecordedSideCallWaits, where present, is created before the call so that the retry
// pauses land in its list. The two images cover both input forms: a URL with no MIME type, and
// inline data with its MIME type and an empty URL.
const std::vector<MultimodalImageInput> kImages{
    {"https://example.test/a.png", std::nullopt, std::nullopt},
    {"", std::string("image/jpeg"), std::string("QUJD")},
};

http::Options image_client() {
  http::Options options;
  options.connect_timeout = 2s;
  options.total_timeout = 20s;
  return options;
}

// Fills just the multimodal role and its token limit. The 900 and "vision-1" must agree with the
// values passed to the request builders in the first test, or the body and path comparisons fail.
LlmConfig image_config(LlmProvider provider, std::string base_url) {
  LlmConfig config;
  config.multimodal = LlmRoleConfig{provider, "vision-1", std::move(base_url), "k-2", LlmRoute::custom_endpoint};
  config.multimodal_max_tokens = 900;
  return config;
}

// Sends the body text as it stands under a JSON content type, so a row can also deliver plain
// words such as "RATE LIMIT reached" that do not parse.
StreamScript image_json_reply(int status, std::string body) {
  return whole_reply(status, std::move(body), {{"Content-Type", "application/json"}});
}

// The expected bodies come from the adapters' own request builders. The test therefore ties
// analyze_images to those builders and their arguments, and leaves the JSON layout to the
// builders' own checks.
TEST(ImageAnalysis, EachProviderSendsItsBodyAndReturnsTheTrimmedText) {
  struct Row {
    LlmProvider provider;
    std::string base_path;
    std::string path;
    json reply;
    std::string body;
  };
  // The base URL may end in a slash: "/v1/" and "/v1" both lead to a path with single slashes. In
  // the Anthropic row the thinking block is skipped and the text blocks " A red " and "square. "
  // are joined before trimming, which gives "A red square." The Gemini builder takes no model name
  // because the model is part of the path.
  const Row rows[] = {
      {LlmProvider::openai, "/v1/", "/v1/chat/completions",
       json::parse(R"({"choices":[{"message":{"role":"assistant","content":"  A red square. \n"}}]})"),
       to_json_text(openai_image_request("vision-1", "what is it", kImages, 900))},
      {LlmProvider::anthropic, "/v1", "/v1/messages",
       json::parse(R"({"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":" A red "},)"
                   R"({"type":"text","text":"square. "}]})"),
       to_json_text(anthropic_image_request("vision-1", "what is it", kImages, 900))},
      {LlmProvider::gemini, "/v1beta", "/v1beta/models/vision-1:generateContent",
       json::parse(R"({"candidates":[{"content":{"parts":[{"text":"\nA red square."}]}}]})"),
       to_json_text(*gemini_image_request("what is it", kImages, 900))},
  };
  for (const Row& row : rows) {
    // A new server for each row keeps requests[0] tied to this row's provider.
    FakeModelServer server({json_script(200, row.reply)});
    auto text = analyze_images(image_config(row.provider, server.url(row.base_path)), image_client(), "img-batch-1",
                               "what is it", kImages);
    ASSERT_TRUE(text) << row.path << ": " << text.error();
    EXPECT_EQ(*text, "A red square.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, row.path);
    EXPECT_EQ(requests[0].body, row.body);
    EXPECT_EQ(requests[0].header("x-result-id"), "img-batch-1");
  }
}

// The three bodies differ, so the comparison with the fixture shows which reply the final error is
// built from. The last one also carries quotes and a backslash, which must come through the error
// text as the fixture has them.
TEST(ImageAnalysis, QuotaFailuresAreRetriedTwiceThenReportedAsRetryable) {
  RecordedSideCallWaits waits;
  const std::string body = R"({"error":{"message":"rate limit \"hit\" C:\\tmp"}})";
  FakeModelServer server({image_json_reply(429, R"({"first":1})"), image_json_reply(429, R"({"second":2})"),
                          image_json_reply(429, body)});
  auto text = analyze_images(image_config(LlmProvider::openai, server.url("/v1")), image_client(), std::nullopt, "",
                             kImages);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), side_call_fixture("image_retryable_error.txt"));
  EXPECT_EQ(server.requests().size(), 3u);
  // Three attempts have two gaps: 1s after the first failure and 2s after the second. No wait
  // follows the third, since no attempt comes after it.
  EXPECT_EQ(waits.delays(), (std::vector<std::chrono::milliseconds>{1s, 2s}));
}

// Status 500 stands in both groups, so the body decides there: "RATE LIMIT reached" is retried and
// "overloaded" is not. The retried rows also show that the wording is matched without regard to
// case.
TEST(ImageAnalysis, OnlyQuotaAndRateLimitFailuresRetry) {
  struct Row {
    StreamScript failure;
    bool retried;
    std::string error;  // when not retried
  };
  const Row rows[] = {
      {image_json_reply(403, R"({"error":{"code":"insufficient_quota"}})"), true, ""},
      {image_json_reply(500, "RATE LIMIT reached"), true, ""},
      {image_json_reply(400, R"({"status":"RESOURCE_EXHAUSTED"})"), true, ""},
      {image_json_reply(402, "Quota Exceeded"), true, ""},
      {image_json_reply(500, "overloaded"), false, "Image analysis API error 500 Internal Server Error: overloaded"},
      {image_json_reply(503, "busy"), false, "Image analysis API error 503 Service Unavailable: busy"},
  };
  for (const Row& row : rows) {
    RecordedSideCallWaits waits;
    // A success is queued behind each failure. If a row that must not retry did so, it would come
    // back as "ok" and fail the test clearly.
    FakeModelServer server({row.failure, json_script(200, json::parse(R"({"choices":[{"message":{"content":"ok"}}]})"))});
    auto text = analyze_images(image_config(LlmProvider::openai, server.url("/v1")), image_client(), std::nullopt, "",
                               kImages);
    if (row.retried) {
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(*text, "ok");
      EXPECT_EQ(server.requests().size(), 2u);
      EXPECT_EQ(waits.delays(), (std::vector<std::chrono::milliseconds>{1s}));
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), row.error);
      EXPECT_EQ(server.requests().size(), 1u);
      EXPECT_TRUE(waits.delays().empty());
    }
  }
  // With an empty body the status text has to be enough. The 599 case shows that the phrase counts
  // without the number 429, and in lower case.
  EXPECT_TRUE(is_quota_or_rate_limit_error("429 Too Many Requests", ""));
  EXPECT_TRUE(is_quota_or_rate_limit_error("599 too many requests", ""));
  EXPECT_FALSE(is_quota_or_rate_limit_error("network_error", "connection refused"));
}

TEST(ImageAnalysis, FailuresBeforeAndAfterTheRequest) {
  // The single reply is meant for the blank-content call further down; the calls before it must
  // fail without reaching the server.
  FakeModelServer server({json_script(200, json::parse(R"({"choices":[{"message":{"content":" \n\n "}}]})"))});
  // No images: refused whatever the provider, nothing sent.
  for (LlmProvider provider : {LlmProvider::openai, LlmProvider::anthropic, LlmProvider::gemini}) {
    // The base URL is deliberately unusable: getting the image message proves that the empty list
    // is noticed before the URL matters.
    auto none = analyze_images(image_config(provider, "not a url"), image_client(), std::nullopt, "x", {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No image inputs provided for multimodal analysis");
  }
  // A base URL with nothing but "/" as its path is refused for Gemini, whereas "/v1beta" works.
  // The message quotes the URL as configured, slash included.
  auto bad_base = analyze_images(image_config(LlmProvider::gemini, server.url("/")), image_client(), std::nullopt, "",
                                 kImages);
  ASSERT_FALSE(bad_base);
  EXPECT_EQ(bad_base.error(), "Cannot derive Gemini generateContent URL from base URL '" + server.url("/") + "'");
  // No MIME type is given here, and the .tiff name does not supply a supported one. The .png in
  // kImages, also without a MIME type, is accepted.
  auto unknown_type = analyze_images(image_config(LlmProvider::gemini, server.url("/v1beta")), image_client(),
                                     std::nullopt, "", {{"https://example.test/a.tiff", std::nullopt, std::nullopt}});
  ASSERT_FALSE(unknown_type);
  EXPECT_EQ(unknown_type.error(), "Gemini image input requires a supported MIME type: https://example.test/a.tiff");
  EXPECT_TRUE(server.requests().empty());

  // The reply's content is " \n\n ", which is not an empty string but has nothing left after
  // trimming, so it counts as empty.
  auto blank = analyze_images(image_config(LlmProvider::openai, server.url("/v1")), image_client(), std::nullopt, "",
                              kImages);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "Image analysis model returned empty content");
  EXPECT_EQ(server.requests().size(), 1u);

  // A reply holding just a thinking block has no text to return and ends in the same message as
  // the blank OpenAI reply.
  FakeModelServer no_text({json_script(200, json::parse(R"({"content":[{"type":"thinking","thinking":"x"}]})"))});
  auto anthropic = analyze_images(image_config(LlmProvider::anthropic, no_text.url("/v1")), image_client(),
                                  std::nullopt, "", kImages);
  ASSERT_FALSE(anthropic);
  EXPECT_EQ(anthropic.error(), "Image analysis model returned empty content");

  RecordedSideCallWaits waits;
  auto refused = analyze_images(image_config(LlmProvider::openai, "http://127.0.0.1:1/v1"), image_client(),
                                std::nullopt, "", kImages);
  ASSERT_FALSE(refused);
  // Just the prefix is compared, because the rest describes the refused connection and can differ
  // between systems. A network error is no quota failure, hence the empty wait list.
  EXPECT_TRUE(refused.error().starts_with("Image analysis API error network_error: ")) << refused.error();
  EXPECT_TRUE(waits.delays().empty());
}

}  // namespace
}  // namespace halvet
