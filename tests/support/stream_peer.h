#pragma once
// A scripted HTTP/1.1 stream server on 127.0.0.1 for tests. Each request takes the next
// script (the last one repeats): a status, headers, then steps of (delay, bytes) sent as
// HTTP chunks, then a clean end, an abort in mid-body (the connection is closed without
// the final chunk) or a connection held open until the client leaves or the peer stops.
// It records every request and when its client went away. Every connection is served on
// its own thread; stop() (or the destructor) ends them all and joins.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet::testing {

struct StreamStep {
  std::chrono::milliseconds delay{0};  // pause before the bytes go out
  std::string bytes;                   // one HTTP chunk; empty: only the pause
};

enum class StreamEnding { clean, abort, hold };

struct StreamScript {
  std::chrono::milliseconds head_delay{0};  // pause before the status line
  int status = 200;
  std::string reason = "OK";
  // Sent after the status line; "Content-Type: text/event-stream" when none is given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<StreamStep> steps;
  StreamEnding ending = StreamEnding::clean;
};

using StreamClock = std::chrono::steady_clock;

struct StreamPeerRecord {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  StreamClock::time_point received_at;
  std::vector<StreamClock::time_point> step_sent_at;       // one per step actually sent
  std::optional<StreamClock::time_point> client_closed_at;  // the client went away first
  std::optional<std::string> header(std::string_view name) const;
};

class StreamPeer {
 public:
  explicit StreamPeer(std::vector<StreamScript> scripts);
  ~StreamPeer();
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  std::string url(std::string_view path = "/") const;
  std::vector<StreamPeerRecord> requests() const;
  // Waits until request `index` has seen its client go away; false on timeout.
  bool wait_client_closed(std::size_t index, std::chrono::milliseconds timeout) const;
  void stop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvet::testing
