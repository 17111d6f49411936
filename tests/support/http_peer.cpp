/*
 * Serves scripted HTTP answers on a loopback port and keeps a log of what clients sent. A route
 * wraps the test's handler: the wrapper copies the library's request into a PeerRequest, logs it,
 * runs the handler, then turns the PeerResponse into a fixed body or a chunked stream. One mutex
 * guards the log and the stopping flag, and one condition variable announces both, so tests
 * waiting for requests and handlers waiting for shutdown share it. Routes are added first, then
 * start() runs the accept loop; stop() raises the flag before it stops the server, so that waiting
 * handlers return and the join can finish.
 */
#include "support/http_peer.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace halvet::testing {
namespace {

// Folds only ASCII A to Z, independent of the locale, which is enough for header names.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

// Entries cpp-httplib adds to the request headers itself.
bool is_synthetic_header(std::string_view name) {
  // Left in, these would show up in the recorded headers as if the client had sent them.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

// Handlers and the server thread refer to this by plain pointer or reference, so it must outlive
// the joined thread; ~HttpPeer sees to that by calling stop() first.
struct HttpPeer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  bool started = false;
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // new request or stopping
  bool stopping = false;
  std::vector<PeerRequest> log;

  // Returns true after the full pause and false on stopping. A new request notifies the same
  // variable, but the predicate is checked again, so it does not cut the pause short.
  bool wait(std::chrono::milliseconds d) const {
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }
  void wait_until_stopping() const {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }
};

namespace {

class SinkWriter final : public ChunkWriter {
 public:
  SinkWriter(const HttpPeer& peer, httplib::DataSink& sink) : peer_(peer), sink_(sink) {}
  bool write(std::string_view data) override {
    // Failure latches: after one refused write, or once the peer is stopping, each later write
    // returns false without touching the sink.
    if (!ok_ || peer_.stopping()) return ok_ = false;
    if (data.empty()) return true;  // an empty chunk would end the body
    ok_ = sink_.write(data.data(), data.size());
    return ok_;
  }
  bool sleep(std::chrono::milliseconds d) override { return peer_.wait(d); }
  bool ok() const { return ok_; }

 private:
  const HttpPeer& peer_;
  httplib::DataSink& sink_;
  bool ok_ = true;
};

}  // namespace

// Each line of the data gets its own "data:" line: "a\nb" becomes "data: a\ndata: b\n\n", and
// empty data still yields one "data: " line. The text is built whole and written once, so an event
// goes out as one chunk.
bool ChunkWriter::event(std::string_view data, std::string_view name) {
  std::string text;
  if (!name.empty()) text += "event: " + std::string(name) + "\n";
  std::size_t start = 0;
  for (;;) {
    auto nl = data.find('\n', start);
    text += "data: " + std::string(data.substr(start, nl == std::string_view::npos ? nl : nl - start)) + "\n";
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  text += "\n";
  return write(text);
}

std::optional<std::string> PeerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> PeerRequest::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return std::nullopt;
}

HttpPeer::HttpPeer() : state_(std::make_shared<State>()) {
  auto& st = *state_;
  // A handler that hangs or streams with pauses holds its worker thread throughout, so the pool is
  // sized to serve other requests meanwhile.
  st.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Without keep-alive a stop is immediate; an idle kept-alive connection holds the
  // server's stop until the keep-alive timeout ends.
  st.server.set_keep_alive_max_count(1);
  st.server.set_keep_alive_timeout(1);
  st.port = st.server.bind_to_any_port("127.0.0.1");
  if (st.port <= 0) throw std::runtime_error("HttpPeer: cannot bind 127.0.0.1");
}

HttpPeer::~HttpPeer() { stop(); }

// Registers the handler inside a wrapper that records first and answers second. The peer's address
// is captured as well, which works because HttpPeer can be neither copied nor moved.
HttpPeer& HttpPeer::route(std::string method, std::string pattern, PeerHandler handler) {
  // The server owns these handlers, so they hold plain pointers back, not the shared state.
  State* state = state_.get();
  const HttpPeer* self = this;
  httplib::Server::Handler wrapped = [state, self, handler = std::move(handler)](const httplib::Request& req,
                                                                                  httplib::Response& res) {
    PeerRequest pr;
    pr.method = req.method;
    pr.path = req.path;
    pr.target = req.target;
    for (const auto& m : req.matches) pr.matches.push_back(m.str());
    for (const auto& [k, v] : req.headers)
      if (!is_synthetic_header(k)) pr.headers.emplace_back(k, v);
    for (const auto& [k, v] : req.params) pr.params.emplace_back(k, v);
    pr.body = req.body;
    pr.remote_addr = req.remote_addr;
    pr.remote_port = req.remote_port;
    {
      // Logged before the handler runs, so wait_for_requests() can see a request whose handler is
      // still hanging. The lock is released before the handler is called, since handlers may call
      // wait() or requests(), which take it too.
      std::lock_guard lock(state->mu);
      state->log.push_back(pr);
    }
    state->cv.notify_all();

    PeerResponse out;
    handler(pr, out);
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    if (out.stream) {
      // cpp-httplib compresses text bodies when the client accepts it, and its compressor
      // holds data back until the end; a stream must go out as written. The request object
      // is the server's own non-const one, handed to routes as const.
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      res.set_chunked_content_provider(out.content_type,
                                       [self, stream = std::move(out.stream)](size_t, httplib::DataSink& sink) {
                                         // One call produces the entire stream. done() sends the
                                         // closing chunk; returning false instead drops the
                                         // connection without it, so the client sees a cut body
                                         // rather than a complete one.
                                         SinkWriter writer(*self, sink);
                                         stream(writer);
                                         if (writer.ok()) sink.done();
                                         return writer.ok();
                                       });
    } else {
      res.set_content(out.body, out.content_type);
    }
  };
  auto& s = state_->server;
  auto add = [&](const std::string& m) {
    if (m == "GET") s.Get(pattern, wrapped);
    else if (m == "POST") s.Post(pattern, wrapped);
    else if (m == "PUT") s.Put(pattern, wrapped);
    else if (m == "PATCH") s.Patch(pattern, wrapped);
    else if (m == "DELETE") s.Delete(pattern, wrapped);
    else if (m == "OPTIONS") s.Options(pattern, wrapped);
    else throw std::invalid_argument("HttpPeer: unsupported method " + m);
  };
  // "*" registers the same wrapper once per method; an unknown method name throws instead of
  // leaving a route that never matches.
  if (method == "*") {
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) add(m);
  } else {
    add(method);
  }
  return *this;
}

void HttpPeer::start() {
  auto& st = *state_;
  // A second start() does nothing, and a stopped peer stays stopped.
  if (st.started || st.stopping) return;
  st.started = true;
  st.thread = std::thread([&st] { st.server.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  for (int i = 0; i < 500 && !st.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!st.server.is_running()) throw std::runtime_error("HttpPeer: server did not start");
}

// The flag goes up and waiters are woken before the server is stopped, because the join waits for
// running handlers; one still blocked in hang() would hold it forever.
void HttpPeer::stop() {
  auto& st = *state_;
  // Makes the destructor's call harmless after an explicit stop().
  if (st.stopping) return;
  // The listening socket is closed by the server's stop, which needs a running loop.
  if (!st.started) start();
  {
    std::lock_guard lock(st.mu);
    st.stopping = true;
  }
  st.cv.notify_all();
  st.server.stop();
  if (st.thread.joinable()) st.thread.join();
}

HttpPeer& HttpPeer::keep_alive(bool on) {
  // The count is requests per connection: 1 closes the connection after each response, 100 lets a
  // client reuse it.
  state_->server.set_keep_alive_max_count(on ? 100 : 1);
  return *this;
}

int HttpPeer::port() const { return state_->port; }

std::string HttpPeer::url(std::string_view path) const { return host_url("127.0.0.1", path); }

std::string HttpPeer::host_url(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(state_->port) + std::string(path);
}

std::vector<PeerRequest> HttpPeer::requests() const {
  // The copy is made under the lock, so the caller can read it while further requests arrive.
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::size_t HttpPeer::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->log.size();
}

bool HttpPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // Stopping also ends the wait, so the count is checked again afterwards: a stop with too few
  // requests gives false, while enough requests give true even when the peer is stopping.
  return state_->cv.wait_for(lock, timeout, [&] { return state_->log.size() >= n || state_->stopping; }) &&
         state_->log.size() >= n;
}

bool HttpPeer::wait(std::chrono::milliseconds d) const { return state_->wait(d); }

bool HttpPeer::stopping() const {
  std::lock_guard lock(state_->mu);
  return state_->stopping;
}

PeerHandler HttpPeer::text(int status, std::string body, std::string content_type) {
  // Captures by value, so the handler can answer repeatedly and outlive the arguments.
  return [=](const PeerRequest&, PeerResponse& res) {
    res.status = status;
    res.body = body;
    res.content_type = content_type;
  };
}

PeerHandler HttpPeer::redirect(int status, std::string location) {
  return [=](const PeerRequest&, PeerResponse& res) {
    res.status = status;
    res.headers.emplace_back("Location", location);
    res.body = "moved";
  };
}

// The handler keeps a plain pointer to this peer's state, so it belongs on this peer's routes. It
// sets the body "late" whether the delay ran out or the peer stopped, and leaves the status at its
// default.
PeerHandler HttpPeer::hang(std::chrono::milliseconds delay) {
  State* state = state_.get();
  return [state, delay](const PeerRequest&, PeerResponse& res) {
    if (delay.count() == 0) {
      state->wait_until_stopping();
    } else {
      state->wait(delay);
    }
    res.body = "late";
  };
}

}  // namespace halvet::testing
