// The streamed chat call against a scripted loopback server, with a route whose frames are
// tiny JSON objects: {"t": text}, {"r": reasoning}, {"c": {"k", "id", "n", "a"}} tool-call
// fragments, {"f": finish reason}, {"u": {"in", "out"}} usage, {"e": message} a parser error.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/stream/stream_transport.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "support/recording_emitter.h"
#include "support/isolated_home.h"
#include "support/log_events.h"
#include "support/scoped_env.h"
#include "support/stop_after.h"
#include "support/stream_peer.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using json = nlohmann::json;
using testing::StreamEnding;
using testing::StreamPeer;
using testing::StreamScript;
using testing::StreamStep;
using Clock = std::chrono::steady_clock;

class TinyParser : public StreamParser {
 public:
  explicit TinyParser(const StreamChatRequest& call, std::function<void()> before_finish = {},
                      std::vector<std::string>* events_seen = nullptr)
      : call_(call), before_finish_(std::move(before_finish)), events_seen_(events_seen) {}

  Status on_frame(std::string_view event, std::string_view data) override {
    if (events_seen_) events_seen_->push_back(std::string(event));
    json frame = json::parse(data, nullptr, false);
    if (frame.is_discarded()) return fail(concat("bad frame: ", data));
    if (frame.contains("e")) return fail(frame["e"].get<std::string>());
    if (frame.contains("t")) {
      if (auto s = append_stream_delta_with_progress(parts_.text, frame["t"].get<std::string>(), call_.emit,
                                                     call_.request_id, call_.stop, call_.emit_progress, call_.step);
          !s)
        return s;
    }
    if (frame.contains("r")) {
      if (auto s = append_stream_delta(parts_.reasoning, frame["r"].get<std::string>(), call_.stop); !s) return s;
    }
    if (frame.contains("c")) {
      const json& c = frame["c"];
      PendingStreamToolCall& call = parts_.tool_calls.entry(c.value("k", ""));
      if (c.contains("id")) call.id = c["id"];
      if (c.contains("n")) call.name += c["n"].get<std::string>();
      if (c.contains("a")) call.arguments += c["a"].get<std::string>();
      if (call.name == "skills") call.authoring_emitted = true;
    }
    if (frame.contains("f")) parts_.finish_reason = frame["f"].get<std::string>();
    if (frame.contains("u")) {
      parts_.usage.input_tokens = std::max<std::uint64_t>(parts_.usage.input_tokens, frame["u"].value("in", 0));
      parts_.usage.output_tokens = std::max<std::uint64_t>(parts_.usage.output_tokens, frame["u"].value("out", 0));
      parts_.usage.observed = true;
    }
    return {};
  }
  bool has_content() const override { return stream_answer_has_content(parts_); }
  Status heartbeat(MonoTime started) override {
    return emit_tool_call_previews(call_.emit, call_.request_id, call_.step, started, parts_.tool_calls, call_.stop);
  }
  Result<LlmChatResponse> finish() override {
    if (before_finish_) before_finish_();
    return finish_stream_answer(call_, "test", false, std::move(parts_), std::nullopt);
  }

 private:
  const StreamChatRequest& call_;
  std::function<void()> before_finish_;
  std::vector<std::string>* events_seen_;
  StreamAnswerParts parts_;
};

// Millisecond timings; the chunk timeout reads are recorded with their payload flag, and
// counted where another thread may look.
struct FakeTiming {
  milliseconds initial{3000};
  milliseconds followup{3000};
  milliseconds heartbeat{3000};
  std::shared_ptr<std::vector<bool>> reads = std::make_shared<std::vector<bool>>();
  std::shared_ptr<std::atomic<std::size_t>> read_count = std::make_shared<std::atomic<std::size_t>>(0);
  StreamTiming source() const {
    auto r = reads;
    auto n = read_count;
    auto i = initial, f = followup, h = heartbeat;
    return StreamTiming{[r, n, i, f](bool saw) {
                          r->push_back(saw);
                          ++*n;
                          return saw ? f : i;
                        },
                        [h] { return h; }};
  }
  // Waits until the call has asked for the chunk timeout `n` times (it is then at its n-th wait).
  void wait_reads(std::size_t n) const {
    const auto until = Clock::now() + 30s;
    while (*read_count < n && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }
};

std::string sse(std::string_view data) { return concat("data: ", data, "\n\n"); }

StreamScript stream_of(std::vector<std::string> chunks, StreamEnding ending = StreamEnding::clean) {
  StreamScript s;
  for (auto& c : chunks) s.steps.push_back({0ms, std::move(c)});
  s.ending = ending;
  return s;
}

StreamScript json_reply(int status, std::string body) {
  StreamScript s;
  s.status = status;
  s.reason = status == 200 ? "OK" : "Error";
  s.headers = {{"Content-Type", "application/json"}};
  s.steps.push_back({0ms, std::move(body)});
  return s;
}

class ChatStreamTest : public testing::IsolatedHomeTest {
 protected:
  ChatStreamTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  StreamChatRequest request(const StreamPeer& peer) {
    StreamChatRequest call;
    call.config.chat.model = "tiny-model";
    call.config.chat.base_url = peer.url("");
    call.config.chat.api_key = "sk-distinctive-key-0123456789";
    call.system_prompt = "You are helpful.";
    LlmMessage user{"user", {LlmContentPart::text("hello")}};
    call.messages = {user};
    call.session_id = "s1";
    call.request_id = "req-1";
    call.step = 2;
    call.emit = emitter_.emitter();
    call.timing = timing_.source();
    call.stop = stop_.get_token();
    call.payload_dump_dir = home_.path() / "sessions" / "s1" / "payload_dumps";
    return call;
  }

  StreamRoute route() const {
    StreamRoute r;
    r.provider = "test";
    r.route_name = "test_route";
    r.error_title = "Test";
    r.keeps_event_names = keeps_event_names_;
    return r;
  }

  // One attempt against the peer; the replay posts the body with "stream" false.
  StreamAttempt attempt(const StreamChatRequest& call, const StreamPeer& peer, bool with_replay = true) {
    StreamAttempt a;
    a.attempt = 1;
    a.tools = json::array();
    a.body = [&call](const ContextCompaction& c) -> Result<Json> {
      return json{{"model", call.config.chat.model}, {"stream", true}, {"n_messages", c.messages.size()}};
    };
    a.request.url = peer.url("/chat");
    a.request = build_llm_headers(std::move(a.request), call.config.chat.api_key, true, LlmProvider::openai,
                                  call.session_id);
    a.parser = [this, &call] {
      events_seen_.clear();
      return std::make_unique<TinyParser>(call, before_finish_, &events_seen_);
    };
    if (with_replay) {
      a.replay = [&call, &peer, request = a.request](const Json& body) -> Result<LlmChatResponse> {
        Json replay_body = body;
        replay_body["stream"] = false;
        http::Request post = request;
        post.body = replay_body.dump();
        auto reply = post_and_collect(std::move(post), call.stop);
        if (!reply) return fail(reply.error() == kRequestCancelled ? reply.error() : concat("network: ", reply.error()));
        if (reply->status != 200) return fail(concat("non-stream replay failed ", reply->status, ": ", reply->body));
        json parsed = json::parse(reply->body, nullptr, false);
        if (parsed.is_discarded()) return fail("non-stream replay failed: not JSON");
        TinyParser parser(call);
        if (auto s = parser.on_frame("", parsed.dump()); !s) return fail(s.error());
        return parser.finish();
      };
    }
    return a;
  }

  Result<LlmChatResponse> run(StreamPeer& peer, bool with_replay = true) {
    call_ = request(peer);
    return run_single_attempt_stream(call_, route(),
                                     [&](const ContextCompaction&) { return attempt(call_, peer, with_replay); });
  }

  std::string log_text() const { return home_.log_text(); }
  std::vector<json> events(std::string_view name) const { return testing::log_events(log_text(), name); }

  ScopedEnv raw_env_{"HALVET_DUMP_RAW_SSE", std::nullopt};
  testing::RecordingEmitter emitter_;
  FakeTiming timing_;
  std::stop_source stop_;
  bool keeps_event_names_ = false;
  StreamChatRequest call_;
  std::vector<std::string> events_seen_;  // event names the last stream's parser received
  std::function<void()> before_finish_;
};

TEST_F(ChatStreamTest, NormalStreamAssemblesTextReasoningToolCallsAndUsage) {
  StreamPeer peer({stream_of({
      ": keep-alive comment\n\n",
      "data: {\"r\":\"thinking \"}\r\n\r\n",
      "data:{\"t\":\"Hel\"}\n\ndata: {\"t\":\"lo\"}\n",  // no space after the colon; frame closed in the next chunk
      "\ndata:    \n\n",                                // spaces-only data is ignored
      "data: {\"c\":{\"k\":\"0\",\"id\":\"call_b\",\"n\":\"stat\",\"a\":\"{\\\"path\\\":\"}}\n\n",
      "data: {\"c\":{\"k\":\"1\",\"id\":\"call_a\",\"n\":\"files\",\"a\":\"{\\\"action\\\":\\\"read\\\"}\"}}\n\n",
      "data: {\"c\":{\"k\":\"0\",\"a\":\"\\\"a.txt\\\"}\"}}\n\n",
      "data: {\"f\":\"tool_calls\",\n",  // two data lines of one frame, joined by a line feed
      "data: \"u\":{\"in\":12,\"out\":7}}\n\n",
      "data: [DONE]\n\n",
  })});
  auto r = run(peer);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "Hello");
  EXPECT_EQ(r->reasoning, "thinking ");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].id, "call_b");  // first-seen order, not id order
  EXPECT_EQ(r->tool_calls[0].arguments, json({{"path", "a.txt"}}));
  EXPECT_EQ(r->tool_calls[1].name, "files");
  EXPECT_EQ(r->finish_reason, "tool_calls");
  EXPECT_EQ(r->usage.input_tokens, 12u);
  EXPECT_EQ(r->usage.output_tokens, 7u);
  EXPECT_EQ(r->attempt, 1u);
  EXPECT_FALSE(r->empty_response.has_value());
  EXPECT_EQ(r->compaction.autocompact_status, "none");
  EXPECT_GT(r->compaction.before, 0u);
  ASSERT_EQ(r->assistant_parts.size(), 3u);  // text, two tool uses
  EXPECT_TRUE(r->assistant_parts[0].is<LlmTextPart>());

  // One request: POST with the key header and the body the route built.
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(json::parse(requests[0].body)["stream"], true);
  EXPECT_EQ(requests[0].header("x-result-id"), "s1");

  // The first non-empty payload is reported once; the response as 200.
  auto first = events("api.stream_first_payload");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["attempt"], 1);
  EXPECT_EQ(first[0]["endpoint_group"], "test_route");
  auto responses = events("api.response");
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0]["status_code"], 200);
  EXPECT_EQ(events("api.request").at(0)["status"], "sending");
  EXPECT_EQ(events("chat:context_usage").size(), 0u);  // the window event is not a log event
  EXPECT_NE(log_text().find("[api] test stream started for request req-1"), std::string::npos);
  EXPECT_NE(log_text().find("[api] stream ended normally"), std::string::npos);
  // The context usage reached the window before the send.
  ASSERT_FALSE(emitter_.events.empty());
  EXPECT_EQ(emitter_.events.front().name, "chat:context_usage");
}

TEST_F(ChatStreamTest, StreamedTextIsShownWhenProgressIsOn) {
  StreamPeer peer({stream_of({sse(R"({"t":"Hi "})"), sse(R"({"t":"there"})")})});
  call_ = request(peer);
  call_.emit_progress = true;
  auto r = run_single_attempt_stream(call_, route(), [&](const ContextCompaction&) { return attempt(call_, peer); });
  ASSERT_TRUE(r.has_value()) << r.error();
  std::string shown;
  for (const auto& e : emitter_.events)
    if (e.name == "chat:progress") shown += e.json()["progress"].value("text", "");
  EXPECT_EQ(shown, "Hi there");
}

TEST_F(ChatStreamTest, AnyTwoHundredStatusCountsAsSuccess) {
  StreamScript s = stream_of({sse(R"({"t":"ok"})")});
  s.status = 201;
  s.reason = "Created";
  StreamPeer peer({s});
  auto r = run(peer);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(events("api.response").at(0)["status_code"], 200);
}

TEST_F(ChatStreamTest, RefusedRequestEndsWithTheApiErrorText) {
  StreamPeer peer({json_reply(400, R"({"error":"bad field"})")});
  auto r = run(peer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Test API error 400 Bad Request: bad field");
  auto errors = events("api.error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["status_code"], 400);
  EXPECT_EQ(errors[0]["status"], "http_error");
}

TEST_F(ChatStreamTest, RefusalIsHandedBackToRoutesThatRetry) {
  StreamPeer peer({json_reply(429, "slow down")});
  call_ = request(peer);
  ContextCompaction compaction = compact_for_stream_call(call_, false);
  auto out = run_stream_attempt(call_, route(), compaction, attempt(call_, peer));
  ASSERT_TRUE(out.has_value()) << out.error();
  auto* refusal = std::get_if<HttpRefusal>(&*out);
  ASSERT_NE(refusal, nullptr);
  EXPECT_EQ(refusal->status, 429);
  EXPECT_EQ(refusal->body, "slow down");
  EXPECT_EQ(refusal->sent_body["model"], "tiny-model");
}

TEST_F(ChatStreamTest, UnterminatedLastLineIsDumpedButPendingFrameDataIsParsed) {
  ScopedEnv raw{"HALVET_DUMP_RAW_SSE", "1"};
  // The frame of the complete data line has no closing empty line; the last line has no line feed.
  StreamPeer peer({stream_of({sse(R"({"t":"A"})"), "data: {\"t\":\"B\"}\n", "data: {\"t\":\"never\"}"})});
  auto r = run(peer);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "AB");

  // Both dumps were written, and the key appears in none of them nor in the log.
  const fs::path folder = home_.path() / "sessions" / "s1" / "payload_dumps";
  std::string req_text, sse_text;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    const std::string text = testing::slurp(entry.path());
    EXPECT_EQ(text.find("sk-distinctive-key"), std::string::npos) << name;
    if (name.starts_with("test_req-")) req_text = text;
    if (name.starts_with("test_sse-")) sse_text = text;
  }
  EXPECT_EQ(log_text().find("sk-distinctive-key"), std::string::npos);
  EXPECT_NE(req_text.find("tiny-model"), std::string::npos);
  ASSERT_FALSE(sse_text.empty());
  std::vector<json> records;
  for (std::string_view rest = sse_text; !rest.empty();) {
    auto nl = rest.find('\n');
    records.push_back(json::parse(rest.substr(0, nl)));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  // The trailing buffer comes right after the last chunk, then the pending frame.
  ASSERT_GE(records.size(), 2u);
  EXPECT_EQ(records[records.size() - 2]["kind"], "trailing_buffer");
  EXPECT_EQ(records[records.size() - 2]["data"], R"(data: {"t":"never"})");
  EXPECT_EQ(records.back()["kind"], "frame");
  EXPECT_EQ(records.back()["data"], R"({"t":"B"})");
  const std::string index = testing::slurp(folder / "index.jsonl");
  EXPECT_NE(index.find("test_req-"), std::string::npos);
  EXPECT_NE(index.find("test_sse-"), std::string::npos);
}

TEST_F(ChatStreamTest, DoneFrameIsCountedButNotParsedAndEventNamesFollowTheRoute) {
  const std::string body = "event: delta\ndata: {\"t\":\"x\"}\n\ndata: [DONE]\n\nevent: tail\n\ndata: {\"t\":\"y\"}\n\n";
  {
    StreamPeer peer({stream_of({body})});
    auto r = run(peer);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text, "xy");
    EXPECT_EQ(events_seen_, (std::vector<std::string>{"", ""}));
  }
  keeps_event_names_ = true;  // event names reach the parser; an empty line with no data clears them
  StreamPeer peer({stream_of({body + "event: after_done\ndata: [DONE]\n\ndata: {\"t\":\"z\"}\n\n"})});
  auto r = run(peer);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "xyz");
  EXPECT_EQ(events_seen_, (std::vector<std::string>{"delta", "", "after_done"}));
}

TEST_F(ChatStreamTest, ParserAndUtf8ErrorsEndTheCallWithoutReplay) {
  {
    StreamPeer peer({stream_of({sse(R"({"e":"parser says no"})")})});
    auto r = run(peer);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "parser says no");
    EXPECT_EQ(peer.requests().size(), 1u);
  }
  StreamPeer peer({stream_of({"data: {\"t\":\"\xC3\x28\"}\n\n"})});
  auto r = run(peer);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Stream contains invalid UTF-8 data: ")) << r.error();
  EXPECT_TRUE(events("api.stream_stall").empty());
}

TEST_F(ChatStreamTest, CommentKeepAlivesResetTheChunkTimerButKeepTheInitialTimeout) {
  // 600 ms of comments only outlast a 500 ms initial timeout, because each comment, a tenth
  // of the timeout after the one before, arms it again.
  timing_.initial = 500ms;
  timing_.followup = 30s;
  StreamScript s;
  for (int i = 0; i < 12; ++i) s.steps.push_back({50ms, ": ping\n"});
  s.steps.push_back({50ms, sse(R"({"t":"late"})")});
  StreamPeer peer({s});
  auto r = run(peer);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "late");
  // Every wait before the payload used the initial timeout.
  const auto& reads = *timing_.reads;
  ASSERT_GE(reads.size(), 13u);
  for (std::size_t i = 0; i < 13; ++i) EXPECT_FALSE(reads[i]) << i;
  EXPECT_TRUE(reads.back());
}

TEST_F(ChatStreamTest, FollowupTimeoutAppliesAfterTheFirstPayload) {
  // The timeouts differ in whole seconds, so the error names the one that ended the wait.
  timing_.initial = 30s;
  timing_.followup = 1000ms;
  StreamPeer peer({stream_of({sse(R"({"t":"a"})")}, StreamEnding::hold)});
  auto r = run(peer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Stream timeout - no data received for 1 seconds");
  // Read for the send (the head wait counts against it), the first wait and the next one.
  EXPECT_EQ(*timing_.reads, (std::vector<bool>{false, false, true}));
  EXPECT_EQ(peer.requests().size(), 1u);  // a payload was seen: no replay
  auto stalls = events("api.stream_stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0]["status"], "chunk_timeout_or_stream_error");
}

TEST_F(ChatStreamTest, HeartbeatsResendTheWritePreviewWithoutExtendingTheChunkTimeout) {
  timing_.initial = 30s;
  timing_.followup = 1000ms;
  timing_.heartbeat = 50ms;
  StreamScript s = stream_of({sse(
      R"({"c":{"k":"0","id":"call_w","n":"files","a":"{\"action\":\"write\",\"path\":\"notes.md\",\"content\":\"draft"}})")});
  s.ending = StreamEnding::hold;
  StreamPeer peer({s});
  auto r = run(peer);
  // Had a heartbeat armed the chunk timer again, the held stream would never time out.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Stream timeout - no data received for 1 seconds");
  std::vector<std::uint64_t> elapsed;
  for (const auto& e : emitter_.events) {
    if (e.name != "chat:progress") continue;
    const json args = e.json()["progress"].value("args", json());
    if (!args.is_object() || !args.value("heartbeat", false)) continue;
    EXPECT_EQ(args.value("path", ""), "notes.md");
    EXPECT_FALSE(args.contains("content"));
    elapsed.push_back(args["elapsed_ms"].get<std::uint64_t>());
  }
  // Heartbeats come an interval apart at the soonest: at most one per interval of the
  // timeout, and one more when both fall due together.
  ASSERT_GE(elapsed.size(), 2u);
  ASSERT_LE(elapsed.size(), 21u);
  for (std::size_t i = 1; i < elapsed.size(); ++i) EXPECT_GT(elapsed[i], elapsed[i - 1]);
  EXPECT_GE(elapsed[0], 50u);
}

// A server that takes the request and sends no head, or a head and then nothing: the wait
// for the head counts against the initial timeout, so both end when it has passed since
// the send, with its text.
TEST_F(ChatStreamTest, NoResponseHeadEndsTheCallAtTheInitialTimeout) {
  timing_.initial = 1000ms;
  StreamScript silent;
  silent.head_delay = testing::kMaxStreamWait;
  StreamScript late_head;
  late_head.head_delay = 800ms;
  late_head.ending = StreamEnding::hold;
  struct Case {
    std::string name;
    StreamScript script;
    bool with_replay;
  };
  const std::vector<Case> cases = {{"no head", silent, true}, {"a late head, then nothing", late_head, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPeer peer({c.script});
    const auto start = Clock::now();
    auto r = run(peer, c.with_replay);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "Stream timeout - no data received for 1 seconds");
    EXPECT_GE(took, 1000ms);
    EXPECT_LT(took, 1800ms);  // not the head's 800 ms and a whole timeout after it
    EXPECT_EQ(peer.requests().size(), 1u);  // a request that got no answer is not replayed
    EXPECT_TRUE(peer.wait_client_closed(0, 10s));
  }
}

// The stall tests' initial timeout also bounds the wait for the head, which a loaded machine
// may delay by a few hundred milliseconds; 1 s leaves the stall to the missing payload.
TEST_F(ChatStreamTest, StallBeforeFirstPayloadReplaysOnce) {
  timing_.initial = 1000ms;
  StreamScript stalled;
  stalled.ending = StreamEnding::hold;
  {
    StreamPeer peer({stalled, json_reply(200, R"({"t":"from replay"})")});
    auto r = run(peer);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text, "from replay");
    EXPECT_EQ(r->compaction.autocompact_status, "none");
    auto requests = peer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(json::parse(requests[1].body)["stream"], false);
    auto stalls = events("api.stream_stall");
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(stalls[0]["status"], "first_payload_timeout");
    EXPECT_EQ(stalls[0]["reason"], "no_first_stream_payload");
    EXPECT_NE(log_text().find("replaying once with non-stream chat completion"), std::string::npos);
  }
  reset_log_state_for_tests();
  // A failed replay ends the call with the stall's own error.
  StreamPeer peer({stalled, json_reply(500, "replay broke")});
  auto r = run(peer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Stream timeout - no data received for 1 seconds");
  EXPECT_NE(log_text().find("non-stream replay failed after stream stall for request req-1: non-stream replay failed 500"),
            std::string::npos);
}

TEST_F(ChatStreamTest, EmptyReplayAfterStallCarriesItsReport) {
  timing_.initial = 1000ms;
  StreamScript stalled;
  stalled.ending = StreamEnding::hold;
  StreamPeer peer({stalled, json_reply(200, R"({"f":"stop"})")});
  auto r = run(peer);
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_TRUE(r->empty_response.has_value());
  EXPECT_EQ(r->empty_response->status, "test_stream_stall_non_stream_replay_empty_result");
}

TEST_F(ChatStreamTest, EmptyStreamReplaysAndReportsEmptyAnswers) {
  struct Case {
    std::string name;
    StreamScript replay;
    std::string text;
    std::optional<std::string> label;
  };
  const std::vector<Case> cases = {
      {"replay answers", json_reply(200, R"({"t":"second try"})"), "second try", std::nullopt},
      {"replay empty", json_reply(200, R"({"f":"stop"})"), "", "test_non_stream_replay_empty_result"},
      {"replay fails", json_reply(503, "busy"), "", "test_empty_stream_non_stream_replay_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPeer peer({stream_of({sse(R"({"r":"hmm"})"), sse("[DONE]")}), c.replay});
    auto r = run(peer);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->text, c.text);
    EXPECT_EQ(peer.requests().size(), 2u);
    ASSERT_EQ(r->empty_response.has_value(), c.label.has_value());
    if (c.label) {
      EXPECT_EQ(r->empty_response->status, *c.label);
    }
    if (c.name == "replay fails") {
      EXPECT_EQ(r->reasoning, "hmm");  // the streamed (empty) answer is kept
      ASSERT_TRUE(r->empty_response->error.has_value());
      EXPECT_NE(r->empty_response->error->find("non-stream replay failed 503"), std::string::npos);
    }
  }
}

TEST_F(ChatStreamTest, EmptyAnswerWithoutReplayIsLabelledByPayload) {
  {
    StreamPeer peer({stream_of({sse(R"({"f":"stop"})")})});
    auto r = run(peer, /*with_replay=*/false);
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_TRUE(r->empty_response.has_value());
    EXPECT_EQ(r->empty_response->status, "test_stream_empty_result");
    EXPECT_EQ(r->empty_response->provider_finish_reason, "stop");
  }
  StreamPeer peer({stream_of({": nothing\n\n"})});
  auto r = run(peer, false);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->empty_response->status, "test_stream_empty_without_payload");
}

TEST_F(ChatStreamTest, BodyErrorAfterPayloadIsReportedNotReplayed) {
  StreamPeer peer({stream_of({sse(R"({"t":"partial"})")}, StreamEnding::abort), json_reply(200, R"({"t":"x"})")});
  auto r = run(peer);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("Stream error: error decoding response body; source[1]: ")) << r.error();
  EXPECT_EQ(peer.requests().size(), 1u);
  auto stalls = events("api.stream_stall");
  ASSERT_EQ(stalls.size(), 1u);
  EXPECT_EQ(stalls[0]["status"], "chunk_timeout_or_stream_error");
}

TEST_F(ChatStreamTest, BodyErrorBeforePayloadIsReplayed) {
  StreamPeer peer({stream_of({": hello\n"}, StreamEnding::abort), json_reply(200, R"({"t":"recovered"})")});
  auto r = run(peer);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->text, "recovered");
  EXPECT_EQ(events("api.stream_stall").at(0)["status"], "stream_error_before_payload");
}

// A stop from another thread ends the call within a second in every phase, and the server
// sees the connection closed.
TEST_F(ChatStreamTest, StopInEveryPhaseEndsTheCallPromptly) {
  StreamScript held_head;
  held_head.head_delay = 10s;
  StreamScript error_body_held;
  error_body_held.status = 500;
  error_body_held.reason = "Internal Server Error";
  error_body_held.steps.push_back({0ms, "partial error"});
  error_body_held.ending = StreamEnding::hold;
  StreamScript streaming = stream_of({sse(R"({"t":"a"})")}, StreamEnding::hold);
  StreamScript stalled;
  stalled.ending = StreamEnding::hold;
  StreamScript slow_replay = held_head;

  struct Case {
    std::string name;
    std::vector<StreamScript> scripts;
    std::size_t closed_request;  // the request whose connection must be seen closed
    bool stall_reported;
  };
  const std::vector<Case> cases = {
      {"waiting for the head", {held_head}, 0, false},
      {"reading an error body", {error_body_held}, 0, false},
      {"streaming", {streaming}, 0, true},
      {"in a replay", {stalled, slow_replay}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_log_state_for_tests();
    stop_ = std::stop_source();
    timing_ = FakeTiming{};
    timing_.initial = c.name == "in a replay" ? 1000ms : 30s;  // only the replay case stalls
    StreamPeer peer(c.scripts);
    // The stop comes once the call waits where the case says.
    testing::StopAfter stopper(stop_, [&] {
      if (c.name == "waiting for the head") peer.wait_request(0, 30s);
      if (c.name == "reading an error body") peer.wait_request(0, 30s, 1);
      // Read at the send, before the first wait and, once the chunk was read, before the next.
      if (c.name == "streaming") timing_.wait_reads(3);
      if (c.name == "in a replay") peer.wait_request(1, 30s);
    });
    auto r = run(peer);
    const auto returned = Clock::now();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "E_REQUEST_CANCELLED");
    EXPECT_LT(returned - stopper.requested_at(), 1000ms);
    EXPECT_TRUE(peer.wait_client_closed(c.closed_request, 10s));
    auto stalls = events("api.stream_stall");
    if (c.name == "streaming") {
      ASSERT_EQ(stalls.size(), 1u);
      EXPECT_EQ(stalls[0]["reason"], "E_REQUEST_CANCELLED");
    } else if (!c.stall_reported) {
      EXPECT_TRUE(stalls.empty());
    }
  }
}

TEST_F(ChatStreamTest, StopBeforeTheSendSendsNothing) {
  StreamPeer peer({stream_of({sse(R"({"t":"a"})")})});
  stop_.request_stop();
  auto r = run(peer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "E_REQUEST_CANCELLED");
  EXPECT_TRUE(peer.requests().empty());
}

TEST_F(ChatStreamTest, StopDuringHeartbeatPreviewOrSkillAnnouncementEndsTheCall) {
  // The window asks to stop as soon as it sees the heartbeat preview.
  {
    timing_.followup = 30s;
    timing_.heartbeat = 100ms;
    StreamPeer peer({stream_of(
        {sse(R"({"c":{"k":"0","id":"w","n":"files","a":"{\"action\":\"append\",\"path\":\"x\",\"content\":\"a"}})")},
        StreamEnding::hold)});
    call_ = request(peer);
    Clock::time_point stopped_at{};
    call_.emit = [this, &stopped_at](std::string_view name, std::string payload) {
      if (name != "chat:progress" || payload.find("heartbeat") == std::string::npos) return;
      stopped_at = Clock::now();
      stop_.request_stop();
    };
    auto r = run_single_attempt_stream(call_, route(), [&](const ContextCompaction&) { return attempt(call_, peer); });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "E_REQUEST_CANCELLED");
    EXPECT_LT(Clock::now() - stopped_at, 1000ms);
  }
  // ... or when the finished skills call is announced: nothing is announced after the stop.
  stop_ = std::stop_source();
  emitter_.events.clear();
  before_finish_ = [this] { stop_.request_stop(); };
  StreamPeer peer({stream_of({sse(
      R"({"c":{"k":"0","id":"s","n":"skills","a":"{\"action\":\"create\",\"name\":\"demo\",\"content\":\"x\"}"}})")})});
  auto r = run(peer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "E_REQUEST_CANCELLED");
  for (const auto& e : emitter_.events) EXPECT_NE(e.name, "chat:progress") << e.payload;
}

}  // namespace
}  // namespace halvet
