// Embeddings through both dialects against a loopback model server: the wire form, the
// reply shapes, every failure text, and the retries with their recorded waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/side_calls/embeddings.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/side_call_waits.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using namespace halvet::testing;

// The é lets the body comparisons show that text is sent as plain UTF-8 and not as escapes, and
// the count errors refer to these two inputs.
const std::vector<std::string> kTwoTexts{"alpha", "béta"};

http::Options embed_client() {
  http::Options options;
  options.connect_timeout = 2s;
  options.total_timeout = 20s;
  return options;
}

// Only the embedding role is set; its key k-1 is what the header checks look for in each dialect.
LlmConfig embed_config(LlmProvider provider, std::string base_url, std::string model = "embed-1") {
  LlmConfig config;
  config.embedding = LlmRoleConfig{provider, std::move(model), std::move(base_url), "k-1", LlmRoute::custom_endpoint};
  return config;
}

json openai_vectors(const json& vectors) { return openai_embeddings_body(vectors); }

class EmbeddingsTest : public IsolatedHomeTest {};

// The slashes at the end of the base URL must go before the path is added, so /v1// still leads to
// /v1/embeddings.
TEST_F(EmbeddingsTest, OpenAiWireFormAndVectors) {
  // Integers, a negative number and an exponent are mixed because each JSON number has to become a
  // float.
  FakeModelServer server({json_script(200, openai_vectors(json::parse("[[0, 1, -2], [0.5, 1e-3, 3]]")))});
  auto vectors = embed_texts(embed_config(LlmProvider::openai, server.url("/v1//")), embed_client(), "mcp_schema_index",
                             kTwoTexts);
  ASSERT_TRUE(vectors) << vectors.error();
  EXPECT_EQ(*vectors, (EmbeddingVectors{{0.0f, 1.0f, -2.0f}, {0.5f, 1e-3f, 3.0f}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/embeddings");
  // nlohmann::json writes object keys in alphabetical order, so the body can be compared byte for
  // byte.
  EXPECT_EQ(requests[0].body, R"({"encoding_format":"float","input":["alpha","béta"],"model":"embed-1"})");
  EXPECT_EQ(requests[0].header("x-result-id"), "mcp_schema_index");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k-1");
}

TEST_F(EmbeddingsTest, GeminiWireFormAndEveryReplyShape) {
  // The list may stand under embeddings or data, and an item may hold its numbers in values, in
  // embedding.values or in a bare embedding array. The third reply mixes the last two, so the
  // shape has to be decided for each item and not once for the whole reply.
  const json shapes[] = {
      json::parse(R"({"embeddings":[{"values":[1,2]},{"values":[3.5,-4]}]})"),
      json::parse(R"({"data":[{"values":[1,2]},{"values":[3.5,-4]}]})"),
      json::parse(R"({"embeddings":[{"embedding":{"values":[1,2]}},{"embedding":[3.5,-4]}]})"),
  };
  for (const json& reply : shapes) {
    FakeModelServer server({json_script(200, reply)});
    // The model name already starts with models/, and neither the path nor the body may add that
    // prefix again.
    auto vectors = embed_texts(embed_config(LlmProvider::gemini, server.url("/v1beta"), "models/text-embedding-004"),
                               embed_client(), "  ", kTwoTexts);  // a blank label sends no header
    ASSERT_TRUE(vectors) << reply.dump() << ": " << vectors.error();
    EXPECT_EQ(*vectors, (EmbeddingVectors{{1.0f, 2.0f}, {3.5f, -4.0f}})) << reply.dump();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/v1beta/models/text-embedding-004:batchEmbedContents");
    EXPECT_EQ(requests[0].body,
              R"({"requests":[{"content":{"parts":[{"text":"alpha"}]},"model":"models/text-embedding-004"},)"
              R"({"content":{"parts":[{"text":"béta"}]},"model":"models/text-embedding-004"}]})");
    EXPECT_FALSE(requests[0].header("x-result-id"));
    EXPECT_EQ(requests[0].header("x-goog-api-key"), "k-1");
  }
}

// Three vectors for two texts are an error from embed_texts; here they pass, as does an empty
// reply, so a caller of this function has to compare the counts before pairing vectors with texts.
TEST_F(EmbeddingsTest, AsReturnedLeavesTheCountToTheCaller) {
  FakeModelServer openai({json_script(200, openai_vectors(json::parse("[[1], [2], [3]]")))});
  auto three = embed_texts_as_returned(embed_config(LlmProvider::openai, openai.url("/v1")), embed_client(),
                                       std::nullopt, kTwoTexts);
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(*three, (EmbeddingVectors{{1.0f}, {2.0f}, {3.0f}}));
  FakeModelServer gemini({json_script(200, json::parse(R"({"embeddings":[]})"))});
  auto none = embed_texts_as_returned(embed_config(LlmProvider::gemini, gemini.url("/v1beta")), embed_client(),
                                      std::nullopt, kTwoTexts);
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

// The server has a reply ready, so the single check at the end covers all five calls: none of them
// may have reached it.
TEST_F(EmbeddingsTest, RefusalsSendNothing) {
  FakeModelServer server({json_script(200, openai_vectors(json::array()))});
  // No texts: an empty result, whatever the provider.
  for (LlmProvider provider : {LlmProvider::openai, LlmProvider::anthropic, LlmProvider::gemini}) {
    // Empty input is handled before the provider is looked at: Anthropic succeeds here with
    // nothing to do and is refused below once there are texts.
    auto none = embed_texts(embed_config(provider, server.url("/v1")), embed_client(), std::nullopt, {});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  auto anthropic = embed_texts(embed_config(LlmProvider::anthropic, server.url("/v1")), embed_client(), std::nullopt,
                               kTwoTexts);
  ASSERT_FALSE(anthropic);
  EXPECT_EQ(anthropic.error(),
            "Embedding role does not support Anthropic-compatible endpoints. Use an OpenAI-compatible embedding "
            "gateway.");
  // A base URL whose path is a lone slash gives nothing to build the Gemini address from, so the
  // call fails before anything is sent.
  auto bad_url = embed_texts(embed_config(LlmProvider::gemini, server.url("/")), embed_client(), std::nullopt, kTwoTexts);
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error(), "Cannot derive Gemini generateContent URL from base URL '" + server.url("/") + "'");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(EmbeddingsTest, FailureTableOfBothDialects) {
  struct Row {
    LlmProvider provider;
    StreamScript reply;
    std::string error;
  };
  const std::string denied = R"({"error":{"message":"bad key"}})";
  // Several rows put a good item before the bad one, since one bad item has to fail the whole call
  // without a partial result. In [[1],[2,"3"]] the first vector is fine, yet the string in the
  // second turns the reply into an error.
  const Row rows[] = {
      {LlmProvider::openai, whole_reply(401, denied, {{"Content-Type", "application/json"}}),
       "Embedding API error 401 Unauthorized: bad key"},
      {LlmProvider::openai, json_script(200, json::parse(R"({"data":{}})")), "Embedding API returned no data array"},
      {LlmProvider::openai, json_script(200, json::parse(R"({"data":[{"embedding":[1]},{"index":1}]})")),
       "Embedding API returned an item without embedding"},
      {LlmProvider::openai, json_script(200, openai_vectors(json::parse(R"([[1],[2,"3"]])"))),
       "Embedding API returned a non-numeric vector value"},
      {LlmProvider::openai, json_script(200, openai_vectors(json::parse("[[1],[2],[3]]"))),
       "Embedding API returned 3 vectors for 2 inputs"},
      {LlmProvider::gemini, whole_reply(401, denied, {{"Content-Type", "application/json"}}),
       "Gemini embedding API error 401 Unauthorized: bad key"},
      {LlmProvider::gemini, json_script(200, json::parse(R"({"embeddings":{},"data":"x"})")),
       "Gemini embedding API returned no embeddings array"},
      {LlmProvider::gemini, json_script(200, json::parse(R"({"embeddings":[{"values":[1]},{"values":{"a":1}}]})")),
       "Gemini embedding API returned an item without values"},
      {LlmProvider::gemini, json_script(200, json::parse(R"({"embeddings":[{"values":[1]},{"values":[null]}]})")),
       "Gemini embedding API returned a non-numeric vector value"},
      {LlmProvider::gemini, json_script(200, json::parse(R"({"embeddings":[{"values":[1]}]})")),
       "Gemini embedding API returned 1 vectors for 2 inputs"},
  };
  RecordedSideCallWaits waits;
  for (const Row& row : rows) {
    // A fresh server for each row keeps the request count to that row alone.
    FakeModelServer server({row.reply});
    auto vectors = embed_texts(embed_config(row.provider, server.url("/v1beta")), embed_client(), std::nullopt,
                               kTwoTexts);
    ASSERT_FALSE(vectors) << row.error;
    EXPECT_EQ(vectors.error(), row.error);
    EXPECT_EQ(server.requests().size(), 1u) << row.error;  // shape errors and 401 are never retried
  }
  EXPECT_TRUE(waits.delays().empty());

  // This case stands outside the table because its message ends in the JSON parser's own text, so
  // only the start can be compared.
  FakeModelServer not_json({whole_reply(200, "<html>", {{"Content-Type", "text/html"}})});
  auto unreadable = embed_texts(embed_config(LlmProvider::openai, not_json.url("/v1")), embed_client(), std::nullopt,
                                kTwoTexts);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Embedding API error 200 OK: Failed to parse response JSON: "))
      << unreadable.error();
  EXPECT_EQ(not_json.requests().size(), 1u);
}

TEST_F(EmbeddingsTest, RetryableFailuresAreRepeatedThreeTimes) {
  // Here error is a plain string, while the 401 rows hold an object with a message; both end up as
  // the text after the status.
  const std::string busy = R"({"error":"busy"})";
  const StreamScript unavailable = whole_reply(503, busy, {{"Content-Type", "application/json"}});
  {
    RecordedSideCallWaits waits;
    // The first request and two repeats meet a 503, and the third repeat gets the vectors. The
    // waits of 1, 3 and 8 seconds fall between these four requests.
    FakeModelServer server(
        {unavailable, unavailable, unavailable, json_script(200, openai_vectors(json::parse("[[4],[5]]")))});
    auto vectors = embed_texts(embed_config(LlmProvider::openai, server.url("/v1")), embed_client(), std::nullopt,
                               kTwoTexts);
    ASSERT_TRUE(vectors) << vectors.error();
    EXPECT_EQ(*vectors, (EmbeddingVectors{{4.0f}, {5.0f}}));
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(waits.delays(), (std::vector<std::chrono::milliseconds>{1s, 3s, 8s}));
    const auto warns = lines_with(home_.log_text(), "[llm] embedding request failed with retryable status");
    ASSERT_EQ(warns.size(), 3u);
    // Each warning names the attempt that comes next, so the numbers run from 2 to 4. A failure of
    // the fourth attempt adds no warning, as nothing follows it.
    const char* attempts[] = {"2/4 after 1s", "3/4 after 3s", "4/4 after 8s"};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NE(warns[i].find("[WARN]"), std::string::npos) << warns[i];
      EXPECT_NE(warns[i].find(std::string("503 Service Unavailable; retrying attempt ") + attempts[i]),
                std::string::npos)
          << warns[i];
    }
  }
  {
    RecordedSideCallWaits waits;
    // The single script answers all four requests, so the last 503 is what the caller gets as the
    // error.
    FakeModelServer server({unavailable});
    auto vectors = embed_texts(embed_config(LlmProvider::gemini, server.url("/v1beta")), embed_client(), std::nullopt,
                               kTwoTexts);
    ASSERT_FALSE(vectors);
    EXPECT_EQ(vectors.error(), "Gemini embedding API error 503 Service Unavailable: busy");
    EXPECT_EQ(server.requests().size(), 4u);
    EXPECT_EQ(waits.delays(), (std::vector<std::chrono::milliseconds>{1s, 3s, 8s}));
    // The log still holds the three OpenAI warnings from the block above; the word gemini in the
    // search text keeps them out of this count.
    EXPECT_EQ(lines_with(home_.log_text(), "[llm] gemini embedding request failed with retryable status 503").size(),
              3u);
  }
}

TEST_F(EmbeddingsTest, StopEndsTheCallWithoutFurtherRequests) {
  // A good reply is ready and the stop is requested before the call begins, so getting vectors
  // back would mean the token was ignored.
  FakeModelServer server({json_script(200, openai_vectors(json::parse("[[1],[2]]")))});
  std::stop_source stop;
  stop.request_stop();
  auto vectors = embed_texts(embed_config(LlmProvider::openai, server.url("/v1")), embed_client(), std::nullopt,
                             kTwoTexts, stop.get_token());
  ASSERT_FALSE(vectors);
  EXPECT_TRUE(is_request_cancelled(vectors.error()));
}

}  // namespace
}  // namespace halvet
