/*
 * Exercises the LLM HTTP functions from both ends: a scripted local peer records the request that
 * arrives, and the test compares that record and the returned value or error with fixed
 * expectations. HttpPeer tests register their routes, call start() and then send, while StreamPeer
 * tests pass the reply to the constructor. An error holds a status text and a body, and the retry
 * check later reads those same two strings, so several tests check the error and its retry verdict
 * together. The remaining tests need no peer: they feed strings or codes to the retry, status and
 * error text functions, and the last one also reads the log back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "infra/llm/llm_http/llm_http.h"
#include "infra/text.h"
#include "support/http_peer.h"
#include "support/isolated_home.h"
#include "support/stream_peer.h"

namespace halvet {
namespace {

using halvet::testing::HttpPeer;
using halvet::testing::PeerRequest;
using halvet::testing::PeerResponse;
using halvet::testing::StreamPeer;
using halvet::testing::StreamPeerRecord;
using halvet::testing::whole_reply;
using Json = nlohmann::json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

// The limits keep a silent peer from hanging the test run. The total limit is also far above the
// one second allowed in the stop test, so a call that ended by timeout could not pass there as a
// prompt stop.
http::Options quick_client() {
  http::Options options;
  options.connect_timeout = 2000ms;
  options.total_timeout = 10'000ms;
  return options;
}

// The recorded headers without the ones libcurl adds on its own.
HeaderList own_headers(const StreamPeerRecord& request) {
  HeaderList out;
  for (const auto& [name, value] : request.headers) {
    const std::string lower = ascii_lower(name);
    // Only the comparison uses the lowercased name. The pair is stored with its name as received,
    // so a change in a header's spelling still fails the test.
    if (lower == "host" || lower == "user-agent" || lower == "accept" || lower == "content-length") continue;
    out.emplace_back(name, value);
  }
  return out;
}

// A missing result_id means that no id is passed, which is a different input from an empty or
// blank one, though none of the three may produce an x-result-id header. The expected list is
// compared as a vector, so order and duplicates count as well as names and values.
struct HeaderCase {
  const char* label;
  bool custom;
  LlmProvider provider;
  std::string key;
  std::optional<std::string> result_id;
  HeaderList expected;
};

// The gateway route puts the key in one header whatever the provider. The custom route uses the
// provider's own key header plus x-api-key; for anthropic these are the same header, so it must
// appear once and not twice. The version header goes with anthropic on both routes.
TEST(LlmHeaders, EachRouteAndProviderSendsExactlyItsHeadersInOrder) {
  const std::pair<std::string, std::string> json_type{"content-type", "application/json"};
  const std::pair<std::string, std::string> feature{"x-ai-feature", "halvet-desktop"};
  const std::pair<std::string, std::string> version{"anthropic-version", "2025-01-01"};
  const std::vector<HeaderCase> cases = {
      {"gateway openai", false, LlmProvider::openai, "k-1", std::nullopt,
       {{"x-lumetra-api-key", "k-1"}, json_type, feature}},
      {"gateway gemini", false, LlmProvider::gemini, "k-1", std::nullopt,
       {{"x-lumetra-api-key", "k-1"}, json_type, feature}},
      {"gateway anthropic", false, LlmProvider::anthropic, "k-1", std::nullopt,
       {{"x-lumetra-api-key", "k-1"}, version, json_type, feature}},
      {"custom openai", true, LlmProvider::openai, "k-1", std::nullopt,
       {{"authorization", "Bearer k-1"}, {"x-api-key", "k-1"}, json_type, feature}},
      {"custom anthropic", true, LlmProvider::anthropic, "k-1", std::nullopt,
       {{"x-api-key", "k-1"}, version, json_type, feature}},
      {"custom gemini", true, LlmProvider::gemini, "k-1", std::nullopt,
       {{"x-goog-api-key", "k-1"}, {"x-api-key", "k-1"}, json_type, feature}},
      // The key travels untrimmed; an empty key is still sent.
      {"key with blanks", false, LlmProvider::openai, " k-2", std::nullopt,
       {{"x-lumetra-api-key", "k-2"}, json_type, feature}},
      {"empty key, custom openai", true, LlmProvider::openai, "", std::nullopt,
       {{"authorization", "Bearer "}, {"x-api-key", ""}, json_type, feature}},
      {"result id trimmed", true, LlmProvider::anthropic, "k-1", "  sess-1 \t",
       {{"x-api-key", "k-1"}, version, json_type, feature, {"x-result-id", "sess-1"}}},
      {"blank result id", false, LlmProvider::gemini, "k-1", "   ", {{"x-lumetra-api-key", "k-1"}, json_type, feature}},
      {"empty result id", false, LlmProvider::gemini, "k-1", "", {{"x-lumetra-api-key", "k-1"}, json_type, feature}},
  };
  // One scripted reply has to serve the whole loop, so the peer is built once and its record of
  // requests keeps growing from case to case.
  StreamPeer peer({whole_reply(200, "{}")});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    std::optional<std::string_view> id;
    // The view points into the string held by the case table, which outlives the call.
    if (c.result_id) id = *c.result_id;
    auto result = post_llm_json(quick_client(), peer.url("/v1/chat"), c.key, c.custom, c.provider, Json::object(), id);
    ASSERT_TRUE(result.has_value()) << result.error().status << ": " << result.error().body;
    auto requests = peer.requests();
    // After case i the peer must hold i + 1 requests. This shows that the call sent exactly one,
    // and that back() is the request of this case and not a leftover from the one before.
    ASSERT_EQ(requests.size(), i + 1);
    EXPECT_EQ(own_headers(requests.back()), c.expected);
  }
  // The key with a leading blank: a header value's leading blanks are not part of it on
  // the wire, so check what was handed to the client instead.
  http::Request built = build_llm_headers(http::Request{}, " k-2", false, LlmProvider::openai);
  // The assertion has to come first, because front() on an empty list is undefined.
  ASSERT_FALSE(built.headers.empty());
  EXPECT_EQ(built.headers.front().value, " k-2");
}

// Headers the caller has already set keep their place at the front, and the LLM headers are
// appended behind them with the result id last. Gemini on the custom route is used because it
// yields two key headers, whose relative order is then checked too.
TEST(LlmHeaders, AddedAfterTheRequestsOwnHeaders) {
  http::Request request;
  request.headers.push_back({"accept", "text/event-stream"});
  request = build_llm_headers(std::move(request), "k", true, LlmProvider::gemini, std::string_view("r"));
  std::vector<std::string> names;
  for (const auto& h : request.headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"accept", "x-goog-api-key", "x-api-key", "content-type", "x-ai-feature",
                                              "x-result-id"}));
}

TEST(PostLlmJson, SendsOnePostWithCompactSortedBody) {
  StreamPeer peer({whole_reply(200, "{}")});
  // The keys are given out of order on purpose: the JSON type keeps object keys sorted, so a, b,
  // model, text is what must be sent. The lone byte FF is not valid UTF-8 and must go out as the
  // replacement character EF BF BD instead of making the serializer throw.
  Json body = {{"model", "m"}, {"b", 1}, {"a", {true, nullptr}}, {"text", std::string("caf\xC3\xA9 \xFF")}};
  auto result = post_llm_json(quick_client(), peer.url("/v1/embeddings?x=1"), "k", false, LlmProvider::openai, body);
  ASSERT_TRUE(result.has_value());
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/embeddings?x=1");
  EXPECT_EQ(requests[0].body, "{\"a\":[true,null],\"b\":1,\"model\":\"m\",\"text\":\"caf\xC3\xA9 \xEF\xBF\xBD\"}");
  // With an Expect header the client would hold the body back until the server answered 100
  // Continue.
  EXPECT_FALSE(requests[0].header("expect").has_value());
}

// A set value means success, and the error fields are then not read. JSON null counts as a set
// value here, which keeps a "null" reply apart from a failed one.
struct OutcomeCase {
  const char* label;
  PeerResponse response;
  std::optional<Json> value;         // expected success value
  std::string status;                // expected error status otherwise
  std::string body;                  // expected error body (or its start, with prefix_only)
  bool prefix_only = false;
  bool retryable = false;
};

PeerResponse peer_reply(int status, std::string body, std::string content_type = "application/json") {
  PeerResponse r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// A 2xx reply whose body does not parse is an error that keeps its success status, even a 204 with
// nothing in it. Other statuses hand back the body as text converted to UTF-8, so the Latin-1 byte
// E9 arrives as C3 A9.
TEST(PostLlmJson, OutcomesByStatusAndBody) {
  const std::string parse = std::string(kLlmJsonParsePrefix);
  // The brackets are balanced, so this is well-formed JSON and the expected parse error must come
  // from a limit on nesting below 600 levels.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // Retry verdicts follow the leading number: 429, 503 and 599 are retryable, while 400, 404 and
  // the parse failures under 200, 201 and 204 are not. The literal "a\xFF" "b" is split because a
  // hex escape would otherwise take the b as another digit.
  const std::vector<OutcomeCase> cases = {
      {"200 object", peer_reply(200, R"({"data":[{"embedding":[0.5]}]})"), Json{{"data", {{{"embedding", {0.5}}}}}}},
      {"200 string", peer_reply(200, R"("hello")"), Json("hello")},
      {"200 array", peer_reply(200, "[1,2]"), Json{1, 2}},
      {"200 number", peer_reply(200, " 42 "), Json(42)},
      {"200 null", peer_reply(200, "null"), Json(nullptr)},
      {"200 empty", peer_reply(200, ""), std::nullopt, "200 OK", parse, true},
      {"200 not JSON", peer_reply(200, "<html>hi</html>", "text/html"), std::nullopt, "200 OK", parse, true},
      {"201 trailing garbage", peer_reply(201, "{} x"), std::nullopt, "201 Created", parse, true},
      {"200 too deep", peer_reply(200, deep), std::nullopt, "200 OK", parse, true},
      {"204", peer_reply(204, ""), std::nullopt, "204 No Content", parse, true},
      {"429", peer_reply(429, R"({"error":"slow down"})"), std::nullopt, "429 Too Many Requests",
       R"({"error":"slow down"})", false, true},
      {"503 HTML", peer_reply(503, "<html><body>down</body></html>", "text/html"), std::nullopt, "503 Service Unavailable",
       "<html><body>down</body></html>", false, true},
      {"400", peer_reply(400, "bad"), std::nullopt, "400 Bad Request", "bad", false, false},
      {"unknown code", peer_reply(599, "odd"), std::nullopt, "599 <unknown status code>", "odd", false, true},
      {"latin-1 body", peer_reply(400, "caf\xE9", "text/plain; charset=ISO-8859-1"), std::nullopt, "400 Bad Request",
       "caf\xC3\xA9"},
      {"unknown charset read as UTF-8", peer_reply(400, "ok\xFF", "text/plain; charset=x-no-such-set"), std::nullopt,
       "400 Bad Request", "ok\xEF\xBF\xBD"},
      {"invalid UTF-8 body", peer_reply(404, "a\xFF" "b", "text/plain"), std::nullopt, "404 Not Found",
       "a\xEF\xBF\xBD" "b"},
  };
  HttpPeer peer;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const PeerResponse response = cases[i].response;
    // Each handler owns a copy of its reply, so it does not depend on the loop variable that is
    // gone by the time a request arrives.
    peer.route("POST", "/case" + std::to_string(i), [response](const PeerRequest&, PeerResponse& out) {
      out = response;
    });
  }
  peer.start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    auto result =
        post_llm_json(quick_client(), peer.url("/case" + std::to_string(i)), "k", false, LlmProvider::openai, Json{});
    if (c.value) {
      ASSERT_TRUE(result.has_value()) << result.error().status << ": " << result.error().body;
      EXPECT_EQ(*result, *c.value);
      // A successful result holds no error, so the checks below must not run for it.
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().status, c.status);
    // The wording after the prefix belongs to the JSON parser, so the test fixes the prefix and
    // merely requires that something follows it.
    if (c.prefix_only) {
      EXPECT_TRUE(result.error().body.starts_with(c.body)) << result.error().body;
      EXPECT_GT(result.error().body.size(), c.body.size()) << "the parser's message follows the prefix";
    } else {
      EXPECT_EQ(result.error().body, c.body);
    }
    EXPECT_EQ(is_retryable_llm_error(result.error()), c.retryable);
  }
}

// The target would answer 200 with valid JSON, so a followed redirect would show up here as a
// success. Instead the 307 itself becomes the error, with the redirect's own body as its text, and
// the peer sees no second request.
TEST(PostLlmJson, RedirectIsAnsweredNotFollowed) {
  HttpPeer peer;
  peer.route("POST", "/start", HttpPeer::redirect(307, "/target"));
  peer.route("*", "/target", HttpPeer::text(200, "{}", "application/json"));
  peer.start();
  auto result = post_llm_json(quick_client(), peer.url("/start"), "secret", true, LlmProvider::openai, Json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (LlmHttpError{"307 Temporary Redirect", "moved"}));
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/start");
}

TEST(PostLlmJson, BodyCutOffAfterTheHeadCountsAsEmpty) {
  // The head announces 100 bytes but just the five of "short" arrive, so the transfer breaks after
  // the status is known. The error must keep the 503 instead of becoming network_error, and the
  // partial text must be dropped.
  StreamPeer peer({whole_reply(503, "short", {{"Content-Length", "100"}})});
  auto result = post_llm_json(quick_client(), peer.url("/v1"), "k", false, LlmProvider::openai, Json::object());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (LlmHttpError{"503 Service Unavailable", ""}));
}

// Unlike post_llm_json, this call returns any HTTP status as a value, and its error is a plain
// string kept for calls that got no answer. The same request object is used three times with only
// the URL changed, so a call must not alter it.
TEST(PostAndCollect, PostsOnceAndHandsBackTheAnswerAsReceived) {
  HttpPeer peer;
  peer.route("*", "/start", HttpPeer::redirect(307, "/target"));
  peer.route("*", "/target", HttpPeer::text(200, "{}", "application/json"));
  peer.route("*", "/latin1", HttpPeer::text(500, "caf\xe9", "text/plain; charset=iso-8859-1"));
  peer.start();
  // Whatever the request's method and redirect option say: one POST, the redirect answered.
  http::Request request;
  request.method = "GET";
  request.url = peer.url("/start");
  request.body = "{\"a\":1}";
  request.options = quick_client();
  request.options.follow_redirects = true;
  // The empty braces give a stop token without a source, which can never be stopped.
  auto redirected = post_and_collect(request, {});
  ASSERT_TRUE(redirected.has_value()) << redirected.error();
  EXPECT_EQ(redirected->status, 307);
  EXPECT_EQ(redirected->body, "moved");
  // The body is the bytes received, not decoded by its charset.
  request.url = peer.url("/latin1");
  auto latin = post_and_collect(request, {});
  ASSERT_TRUE(latin.has_value()) << latin.error();
  EXPECT_EQ(latin->status, 500);
  // The byte E9 stays a single byte, whereas post_llm_json turns the same text into C3 A9.
  EXPECT_EQ(latin->body, "caf\xe9");
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& sent : requests) {
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, "{\"a\":1}");
  }
  EXPECT_EQ(requests[0].path, "/start");

  // With the token stopped beforehand the third call must fail without reaching the peer, so the
  // request count stays at 2.
  std::stop_source stopped;
  stopped.request_stop();
  auto cancelled = post_and_collect(request, stopped.get_token());
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), "E_REQUEST_CANCELLED");
  EXPECT_EQ(peer.request_count(), 2u);
}

TEST(PostLlmJson, RefusedConnectionIsANetworkError) {
  std::string url;
  {
    // This peer gets no routes and is not started. It just lends a port number, which is free
    // again once the scope closes.
    HttpPeer closed;
    url = closed.url("/v1");
  }  // stopped: nothing listens on the port any more
  auto result = post_llm_json(quick_client(), url, "k", false, LlmProvider::openai, Json::object());
  ASSERT_FALSE(result.has_value());
  // With no HTTP answer the status is a fixed word instead of a code, and the retry check
  // recognises that word. The body carries the transport's own message, whose wording is left
  // open.
  EXPECT_EQ(result.error().status, "network_error");
  EXPECT_FALSE(result.error().body.empty());
  EXPECT_TRUE(is_retryable_llm_error(result.error()));
}

// A line break inside a value would end the header early, and the rest would be read as a header
// of its own. Such a value must be refused before a connection carries it, on both routes and for
// the key as well as the result id.
TEST(PostLlmJson, HeaderBreakingKeyOrResultIdFailsBeforeSending) {
  struct Case {
    const char* label;
    std::string key;
    std::string result_id;
  };
  // The NUL case passes an explicit length of 3, since a plain literal would end at the NUL and
  // become just "k". The last case has blanks around it to show that trimming the ends does not
  // hide a break in the middle.
  const std::vector<Case> cases = {
      {"CR LF in key", "k\r\nx-injected: 1", "id"},
      {"LF in key", "k\nx", ""},
      {"NUL in key", std::string("k\0x", 3), ""},
      {"LF inside result id", "k", "a\nb"},
      {"CR inside result id", "k", "  a\rb  "},
  };
  StreamPeer peer({whole_reply(200, "{}")});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool custom : {false, true}) {
      auto result = post_llm_json(quick_client(), peer.url("/v1"), c.key, custom, LlmProvider::openai, Json::object(),
                                  std::string_view(c.result_id));
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().status, "network_error");
      EXPECT_NE(result.error().body.find("line break or NUL"), std::string::npos) << result.error().body;
    }
  }
  // A clean request afterwards is the first and only one the peer has seen.
  ASSERT_TRUE(post_llm_json(quick_client(), peer.url("/clean"), "k", false, LlmProvider::openai, Json::object(),
                            std::string_view("  id\r\n"))
                  .has_value());
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/clean");
  // This id was passed with a trailing CR LF and is still accepted: trimming comes before the
  // check for line breaks, so breaks at the ends vanish and "id" is sent.
  EXPECT_EQ(requests[0].header("x-result-id"), "id");
}

// The route never answers, so the call can end early only through the stop token. The test checks
// both that it ends as a cancellation and how soon.
TEST(PostLlmJson, StopEndsAWaitForTheHeadWithinASecond) {
  HttpPeer peer;
  peer.route("POST", "/slow", peer.hang());
  peer.start();
  std::stop_source source;
  std::chrono::steady_clock::time_point stopped_at;
  // Waiting for the request first makes the stop fall into the wait for the reply and not into
  // connecting; the extra 100 ms lets the client settle there. If no request arrives within 5 s
  // the stop is still issued, so the call ends and the count check below reports the problem.
  std::jthread stopper([&] {
    peer.wait_for_requests(1, 5s);
    std::this_thread::sleep_for(100ms);
    stopped_at = std::chrono::steady_clock::now();
    source.request_stop();
  });
  auto result =
      post_llm_json(quick_client(), peer.url("/slow"), "k", false, LlmProvider::openai, Json::object(), {},
                    source.get_token());
  // Taken before the join, so that time spent waiting for the helper thread does not count as time
  // the call took.
  const auto returned = std::chrono::steady_clock::now();
  // The helper thread writes stopped_at, and joining it here makes reading the value below free of
  // a data race.
  stopper.join();
  ASSERT_EQ(peer.request_count(), 1u) << "the request reached the server before the stop";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (LlmHttpError{"E_REQUEST_CANCELLED", ""}));
  // The user asked for the end of this call, so a retry loop must not start it again.
  EXPECT_FALSE(is_retryable_llm_error(result.error()));
  EXPECT_LT(returned - stopped_at, 1s);
}

TEST(PostLlmJson, StopBeforeTheCallSendsNothing) {
  // The peer is ready to answer 200, so a token that was ignored would show up as a success and a
  // recorded request.
  StreamPeer peer({whole_reply(200, "{}")});
  std::stop_source source;
  source.request_stop();
  auto result = post_llm_json(quick_client(), peer.url("/v1"), "k", false, LlmProvider::openai, Json::object(), {},
                              source.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (LlmHttpError{"E_REQUEST_CANCELLED", ""}));
  EXPECT_TRUE(peer.requests().empty());
}

// This overload takes the key, route and provider from the role. The value "gk" under the gemini
// header proves all three at once, because the gateway route would have used its own header
// instead.
TEST(PostLlmJson, RoleConfigSuppliesKeyRouteAndProvider) {
  StreamPeer peer({whole_reply(200, "{}")});
  LlmRoleConfig role;
  role.provider = LlmProvider::gemini;
  role.api_key = "gk";
  role.route = LlmRoute::custom_endpoint;
  ASSERT_TRUE(post_llm_json(quick_client(), peer.url("/v1"), role, Json::object()).has_value());
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "gk");
  EXPECT_FALSE(requests[0].header("x-lumetra-api-key").has_value());
}

// Either half is enough: the first word of the status decides by word or number, and failing that
// a phrase in the message can still make the error retryable. That is why a 404 or 400 with a
// timeout text counts as retryable.
TEST(RetryTest, StatusWordThenMessagePhrases) {
  struct Case {
    std::string status;
    std::string message;
    bool retryable;
  };
  // The first word must be a whole number after blanks and at most one plus sign: "  503" and
  // "+503" pass, while "503x", "++503" and "-429" do not. Retryable numbers here are 408, 429 and
  // 500 to 599, with 499, 600 and 5000 just outside. Words and phrases match in either letter
  // case.
  const std::vector<Case> cases = {
      {"NETWORK_ERROR", "anything", true},
      {"network_error", "", true},
      {"404 Not Found", "Request TIMED OUT upstream", true},
      {"400 Bad Request", "invalid model", false},
      {"+503 Service Unavailable", "", true},
      {"  503", "", true},
      {"5000 Odd", "", false},
      {"-429 Too Many Requests", "", false},
      {"429 Too Many Requests", "", true},
      {"408 Request Timeout", "", true},
      {"500 Internal Server Error", "", true},
      {"599 <unknown status code>", "", true},
      {"499 <unknown status code>", "", false},
      {"600 <unknown status code>", "", false},
      {"65536", "", false},
      {"++503", "", false},
      {"503x", "", false},
      {"", "Connection Refused by peer", true},
      {"200 OK", "Failed to parse response JSON: x", false},
      {"400 Bad Request", "service temporarily unavailable", true},
      {"400 Bad Request", "read timeout", true},
      {"400 Bad Request", "connection reset by peer", true},
      {"E_REQUEST_CANCELLED", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_retryable_llm_error(c.status, c.message), c.retryable) << "[" << c.status << "] [" << c.message << "]";
}

// Codes without a known phrase, such as 299, get a fixed placeholder, so the text still starts
// with the number. The retry check depends on that number when it reads an error's status.
TEST(HttpStatusText, ReasonPhrases) {
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "200 OK"},
      {204, "204 No Content"},
      {307, "307 Temporary Redirect"},
      {429, "429 Too Many Requests"},
      {503, "503 Service Unavailable"},
      {299, "299 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(http_status_text(code), text);
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

// What a refused call shows: the provider's own explanation in each provider's shape, no
// HTML page and no raw JSON; the reply itself is in the log only.
class ProviderErrorTextTest : public testing::IsolatedHomeTest {
 protected:
  // The test reads the log of this isolated home back, so the log profile is chosen here and not
  // left to a default.
  ProviderErrorTextTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
};

TEST_F(ProviderErrorTextTest, TheShownTextCarriesTheProvidersMessageAndTheLogTheReply) {
  struct Case {
    const char* name;
    std::string status;
    std::string body;
    std::string shown;
    std::string logged;  // a part of the reply that only the log holds; empty: nothing logged
  };
  // The message is taken from error.message, from error itself when it is a string, or from
  // detail; an array is searched through its element. HTML and JSON without a message leave just
  // the status line, and plain text is shown trimmed. A network error has no reply, so its text is
  // shown but not logged.
  const std::vector<Case> cases = {
      {"openai", "401 Unauthorized",
       R"({"error":{"message":"Incorrect API key provided: sk-te****","type":"invalid_request_error","code":"invalid_api_key"}})",
       "Chat API error 401 Unauthorized: Incorrect API key provided: sk-te****", "invalid_api_key"},
      {"anthropic", "401 Unauthorized",
       R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})",
       "Chat API error 401 Unauthorized: invalid x-api-key", "authentication_error"},
      {"gemini", "400 Bad Request",
       R"({"error":{"code":400,"message":"API key not valid. Please pass a valid API key.","status":"INVALID_ARGUMENT"}})",
       "Chat API error 400 Bad Request: API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT"},
      {"gemini in an array", "429 Too Many Requests",
       R"([{"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED"}}])",
       "Chat API error 429 Too Many Requests: Quota exceeded", "RESOURCE_EXHAUSTED"},
      {"error as a text", "400 Bad Request", R"({"error":"model not found"})", "Chat API error 400 Bad Request: model not found", R"({"error":"model not found"})"},
      {"detail", "422 Unprocessable Entity", R"({"detail":"messages: field required"})",
       "Chat API error 422 Unprocessable Entity: messages: field required", R"("detail")"},
      {"html page", "502 Bad Gateway", "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>",
       "Chat API error 502 Bad Gateway", "<body>nginx</body>"},
      {"empty", "503 Service Unavailable", "", "Chat API error 503 Service Unavailable", ""},
      {"json without a message", "500 Internal Server Error", R"({"code":17})", "Chat API error 500 Internal Server Error", R"({"code":17})"},
      {"plain text", "503 Service Unavailable", "  upstream busy\n", "Chat API error 503 Service Unavailable: upstream busy", "upstream busy"},
      {"network", "network_error", "Could not connect to server", "Chat API error network_error: Could not connect to server", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(llm_api_error_text("Chat", c.status, c.body), c.shown);
    const std::string log = home_.log_text();
    // The log grows over the cases and some statuses occur twice, so the search runs from the end
    // to find the newest entry. The order of the table matters as well: the empty 503 must come
    // before the plain text 503, or its check for no log line would find the other's entry.
    const std::size_t line = log.rfind(concat("[llm] Chat API error ", c.status, " reply: "));
    if (c.logged.empty()) {
      EXPECT_EQ(line, std::string::npos) << log;
    } else {
      ASSERT_NE(line, std::string::npos) << log;
      // Searching from the found line onwards keeps text logged by earlier cases from satisfying
      // the check.
      EXPECT_NE(log.find(c.logged, line), std::string::npos) << log;
    }
  }
  const std::string long_message(900, 'm');
  const std::string cut = llm_api_error_text("Chat", "400 Bad Request", concat(R"({"error":{"message":")", long_message, "\"}}"));
  // The limit of 500 applies to the provider's message alone: of 900 letters 500 remain, and
  // neither the leading status text nor the truncation mark counts towards it.
  EXPECT_EQ(cut, concat("Chat API error 400 Bad Request: ", std::string(500, 'm'), "...[truncated]"));
}

}  // namespace
}  // namespace halvet
