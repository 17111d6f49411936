#pragma once
// Shared pieces of the provider stream benchmarks: the per-chunk line and frame handling of
// the streamed call in front of a route's frame function, a scratch HOME for the call's
// logs, a loopback server that writes server-sent events one by one on cue, and a probe
// that times each written delta until its `chat:progress` event reaches the emitter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "infra/llm/stream/progress.h"
#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/sse_frames.h"
#include "infra/llm/stream/stream_diagnostics.h"
#include "infra/logger.h"
#include "infra/result.h"
#include "infra/text.h"
#include "support/scoped_env.h"

namespace halvet::bench {

using SteadyClock = std::chrono::steady_clock;

// What the streamed call does per body chunk: counters and the chunk excerpt, then the
// call's own frame reader (lines, `data:` and `event:`, a blank line closing the frame),
// each frame counted and remembered, and all but "[DONE]" handed to the route's function.
class SseFrameLoop {
 public:
  using FrameFn = std::function<Status(std::string_view event, std::string_view data)>;
  SseFrameLoop(bool keeps_event_names, FrameFn on_frame)
      : keeps_event_names_(keeps_event_names),
        on_frame_(std::move(on_frame)),
        reader_(keeps_event_names, [this](std::string_view event, std::string_view data, bool done) {
          return end_frame(event, data, done);
        }) {}

  Status on_chunk(std::string_view bytes) {
    diagnostics_.chunk_count = saturating_add(diagnostics_.chunk_count, 1);
    diagnostics_.byte_count = saturating_add(diagnostics_.byte_count, bytes.size());
    remember_stream_excerpt(diagnostics_, "chunk", std::nullopt, bytes.size(), bytes);
    return reader_.push(bytes);
  }

  std::size_t frames() const { return frames_; }
  const StreamDiagnostics& diagnostics() const { return diagnostics_; }

 private:
  Status end_frame(std::string_view event_name, std::string_view data, bool done) {
    std::optional<std::string> event;
    if (!event_name.empty()) event = std::string(event_name);
    diagnostics_.frame_count = saturating_add(diagnostics_.frame_count, 1);
    remember_stream_excerpt(diagnostics_, "frame", event, data.size(), data);
    if (done) return {};
    ++frames_;
    return on_frame_(keeps_event_names_ ? event_name : std::string_view(), data);
  }

  bool keeps_event_names_;
  FrameFn on_frame_;
  StreamDiagnostics diagnostics_;
  SseFrameReader reader_;
  std::size_t frames_ = 0;
};

// Feeds `events` to the loop one chunk each, the pieces of a call starting at `first_piece`:
// times the whole stream, its first and its last 1,000 pieces and the slowest of the last;
// the times add up over the benchmark's iterations.
inline constexpr std::size_t kEdgePieces = 1000;

struct FeedTimes {
  double whole_us = 0;
  double head_us = 0;
  double tail_us = 0;
  double worst_tail_us = 0;
  std::size_t pieces = 0;
};

inline Status feed_events_timed(SseFrameLoop& loop, const std::vector<std::string>& events, std::size_t first_piece,
                                FeedTimes& times) {
  using micros = std::chrono::duration<double, std::micro>;
  times.pieces = events.size() - first_piece;
  const std::size_t head_end = first_piece + std::min(kEdgePieces, times.pieces);
  const std::size_t tail_from = events.size() - std::min(kEdgePieces, times.pieces);
  const auto started = SteadyClock::now();
  auto head_started = started;
  auto tail_started = started;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i == first_piece) head_started = SteadyClock::now();
    if (i == head_end) times.head_us += micros(SteadyClock::now() - head_started).count();
    if (i == tail_from) tail_started = SteadyClock::now();
    const auto before = i >= tail_from ? SteadyClock::now() : SteadyClock::time_point{};
    if (auto s = loop.on_chunk(events[i]); !s) return s;
    if (i >= tail_from) times.worst_tail_us = std::max(times.worst_tail_us, micros(SteadyClock::now() - before).count());
  }
  const auto ended = SteadyClock::now();
  if (head_end == events.size()) times.head_us += micros(ended - head_started).count();
  times.whole_us += micros(ended - started).count();
  times.tail_us += micros(ended - tail_started).count();
  return {};
}

// The per-piece counters: "us_per_{unit}" over the whole stream, "..._first1000" and
// "..._last1000", their ratio "last_to_first", and "us_worst_{unit}_last1000".
inline void report_piece_costs(benchmark::State& state, const FeedTimes& times, std::string_view unit) {
  const auto n = static_cast<double>(state.iterations());
  const auto edge = static_cast<double>(std::min(kEdgePieces, times.pieces));
  const std::string name(unit);
  const double first = times.head_us / n / edge;
  const double last = times.tail_us / n / edge;
  state.counters[name + "s"] = static_cast<double>(times.pieces);
  state.counters["us_per_" + name] = times.whole_us / n / static_cast<double>(times.pieces);
  state.counters["us_per_" + name + "_first1000"] = first;
  state.counters["us_per_" + name + "_last1000"] = last;
  state.counters["last_to_first"] = first > 0 ? last / first : 0;
  state.counters["us_worst_" + name + "_last1000"] = times.worst_tail_us;
}

// A body cut into chunks of `size` bytes, so frames straddle chunk boundaries.
inline std::vector<std::string> cut_into_chunks(const std::string& body, std::size_t size) {
  std::vector<std::string> chunks;
  for (std::size_t at = 0; at < body.size(); at += size) chunks.push_back(body.substr(at, size));
  return chunks;
}

// An emitter that builds nothing further and keeps nothing: the cost of producing the
// payloads stays in the measurement, the window's cost does not.
inline EventEmitter null_emitter() {
  return [](std::string_view event, std::string payload) {
    benchmark::DoNotOptimize(event.data());
    benchmark::DoNotOptimize(payload.data());
  };
}

// The JSON text of a `files` write whose content is plain lines, `bytes` long or a line
// more: the arguments (or input) a model streams for a large write.
inline std::string files_write_json(std::size_t bytes) {
  using json = nlohmann::json;
  const std::string line = "Generated report line with a \"quote\", a tab\tand plain words.\n";
  const std::size_t escaped_line = json(line).dump().size() - 2;
  const std::size_t frame = json{{"action", "write"}, {"path", "reports/summary.md"}, {"content", ""}}.dump().size();
  std::string content;
  for (std::size_t size = frame; size < bytes; size += escaped_line) content += line;
  return json{{"action", "write"}, {"path", "reports/summary.md"}, {"content", content}}.dump();
}

// The call writes its log under HOME: a scratch folder with the quiet log profile.
class ScratchHome {
 public:
  ScratchHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvet-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
    home_.emplace("HOME", path_.string());
    profile_.emplace("HALVET_LOG_PROFILE", "release");
    reset_log_state_for_tests();
  }
  ~ScratchHome() {
    reset_log_state_for_tests();
    profile_.reset();
    home_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

 private:
  std::filesystem::path path_;
  std::optional<ScopedEnv> home_;
  std::optional<ScopedEnv> profile_;
};

// One accepted request on the loopback server, after its head and body were read and a
// 200 event-stream head was sent. The body ends when the connection closes.
class SseConnection {
 public:
  explicit SseConnection(int fd) : fd_(fd) {}
  // Sends `bytes` as one write; returns the time taken right before the send.
  SteadyClock::time_point write(std::string_view bytes) {
    const auto at = SteadyClock::now();
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return at;
  }

  // Keeps the connection open until the client leaves, at most `limit`.
  void hold(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    const auto until = SteadyClock::now() + limit;
    char buf[4096];
    while (SteadyClock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0 && ::recv(fd_, buf, sizeof buf, 0) <= 0) return;
    }
  }

 private:
  int fd_;
};

// Serves one connection at a time on 127.0.0.1: reads the whole request (head and body),
// hands it and the connection to `handler` (on the server thread) and closes the connection
// when that returns. Small writes go out at once (no Nagle delay), as a streaming server
// sends them.
class LoopbackHttpServer {
 public:
  using Handler = std::function<void(const std::string& request, SseConnection&)>;
  explicit LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  bool readable(int fd) const {
    pollfd p{fd, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void serve() {
    while (readable(listen_fd_)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string request;
      if (read_request(fd, request)) {
        SseConnection connection(fd);
        handler_(request, connection);
      }
      ::close(fd);
    }
  }

  bool read_request(int fd, std::string& request) const {
    char buf[16384];
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    while (head_end == std::string::npos || request.size() < head_end + 4 + want) {
      if (!readable(fd)) return false;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      request.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
        std::string head = request.substr(0, head_end);
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        if (auto at = head.find("content-length:"); at != std::string::npos) want = std::stoul(head.substr(at + 15));
      }
    }
    return true;
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A loopback server that answers every request with an event-stream head and hands the
// connection to `handler` for the stream's body.
class LoopbackSseServer : public LoopbackHttpServer {
 public:
  using Handler = std::function<void(SseConnection&)>;
  explicit LoopbackSseServer(Handler handler)
      : LoopbackHttpServer([handler = std::move(handler)](const std::string&, SseConnection& connection) {
          connection.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
          handler(connection);
        }) {}
};

// Pairs the server's writes of text deltas with the `chat:progress` text items the route
// sends for them: the server writes a delta, then waits until the item arrived before the
// next, so each latency is one write to its own event.
class ProgressLatencyProbe {
 public:
  // The emitter for the call: stamps each text progress item.
  EventEmitter emitter() {
    return [this](std::string_view event, std::string payload) {
      if (event != kChatProgressEvent || payload.find(R"("type":"text")") == std::string::npos) return;
      const auto at = SteadyClock::now();
      std::lock_guard lock(mutex_);
      arrivals_.push_back(at);
      arrived_.notify_all();
    };
  }

  // Server side: writes `frame` and waits (up to 1 s) for the next text item; records the
  // latency, or a miss when none came.
  void write_and_wait(SseConnection& connection, std::string_view frame) {
    std::unique_lock lock(mutex_);
    const std::size_t before = arrivals_.size();
    lock.unlock();
    const auto written = connection.write(frame);
    lock.lock();
    if (arrived_.wait_for(lock, std::chrono::seconds(1), [&] { return arrivals_.size() > before; })) {
      latencies_ms_.push_back(std::chrono::duration<double, std::milli>(arrivals_[before] - written).count());
    } else {
      ++misses_;
    }
  }

  void reset() {
    std::lock_guard lock(mutex_);
    arrivals_.clear();
  }

  // median, p99 and max in milliseconds, and the number of deltas without an event.
  void report(benchmark::State& state) {
    std::lock_guard lock(mutex_);
    std::vector<double> sorted = latencies_ms_;
    std::sort(sorted.begin(), sorted.end());
    state.counters["deltas"] = static_cast<double>(sorted.size());
    state.counters["missed"] = static_cast<double>(misses_);
    if (sorted.empty()) return;
    const auto at = [&](double q) { return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))]; };
    state.counters["median_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = sorted.back();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<SteadyClock::time_point> arrivals_;
  std::vector<double> latencies_ms_;
  std::size_t misses_ = 0;
};

}  // namespace halvet::bench
