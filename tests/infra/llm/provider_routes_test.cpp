// The Gemini and Anthropic streamed routes against the fake model server: the request each
// sends, the answer each assembles, refusals, and where they depart from each other (the
// Gemini replay, the Anthropic event names and single attempt).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/anthropic_adapter/route.h"
#include "infra/llm/gemini_adapter/route.h"
#include "infra/llm/tool_schema.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/stop_after.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::FakeModelServer;
using testing::ModelReply;
using testing::StreamScript;

// Shared fixture for the tests here: request() builds a call that works against a fake server once
// it has a base URL, and logged() checks what the route wrote to the log. A test changes fields of
// the returned call for its own case, so an edit to the defaults reaches expectations throughout
// the tests.
class ProviderRouteTest : public testing::IsolatedHomeTest {
 protected:
  ProviderRouteTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  // The literals set here come back in assertions: 900 as the output token limit, "route-key-42"
  // in the key header, "r9" in log lines and step 3 inside generated tool call ids. Change one and
  // those expectations must change with it.
  StreamChatRequest request(LlmProvider provider, std::string base_url) {
    StreamChatRequest call;
    call.config.chat.provider = provider;
    call.config.chat.model = provider == LlmProvider::gemini ? "gemini-test" : "claude-test";
    call.config.chat.base_url = std::move(base_url);
    call.config.chat.api_key = "route-key-42";
    call.config.chat.route = LlmRoute::custom_endpoint;
    call.config.max_tokens = 900;
    // The two "## " headings are where the Anthropic test expects the prompt to be cut, giving
    // three system blocks: "Stable rules.", the capabilities part and "## RUNTIME\nnow".
    call.system_prompt = "Stable rules.\n\n## DYNAMIC CAPABILITIES\ncaps\n\n## RUNTIME\nnow";
    call.messages = {LlmMessage{"user", {LlmContentPart::text("hi")}}};
    // Two tools rather than one, so the Anthropic test can tell a cache mark on the last tool from
    // a mark on every tool.
    call.tools = {ToolDefinition{"stat", "File facts", json{{"type", "object"}}},
                  ToolDefinition{"files", "Files", json{{"type", "object"}}}};
    call.session_id = "s9";
    call.request_id = "r9";
    // Gemini calls that arrive without an id are expected to be named after this step, as in
    // "pending_tool_3_1".
    call.step = 3;
    // The initial timeout also bounds the wait for the head: 1 s, not a loaded machine's delay.
    call.timing = StreamTiming{[](bool) { return std::chrono::milliseconds(1000); },
                               [] { return std::chrono::milliseconds(5000); }};
    return call;
  }

  std::string log_text() const { return home_.log_text(); }
  // A plain substring search over the whole log text, so a matching line from an earlier call in
  // the same test counts too. Tests that make several calls may reset the log state in between.
  bool logged(std::string_view text) const { return log_text().find(text) != std::string::npos; }
};

// One answer holding reasoning, text in two pieces and a tool call, fed to both providers' event
// builders so the two routes can be held to the same result.
ModelReply full_reply() {
  ModelReply reply;
  reply.reasoning("weighing").text("Here ").text("it is").tool_call("call_1", "stat", R"({"pa)");
  // Index 0 is the first tool call, not the first block. The two fragments `{"pa` and
  // `th":"a.txt"}` are invalid JSON on their own and join to {"path":"a.txt"}, so parsing has to
  // wait until the arguments are complete.
  reply.tool_arguments(0, R"(th":"a.txt"})");
  reply.with_usage({.input = 40, .output = 12});
  return reply;
}

TEST_F(ProviderRouteTest, GeminiStreamsFromStreamGenerateContent) {
  FakeModelServer server({testing::sse_script(testing::gemini_stream_events(full_reply()))});
  // The trailing slash is deliberate: the path expected below has a single slash between "v1beta"
  // and "models".
  StreamChatRequest call = request(LlmProvider::gemini, server.url("/v1beta/"));
  auto r = gemini_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "Here it is");
  EXPECT_EQ(r->reasoning, "weighing");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].name, "stat");
  EXPECT_EQ(r->tool_calls[0].arguments, json({{"path", "a.txt"}}));
  EXPECT_EQ(r->usage.input_tokens, 40u);
  // Reasoning is expected as display text in r->reasoning, but neither as replay data nor as a
  // part of the assistant message that would go back into the history.
  EXPECT_FALSE(r->reasoning_replay.has_value());
  for (const auto& part : r->assistant_parts) EXPECT_FALSE(part.is<LlmReasoningPart>());

  auto requests = server.requests();
  // A count of one also shows that a stream with content does not trigger the generateContent
  // replay.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1beta/models/gemini-test:streamGenerateContent");
  EXPECT_EQ(requests[0].query, "alt=sse");
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "route-key-42");
  const json body = requests[0].json();
  EXPECT_EQ(body["generationConfig"]["maxOutputTokens"], 900);
  // Gemini takes both tools as declarations inside a single "tools" entry, so the size is checked
  // one level down.
  EXPECT_EQ(body["tools"][0]["functionDeclarations"].size(), 2u);
  EXPECT_TRUE(logged("[api] gemini stream started for request r9"));
}

TEST_F(ProviderRouteTest, GeminiUrlErrorsEndTheCallBeforeAnythingHappens) {
  // No server is started in this test: both calls have to fail on their configuration alone.
  StreamChatRequest call = request(LlmProvider::gemini, "not a url");
  auto r = gemini_stream_chat(call);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Invalid Gemini base URL 'not a url': ")) << r.error();
  // The missing "api.request" entry is the evidence that the URL check comes before the request is
  // logged.
  EXPECT_FALSE(logged("api.request"));

  // The URL is well formed this time, so the model name is the one thing left to reject. Had the
  // route tried to connect, the error would be about the connection and not the name.
  call = request(LlmProvider::gemini, "http://127.0.0.1:9/v1beta");
  // Two spaces, not an empty string: a name made of blanks must count as empty.
  call.config.chat.model = "  ";
  r = gemini_stream_chat(call);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Gemini model name is empty");
}

TEST_F(ProviderRouteTest, GeminiRefusalIsNotRetried) {
  const json error = testing::gemini_error_body(400, "bad request", "INVALID_ARGUMENT");
  // Each pair holds the scripted refusal and the text expected after "Gemini API error ", that is
  // the status line followed by the message from the error body.
  for (const auto& [script, shown] :
       {std::pair{testing::json_script(400, error), std::string("400 Bad Request: bad request")},
        std::pair{testing::gemini_rate_limit_script(20),
                  std::string("429 Too Many Requests: Resource has been exhausted (e.g. check quota).")}}) {
    // A new server for each case starts the request count at zero, so the count of one below means
    // no retry for that status.
    FakeModelServer server({script});
    auto r = gemini_stream_chat(request(LlmProvider::gemini, server.url("/v1beta")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), concat("Gemini API error ", shown));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(ProviderRouteTest, GeminiReplaysWithGenerateContent) {
  // A stream whose only data is [DONE] is empty: the same body goes to generateContent.
  ModelReply later;
  later.text("replayed").signed_with("sig-replay");
  {
    // Scripts are used in request order: the first answers the stream request, the second the
    // replay.
    FakeModelServer server({testing::script_from_writes({"data: [DONE]\r\n\r\n"}),
                            testing::json_script(200, testing::gemini_response(later))});
    auto r = gemini_stream_chat(request(LlmProvider::gemini, server.url("/v1beta")));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text, "replayed");
    ASSERT_EQ(r->assistant_parts.size(), 1u);
    EXPECT_EQ(r->assistant_parts[0].get<LlmTextPart>()->thought_signature, "sig-replay");  // kept by the replay too
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/v1beta/models/gemini-test:generateContent");
    // "alt=sse" belongs to the streaming request; the replay expects one JSON document and must go
    // out without it.
    EXPECT_EQ(requests[1].query, "");
    EXPECT_EQ(requests[1].json(), requests[0].json());  // the very same body
  }
  // A stall before the first payload whose replay fails ends with the stall's error.
  reset_log_state_for_tests();
  StreamScript stalled;
  // With no writes and a held connection the client sees neither data nor an end, so the 1000 ms
  // initial timeout from request() is what ends the wait.
  stalled.ending = testing::StreamEnding::hold;
  FakeModelServer server({stalled, testing::json_script(500, json{{"error", "down"}})});
  auto r = gemini_stream_chat(request(LlmProvider::gemini, server.url("/v1beta")));
  ASSERT_FALSE(r.has_value());
  // The caller is told about the stall, the first cause, and not about the 500 that the replay
  // got. The replay's failure is looked for in the log instead.
  EXPECT_TRUE(r.error().starts_with("Stream timeout - no data received for ")) << r.error();
  EXPECT_TRUE(logged("[llm] provider=gemini gemini stream stalled before first payload for request r9, replaying "
                     "once with non-stream generateContent"));
  EXPECT_TRUE(logged("[llm] provider=gemini gemini non-stream replay failed after stream stall for request r9: "));
}

TEST_F(ProviderRouteTest, AnthropicStreamsFromMessages) {
  FakeModelServer server({testing::sse_script(testing::anthropic_stream_events(full_reply()))});
  // Two trailing slashes here, and the path is still expected to be exactly "/v1/messages".
  auto r = anthropic_stream_chat(request(LlmProvider::anthropic, server.url("/v1//")));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "Here it is");
  EXPECT_EQ(r->reasoning, "weighing");
  // The finish reason is expected in the provider's own wording: "tool_use" here, "STOP" in the
  // Gemini test.
  EXPECT_EQ(r->finish_reason, "tool_use");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].id, "call_1");
  EXPECT_EQ(r->tool_calls[0].arguments, json({{"path", "a.txt"}}));
  EXPECT_EQ(r->usage.output_tokens, 12u);
  EXPECT_EQ(r->attempt, 1u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/messages");
  EXPECT_EQ(requests[0].header("x-api-key"), "route-key-42");
  // Presence is enough here, so changing the version the route sends does not break this test.
  EXPECT_TRUE(requests[0].header("anthropic-version").has_value());
  const json body = requests[0].json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["max_tokens"], 900);
  EXPECT_EQ(body["tool_choice"], json({{"type", "auto"}}));
  ASSERT_EQ(body["tools"].size(), 2u);
  // Only the last tool should carry the mark. An Anthropic cache mark covers the prompt up to and
  // including its block, so one on the final tool takes in the tools before it.
  EXPECT_FALSE(body["tools"][0].contains("cache_control"));
  EXPECT_EQ(body["tools"][1]["cache_control"], json({{"type", "ephemeral"}}));
  EXPECT_EQ(body["tools"][1]["input_schema"], json({{"type", "object"}}));
  ASSERT_EQ(body["system"].size(), 3u);  // the stable and capability parts cached, the runtime part not
  EXPECT_TRUE(body["system"][0].contains("cache_control"));
  EXPECT_TRUE(body["system"][1].contains("cache_control"));
  // Comparing the whole object also proves that the runtime block has no cache_control key. Its
  // text may differ from call to call, and a mark there would cache a prefix that is soon out of
  // date.
  EXPECT_EQ(body["system"][2], json({{"text", "## RUNTIME\nnow"}, {"type", "text"}}));
  EXPECT_FALSE(logged("api.stream_first_payload"));
}

TEST_F(ProviderRouteTest, AnthropicSendsAnEmptyToolListAndNeverReplays) {
  // In server-sent events a line starting with a colon is a comment, so this stream has bytes but
  // no event and then ends normally.
  StreamScript empty = testing::script_from_writes({": ping\n\n"});
  // The second script is there for a replay to use if the route made one. The request count below
  // shows that it stays unused.
  FakeModelServer server({empty, testing::json_script(200, json::object())});
  StreamChatRequest call = request(LlmProvider::anthropic, server.url("/v1"));
  call.tools.clear();
  auto r = anthropic_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  // An empty stream is not an error on this route: the call succeeds, and empty_response carries a
  // status label saying why there is no answer.
  ASSERT_TRUE(r->empty_response.has_value());
  EXPECT_EQ(r->empty_response->status, "anthropic_stream_empty_without_payload");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Clearing the tools must still send the key with an empty array. A missing key would not pass,
  // since it reads as null and not as [].
  EXPECT_EQ(requests[0].json()["tools"], json::array());

  // A stall before any payload is not replayed either.
  StreamScript stalled;
  stalled.ending = testing::StreamEnding::hold;
  FakeModelServer stalling({stalled, testing::json_script(200, json::object())});
  auto stalled_result = anthropic_stream_chat(request(LlmProvider::anthropic, stalling.url("/v1")));
  ASSERT_FALSE(stalled_result.has_value());
  EXPECT_TRUE(stalled_result.error().starts_with("Stream timeout - no data received for "));
  // One request although a valid second script was waiting, unlike the Gemini route, which replays
  // after the same kind of stall.
  EXPECT_EQ(stalling.requests().size(), 1u);
}

TEST_F(ProviderRouteTest, AnthropicRefusalAndErrorEvent) {
  const json error = testing::anthropic_error_body("invalid_request_error", "too many tools");
  FakeModelServer refused({testing::json_script(400, error)});
  auto r = anthropic_stream_chat(request(LlmProvider::anthropic, refused.url("/v1")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Anthropic API error 400 Bad Request: too many tools");

  // Some text, then the overload error in the middle of the stream.
  ModelReply partial;
  partial.text("Half an ans").text("wer");
  std::vector<std::string> events = testing::anthropic_stream_events(partial);
  // The cut also drops the events that would close the block and the message, so the error event
  // is the last thing the client reads.
  events.resize(5);  // message_start, ping, block start, two text deltas
  events.push_back(testing::anthropic_error_event("overloaded_error", "Overloaded"));
  FakeModelServer failing({testing::script_from_writes(events)});
  r = anthropic_stream_chat(request(LlmProvider::anthropic, failing.url("/v1")));
  ASSERT_FALSE(r.has_value());
  // An error event inside the stream comes through as its bare message. The "Anthropic API error"
  // prefix with a status belongs to refusals, where the HTTP status itself reports the failure.
  // The text received before it does not turn the call into a success.
  EXPECT_EQ(r.error(), "Overloaded");
  EXPECT_EQ(failing.requests().size(), 1u);
  // The stream ended with a reported error, not with silence, so it must not be logged as a stall.
  EXPECT_FALSE(logged("api.stream_stall"));
}


// The cut positions that split every "é" in the writes between its two bytes.
std::vector<std::size_t> cuts_inside_accents(const std::vector<std::string>& writes) {
  // Offsets count from the start of the joined writes, not from each write. For the writes "ab"
  // and "cé" the accent starts at 1 in the second one, so the cut is 2 + 1 + 1 = 4, after the
  // first byte of "é".
  std::vector<std::size_t> cuts;
  std::size_t offset = 0;
  for (const auto& w : writes) {
    // "é" is the two bytes C3 A9 in UTF-8. The search resumes two bytes later, past the character
    // just found, which also makes sure the loop ends.
    for (std::size_t at = w.find("\xC3\xA9"); at != std::string::npos; at = w.find("\xC3\xA9", at + 2))
      cuts.push_back(offset + at + 1);
    offset += w.size();
  }
  return cuts;
}

TEST_F(ProviderRouteTest, AnthropicFullStreamWithRedactedThinkingAndSplitCharacters) {
  ModelReply reply;
  reply.reasoning("Let me ").reasoning("think").text("Done: ").text("caf\xC3\xA9");
  // The arguments break off after "ré" and go on with "sumé.txt", so the path is whole only when
  // both fragments are joined.
  reply.tool_call("toolu_1", "stat", "{\"path\":\"r\xC3\xA9");
  reply.tool_arguments(0, "sum\xC3\xA9.txt\"}");
  reply.tool_call("toolu_2", "files", R"({"action":"read",)");
  // Index 1 selects the second tool call. The two calls keep separate argument buffers, and mixing
  // them would break the JSON of both.
  reply.tool_arguments(1, R"("path":"b.txt"})");
  reply.finish_with("tool_use").with_usage({.input = 30, .output = 17, .cache_read = 4, .cache_creation = 2});
  std::vector<std::string> events = testing::anthropic_stream_events(reply);
  // A redacted thinking block after the four blocks of the reply, before message_delta.
  auto delta = std::find_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("event: message_delta"); });
  // Block indexes count from 0: reasoning is 0, text 1 and the two tool calls 2 and 3, so the
  // added block has to be number 4.
  const auto redacted = testing::anthropic_redacted_thinking_events(4, "EmwKAhgB");
  // Inserting may move the vector's storage, so the iterator delta must not be used after this.
  // The cuts are worked out afterwards from the finished list, because the inserted events shift
  // later offsets.
  events.insert(delta, redacted.begin(), redacted.end());
  FakeModelServer server(
      {testing::script_from_writes(testing::split_writes(events, cuts_inside_accents(events)))});
  StreamChatRequest call = request(LlmProvider::anthropic, server.url("/v1"));
  auto r = anthropic_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "Done: caf\xC3\xA9");
  EXPECT_EQ(r->reasoning, "Let me think");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].arguments, json({{"path", "r\xC3\xA9sum\xC3\xA9.txt"}}));
  EXPECT_EQ(r->tool_calls[1].arguments, json({{"action", "read"}, {"path", "b.txt"}}));
  // Three parts from five blocks: the text and the two calls. Neither the reasoning nor the
  // redacted block becomes part of the assistant message, and the redacted one must not disturb
  // its neighbours either.
  ASSERT_EQ(r->assistant_parts.size(), 3u);
  EXPECT_TRUE(r->assistant_parts[0].is<LlmTextPart>());
  EXPECT_TRUE(r->assistant_parts[1].is<LlmToolUsePart>());
  EXPECT_TRUE(r->assistant_parts[2].is<LlmToolUsePart>());
  EXPECT_EQ(r->finish_reason, "tool_use");
  EXPECT_EQ(r->usage.input_tokens, 30u);
  EXPECT_EQ(r->usage.cache_read_input_tokens, 4u);
  EXPECT_EQ(r->usage.cache_creation_input_tokens, 2u);
  EXPECT_EQ(r->usage.output_tokens, 17u);
  EXPECT_EQ(r->attempt, 1u);
  // The one history block is marked.
  const json body = server.requests().at(0).json();
  EXPECT_EQ(body["messages"][0]["content"][0]["cache_control"], json({{"type", "ephemeral"}}));
}

TEST_F(ProviderRouteTest, AnthropicRefusalsEndAfterOneRequest) {
  const json overloaded = testing::anthropic_error_body("overloaded_error", "Overloaded");
  // The status is kept apart from the message because it has two uses: it names the case in the
  // trace and forms the middle of the expected error.
  struct Case {
    StreamScript script;
    std::string status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {testing::json_script(400, testing::anthropic_error_body("invalid_request_error", "bad")), "400 Bad Request", "bad"},
      {testing::anthropic_rate_limit_script(3), "429 Too Many Requests",
       "This request would exceed the rate limit for your organization of 50,000 input tokens per minute."},
      {testing::json_script(529, overloaded), "529 <unknown status code>", "Overloaded"},
  };
  // The last case uses 529, which has no registered reason phrase, so the error shows "<unknown
  // status code>" in its place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    FakeModelServer server({c.script});
    auto r = anthropic_stream_chat(request(LlmProvider::anthropic, server.url("/v1")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), concat("Anthropic API error ", c.status, ": ", c.message));
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(ProviderRouteTest, StopMidStreamEndsEitherRouteWithinASecond) {
  for (LlmProvider provider : {LlmProvider::anthropic, LlmProvider::gemini}) {
    SCOPED_TRACE(static_cast<int>(provider));
    reset_log_state_for_tests();
    ModelReply reply;
    reply.text("partial");
    std::vector<std::string> events = provider == LlmProvider::anthropic ? testing::anthropic_stream_events(reply)
                                                                         : testing::gemini_stream_events(reply);
    // For Anthropic the four events are message_start, ping, the block start and one text delta;
    // for Gemini it is a single frame. In both cases the client has received some text before the
    // stop.
    events.resize(provider == LlmProvider::anthropic ? 4 : 1);  // stop before the stream ends
    StreamScript script = testing::script_from_writes(events);
    // Holding the connection keeps the call waiting. If the server closed it, the call could end
    // by itself and the test would say nothing about the stop.
    script.ending = testing::StreamEnding::hold;
    FakeModelServer server({script});
    StreamChatRequest call =
        request(provider, server.url(provider == LlmProvider::anthropic ? "/v1" : "/v1beta"));
    // Both timeouts are raised to 5 s, well over the 1 s limit checked below, so a timeout cannot
    // pass for a prompt reaction to the stop.
    call.timing = StreamTiming{[](bool) { return std::chrono::milliseconds(5000); },
                               [] { return std::chrono::milliseconds(5000); }};
    std::stop_source stop;
    call.stop = stop.get_token();
    // The stop comes once the server has written the partial stream; the call may still be
    // reading it or already waiting for more (the stall report of a stop in the wait is the
    // streamed call's own test).
    testing::StopAfter stopper(stop, [&] { server.peer().wait_request(0, 30s, events.size()); });
    auto r = provider == LlmProvider::anthropic ? anthropic_stream_chat(call) : gemini_stream_chat(call);
    // Timed from the moment of the stop request, not from the start of the call, so slow
    // connecting or writing does not count against the limit.
    EXPECT_LT(std::chrono::steady_clock::now() - stopper.requested_at(), 1000ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "E_REQUEST_CANCELLED");
    // Returning an error is not enough: the client must also drop its connection, which the server
    // would otherwise go on holding.
    EXPECT_TRUE(server.peer().wait_client_closed(0, 10s));
  }
}

TEST_F(ProviderRouteTest, GeminiThoughtTextAndTwoCallsInOneFrame) {
  // Builds one event as Gemini sends it: a "data: " line of JSON ended by a blank line. Without a
  // finish value the finishReason key is left out altogether, as in the first two frames below.
  auto frame = [](const json& parts, std::optional<std::string> finish, const json& usage) {
    json candidate = {{"content", {{"parts", parts}, {"role", "model"}}}, {"index", 0}};
    if (finish) candidate["finishReason"] = *finish;
    return concat("data: ", json{{"candidates", {candidate}}, {"usageMetadata", usage}}.dump(), "\r\n\r\n");
  };
  const std::vector<std::string> writes = {
      frame({{{"text", "considering"}, {"thought", true}}}, std::nullopt, {{"promptTokenCount", 11}}),
      frame({{{"text", "Two lookups."}}}, std::nullopt, {{"promptTokenCount", 11}, {"candidatesTokenCount", 3}}),
      frame({{{"text", " Now:"}},
             {{"functionCall", {{"name", "stat"}, {"args", {{"path", "a"}}}}}, {"thoughtSignature", "c2ln"}},
             {{"functionCall", {{"name", "stat"}, {"args", {{"path", "b"}}}}}}},
            "STOP", {{"promptTokenCount", 11}, {"candidatesTokenCount", 9}, {"totalTokenCount", 20}}),
  };
  FakeModelServer server({testing::script_from_writes(writes)});
  StreamChatRequest call = request(LlmProvider::gemini, server.url("/v1beta"));
  // This route changes the header that carries the key; the two header checks at the end depend on
  // it.
  call.config.chat.route = LlmRoute::ai_trellis_domain;
  auto r = gemini_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->reasoning, "considering");
  // Text from the second and third frames is joined with nothing in between. The space comes from
  // " Now:" itself, and the thought text of the first frame stays out.
  EXPECT_EQ(r->text, "Two lookups. Now:");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  // The calls in the frame carry no id, so the route makes one from the step, 3 in request(), and
  // a running number. Two calls to the same tool can then still be told apart when their results
  // are sent back.
  EXPECT_EQ(r->tool_calls[0].id, "pending_tool_3_1");
  EXPECT_EQ(r->tool_calls[1].id, "pending_tool_3_2");
  EXPECT_EQ(r->tool_calls[1].arguments, json({{"path", "b"}}));
  EXPECT_EQ(r->finish_reason, "STOP");
  EXPECT_EQ(r->usage.input_tokens, 11u);
  // Usage in later frames replaces the earlier figures: the output counts are 3 and then 9, and
  // the result is 9, not 12. In the same way the input stays 11 although three frames report it.
  EXPECT_EQ(r->usage.output_tokens, 9u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-lumetra-api-key"), "route-key-42");  // gateway: its own key header only
  EXPECT_FALSE(requests[0].header("x-goog-api-key").has_value());
}

TEST_F(ProviderRouteTest, GeminiReplayOutcomes) {
  // Frames with usage and prompt feedback but no candidate: a payload, yet nothing to answer.
  const std::string usage_only = concat("data: ", json{{"usageMetadata", {{"promptTokenCount", 5}}}}.dump(), "\r\n\r\n") +
                                 testing::gemini_prompt_feedback_event("OTHER", 5);
  StreamScript cut_off = testing::script_from_writes({": warming up\r\n"});
  // The connection breaks after a comment line, before any payload, which separates this case from
  // a stream that ends normally without an answer.
  cut_off.ending = testing::StreamEnding::abort;
  StreamScript slow = testing::json_script(200, json::object());
  // Keeps the replay waiting for its response head, so that the stop at the end of the test
  // arrives while it is still open.
  slow.head_delay = 10s;
  ModelReply answer;
  answer.text("from replay");
  struct Case {
    std::string name;
    std::vector<StreamScript> scripts;
    // An empty string is not the same as no value: "" means the call succeeds with no text, while
    // nullopt means it fails.
    std::optional<std::string> text;  // else the error
    std::string outcome;              // the empty label, or the error text's start
  };
  const std::vector<Case> cases = {
      {"usage-only stream", {testing::script_from_writes({usage_only}), testing::json_script(200, testing::gemini_response(answer))},
       "from replay", ""},
      {"replay 503", {testing::script_from_writes({usage_only}), testing::json_script(503, testing::gemini_error_body(503, "down", "UNAVAILABLE"))},
       "", "gemini_empty_stream_non_stream_replay_failed"},
      {"disconnect, replay answers", {cut_off, testing::json_script(200, testing::gemini_response(answer))},
       "from replay", ""},
      {"disconnect, replay fails", {cut_off, testing::json_script(500, json::object())}, std::nullopt,
       "Stream error: error decoding response body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server(c.scripts);
    auto r = gemini_stream_chat(request(LlmProvider::gemini, server.url("/v1beta")));
    auto requests = server.requests();
    // Every case must reach the replay; what differs is how the outcome of the replay is combined
    // with that of the stream.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/v1beta/models/gemini-test:generateContent");
    EXPECT_EQ(requests[1].body, requests[0].body);  // byte-identical
    // What a failed replay leads to depends on how the stream ended. After a broken connection the
    // call fails with the stream's own error; after a stream that ended without an answer it
    // succeeds and is labelled empty.
    if (!c.text) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().starts_with(c.outcome)) << r.error();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text, *c.text);
    if (!c.outcome.empty()) {
      ASSERT_TRUE(r->empty_response.has_value());
      EXPECT_EQ(r->empty_response->status, c.outcome);
    }
  }

  // A stop while the replay waits for its answer.
  FakeModelServer server({testing::script_from_writes({usage_only}), slow});
  StreamChatRequest call = request(LlmProvider::gemini, server.url("/v1beta"));
  std::stop_source stop;
  call.stop = stop.get_token();
  // Requests are numbered from 0, so 1 is the replay. Stopping before it arrived would test the
  // stream and not the replay.
  testing::StopAfter stopper(stop, [&] { server.peer().wait_request(1, 30s); });
  auto r = gemini_stream_chat(call);
  // The answer is held back for 10 s, so returning within a second means that the wait itself was
  // interrupted.
  EXPECT_LT(std::chrono::steady_clock::now() - stopper.requested_at(), 1000ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "E_REQUEST_CANCELLED");
  EXPECT_TRUE(server.peer().wait_client_closed(1, 10s));
}

// ---- what the public APIs accept ----

// Answers like a Gemini 3 endpoint: its refusals first, else the next reply in turn.
testing::ModelHandler gemini_three(std::vector<ModelReply> replies) {
  // Shared through a pointer so that copies of the handler keep one count, and so that the lambda
  // can advance it without being mutable.
  auto served = std::make_shared<std::size_t>(0);
  return [replies = std::move(replies), served](const testing::ModelRequest& r) -> std::optional<StreamScript> {
    // A refused request returns before the count moves, so it does not use up a reply.
    if (auto refused = testing::gemini_refusal(r.json())) return refused;
    // Once the replies run out the last one is repeated: with two replies a third accepted request
    // gets min(2, 1) = 1, the second. The list must not be empty, or at() throws on the first
    // accepted request.
    const ModelReply& reply = replies.at(std::min(*served, replies.size() - 1));
    ++*served;
    return testing::sse_script(testing::gemini_stream_events(reply));
  };
}

TEST_F(ProviderRouteTest, GeminiParallelCallsInSeparateFramesAreAllKept) {
  ModelReply reply;
  // The ids are left empty so that the route has to supply them. Both calls name the same tool,
  // which leaves the arguments to show that neither one was lost or overwritten.
  reply.text("Two lookups.").tool_call("", "stat", R"({"path":"a"})").tool_call("", "stat", R"({"path":"b"})");
  reply.with_usage({.input = 5, .output = 7, .reasoning = 11});
  const std::vector<std::string> events = testing::gemini_stream_events(reply);
  ASSERT_EQ(events.size(), 3u);  // text, then each call alone at position 0 of its frame
  FakeModelServer server({testing::sse_script(events)});
  auto r = gemini_stream_chat(request(LlmProvider::gemini, server.url("/v1beta")));
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->tool_calls.size(), 2u);
  // Each call is the first part of its own frame, so numbering by position in the frame would give
  // both the same id. The number has to run on across frames.
  EXPECT_EQ(r->tool_calls[0].id, "pending_tool_3_1");
  EXPECT_EQ(r->tool_calls[0].arguments, json({{"path", "a"}}));
  EXPECT_EQ(r->tool_calls[1].id, "pending_tool_3_2");
  EXPECT_EQ(r->tool_calls[1].arguments, json({{"path", "b"}}));
  EXPECT_EQ(r->usage.output_tokens, 18u);  // thought tokens count as output
}

TEST_F(ProviderRouteTest, GeminiThreeToolLoopSendsSignaturesBackWhereTheyCame) {
  ModelReply first;
  first.text("Checking both.").signed_with("sig-text");
  first.tool_call("", "stat", R"({"path":"a"})").signed_with("sig-call");  // only a step's first call is signed
  first.tool_call("", "stat", R"({"path":"b"})");
  ModelReply second;
  second.text("Both exist.");
  FakeModelServer server(gemini_three({first, second}));

  StreamChatRequest call = request(LlmProvider::gemini, server.url("/v1beta"));
  auto step1 = gemini_stream_chat(call);
  ASSERT_TRUE(step1.has_value()) << step1.error();
  ASSERT_EQ(step1->tool_calls.size(), 2u);
  // The parts go back just as the route returned them, since that is what keeps each signature
  // with the part it arrived on.
  call.messages.push_back(LlmMessage{"assistant", step1->assistant_parts});
  // The results refer to the calls by the ids that the route made up in the first step.
  call.messages.push_back(LlmMessage{"user", {LlmContentPart::tool_result(step1->tool_calls[0].id, json("1 KB")),
                                              LlmContentPart::tool_result(step1->tool_calls[1].id, json("2 KB"))}});
  call.step = 4;
  auto step2 = gemini_stream_chat(call);
  ASSERT_TRUE(step2.has_value()) << step2.error();
  EXPECT_EQ(step2->text, "Both exist.");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // Entry 0 is the user's "hi", so entry 1 is the model's turn. The comparison is exact: the
  // second call came without a signature and must go back without one.
  EXPECT_EQ(requests[1].json()["contents"][1], json::parse(R"({"role":"model","parts":[
      {"text":"Checking both.","thoughtSignature":"sig-text"},
      {"functionCall":{"name":"stat","args":{"path":"a"}},"thoughtSignature":"sig-call"},
      {"functionCall":{"name":"stat","args":{"path":"b"}}}]})"));

  // A stored step without its signatures is refused, with the API's own words.
  for (LlmContentPart& part : call.messages[1].parts) {
    // Signatures are removed from the calls alone; the text part keeps its own. What is refused is
    // therefore the unsigned function call.
    if (auto* use = part.get<LlmToolUsePart>()) use->thought_signature.clear();
  }
  auto refused = gemini_stream_chat(call);
  ASSERT_FALSE(refused.has_value());
  requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The refusal is worked out again from the body that was really sent, which gives the exact
  // message the route should have passed on.
  const auto refusal = testing::gemini_refusal(requests[2].json());
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refused.error(), concat("Gemini API error 400 Bad Request: ", json::parse(refusal->steps.at(0).bytes)["error"]["message"].get<std::string>()));
  EXPECT_NE(refused.error().find("Function call is missing a thought_signature in functionCall parts. "),
            std::string::npos);
  // Positions in this message count from 1: the text is part 1, so the first call is at position
  // 2.
  EXPECT_NE(refused.error().find("function call `default_api:stat` , position 2."), std::string::npos);
}

TEST_F(ProviderRouteTest, GeminiAcceptsAnMcpStyleSchema) {
  // Gathers several constructs that have to be rewritten or dropped for Gemini: a local reference,
  // a constant, a type list with null, additionalProperties and an if/then condition.
  const json schema = json::parse(R"({
    "$schema": "http://json-schema.org/draft-07/schema#",
    "type": "object", "additionalProperties": false,
    "$defs": {"Target": {"type": "object", "additionalProperties": false,
                         "properties": {"kind": {"const": "file"}, "path": {"type": "string"}},
                         "required": ["kind", "path"]}},
    "properties": {"target": {"$ref": "#/$defs/Target"},
                   "mode": {"type": "string", "enum": ["read", "write"]},
                   "content": {"type": ["string", "null"], "description": "For writes"}},
    "required": ["target", "mode"],
    "if": {"properties": {"mode": {"const": "write"}}}, "then": {"required": ["content"]}
  })");
  ModelReply answer;
  answer.text("ok");
  FakeModelServer server(gemini_three({answer}));
  StreamChatRequest call = request(LlmProvider::gemini, server.url("/v1beta"));
  call.tools = {ToolDefinition{"mcp_fs__open", "Open a file", schema}};
  auto r = gemini_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "ok");
  json body = server.requests().at(0).json();
  // The reference is replaced by the definition it names, the constant "file" becomes a string
  // enum with one value, and the pair string/null becomes a nullable string. The keys without a
  // counterpart are gone, including those inside the inlined definition.
  EXPECT_EQ(body["tools"][0]["functionDeclarations"][0]["parameters"], json::parse(R"({
    "type": "object", "required": ["target", "mode"],
    "properties": {"target": {"type": "object", "required": ["kind", "path"],
                              "properties": {"kind": {"type": "string", "enum": ["file"]}, "path": {"type": "string"}}},
                   "mode": {"type": "string", "enum": ["read", "write"]},
                   "content": {"type": "string", "nullable": true, "description": "For writes"}}})"));

  // The declaration as it went out before is refused, every unknown key named.
  body["tools"][0]["functionDeclarations"][0]["parameters"] = normalize_tool_parameters(schema);
  // Asks the fake's checking rule directly, without another request, so this part tests the
  // strictness of the fake. If it let such a schema through, the success above would prove little.
  const auto refusal = testing::gemini_refusal(body);
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(refusal->status, 400);
  const std::string message = json::parse(refusal->steps.at(0).bytes)["error"]["message"];
  for (const char* key : {"$schema", "additionalProperties", "$defs", "if", "then"})
    EXPECT_NE(message.find(concat("Unknown name \"", key, "\" at 'tools[0].function_declarations[0].parameters'")),
              std::string::npos)
        << key;
  // The JSON library keeps object keys sorted, so the properties are content 0, mode 1 and target
  // 2. The reference sits in target, and the type list reported below is in content, hence index
  // 0.
  EXPECT_NE(message.find("Unknown name \"$ref\" at 'tools[0].function_declarations[0].parameters.properties[2].value'"),
            std::string::npos);
  EXPECT_NE(message.find("Invalid value at 'tools[0].function_declarations[0].parameters.properties[0].value.type'"),
            std::string::npos);
}

TEST_F(ProviderRouteTest, GeminiUnconvertibleSchemaIsReducedAndLogged) {
  ModelReply answer;
  answer.text("ok");
  FakeModelServer server(gemini_three({answer}));
  StreamChatRequest call = request(LlmProvider::gemini, server.url("/v1beta"));
  // This reference points outside the document, so nothing in the schema can replace it. The
  // schema also has no "type" of its own, yet the reduced form must have one.
  call.tools = {ToolDefinition{"mcp_remote__get", "Fetch", json::parse(R"({"description":"Remote input",
      "properties":{"q":{"$ref":"https://schemas.example/q.json"}}})")}};
  auto r = gemini_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The fallback drops the properties as a whole and keeps the description, so the tool stays on
  // offer and the call still succeeds.
  EXPECT_EQ(server.requests().at(0).json()["tools"][0]["functionDeclarations"][0]["parameters"],
            json({{"type", "object"}, {"description", "Remote input"}}));
  // (the log's redaction hides the URL)
  EXPECT_TRUE(logged("[llm] Gemini parameters of tool mcp_remote__get reduced to a plain object: reference outside "
                     "the schema: <url>"));
}

TEST_F(ProviderRouteTest, AnthropicHistoryWithEmptyAnswersIsAccepted) {
  ModelReply answer;
  answer.text("fine");
  // The handler holds answer by reference, so answer has to be declared before the server and
  // outlive it.
  FakeModelServer server([&answer](const testing::ModelRequest& r) -> std::optional<StreamScript> {
    if (auto refused = testing::anthropic_refusal(r.json())) return refused;
    return testing::sse_script(testing::anthropic_stream_events(answer));
  });
  StreamChatRequest call = request(LlmProvider::anthropic, server.url("/v1"));
  call.messages = {
      make_text_message("user", "first"),
      make_text_message("assistant", ""),  // an empty answer
      make_text_message("user", "again"),
      make_llm_message("assistant", {LlmContentPart::reasoning("thinking only")}),
      make_llm_message("user", {LlmContentPart::text("last"), LlmContentPart::context("progress_v1", json("p"))}),
  };
  auto r = anthropic_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "fine");
  const json messages = server.requests().at(0).json()["messages"];
  // Five messages go in and three come out: the empty answer and the one with reasoning alone are
  // left out. The user messages around them stay separate and are not merged into one.
  ASSERT_EQ(messages.size(), 3u);
  // The cache mark is expected on "again", not on the first block of the last message, which here
  // also carries a progress context part.
  EXPECT_EQ(messages[1]["content"], json::parse(R"([{"type":"text","text":"again","cache_control":{"type":"ephemeral"}}])"));
  EXPECT_FALSE(messages[2]["content"][0].contains("cache_control"));

  // What the API answers the blocks and messages the route used to send.
  const json first = {{"role", "user"}, {"content", {{{"type", "text"}, {"text", "first"}}}}};
  const std::vector<std::pair<json, std::string>> refused = {
      {{first, {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", ""}}}}}, first},
       "messages: text content blocks must be non-empty"},
      {{first, {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", " \n"}}}}}, first},
       "messages: text content blocks must contain non-whitespace text"},
      {{first, {{"role", "assistant"}, {"content", json::array()}}, first},
       "messages.1: all messages must have non-empty content except for the optional final assistant message"},
  };
  // These histories go straight to the fake's rule and not through the route, which would have
  // left the empty answers out. They show that the handler above really would have refused them.
  for (const auto& [history, message] : refused) {
    const auto refusal = testing::anthropic_refusal(json{{"messages", history}});
    ASSERT_TRUE(refusal.has_value()) << message;
    EXPECT_EQ(refusal->status, 400);
    EXPECT_EQ(json::parse(refusal->steps.at(0).bytes)["error"]["message"], message);
  }
}

}  // namespace
}  // namespace halvet
