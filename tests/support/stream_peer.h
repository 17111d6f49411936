#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests, written on bare sockets. A script is a
// status, headers, then steps of (delay, bytes) sent as HTTP chunks (or, for a script that
// is not chunked, as a plain body after a Content-Length), then a clean end, an abort in
// mid-body (the connection is closed without the final chunk), a reset (closed with
// SO_LINGER 0, so the client sees a connection reset) or a connection held open until the
// client leaves, the peer stops or the hold limit passes.
//
// Scripts are chosen one of three ways:
//   - a list: each request takes the next script, the last one repeats;
//   - routes: the first route whose method, path and predicate match the request takes
//     the next script of its queue;
//   - a handler: a function of the recorded request returns the script.
// With routes or a handler, a request nothing answers gets a 500 and is recorded as
// unscripted (`unscripted_requests()`), so the test can fail on it.
//
// It records every request, with its header lines in the order and spelling in which they
// arrived (HttpPeer's server keeps them sorted by name), and when its client went away.
// Every connection is served on its own thread with TCP_NODELAY and answers one request;
// stop() (or the destructor) ends them all and joins.
// No wait is unbounded: pauses and holds last at most `kMaxStreamWait`.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet::testing {

// The longest any single pause or hold of a script lasts.
inline constexpr std::chrono::milliseconds kMaxStreamWait{60'000};

struct StreamStep {
  std::chrono::milliseconds delay{0};  // pause before the bytes go out
  std::string bytes;                   // one HTTP chunk; empty: only the pause
};

enum class StreamEnding { clean, abort, hold, reset };

struct StreamScript {
  std::chrono::milliseconds head_delay{0};  // pause before the status line
  int status = 200;
  // The status line's reason phrase; none: the standard one for the status, empty when
  // the status has none (529). An empty reason gives "HTTP/1.1 529 \r\n".
  std::optional<std::string> reason;
  // Sent after the status line; a chunked script adds "Content-Type: text/event-stream"
  // when none is given.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<StreamStep> steps;
  StreamEnding ending = StreamEnding::clean;
  // How long a `hold` ending keeps the connection at most before closing it.
  std::chrono::milliseconds hold_limit = kMaxStreamWait;
  // false: the steps' bytes go out as they are, after "Content-Length: <their total size>"
  // unless the headers give a Content-Length of their own (one that promises more than
  // the body makes a body cut off).
  bool chunked = true;
};

// A reply sent whole, not chunked: the status, the headers and the body with its length.
StreamScript whole_reply(int status, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers = {});

using StreamClock = std::chrono::steady_clock;

struct StreamPeerRecord {
  std::string method;
  std::string target;
  // As received; values without their leading blanks, trailing blanks kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  StreamClock::time_point received_at;
  std::vector<StreamClock::time_point> step_sent_at;       // one per step actually sent
  std::optional<StreamClock::time_point> client_closed_at;  // the client went away first
  bool unscripted = false;  // no route or handler answered it; it got a 500
  std::optional<std::string> header(std::string_view name) const;
  std::string path() const;  // the target without its query
};

// Requests whose method (empty: any) and path (the target without its query; empty: any)
// match, and which `when` accepts when it is set, take the scripts in order. The last one
// repeats, unless `repeat_last` is false: then, once used up, the route matches no more.
struct ScriptRoute {
  std::string method = "POST";
  std::string path{};
  std::function<bool(const StreamPeerRecord&)> when{};
  std::vector<StreamScript> scripts{};
  bool repeat_last = true;
};

// Returns the script for a recorded request; none: unscripted. Calls are serialised.
using StreamHandler = std::function<std::optional<StreamScript>(const StreamPeerRecord&)>;

// The standard reason phrase of an HTTP status, "" when it has none (529).
std::string standard_reason(int status);

class StreamPeer {
 public:
  explicit StreamPeer(std::vector<StreamScript> scripts);
  explicit StreamPeer(std::vector<ScriptRoute> routes);
  explicit StreamPeer(StreamHandler handler);
  ~StreamPeer();
  StreamPeer(const StreamPeer&) = delete;
  StreamPeer& operator=(const StreamPeer&) = delete;

  std::string url(std::string_view path = "/") const;
  std::vector<StreamPeerRecord> requests() const;
  // The requests that got the 500 because no route or handler answered them.
  std::vector<StreamPeerRecord> unscripted_requests() const;
  // Waits until request `index` has seen its client go away; false on timeout.
  bool wait_client_closed(std::size_t index, std::chrono::milliseconds timeout) const;
  // Waits until request `index` has arrived and `steps` of its script's steps were sent;
  // false on timeout.
  bool wait_request(std::size_t index, std::chrono::milliseconds timeout, std::size_t steps = 0) const;
  void stop();

 private:
  struct State;
  void start(StreamHandler choose);
  std::shared_ptr<State> state_;
};

}  // namespace halvet::testing
