#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "infra/llm/stream/stream_transport.h"
#include "support/stop_after.h"
#include "support/stream_peer.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using testing::StreamEnding;
using testing::StreamPeer;
using testing::StreamScript;
using testing::StreamStep;
using Clock = std::chrono::steady_clock;

milliseconds since(Clock::time_point t) { return std::chrono::duration_cast<milliseconds>(Clock::now() - t); }

// Fixed millisecond timings that record every time they are asked.
struct RecordingTiming {
  milliseconds chunk{2000};
  milliseconds heartbeat{2000};
  std::vector<bool> chunk_reads;  // the payload flag of each read
  std::atomic<int> heartbeat_reads = 0;
  StreamTiming source() {
    return StreamTiming{[this](bool saw) {
                          chunk_reads.push_back(saw);
                          return chunk;
                        },
                        [this] {
                          ++heartbeat_reads;
                          return heartbeat;
                        }};
  }
};

http::Request post(const StreamPeer& peer, std::string body = R"({"stream":true})") {
  http::Request r;
  r.method = "POST";
  r.url = peer.url("/v1/chat/completions");
  r.headers = {{"Content-Type", "application/json"}, {"x-ai-feature", "chat"}};
  r.body = std::move(body);
  return r;
}

// Every event until the body ends or fails, timers disabled in practice.
struct Drained {
  std::vector<std::string> chunks;
  StreamEvent last;
};
Drained drain(StreamingRequest& req, const StreamTiming& timing) {
  Drained d;
  for (;;) {
    StreamEvent ev = req.next(timing, !d.chunks.empty());
    if (ev.kind == StreamEventKind::chunk) {
      d.chunks.push_back(std::move(ev.bytes));
      continue;
    }
    if (ev.kind == StreamEventKind::heartbeat) continue;
    d.last = std::move(ev);
    return d;
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

TEST(StreamTransportTest, DeliversTheBodyInOrderAndSendsTheRequestAsGiven) {
  StreamPeer peer({StreamScript{.headers = {{"X-Trace", "t-1"}},
                                .steps = {{0ms, "data: {\"n\":1}\n\n"},
                                          {20ms, "data: {\"n\":2}\n\n"},
                                          {20ms, ": keep-alive\n"},
                                          {20ms, "data: [DONE]\n\n"}}}});
  StreamingRequest req;
  RecordingTiming timing;
  auto head = req.send(post(peer), {});
  ASSERT_TRUE(head.has_value()) << head.error();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("x-trace"), "t-1");
  EXPECT_EQ(head->header("content-type"), "text/event-stream");
  const auto d = drain(req, timing.source());
  EXPECT_EQ(d.last.kind, StreamEventKind::end);
  EXPECT_EQ(joined(d.chunks), "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n: keep-alive\ndata: [DONE]\n\n");

  const auto seen = peer.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/v1/chat/completions");
  EXPECT_EQ(seen[0].body, R"({"stream":true})");
  EXPECT_EQ(seen[0].header("x-ai-feature"), "chat");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST(StreamTransportTest, ConsecutiveRequestsGetConsecutiveScripts) {
  StreamPeer peer({StreamScript{.status = 500, .reason = "Internal Server Error", .steps = {{0ms, "first"}}},
                   StreamScript{.status = 400, .reason = "Bad Request", .steps = {{0ms, "bad "}, {10ms, "input"}}}});
  for (const auto& [status, body] : std::vector<std::pair<int, std::string>>{{500, "first"}, {400, "bad input"}}) {
    StreamingRequest req;
    auto head = req.send(post(peer), {});
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head->status, status);
    auto text = req.read_body();
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, body);
  }
  EXPECT_EQ(peer.requests().size(), 2u);
}

TEST(StreamTransportTest, BreakAfterTheHeadIsABodyErrorWithCurlsTextAsCause) {
  StreamPeer peer({StreamScript{.steps = {{0ms, "data: {\"n\":1}\n\n"}}, .ending = StreamEnding::abort}});
  StreamingRequest req;
  RecordingTiming timing;
  ASSERT_TRUE(req.send(post(peer), {}).has_value());
  const auto d = drain(req, timing.source());
  EXPECT_EQ(joined(d.chunks), "data: {\"n\":1}\n\n");
  ASSERT_EQ(d.last.kind, StreamEventKind::failed);
  EXPECT_EQ(d.last.error.text, "error decoding response body");
  ASSERT_EQ(d.last.error.causes.size(), 1u);
  EXPECT_FALSE(d.last.error.causes[0].empty());
  EXPECT_TRUE(error_with_sources(d.last.error).starts_with("error decoding response body; source[1]: "));

  StreamPeer broken({StreamScript{.status = 502, .steps = {{0ms, "partial"}}, .ending = StreamEnding::abort}});
  StreamingRequest error_body;
  ASSERT_TRUE(error_body.send(post(broken), {}).has_value());
  auto text = error_body.read_body();
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "error decoding response body");
}

TEST(StreamTransportTest, SendFailureIsCurlsOwnText) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);  // nobody listens on this port now
  http::Request r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1";
  StreamingRequest req;
  auto head = req.send(r, {});
  ASSERT_FALSE(head.has_value());
  EXPECT_NE(head.error().find("connect"), std::string::npos) << head.error();
  EXPECT_NE(head.error(), "E_REQUEST_CANCELLED");

  r.url = "ftp://127.0.0.1/";
  StreamingRequest refused;
  auto bad = refused.send(r, {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("unsupported URL scheme"), std::string::npos) << bad.error();
}

TEST(StreamTransportTest, StopFromAnotherThreadEndsEveryPhaseWithinASecond) {
  enum class Phase { before_send, head, error_body, streaming, heartbeat_only };
  struct Case {
    const char* name;
    Phase phase;
    StreamScript script;
  };
  const std::vector<Case> cases = {
      {"before the send", Phase::before_send, StreamScript{}},
      {"waiting for the head", Phase::head, StreamScript{.head_delay = 10s}},
      {"reading an error body", Phase::error_body,
       StreamScript{.status = 500, .steps = {{0ms, "par"}}, .ending = StreamEnding::hold}},
      {"streaming", Phase::streaming,
       StreamScript{.steps = {{0ms, "data: {}\n\n"}}, .ending = StreamEnding::hold}},
      {"between heartbeats", Phase::heartbeat_only, StreamScript{.ending = StreamEnding::hold}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPeer peer({c.script});
    std::stop_source source;
    if (c.phase == Phase::before_send) source.request_stop();
    RecordingTiming timing;
    timing.chunk = 30s;
    timing.heartbeat = c.phase == Phase::heartbeat_only ? 50ms : 30s;
    StreamingRequest req;
    // The stop comes once the request waits in the phase of the case.
    testing::StopAfter stopper(source, [&] {
      if (c.phase == Phase::head) peer.wait_request(0, 30s);
      if (c.phase == Phase::error_body || c.phase == Phase::streaming) peer.wait_request(0, 30s, 1);
      if (c.phase == Phase::heartbeat_only) {
        const auto until = Clock::now() + 30s;
        while (timing.heartbeat_reads < 3 && Clock::now() < until) std::this_thread::sleep_for(1ms);
      }
    });
    std::string outcome;
    auto head = req.send(post(peer), source.get_token());
    if (!head) {
      outcome = head.error();
    } else if (c.phase == Phase::error_body) {
      auto body = req.read_body();
      outcome = body ? "body" : body.error();
    } else {
      const auto d = drain(req, timing.source());
      outcome = d.last.kind == StreamEventKind::cancelled ? "E_REQUEST_CANCELLED" : "other";
    }
    const auto returned_at = Clock::now();
    const auto stopped_at = stopper.requested_at();
    EXPECT_EQ(outcome, "E_REQUEST_CANCELLED");
    if (c.phase == Phase::before_send) {
      EXPECT_TRUE(peer.requests().empty());
      continue;
    }
    EXPECT_LT(returned_at - stopped_at, 1s);
    EXPECT_TRUE(peer.wait_client_closed(0, 10s)) << "the peer never saw the connection close";
    if (c.phase == Phase::heartbeat_only) {
      EXPECT_GE(timing.heartbeat_reads, 3);
    }
  }
}

TEST(StreamTransportTest, HeartbeatsNeverExtendTheChunkTimeout) {
  StreamPeer peer({StreamScript{.ending = StreamEnding::hold}});
  RecordingTiming timing;
  timing.chunk = 600ms;
  timing.heartbeat = 50ms;
  StreamingRequest req;
  ASSERT_TRUE(req.send(post(peer), {}).has_value());
  const auto start = Clock::now();
  std::vector<milliseconds> beats;
  StreamEvent ev;
  for (;;) {
    ev = req.next(timing.source(), false);
    if (ev.kind != StreamEventKind::heartbeat) break;
    beats.push_back(since(start));
    if (beats.size() > 100) break;  // the chunk timer was pushed back by heartbeats
  }
  ASSERT_EQ(ev.kind, StreamEventKind::chunk_timeout);
  EXPECT_EQ(ev.timeout, 600ms);
  EXPECT_GE(since(start), 600ms);
  // At most one heartbeat per interval of the chunk timeout, and one more when both fall
  // due together: however late the waits ran, the heartbeats did not push the timer back.
  EXPECT_LE(beats.size(), 13u);
  ASSERT_GE(beats.size(), 1u);
  // Each heartbeat is re-armed from the previous one, never sooner than the interval.
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const milliseconds previous = i == 0 ? 0ms : beats[i - 1];
    EXPECT_GE(beats[i] - previous, 50ms) << "heartbeat " << i;
  }
  // One chunk timeout read for the single wait; the interval again after each heartbeat.
  EXPECT_EQ(timing.chunk_reads, std::vector<bool>{false});
  EXPECT_EQ(timing.heartbeat_reads, static_cast<int>(beats.size()) + 1);
}

TEST(StreamTransportTest, TimingIsAskedBeforeEveryWaitAndChunksRestartTheTimer) {
  // Twelve chunks 50 ms apart outlast a 500 ms chunk timeout because each chunk re-arms it.
  std::vector<StreamStep> steps;
  for (int i = 0; i < 12; ++i) steps.push_back({50ms, "data: {\"i\":" + std::to_string(i) + "}\n\n"});
  StreamPeer peer({StreamScript{.steps = steps}});
  RecordingTiming timing;
  timing.chunk = 500ms;
  timing.heartbeat = 1s;
  StreamingRequest req;
  ASSERT_TRUE(req.send(post(peer), {}).has_value());
  const auto d = drain(req, timing.source());
  ASSERT_EQ(d.last.kind, StreamEventKind::end);
  EXPECT_EQ(joined(d.chunks), [&] {
    std::string all;
    for (const auto& s : steps) all += s.bytes;
    return all;
  }());
  // One read per wait: the first without a payload, one after every chunk.
  std::vector<bool> expected(d.chunks.size() + 1, true);
  expected[0] = false;
  EXPECT_EQ(timing.chunk_reads, expected);
}

TEST(StreamTransportTest, ANewTimeoutAppliesFromTheNextWait) {
  StreamPeer peer({StreamScript{.steps = {{0ms, "data: {}\n\n"}}, .ending = StreamEnding::hold}});
  StreamingRequest req;
  ASSERT_TRUE(req.send(post(peer), {}).has_value());
  // Long before the first payload, short after it: the held stream times out quickly.
  StreamTiming timing{[](bool saw) { return saw ? milliseconds(80) : milliseconds(60'000); },
                      [] { return milliseconds(60'000); }};
  StreamEvent first = req.next(timing, false);
  ASSERT_EQ(first.kind, StreamEventKind::chunk);
  const auto start = Clock::now();
  StreamEvent second = req.next(timing, true);
  EXPECT_EQ(second.kind, StreamEventKind::chunk_timeout);
  EXPECT_EQ(second.timeout, 80ms);
  EXPECT_GE(since(start), 80ms);
  EXPECT_LT(since(start), 30s);  // not the 60 s of the first wait
}

}  // namespace
}  // namespace halvet
