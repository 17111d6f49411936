// The one-shot Gemini call and the chat route's non-stream replay against a loopback peer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>

#include "infra/json.h"
#include "infra/llm/gemini_adapter/oneshot.h"
#include "infra/llm/gemini_adapter/replay.h"
#include "infra/llm/gemini_adapter/request.h"
#include "support/http_peer.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::HttpPeer;
using testing::PeerRequest;
using testing::PeerResponse;

// The configured model is "models/gem-1" and the base URL ends in /v1beta, so this path also pins
// that the "models/" prefix is not doubled.
constexpr const char* kModelPath = "/v1beta/models/gem-1:generateContent";

// The route decides which header carries the key: the tests expect x-goog-api-key for a custom
// endpoint and x-lumetra-api-key for the gateway route.
LlmRoleConfig gemini_role(const HttpPeer& peer, LlmRoute route) {
  return LlmRoleConfig{LlmProvider::gemini, "models/gem-1", peer.url("/v1beta"), "k-123", route};
}

// The total timeout of 10 seconds lies well above the 2-second bound in the cancellation test, so
// a timeout cannot pass for a prompt cancellation there.
http::Options gemini_client() {
  http::Options options;
  options.connect_timeout = std::chrono::milliseconds(2000);
  options.total_timeout = std::chrono::milliseconds(10'000);
  return options;
}

// The thought part "x" is skipped, the two remaining parts join to "\n  ok \n", and trimming
// leaves "ok". The one-shot call trims; the text helper of the parser does not.
TEST(GeminiComplete, PostsTheOneShotBodyAndTrimsTheAnswer) {
  HttpPeer peer;
  peer.route("POST", kModelPath,
             HttpPeer::text(200, R"({"candidates":[{"content":{"parts":[{"text":"x","thought":true},)"
                                 R"({"text":"\n  ok "},{"text":"\n"}]}}]})",
                            "application/json"));
  peer.start();
  LlmConfig config;
  config.memory = gemini_role(peer, LlmRoute::custom_endpoint);
  // The label "History summary" appears in error texts, and the last argument is sent as the
  // x-result-id header. The next test omits that argument.
  auto text = gemini_complete(gemini_client(), config, LlmRole::memory, "sys", "user", 77, "History summary", "res-9");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "ok");

  ASSERT_EQ(peer.request_count(), 1u);
  const PeerRequest request = peer.requests()[0];
  EXPECT_EQ(request.target, kModelPath);
  // Compares the exact text, so the call must send the built request without adding or reordering
  // anything.
  EXPECT_EQ(request.body, to_json_text(build_gemini_request("sys", "user", 77)));
  EXPECT_EQ(request.header("x-goog-api-key"), "k-123");
  EXPECT_EQ(request.header("x-result-id"), "res-9");
  EXPECT_FALSE(request.header("x-lumetra-api-key"));
}

// The base path picks the peer's reply, which lets one peer serve several failures. Each error
// text starts with the label passed by the caller, except the one for a URL that cannot be
// derived.
TEST(GeminiComplete, ErrorTextsNameTheCaller) {
  HttpPeer peer;
  const std::string limited = R"({"error":{"code":429,"message":"slow down","status":"RESOURCE_EXHAUSTED"}})";
  peer.route("POST", "/limited/models/gem-1:generateContent", HttpPeer::text(429, limited, "application/json"));
  peer.route("POST", "/thoughts/models/gem-1:generateContent",
             HttpPeer::text(200, R"({"candidates":[{"content":{"parts":[{"text":"hm","thought":true}]}}]})",
                            "application/json"));
  peer.route("POST", "/blank/models/gem-1:generateContent",
             HttpPeer::text(200, R"({"candidates":[{"content":{"parts":[{"text":" \n"}]}}]})", "application/json"));
  peer.start();

  LlmConfig config;
  // Replaces the chat role on each run, since the base URL is the part that varies. The model name
  // here has no "models/" prefix and must still lead to the same path ending.
  auto run = [&](const std::string& path) {
    config.chat = LlmRoleConfig{LlmProvider::gemini, "gem-1", peer.url(path), "gw-key", LlmRoute::ai_trellis_domain};
    return gemini_complete(gemini_client(), config, LlmRole::chat, "s", "u", 10, "History summary");
  };
  auto refused = run("/limited");
  ASSERT_FALSE(refused);
  // The text joins the label, the status with its reason phrase and the message taken from the
  // error body; the rest of the body is left out.
  EXPECT_EQ(refused.error(), "History summary API error 429 Too Many Requests: slow down");
  EXPECT_EQ(peer.requests()[0].header("x-lumetra-api-key"), "gw-key");
  EXPECT_FALSE(peer.requests()[0].header("x-goog-api-key"));

  // A reply with thoughts alone and a reply with whitespace alone both count as empty: a
  // successful status is not enough without visible text.
  for (const char* path : {"/thoughts", "/blank"}) {
    auto empty = run(path);
    ASSERT_FALSE(empty) << path;
    EXPECT_EQ(empty.error(), "History summary returned empty content");
  }
  // Taken before the bad URL is tried, so the equal count afterwards proves that the call failed
  // before anything was sent.
  const std::size_t sent = peer.request_count();
  auto bad_url = run("/");
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error(), "Cannot derive Gemini generateContent URL from base URL '" + peer.url("/") + "'");
  EXPECT_EQ(peer.request_count(), sent);
}

// The step ends up in the generated tool call ids and the session id in the x-result-id header.
// The URL is not taken from here but passed to the replay on its own.
StreamChatRequest replay_call(const HttpPeer& peer) {
  StreamChatRequest call;
  call.config.chat = gemini_role(peer, LlmRoute::custom_endpoint);
  call.client = gemini_client();
  call.session_id = "sess-1";
  call.request_id = "req-1";
  call.step = 4;
  return call;
}

// Ids come from the step and the position of the part, counted from 1 over all parts. The calls
// are parts 1 and 3, with a text between them, so with step 4 they become pending_tool_4_1 and
// pending_tool_4_3.
TEST(GeminiReplay, ReadsTheWholeReplyIntoAnAnswer) {
  HttpPeer peer;
  peer.route("POST", kModelPath,
             HttpPeer::text(200, R"({"candidates":[{"content":{"role":"model","parts":[
                 {"functionCall":{"name":"exec","args":{"cmd":"ls"}}},
                 {"text":"Let me look.","thoughtSignature":"s"},
                 {"functionCall":{"name":"files","args":{"action":"read","path":"a.txt"}}},
                 {"text":"why","thought":true}]},"finishReason":"STOP"}],
                 "usageMetadata":{"promptTokenCount":20,"candidatesTokenCount":6,"cachedContentTokenCount":3}})",
                            "application/json"));
  peer.start();
  // The body holds a non-ASCII character, an extra member and an empty array, so a replay that
  // rebuilt or tidied the request would not match the text compared below.
  const json body = json::parse(R"({"contents":[{"parts":[{"text":"hi é"}],"role":"user"}],"z":1,"a":[]})");
  const StreamChatRequest call = replay_call(peer);
  auto answer = gemini_non_stream_replay(call, peer.url(kModelPath), body);
  ASSERT_TRUE(answer) << answer.error();

  EXPECT_EQ(answer->text, "Let me look.");
  EXPECT_EQ(answer->reasoning, "why");
  EXPECT_EQ(answer->finish_reason, "STOP");
  EXPECT_EQ(answer->usage, (ProviderUsage{20, 6, 3, 0, true}));
  ASSERT_EQ(answer->tool_calls.size(), 2u);
  EXPECT_EQ(answer->tool_calls[0].id, "pending_tool_4_1");
  EXPECT_EQ(answer->tool_calls[0].name, "exec");
  EXPECT_EQ(answer->tool_calls[0].arguments, json::parse(R"({"cmd":"ls"})"));
  EXPECT_EQ(answer->tool_calls[1].id, "pending_tool_4_3");
  EXPECT_EQ(answer->tool_calls[1].arguments, json::parse(R"({"action":"read","path":"a.txt"})"));

  ASSERT_EQ(peer.request_count(), 1u);
  const PeerRequest request = peer.requests()[0];
  EXPECT_EQ(request.target, kModelPath);  // no query on the replay
  EXPECT_EQ(request.body, to_json_text(body));
  EXPECT_EQ(request.header("x-goog-api-key"), "k-123");
  EXPECT_EQ(request.header("x-result-id"), "sess-1");
}

// Three kinds of failure share one prefix: an HTTP error status, a successful status with an
// unreadable body, and no connection at all.
TEST(GeminiReplay, FailureTexts) {
  HttpPeer peer;
  const std::string unavailable = R"({"error":{"code":503,"message":"busy","status":"UNAVAILABLE"}})";
  peer.route("POST", "/down/models/gem-1:generateContent", HttpPeer::text(503, unavailable, "application/json"));
  peer.route("POST", "/garbled/models/gem-1:generateContent", HttpPeer::text(200, "<html>", "text/html"));
  peer.start();
  const StreamChatRequest call = replay_call(peer);
  const json body = json::object();

  auto down = gemini_non_stream_replay(call, peer.url("/down/models/gem-1:generateContent"), body);
  ASSERT_FALSE(down);
  // Unlike the one-shot call, the replay reports the whole error body, not just its message.
  EXPECT_EQ(down.error(), "non-stream replay failed 503 Service Unavailable: " + unavailable);

  auto garbled = gemini_non_stream_replay(call, peer.url("/garbled/models/gem-1:generateContent"), body);
  ASSERT_FALSE(garbled);
  const std::string prefix = "non-stream replay failed 200 OK: ";
  // Searching backwards from position 0 can match at the start alone, so a result of 0 means that
  // the error begins with the prefix. The checks after it want a reason behind the prefix, but not
  // the JSON helper's own wording.
  ASSERT_EQ(garbled.error().rfind(prefix, 0), 0u) << garbled.error();
  EXPECT_GT(garbled.error().size(), prefix.size());
  EXPECT_EQ(garbled.error().find("Failed to parse response JSON"), std::string::npos);

  // The URL is taken before the peer stops; the request then finds nobody listening, and
  // "network_error" stands where the status would be.
  const std::string closed_url = peer.url("/x");
  peer.stop();
  auto unreachable = gemini_non_stream_replay(call, closed_url, body);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().rfind("non-stream replay failed network_error: ", 0), 0u) << unreachable.error();
}

TEST(GeminiReplay, CancellationEndsAHangingReplayPromptly) {
  HttpPeer peer;
  peer.route("POST", kModelPath, peer.hang());
  peer.start();
  StreamChatRequest call = replay_call(peer);
  std::stop_source stop;
  call.stop = stop.get_token();
  // Waits until the request has arrived before asking for the stop, so the cancellation hits a
  // replay in flight and not one that has yet to start. The thread is declared after the peer and
  // the stop source, so its destructor joins before the objects it refers to are destroyed.
  std::jthread canceller([&] {
    peer.wait_for_requests(1, std::chrono::seconds(5));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto answer = gemini_non_stream_replay(call, peer.url(kModelPath), json::object());
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(answer);
  // A cancellation is reported as the bare code, without the failure prefix, so callers can
  // compare it exactly. The request count of 1 shows that it was not tried again.
  EXPECT_EQ(answer.error(), "E_REQUEST_CANCELLED");
  EXPECT_EQ(peer.request_count(), 1u);
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

}  // namespace
}  // namespace halvet
