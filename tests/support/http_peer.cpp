#include "support/http_peer.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvet::testing {
namespace {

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
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

struct HttpPeer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  bool started = false;
  mutable std::mutex mu;
  mutable std::condition_variable cv;  // new request or stopping
  bool stopping = false;
  std::vector<PeerRequest> log;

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
  st.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Without keep-alive a stop is immediate; an idle kept-alive connection holds the
  // server's stop until the keep-alive timeout ends.
  st.server.set_keep_alive_max_count(1);
  st.server.set_keep_alive_timeout(1);
  st.port = st.server.bind_to_any_port("127.0.0.1");
  if (st.port <= 0) throw std::runtime_error("HttpPeer: cannot bind 127.0.0.1");
}

HttpPeer::~HttpPeer() { stop(); }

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
  if (method == "*") {
    for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) add(m);
  } else {
    add(method);
  }
  return *this;
}

void HttpPeer::start() {
  auto& st = *state_;
  if (st.started || st.stopping) return;
  st.started = true;
  st.thread = std::thread([&st] { st.server.listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  for (int i = 0; i < 500 && !st.server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (!st.server.is_running()) throw std::runtime_error("HttpPeer: server did not start");
}

void HttpPeer::stop() {
  auto& st = *state_;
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
  state_->server.set_keep_alive_max_count(on ? 100 : 1);
  return *this;
}

int HttpPeer::port() const { return state_->port; }

std::string HttpPeer::url(std::string_view path) const { return host_url("127.0.0.1", path); }

std::string HttpPeer::host_url(std::string_view host, std::string_view path) const {
  return "http://" + std::string(host) + ":" + std::to_string(state_->port) + std::string(path);
}

std::vector<PeerRequest> HttpPeer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

std::size_t HttpPeer::request_count() const {
  std::lock_guard lock(state_->mu);
  return state_->log.size();
}

bool HttpPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->log.size() >= n || state_->stopping; }) &&
         state_->log.size() >= n;
}

bool HttpPeer::wait(std::chrono::milliseconds d) const { return state_->wait(d); }

bool HttpPeer::stopping() const {
  std::lock_guard lock(state_->mu);
  return state_->stopping;
}

PeerHandler HttpPeer::text(int status, std::string body, std::string content_type) {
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


// ---- RawHttpPeer ---------------------------------------------------------------------

std::optional<std::string> RawPeerRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

struct RawHttpPeer::State {
  Handler handler;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<RawPeerRequest> log;
};

namespace {

constexpr std::size_t kRawHeadLimit = 1 << 20;

// Waits up to 2 s for readable data; false on timeout, error or stop.
bool wait_readable(int fd, const std::atomic<bool>& stopping) {
  for (int waited = 0; waited < 2000 && !stopping; waited += 50) {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 50);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
  return false;
}

bool read_more(int fd, std::string& buffer, const std::atomic<bool>& stopping) {
  if (!wait_readable(fd, stopping)) return false;
  char chunk[4096];
  ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one request from the connection; nothing when it broke off or was malformed.
std::optional<RawPeerRequest> read_raw_request(int fd, const std::atomic<bool>& stopping) {
  std::string buffer;
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > kRawHeadLimit || !read_more(fd, buffer, stopping)) return std::nullopt;
  }
  RawPeerRequest req;
  std::string_view head(buffer.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  req.method = std::string(request_line.substr(0, sp1));
  req.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::size_t content_length = 0;
  while (line_end != std::string_view::npos) {
    std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    std::string_view line = head.substr(start, line_end == std::string_view::npos ? std::string_view::npos : line_end - start);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    if (iequals(line.substr(0, colon), "content-length") &&
        std::from_chars(value.data(), value.data() + value.size(), content_length).ec != std::errc())
      return std::nullopt;
  }
  std::string body = buffer.substr(head_end + 4);
  while (body.size() < content_length) {
    if (!read_more(fd, body, stopping)) return std::nullopt;
  }
  req.body = body.substr(0, content_length);
  return req;
}

}  // namespace

RawHttpPeer::RawHttpPeer(Handler handler) : state_(std::make_unique<State>()) {
  auto& st = *state_;
  st.handler = handler ? std::move(handler) : [](const RawPeerRequest&) { return RawPeerReply{200, "OK", {}, "{}"}; };
  st.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st.listen_fd < 0) throw std::runtime_error("RawHttpPeer: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(st.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(st.listen_fd, 16) != 0 ||
      ::getsockname(st.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(st.listen_fd);
    throw std::runtime_error("RawHttpPeer: cannot bind 127.0.0.1");
  }
  st.port = ntohs(addr.sin_port);
  st.thread = std::thread([&st] {
    while (!st.stopping) {
      pollfd p{st.listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept4(st.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (auto req = read_raw_request(conn, st.stopping)) {
        {
          std::lock_guard lock(st.mu);
          st.log.push_back(*req);
        }
        RawPeerReply reply = st.handler(*req);
        std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
        for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
        // A Content-Length of the handler's own (e.g. one that promises more than the body)
        // replaces the true one.
        bool has_length = false;
        for (const auto& [k, v] : reply.headers) has_length = has_length || iequals(k, "content-length");
        if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n";
        out += reply.body;
        write_all(conn, out);
      }
      ::shutdown(conn, SHUT_RDWR);
      ::close(conn);
    }
  });
}

RawHttpPeer::~RawHttpPeer() { stop(); }

void RawHttpPeer::stop() {
  auto& st = *state_;
  st.stopping = true;
  if (st.thread.joinable()) st.thread.join();
  if (st.listen_fd >= 0) {
    ::close(st.listen_fd);
    st.listen_fd = -1;
  }
}

int RawHttpPeer::port() const { return state_->port; }

std::string RawHttpPeer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

std::vector<RawPeerRequest> RawHttpPeer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

}  // namespace halvet::testing
