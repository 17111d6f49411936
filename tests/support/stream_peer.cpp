/*
 * Runs a small HTTP server on a loopback port that answers each request from a script of timed
 * byte pieces and records what the client did. All three constructors reduce their input to one
 * handler and pass it to start, which opens the socket and launches an accepting thread; each
 * connection then gets a worker thread running serve for a single request. The workers share
 * State, where they log the request, each step sent and the moment the client left. Tests read
 * copies of those records or block on the condition variable until one reaches a given point. stop
 * ends the threads in order, and the destructor calls it too.
 */
#include "support/stream_peer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "infra/llm/llm_http/llm_http.h"

namespace halvet::testing {
namespace {

// The longest single poll, and so about how long an idle thread takes to notice that the peer is
// stopping.
constexpr std::chrono::milliseconds kSlice{10};

// The casts matter: tolower is undefined for negative values, which a plain char above 127 can be.
bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Chunk sizes are written in hexadecimal: 26 becomes "1a". The do loop makes 0 come out as "0"
// rather than an empty string.
std::string hex(std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), digits[n % 16]);
    n /= 16;
  } while (n != 0);
  return out;
}

// Caps scripted waits, so a mistaken delay cannot hang a test run.
std::chrono::milliseconds bounded(std::chrono::milliseconds d) { return std::min(d, kMaxStreamWait); }

// The answer to a request no route or handler took.
StreamScript unscripted_reply(const StreamPeerRecord& rec) {
  StreamScript script;
  script.status = 500;
  script.headers = {{"Content-Type", "text/plain"}};
  // The body names the method and target, so a client that prints the error shows which request
  // had no script.
  script.steps.push_back({std::chrono::milliseconds{0}, "no script for " + rec.method + " " + rec.target + "\n"});
  return script;
}

}  // namespace

// Turning chunked off makes serve announce a Content-Length, computed from the single step unless
// the headers already carry one.
StreamScript whole_reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  StreamScript script;
  script.status = status;
  script.headers = std::move(headers);
  script.steps.push_back({std::chrono::milliseconds{0}, std::move(body)});
  script.chunked = false;
  return script;
}

// A phrase that starts with '<' is treated as no phrase and becomes an empty reason.
std::string standard_reason(int status) {
  const std::string_view reason = http_reason_phrase(status);
  return reason.starts_with('<') ? std::string() : std::string(reason);
}

// The first matching header wins when a name occurs more than once.
std::optional<std::string> StreamPeerRecord::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequal(k, name)) return v;
  return std::nullopt;
}

// "/v1/x?a=1" gives "/v1/x"; without a '?' find returns npos and substr keeps the whole target.
std::string StreamPeerRecord::path() const { return target.substr(0, target.find('?')); }

// Shared by the accepting thread and the workers, each holding its own reference. mu guards
// records and workers, and cv announces changes to records. Where both locks are needed choose_mu
// is taken first, and that order must stay to avoid a deadlock. stopping is atomic because the
// loops read it without a lock.
struct StreamPeer::State {
  StreamHandler choose;
  std::mutex choose_mu;  // serialises record numbering and script choice
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Entries are only appended, so a worker can keep its index across a reallocation, which a
  // reference would not survive.
  std::vector<StreamPeerRecord> records;
  std::vector<std::thread> workers;
  std::thread acceptor;

  // Sleeps up to d while watching the client: false when it went away or the peer stops.
  bool wait_watching(int fd, std::chrono::milliseconds d) {
    const auto end = StreamClock::now() + bounded(d);
    for (;;) {
      if (stopping) return false;
      // Rounding up turns a remainder below one millisecond into a wait of 1; rounding down would
      // give 0 and make the loop spin until the end.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - StreamClock::now());
      const auto slice = std::clamp(left, std::chrono::milliseconds{0}, kSlice);
      pollfd p{fd, POLLIN | POLLRDHUP, 0};
      int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (rc > 0) {
        char byte;
        // MSG_PEEK tells a close from waiting data without consuming it: 0 is an orderly end, and
        // EAGAIN just means nothing to read.
        ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        // Unread bytes can still be queued ahead of a close, so the peek alone would miss it.
        if (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) return false;
        // Unexpected bytes from the client (a pipelined request): drain and go on.
        char buf[512];
        (void)::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      }
      // Tested after the poll, so even a wait of zero looks at the client once.
      if (StreamClock::now() >= end) return true;
    }
  }

  static bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one request (head and Content-Length body); false when the client leaves or
  // sends a Content-Length that is not a number.
  bool read_request(int fd, StreamPeerRecord& rec) {
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t want = 0;
    char buf[4096];
    for (;;) {
      // With the blank line at 60 and a Content-Length of 10, the request is complete at 60 + 4 +
      // 10 = 74 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      // Tested after each slice, so a client that connects and sends nothing cannot hold up stop.
      if (stopping) return false;
      if (rc <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
      // The head is parsed once, when its blank line first shows up; later rounds only gather the
      // body.
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        std::string_view head(data.data(), head_end);
        std::size_t eol = head.find("\r\n");
        std::string_view first = head.substr(0, eol);
        // In "POST /v1/x HTTP/1.1" the spaces are at 4 and 10, so the target starts at 5 and has
        // 10 - 4 - 1 = 5 characters.
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        rec.method = std::string(first.substr(0, sp1));
        rec.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
        std::size_t pos = eol == std::string_view::npos ? head.size() : eol + 2;
        while (pos < head.size()) {
          std::size_t next = head.find("\r\n", pos);
          if (next == std::string_view::npos) next = head.size();
          std::string_view line = head.substr(pos, next - pos);
          auto colon = line.find(':');
          if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            rec.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
          }
          pos = next + 2;
        }
        // Without the header want stays 0, and the request is complete at the end of its head.
        if (auto len = rec.header("content-length");
            len && std::from_chars(len->data(), len->data() + len->size(), want).ec != std::errc())
          return false;
      }
    }
    // Bytes beyond the declared length are left out of the recorded body.
    rec.body = data.substr(head_end + 4, want);
    return true;
  }

  // Callers must not hold mu, which is taken here. The notification wakes wait_client_closed.
  void note_closed(std::size_t index) {
    std::lock_guard lock(mu);
    records[index].client_closed_at = StreamClock::now();
    cv.notify_all();
  }

  // Closes with SO_LINGER 0: the kernel sends a RST instead of a FIN.
  static void reset_close(int fd) {
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd);
  }

  // Handles one connection from request to close: read, record, choose a script, send the head,
  // send the steps, then carry out the ending. alive turns false as soon as a send fails or a wait
  // sees the client leave, and the remaining steps are then skipped.
  void serve(int fd) {
    StreamPeerRecord rec;
    // A request that never became complete leaves no record and uses up no script.
    if (!read_request(fd, rec)) {
      ::close(fd);
      return;
    }
    rec.received_at = StreamClock::now();
    std::size_t index = 0;
    std::optional<StreamScript> chosen;
    {
      // Held across both the append and the choice: otherwise two simultaneous connections could
      // be recorded in one order and take their scripts in the other.
      std::lock_guard order(choose_mu);
      {
        // mu is released again before choose runs, so a slow handler does not block tests that
        // read or wait on the records.
        std::lock_guard lock(mu);
        index = records.size();
        records.push_back(rec);
        cv.notify_all();
      }
      chosen = choose(rec);
    }
    if (!chosen) {
      std::lock_guard lock(mu);
      records[index].unscripted = true;
    }
    const StreamScript script = chosen ? std::move(*chosen) : unscripted_reply(rec);
    // Closes that follow from stopping the peer are not noted, so client_closed_at stands for the
    // client's own departure.
    if (script.head_delay.count() > 0 && !wait_watching(fd, script.head_delay)) {
      if (!stopping) note_closed(index);
      ::close(fd);
      return;
    }
    std::string head = "HTTP/1.1 " + std::to_string(script.status) + " " +
                       script.reason.value_or(standard_reason(script.status)) + "\r\n";
    // Script headers go out first and replace the defaults below. A Content-Length from the script
    // is sent unchanged, so it may differ from the bytes that follow.
    bool has_type = false;
    bool has_length = false;
    for (const auto& [k, v] : script.headers) {
      if (iequal(k, "content-type")) has_type = true;
      if (iequal(k, "content-length")) has_length = true;
      head += k + ": " + v + "\r\n";
    }
    if (script.chunked) {
      if (!has_type) head += "Content-Type: text/event-stream\r\n";
      head += "Transfer-Encoding: chunked\r\n";
    } else if (!has_length) {
      std::size_t length = 0;
      for (const auto& step : script.steps) length += step.bytes.size();
      head += "Content-Length: " + std::to_string(length) + "\r\n";
    }
    head += "Connection: close\r\n\r\n";
    bool alive = send_all(fd, head);
    for (const auto& step : script.steps) {
      if (!alive) break;
      if (step.delay.count() > 0 && !wait_watching(fd, step.delay)) {
        alive = false;
        break;
      }
      // An empty step sends nothing, because a chunk of size 0 would end the chunked body, but it
      // is still recorded as sent.
      if (!step.bytes.empty())
        alive = send_all(fd, script.chunked ? hex(step.bytes.size()) + "\r\n" + step.bytes + "\r\n" : step.bytes);
      if (alive) {
        std::lock_guard lock(mu);
        // The number of these times is what wait_request compares with its steps argument.
        records[index].step_sent_at.push_back(StreamClock::now());
        cv.notify_all();
      }
    }
    if (alive) {
      switch (script.ending) {
        case StreamEnding::clean:
          // The zero-size chunk marks the body as complete, and shutting down the write side then
          // signals the end while the client's close can still be observed.
          if (script.chunked) send_all(fd, "0\r\n\r\n");
          ::shutdown(fd, SHUT_WR);
          // Give the client a moment to leave on its own, so its close is recorded.
          alive = wait_watching(fd, std::chrono::milliseconds{2000});
          break;
        // Closes without the final chunk, so a client reading a chunked body sees the stream break
        // off early.
        case StreamEnding::abort:
          break;
        case StreamEnding::hold: {
          // Keeps the connection open and silent until the client leaves, the peer stops or the
          // limit passes. Waiting in pieces of at most 50 ms lets all three be checked again.
          const auto until = StreamClock::now() + bounded(script.hold_limit);
          while (alive && !stopping && StreamClock::now() < until)
            alive = wait_watching(fd, std::min(std::chrono::milliseconds{50},
                                               std::chrono::ceil<std::chrono::milliseconds>(until - StreamClock::now())));
          break;
        }
        // Must return here: the descriptor is already closed, and a second close could hit one
        // that another thread has just been given.
        case StreamEnding::reset:
          reset_close(fd);
          return;
      }
    }
    if (!alive && !stopping) note_closed(index);
    ::close(fd);
  }
};

StreamPeer::StreamPeer(std::vector<StreamScript> scripts) : state_(std::make_shared<State>()) {
  // An empty list becomes one default script. With two scripts, three requests take numbers 0, 1
  // and 1, as the last one repeats.
  if (scripts.empty()) scripts.emplace_back();
  // Calls are serialised with the record numbering, so call n takes script n.
  start([scripts = std::move(scripts), next = std::size_t{0}](const StreamPeerRecord&) mutable {
    return std::optional<StreamScript>(scripts[std::min(next++, scripts.size() - 1)]);
  });
}

StreamPeer::StreamPeer(std::vector<ScriptRoute> routes) : state_(std::make_shared<State>()) {
  // Checked before start, so a bad route throws while no socket or thread exists yet.
  for (const auto& r : routes)
    if (r.scripts.empty()) throw std::invalid_argument("stream peer: route " + r.method + " " + r.path + " has no script");
  std::vector<std::size_t> used(routes.size(), 0);  // scripts taken per route
  start([routes = std::move(routes), used = std::move(used)](
            const StreamPeerRecord& rec) mutable -> std::optional<StreamScript> {
    const std::string path = rec.path();
    // Routes are tried in order and the first that fits answers. An empty method, path or
    // condition matches every request.
    for (std::size_t i = 0; i < routes.size(); ++i) {
      const ScriptRoute& r = routes[i];
      if (!r.method.empty() && r.method != rec.method) continue;
      if (!r.path.empty() && r.path != path) continue;
      if (r.when && !r.when(rec)) continue;
      // A used-up route without repeat_last is passed over, so a later route for the same path can
      // take the request.
      if (used[i] >= r.scripts.size() && !r.repeat_last) continue;
      // The counter may run past the end; the minimum then keeps picking the last script.
      return r.scripts[std::min(used[i]++, r.scripts.size() - 1)];
    }
    return std::nullopt;
  });
}

StreamPeer::StreamPeer(StreamHandler handler) : state_(std::make_shared<State>()) {
  if (!handler) throw std::invalid_argument("stream peer: empty handler");
  start(std::move(handler));
}

void StreamPeer::start(StreamHandler choose) {
  state_->choose = std::move(choose);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stream peer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back into addr, so test runs
  // do not collide.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("stream peer: bind failed");
  }
  state_->listen_fd = fd;
  state_->port = ntohs(addr.sin_port);
  state_->acceptor = std::thread([s = state_] {
    while (!s->stopping) {
      pollfd p{s->listen_fd, POLLIN, 0};
      // The short timeout returns control to the loop condition, since no connection may ever come
      // to end the wait.
      if (::poll(&p, 1, static_cast<int>(kSlice.count())) <= 0) continue;
      int client = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Small writes (one event each) go out at once rather than waiting on Nagle.
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lock(s->mu);
      // The worker's own reference to the state keeps records and locks alive for as long as it
      // runs.
      s->workers.emplace_back([s, client] { s->serve(client); });
    }
  });
}

StreamPeer::~StreamPeer() { stop(); }

void StreamPeer::stop() {
  // Only the first call does the work, so the destructor may follow an explicit stop.
  if (state_->stopping.exchange(true)) return;
  state_->cv.notify_all();
  // The accepting thread ends first, so no worker can be added after the list is taken below.
  if (state_->acceptor.joinable()) state_->acceptor.join();
  std::vector<std::thread> workers;
  {
    // The threads are moved out and joined without the lock, because a worker may need mu to
    // finish and would otherwise wait forever. The listening socket is closed last, when no thread
    // polls it.
    std::lock_guard lock(state_->mu);
    workers.swap(state_->workers);
  }
  for (auto& w : workers) w.join();
  ::close(state_->listen_fd);
}

std::string StreamPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

// Returns a copy taken under the lock, which later steps and closes do not update; ask again to
// see them.
std::vector<StreamPeerRecord> StreamPeer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<StreamPeerRecord> StreamPeer::unscripted_requests() const {
  std::lock_guard lock(state_->mu);
  std::vector<StreamPeerRecord> out;
  for (const auto& r : state_->records)
    if (r.unscripted) out.push_back(r);
  return out;
}

// With steps at 0 the wait ends once the request is recorded, before a script is even chosen. A
// higher number waits for that many sent steps; false means the timeout passed first.
bool StreamPeer::wait_request(std::size_t index, std::chrono::milliseconds timeout, std::size_t steps) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return index < state_->records.size() && state_->records[index].step_sent_at.size() >= steps;
  });
}

bool StreamPeer::wait_client_closed(std::size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The index is checked before the record is read, since the request may not have arrived yet.
  return state_->cv.wait_for(lock, timeout, [&] {
    return index < state_->records.size() && state_->records[index].client_closed_at.has_value();
  });
}

}  // namespace halvet::testing
