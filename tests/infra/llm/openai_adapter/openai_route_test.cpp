// The OpenAI-compatible route against a scripted loopback endpoint: attempts and their
// fallbacks, the body each attempt sends, trailing assistant messages, cache markers and
// the non-stream replay.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/openai_adapter/route.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "support/recording_emitter.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/stop_after.h"
#include "support/stream_peer.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::StreamPeer;
using testing::StreamScript;

// Frames one server-sent event: the blank line at the end is what tells the reader that the event
// is complete.
std::string chunk(const json& event) { return concat("data: ", event.dump(), "\n\n"); }

// Builds a streamed answer with one write per event and no delay. Passing false for done leaves
// out the closing [DONE] marker, which the tests need when the connection is to be held open or
// broken in the middle of an answer.
StreamScript stream(std::vector<json> events, bool done = true) {
  StreamScript s;
  for (const auto& e : events) s.steps.push_back({0ms, chunk(e)});
  if (done) s.steps.push_back({0ms, "data: [DONE]\n\n"});
  return s;
}

// The nested braces produce an object whose "choices" is an array with one element, and that
// element holds the delta. One pair of braces fewer would turn the array into an object.
json text_delta(std::string text) { return {{"choices", {{{"delta", {{"content", std::move(text)}}}}}}}; }

// Builds a plain JSON response in a single write. The reason phrase is "Refused" for anything but
// 200, while the tests expect texts such as "400 Bad Request". The route therefore has to word the
// status from its number and not from what the server sent.
StreamScript reply(int status, std::string body) {
  StreamScript s;
  s.status = status;
  s.reason = status == 200 ? "OK" : "Refused";
  s.headers = {{"Content-Type", "application/json"}};
  s.steps.push_back({0ms, std::move(body)});
  return s;
}

// Gives each route test its own home folder with debug logging, a ready request aimed at the
// scripted peer, and access to the log and the bodies received. Tests change the request before
// sending it, so the defaults here are the ones that most of them can share.
class OpenAiRouteTest : public testing::IsolatedHomeTest {
 protected:
  OpenAiRouteTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  StreamChatRequest request(const StreamPeer& peer) {
    StreamChatRequest call;
    call.config.chat.provider = LlmProvider::openai;
    call.config.chat.model = "gpt-test";
    // The doubled trailing slash is deliberate: the target checked later is
    // "/v1/chat/completions", which shows that the slashes are removed before the path is added.
    call.config.chat.base_url = peer.url("/v1//");
    call.config.chat.api_key = "sk-route-test";
    call.config.chat.route = LlmRoute::custom_endpoint;
    call.system_prompt = "Be brief.";
    call.messages = {LlmMessage{"user", {LlmContentPart::text("hi")}}};
    call.tools = {ToolDefinition{"stat", "File facts", json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}};
    call.session_id = "s1";
    call.request_id = "r1";
    call.step = 1;
    // The initial timeout also bounds the wait for the head: 1 s, not a loaded machine's delay.
    call.timing = StreamTiming{[](bool) { return std::chrono::milliseconds(1000); },
                               [] { return std::chrono::milliseconds(5000); }};
    return call;
  }

  std::string log_text() const { return home_.log_text(); }

  // Returns the bodies in the order in which the peer received them, so index 0 is the first
  // attempt. Parsing throws when a body is not JSON, which fails the test at that point.
  std::vector<json> bodies(const StreamPeer& peer) const {
    std::vector<json> out;
    for (const auto& r : peer.requests()) out.push_back(json::parse(r.body));
    return out;
  }
};

TEST_F(OpenAiRouteTest, StreamsAnAnswerFromTheChatCompletionsEndpoint) {
  // The finish reason and the usage arrive in separate events. The usage event has an empty
  // choices array, as the API sends it, so the reader must not depend on a first choice being
  // there.
  StreamPeer peer({stream({text_delta("Hel"), text_delta("lo"),
                           json{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}},
                           json{{"choices", json::array()}, {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 2}}}}})});
  StreamChatRequest call = request(peer);
  auto r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "Hello");
  EXPECT_EQ(r->finish_reason, "stop");
  EXPECT_EQ(r->usage.input_tokens, 9u);
  // Attempts count from one, so an answer without a retry reports 1.
  EXPECT_EQ(r->attempt, 1u);
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-route-test");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["model"], "gpt-test");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["tool_choice"], "auto");
  EXPECT_EQ(body["stream_options"], json({{"include_usage", true}}));
  EXPECT_EQ(body["tools"][0]["function"]["name"], "stat");
  EXPECT_EQ(body["messages"][0]["role"], "system");
}

TEST_F(OpenAiRouteTest, ThinkBlocksBecomeReasoningAndReasoningIsReplayedWithToolCalls) {
  // The opening think tag is cut after "<thi", and the tool arguments are cut after the colon.
  // Neither piece can be understood alone, so the reader has to hold text back until the tag is
  // decided and collect arguments by call index until the stream ends.
  StreamPeer peer({stream({
      text_delta("<thi"), text_delta("nk>plan it</think>Answer "),
      json{{"choices",
            {{{"delta",
               {{"tool_calls", {{{"index", 0}, {"id", "call_1"}, {"function", {{"name", "stat"}, {"arguments", "{\"path\":"}}}}}}}}}}}},
      json{{"choices", {{{"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "\"a\"}"}}}}}}}}}}}},
  })});
  StreamChatRequest call = request(peer);
  auto r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The space after "Answer" stays, as streamed text is not trimmed. The tag and its content are
  // gone from the text and appear as reasoning instead.
  EXPECT_EQ(r->text, "Answer ");
  EXPECT_EQ(r->reasoning, "plan it");
  EXPECT_EQ(r->reasoning_replay, "plan it");
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].arguments, json({{"path", "a"}}));
  // Reasoning comes first among the parts, ahead of the text and the call, so that a later request
  // can replay it with the tool call.
  ASSERT_EQ(r->assistant_parts.size(), 3u);
  EXPECT_TRUE(r->assistant_parts[0].is<LlmReasoningPart>());
}

TEST_F(OpenAiRouteTest, EachRefusalKindIsRetriedOnceInItsOrder) {
  const std::string options_refusal = R"({"error":"Unknown parameter: stream_options"})";
  const std::string strict_refusal = R"({"error":"strict mode is not supported for tool schemas"})";
  // This body matches both the stream options test and the strict test. It is used to show which
  // of the two is acted on first.
  const std::string both = R"({"error":"stream_options unsupported; strict function schemas unsupported"})";
  const std::string too_long = R"({"error":"This model's maximum context length is 8192 tokens"})";
  const std::string reasoning =
      R"({"error":"thinking is enabled but reasoning_content is missing in assistant tool call message"})";
  // The request count also serves as the expected attempt number for rows that succeed, because
  // each request in this table is one streaming attempt.
  struct Case {
    std::string name;
    std::vector<StreamScript> scripts;
    bool strict = false;
    bool strict_fallback = true;
    std::size_t requests;
    std::optional<std::string> error;  // else the answer "ok"
  };
  // In the row with both refusals, the first reply removes stream_options and the same reply to
  // the second request then turns strict off, so the third request succeeds. A kind that has been
  // used up is not tried again: with the same options refusal twice, the second one ends the call
  // with its message. The 422 reasoning row and the 503 row end after one request, since their
  // status rules a retry out.
  const std::vector<Case> cases = {
      {"stream options", {reply(400, options_refusal), stream({text_delta("ok")})}, false, true, 2, std::nullopt},
      {"same refusal twice", {reply(400, options_refusal), reply(400, options_refusal)}, false, true, 2,
       "OpenAI-compatible API error 400 Bad Request: Unknown parameter: stream_options"},
      {"strict", {reply(400, strict_refusal), stream({text_delta("ok")})}, true, true, 2, std::nullopt},
      {"strict without fallback", {reply(400, strict_refusal)}, true, false, 1,
       "OpenAI-compatible API error 400 Bad Request: strict mode is not supported for tool schemas"},
      {"both, options first", {reply(400, both), reply(400, both), stream({text_delta("ok")})}, true, true, 3,
       std::nullopt},
      {"input too long", {reply(400, too_long), stream({text_delta("ok")})}, false, true, 2, std::nullopt},
      {"reasoning content", {reply(400, reasoning), stream({text_delta("ok")})}, false, true, 2, std::nullopt},
      {"reasoning content on 422", {reply(422, reasoning)}, false, true, 1,
       "OpenAI-compatible API error 422 Unprocessable Entity: thinking is enabled but reasoning_content is missing in "
       "assistant tool call message"},
      {"server error", {reply(503, "busy")}, false, true, 1, "OpenAI-compatible API error 503 Service Unavailable: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_log_state_for_tests();
    StreamPeer peer(c.scripts);
    StreamChatRequest call = request(peer);
    // Strict tools and their fallback are separate settings. A refusal leads to a retry just when
    // both are on, which is why one row keeps strict on and switches the fallback off.
    call.config.openai_tool_strict = c.strict;
    call.config.openai_tool_strict_fallback = c.strict_fallback;
    call.config.input_token_budget_retry = 7000;  // a set retry budget is what the retry line names
    auto r = openai_stream_chat(call);
    EXPECT_EQ(peer.requests().size(), c.requests);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
      // A failed row has no answer or final body to look at, so the checks below are for
      // successful rows.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text, "ok");
    EXPECT_EQ(r->attempt, c.requests);
    const auto sent = bodies(peer);
    const json& first = sent.front();
    const json& last = sent.back();
    // The row names select these extra checks, so renaming a row means changing the comparison
    // here as well.
    if (c.name == "stream options" || c.name == "both, options first") {
      EXPECT_TRUE(first.contains("stream_options"));
      EXPECT_FALSE(last.contains("stream_options"));
    }
    if (c.strict) {
      // The lookup has a default of false, so an absent strict key and an explicit false both
      // count as non-strict in the last body.
      EXPECT_EQ(first["tools"][0]["function"].value("strict", false), true);
      EXPECT_FALSE(last["tools"][0]["function"].value("strict", false));
    }
    if (c.name == "input too long") {
      EXPECT_NE(log_text().find("input too long, retrying once with compact budget=7000 strict_fallback_used=false"),
                std::string::npos);
    }
    if (c.name == "reasoning content") {
      EXPECT_NE(log_text().find("retrying once with empty reasoning_content fallback"), std::string::npos);
    }
  }
}

TEST_F(OpenAiRouteTest, TrailingAssistantMessagesAreDroppedBeforeTheSend) {
  StreamPeer peer({stream({text_delta("ok")})});
  StreamChatRequest call = request(peer);
  // The fixture already supplies one user message. After both prefills are cut, it is the last
  // message again, and the body holds just that and the system prompt.
  call.messages.push_back(LlmMessage{"assistant", {LlmContentPart::text("prefill one")}});
  call.messages.push_back(LlmMessage{"assistant", {LlmContentPart::text("prefill two")}});
  auto r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  const json body = bodies(peer).at(0);
  EXPECT_EQ(body["messages"].size(), 2u);  // system and user
  EXPECT_NE(log_text().find("dropped 2 trailing assistant message(s)"), std::string::npos);
  EXPECT_EQ(call.messages.size(), 3u);  // the caller's messages are untouched
}

TEST_F(OpenAiRouteTest, ClaudeModelsGetCacheMarkers) {
  // The second model is the control: the same conversation must go out without marks, so a marker
  // added for every model would fail.
  for (std::string model : {"anthropic/Claude-Sonnet", "gpt-test"}) {
    SCOPED_TRACE(model);
    StreamPeer peer({stream({text_delta("ok")})});
    StreamChatRequest call = request(peer);
    call.config.chat.model = model;
    // The assistant message stands between two user messages. At the end of the list it would be
    // dropped before the body is built.
    call.messages = {LlmMessage{"user", {LlmContentPart::text("q1")}},
                     LlmMessage{"assistant", {LlmContentPart::text("a1")}},
                     LlmMessage{"user", {LlmContentPart::text("q2")}}};
    ASSERT_TRUE(openai_stream_chat(call).has_value());
    const json body = bodies(peer).at(0);
    // The whole serialised body is searched, so a marker counts wherever it is placed, in the
    // system prompt or in a reply.
    const bool marked = body.dump().find("cache_control") != std::string::npos;
    EXPECT_EQ(marked, model != "gpt-test");
  }
}

TEST_F(OpenAiRouteTest, WithoutUsageOptionsAStreamWithoutUsageReportsNone) {
  // The first reply makes the route drop the usage option, and the second stream then carries no
  // usage event.
  StreamPeer peer({reply(400, R"({"error":"unrecognized field stream_options"})"), stream({text_delta("ok")})});
  StreamChatRequest call = request(peer);
  auto r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The absence of usage is not an error; the result equals a default-constructed value.
  EXPECT_EQ(r->usage, ProviderUsage{});
}

TEST_F(OpenAiRouteTest, EmptyStreamIsReplayedWithoutStreaming) {
  // The completion mixes a think block in the content with three tool calls. The first id has
  // spaces around it and the other two calls have none, so the replay needs the same tag handling
  // as a stream and has to fill in ids.
  const json completion = {
      {"choices",
       {{{"message",
          {{"content", "<think>why</think>Because."},
           {"tool_calls",
            {{{"id", "  call_x  "}, {"function", {{"name", "stat"}, {"arguments", "{\"path\":\"a\"}"}}}},
             {{"function", {{"name", "stat"}, {"arguments", "{\"path\":\"b\"}"}}}},
             {{"function", {{"name", "stat"}, {"arguments", "{\"path\":\"c\"}"}}}}}}}},
         {"finish_reason", "tool_calls"}}}},
      {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}}}};
  // Three requests are scripted: one refused for its stream options, one whose stream holds just
  // the end marker, and the replay that brings the answer.
  StreamPeer peer({reply(400, R"({"error":"stream_options not permitted"})"), stream({}), reply(200, completion.dump())});
  StreamChatRequest call = request(peer);
  auto r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "Because.");
  EXPECT_EQ(r->reasoning, "why");
  EXPECT_EQ(r->attempt, 2u);  // the attempt whose stream was empty
  ASSERT_EQ(r->tool_calls.size(), 3u);
  EXPECT_EQ(r->tool_calls[0].id, "call_x");
  // A call without an id gets a generated one that ends in its place among the calls, counted from
  // one, so the second and third calls end in 2 and 3 and stay distinct.
  EXPECT_EQ(r->tool_calls[1].id, "pending_tool_1_2");
  EXPECT_EQ(r->tool_calls[2].id, "pending_tool_1_3");
  EXPECT_EQ(r->usage.output_tokens, 4u);
  const auto sent = bodies(peer);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2]["stream"], false);
  EXPECT_FALSE(sent[2].contains("stream_options"));
  // The expected replay is derived from the last streaming body, so the replay must keep what
  // earlier retries changed. The stream options were already removed after the first refusal,
  // which makes the erase here a step without effect.
  json expected = sent[1];
  expected["stream"] = false;
  expected.erase("stream_options");
  EXPECT_EQ(sent[2], expected);  // otherwise the last attempt's body
}

TEST_F(OpenAiRouteTest, ReplayErrorsAreWorded) {
  struct Case {
    StreamScript replay;
    std::string error_start;
  };
  // One replay fails by status and the other by an empty body under a 200, which cannot be read as
  // a completion.
  const std::vector<Case> cases = {
      {reply(502, "bad gateway"), "non-stream replay failed 502 Bad Gateway: bad gateway"},
      {reply(200, ""), "non-stream replay failed 200 OK: "},
  };
  for (const auto& c : cases) {
    StreamPeer peer({stream({}), c.replay});
    StreamChatRequest call = request(peer);
    auto r = openai_stream_chat(call);
    ASSERT_TRUE(r.has_value()) << r.error();  // a failed empty-stream replay still answers
    ASSERT_TRUE(r->empty_response.has_value());
    EXPECT_EQ(r->empty_response->status, "openai_empty_stream_non_stream_replay_failed");
    ASSERT_TRUE(r->empty_response->error.has_value());
    // Only the start is compared: with the empty body, what follows "200 OK: " is not fixed by
    // this test.
    EXPECT_TRUE(r->empty_response->error->starts_with(c.error_start)) << *r->empty_response->error;
    const auto sent = bodies(peer);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(sent[0].contains("stream_options"));
    EXPECT_FALSE(sent[1].contains("stream_options"));  // refused by the API without streaming
  }
}

TEST_F(OpenAiRouteTest, FakeServerStreamWithInterleavedCallsAndSplitCharacters) {
  testing::ModelReply reply;
  // The arguments of the first call break off after "j" and continue after the second call has
  // opened. In these literals a hex escape runs on for as long as hex digits follow, so the accent
  // may be followed directly by "j" but not by a letter such as "a".
  reply.text("Caf\xC3\xA9 ").tool_call("call_a", "stat", "{\"path\":\"d\xC3\xA9j");
  reply.tool_call("call_b", "files", R"({"action":"read",)");
  // The first argument selects the call by its index, so pieces for call 0 and call 1 arrive in
  // turn. Call 0 joins to the path "d\xC3\xA9ja.txt".
  reply.tool_arguments(0, R"(a.txt"})").tool_arguments(1, R"("path":"b.txt"})");
  reply.with_usage({.input = 21, .output = 8, .cache_read = 5});
  auto events = testing::openai_stream_events(reply);
  // Cut every write one byte into its data, so that both multi-byte characters and the
  // strings holding them are split between writes.
  std::vector<std::size_t> cuts;
  std::size_t offset = 0;
  for (const auto& e : events) {
    // The cut falls right after the lead byte, between the two bytes of the character. Offsets
    // count from the start of the whole stream: an accent at byte 40 of an event that starts at
    // 100 gives a cut at 141. Just the first accent of each event is cut.
    const std::size_t accent = e.find("\xC3");
    if (accent != std::string::npos) cuts.push_back(offset + accent + 1);
    offset += e.size();
  }
  testing::FakeModelServer server({testing::script_from_writes(testing::split_writes(events, cuts))});
  testing::RecordingEmitter emitter;
  StreamChatRequest call = request(server.peer());
  // The gateway route changes how the key is sent, which the header checks below rely on.
  call.config.chat.route = LlmRoute::ai_trellis_domain;
  call.emit = emitter.emitter();
  call.emit_progress = true;
  auto r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "Caf\xC3\xA9 ");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].id, "call_a");
  EXPECT_EQ(r->tool_calls[0].arguments, json({{"path", "d\xC3\xA9ja.txt"}}));
  EXPECT_EQ(r->tool_calls[1].arguments, json({{"action", "read"}, {"path", "b.txt"}}));
  EXPECT_EQ(r->finish_reason, "tool_calls");
  // The usage figures come from the scripted reply: 21 input tokens, with the 5 cache reads
  // reported in a field of their own.
  EXPECT_EQ(r->usage.input_tokens, 21u);
  EXPECT_EQ(r->usage.cache_read_input_tokens, 5u);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-lumetra-api-key"), "sk-route-test");  // the gateway sees only its own key
  EXPECT_FALSE(requests[0].header("authorization").has_value());
  EXPECT_FALSE(requests[0].header("x-api-key").has_value());
  EXPECT_EQ(requests[0].header("x-result-id"), "s1");
  std::vector<std::string> keys;
  // The parsed body is held in a named variable because items() refers to the object it was called
  // on. A temporary in the loop header could be gone before the loop reads it.
  const json sent_body = requests[0].json();
  for (const auto& [key, value] : sent_body.items()) keys.push_back(key);
  // Parsing puts object keys in sorted order, so this list checks which keys were sent and that
  // there are no others, not the order in which they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model", "stream", "stream_options",
                                            "tool_choice", "tools"}));

  std::string shown;
  bool tool_progress_without_name = false;
  for (const auto& e : emitter.events) {
    // Other events may be recorded as well, and only progress events carry the shown text and tool
    // names.
    if (e.name != "chat:progress") continue;
    const json progress = e.json()["progress"];
    if (progress["type"] == "text") shown += progress.value("text", "");
    // A tool event without toolName reads as an empty name here, so both forms are caught.
    if (progress["type"] == "tool" && progress.value("toolName", "").empty()) tool_progress_without_name = true;
  }
  EXPECT_EQ(shown, "Caf\xC3\xA9 ");
  EXPECT_FALSE(tool_progress_without_name);
}

TEST_F(OpenAiRouteTest, RateLimitAndServerErrorsAreNotRetried) {
  // Both scripts are answered with an error status that the route passes on at once. The expected
  // prefix takes the number from the script itself.
  for (auto script : {testing::openai_rate_limit_script(7), testing::json_script(503, json{{"error", "busy"}})}) {
    testing::FakeModelServer server({script});
    auto r = openai_stream_chat(request(server.peer()));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(concat("OpenAI-compatible API error ", script.status, " "))) << r.error();
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// A stop from another thread wins within a second in every wait of the route, and the
// server sees the connection closed.
TEST_F(OpenAiRouteTest, StopEndsEveryWaitPromptly) {
  // The head is held for ten seconds, far longer than the one second allowed after a stop, so a
  // wait that ignored the stop would be noticed.
  StreamScript slow_head;
  slow_head.head_delay = 10s;
  // The error status arrives with an unfinished body and the connection stays open, so the route
  // is stopped while it is still reading the error text.
  StreamScript error_body_held = reply(400, "{\"error\":");
  error_body_held.ending = testing::StreamEnding::hold;
  StreamScript streaming = stream({text_delta("a")}, false);
  streaming.ending = testing::StreamEnding::hold;
  // No event is sent at all, which leaves the stream empty until the chunk timeout moves the route
  // on to its replay.
  StreamScript stalled;
  stalled.ending = testing::StreamEnding::hold;
  struct Case {
    std::string name;
    std::vector<StreamScript> scripts;
    // The index of the request that the stop must interrupt. It is 1 for the replay, because the
    // stalled stream is request 0.
    std::size_t closed;
  };
  const std::vector<Case> cases = {
      {"send", {slow_head}, 0},
      {"error body", {error_body_held}, 0},
      {"stream", {streaming}, 0},
      {"replay", {stalled, slow_head}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPeer peer(c.scripts);
    std::stop_source stop;
    StreamChatRequest call = request(peer);
    call.stop = stop.get_token();
    // Only the replay case waits for the chunk timeout (its stall); the others must not race it.
    if (c.name != "replay") call.timing.chunk_timeout = [](bool) { return std::chrono::milliseconds(30'000); };
    // The stop comes once the request of the case has reached the server (and got its bytes).
    testing::StopAfter stopper(stop, [&] { peer.wait_request(c.closed, 30s, c.name == "stream" ? 1 : 0); });
    auto r = openai_stream_chat(call);
    // Time is measured from the moment of the stop, so the stall that the replay case has to sit
    // through first is not counted.
    EXPECT_LT(std::chrono::steady_clock::now() - stopper.requested_at(), 1000ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "E_REQUEST_CANCELLED");
    // Returning quickly is not enough; the interrupted connection must be closed as well, or the
    // server would go on serving a call that has ended.
    EXPECT_TRUE(peer.wait_client_closed(c.closed, 10s));
  }
}

TEST_F(OpenAiRouteTest, DisconnectBeforeThePayloadReplaysAndAfterItFails) {
  // A line that starts with a colon is a comment in an event stream. The connection opens and
  // bytes arrive, but no payload does before it breaks off.
  StreamScript before = testing::script_from_writes({": connected\n\n"});
  before.ending = testing::StreamEnding::abort;
  {
    StreamPeer peer({before, reply(500, "replay broke")});
    auto r = openai_stream_chat(request(peer));
    ASSERT_FALSE(r.has_value());
    // When the replay fails too, the caller gets the stream error and not the text of the replay's
    // 500 reply.
    EXPECT_TRUE(r.error().starts_with("Stream error: error decoding response body")) << r.error();
    EXPECT_EQ(peer.requests().size(), 2u);
  }
  // Here "par" has already arrived when the connection breaks. The second script would answer with
  // "x", so a replay made by mistake would turn the expected failure into a success.
  StreamScript after = stream({text_delta("par")}, false);
  after.ending = testing::StreamEnding::abort;
  StreamPeer peer({after, reply(200, R"({"choices":[{"message":{"content":"x"}}]})")});
  auto r = openai_stream_chat(request(peer));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Stream error: error decoding response body")) << r.error();
  // One request shows that the second script was not asked for.
  EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(OpenAiRouteTest, StrictFallbackIsCarriedIntoMalformedCallMarkers) {
  // The arguments stop inside a key and cannot be parsed. The call is still returned, with a
  // marker object in place of its arguments, so the step does not fail as a whole.
  const json broken_call = json::parse(
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"stat","arguments":"{\"pa"}}]}}]})");
  StreamPeer peer({reply(400, R"({"error":{"message":"strict is not supported for tools"}})"), stream({broken_call})});
  StreamChatRequest call = request(peer);
  // Strict has to be on for the first refusal to count as a strict fallback. That fallback is what
  // the second marker reports.
  call.config.openai_tool_strict = true;
  auto r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->tool_calls.size(), 1u);
  EXPECT_EQ(r->tool_calls[0].arguments.value("__malformed_tool_call", false), true);
  EXPECT_EQ(r->tool_calls[0].arguments.value("__strict_fallback_used", false), true);
}

// A handler that answers like the public chat completions API: its refusals first, else
// the streamed reply.
testing::ModelHandler public_api(const testing::ModelReply& answer, testing::OpenAiServerRules rules = {}) {
  // The reply and the rules are captured by copy, because the handler is called after this
  // function has returned and its parameters are gone. The refusal is worked out anew for each
  // request, so a corrected retry gets through.
  return [answer, rules](const testing::ModelRequest& request) -> std::optional<StreamScript> {
    if (auto refused = testing::openai_refusal(request.json(), rules)) return refused;
    return testing::sse_script(testing::openai_stream_events(answer));
  };
}

TEST_F(OpenAiRouteTest, AStepWithoutToolsSendsNeitherToolsNorToolChoice) {
  testing::ModelReply answer;
  answer.text("plain");
  testing::FakeModelServer server(public_api(answer));
  StreamChatRequest call = request(server.peer());
  // An empty tool list reaches the body builder, which must leave out both keys; the handler would
  // refuse the request otherwise and the answer would not be "plain".
  call.tools.clear();
  auto r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "plain");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].json().contains("tools"));
  EXPECT_FALSE(requests[0].json().contains("tool_choice"));

  // What the API answers the body the route sent before.
  const json refusal = json::parse(testing::openai_refusal({{"tools", json::array()}, {"tool_choice", "auto"}})->steps[0].bytes);
  EXPECT_EQ(refusal["error"]["code"], "empty_array");
  // A tool choice without any tools key is refused as well, so removing just the empty list would
  // not be enough.
  EXPECT_EQ(testing::openai_refusal({{"tool_choice", "auto"}})->status, 400);
}

TEST_F(OpenAiRouteTest, MaxTokensRefusalIsRetriedOnceWithMaxCompletionTokensAndRemembered) {
  testing::ModelReply answer;
  answer.text("ok");
  testing::FakeModelServer server(public_api(answer, {.refuses_max_tokens = true}));
  StreamChatRequest call = request(server.peer());
  call.config.chat.model = "completion-tokens-model";  // a key no other test teaches
  // An unusual limit, so that the same number can be recognised under its old key in the first
  // request and under the new key in the second.
  call.config.max_tokens = 1234;
  auto r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "ok");
  EXPECT_EQ(r->attempt, 2u);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json()["max_tokens"], 1234);
  EXPECT_FALSE(requests[1].json().contains("max_tokens"));
  EXPECT_EQ(requests[1].json()["max_completion_tokens"], 1234);
  EXPECT_NE(log_text().find("max_tokens unsupported, retrying once with max_completion_tokens"), std::string::npos);

  // The same endpoint and model get the newer name at once from now on; another model not.
  r = openai_stream_chat(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The request starts with the newer key, so the first attempt succeeds and no refusal is spent.
  EXPECT_EQ(r->attempt, 1u);
  requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].json()["max_completion_tokens"], 1234);
  call.config.chat.model = "completion-tokens-model-2";
  ASSERT_TRUE(openai_stream_chat(call).has_value());
  requests = server.requests();
  // Three requests so far and two more for the other model, which has to go through its own
  // refusal and retry. Its first request, at index 3, uses the older key again.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_TRUE(requests[3].json().contains("max_tokens"));
}

TEST_F(OpenAiRouteTest, OnlyTheMaxTokensRefusalIsRetriedAndOnlyOnce) {
  // Both refusals have status 400, so the route can tell them apart just by the text of the body.
  const StreamScript max_tokens_refusal = *testing::openai_refusal(json{{"max_tokens", 1}}, {.refuses_max_tokens = true});
  const StreamScript other_refusal = testing::json_script(
      400, testing::openai_error_body("Invalid value for 'temperature': must be at most 2.", "invalid_request_error",
                                      "temperature", "invalid_value"));
  struct Case {
    std::string name;
    std::vector<StreamScript> scripts;
    std::size_t requests;
    std::string error_message;
  };
  // The expected message is read from the scripted body of the last reply. In the second row this
  // shows that the error of the retry is reported and not the refusal that led to it. In the third
  // the same refusal comes twice, and the count of 2 proves that it is not retried again.
  const std::vector<Case> cases = {
      {"another 400", {other_refusal}, 1, *provider_error_message(other_refusal.steps[0].bytes)},
      {"the retry fails with its own error", {max_tokens_refusal, other_refusal}, 2,
       *provider_error_message(other_refusal.steps[0].bytes)},
      {"the retry is refused the same way", {max_tokens_refusal, max_tokens_refusal}, 2,
       *provider_error_message(max_tokens_refusal.steps[0].bytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPeer peer(c.scripts);
    StreamChatRequest call = request(peer);
    call.config.chat.model = "refusal-table-model " + c.name;  // nothing learnt from another case
    auto r = openai_stream_chat(call);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), concat("OpenAI-compatible API error 400 Bad Request: ", c.error_message));
    EXPECT_EQ(peer.requests().size(), c.requests);
  }
}

}  // namespace
}  // namespace halvet
