/*
 * Talks to a program on a loopback port in two ways. LoopbackClient sends one request at a time
 * over a kept-alive connection and returns the answer. SseReader runs a long GET on its own
 * thread, where feed() cuts the incoming bytes into events and queues them, and the test thread
 * takes them with next(). The reader's mutex guards its buffer, queue and flags, and its condition
 * variable signals each change to them.
 */
#include "support/loopback_client.h"

#include <httplib.h>

#include <algorithm>

namespace halvet::testing {

namespace {
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}
}  // namespace

struct LoopbackClient::Impl {
  int port;
  httplib::Client client;
  explicit Impl(int p) : port(p), client("127.0.0.1", p) {
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    // Only a guard against a program that never answers: the slowest command a test sends (a
    // 40 MiB chat exported under the sanitizers) takes over a minute on a loaded machine.
    client.set_read_timeout(std::chrono::seconds(600));
  }
};

LoopbackClient::LoopbackClient(int port) : impl_(std::make_unique<Impl>(port)) {}
LoopbackClient::~LoopbackClient() = default;

Reply LoopbackClient::send(const std::string& method, const std::string& target, const Headers& headers,
                           const std::string& body, const std::string& content_type) {
  // Built by hand rather than through the client's Get or Post, so that any method and a caller's
  // own Host header can be sent.
  httplib::Request req;
  req.method = method;
  req.path = target;
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (lower(k) == "host") has_host = true;
    req.headers.emplace(k, v);
  }
  if (!has_host) req.headers.emplace("Host", "127.0.0.1:" + std::to_string(impl_->port));
  // POST and PUT carry their body and content type even when the body is empty; other methods do
  // so only with a body.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req.body = body;
    if (!content_type.empty()) req.headers.emplace("Content-Type", content_type);
  }
  auto res = impl_->client.send(req);
  Reply reply;
  // A failed exchange yields a default-constructed Reply rather than an exception.
  if (!res) return reply;
  reply.status = res->status;
  // Keys are lowercased so tests can look them up in one spelling; of a repeated header, the last
  // value wins.
  for (const auto& [k, v] : res->headers) reply.headers[lower(k)] = v;
  reply.body = res->body;
  return reply;
}

struct SseReader::Impl {
  std::mutex mutex;
  std::condition_variable cv;
  std::string buffer;
  std::deque<SseEvent> events;
  bool connected = false;
  bool ended = false;
  bool stop = false;
  int status = 0;
  std::thread thread;
  std::unique_ptr<httplib::Client> client;

  // Network pieces need not match event boundaries, so an unfinished block stays in the buffer.
  // After "data: a\n" nothing is queued; the next piece, "\ndata: b", completes event "a" and
  // leaves "data: b" waiting.
  void feed(const char* data, size_t len) {
    std::lock_guard lock(mutex);
    connected = true;
    buffer.append(data, len);
    size_t end;
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      std::string block = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      SseEvent ev;
      bool any = false;
      size_t start = 0;
      while (start <= block.size()) {
        size_t nl = block.find('\n', start);
        std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (line.starts_with("id: ")) {
          ev.id = line.substr(4);
        } else if (line.starts_with("event: ")) {
          ev.event = line.substr(7);
          any = true;
        } else if (line.starts_with("data: ")) {
          // Several data lines join with a line break: "data: a\ndata: b" gives "a\nb".
          if (!ev.data.empty()) ev.data += '\n';
          ev.data += line.substr(6);
          any = true;
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
      // A block with neither an event nor a data line, such as a keep-alive comment, is dropped.
      if (any) events.push_back(std::move(ev));
    }
    cv.notify_all();
  }
};

SseReader::SseReader(int port, const std::string& target, const Headers& headers)
    : impl_(std::make_shared<Impl>()) {
  impl_->client = std::make_unique<httplib::Client>("127.0.0.1", port);
  // A stream silent for 60 seconds fails the read, which ends the reader.
  impl_->client->set_read_timeout(std::chrono::seconds(60));
  impl_->client->set_tcp_nodelay(true);
  httplib::Headers h;
  bool has_host = false;
  for (const auto& [k, v] : headers) {
    if (lower(k) == "host") has_host = true;
    h.emplace(k, v);
  }
  if (!has_host) h.emplace("Host", "127.0.0.1:" + std::to_string(port));
  // The thread and its callbacks share ownership of the state through this copy.
  auto impl = impl_;
  impl_->thread = std::thread([impl, target, h] {
    auto res = impl->client->Get(
        target, h,
        [impl](const httplib::Response& r) {
          std::lock_guard lock(impl->mutex);
          impl->status = r.status;
          // Any status but 200 is recorded, then the false return aborts the transfer, so
          // wait_connected() reports failure.
          impl->connected = r.status == 200;
          impl->cv.notify_all();
          return r.status == 200;
        },
        [impl](const char* data, size_t len) {
          impl->feed(data, len);
          std::lock_guard lock(impl->mutex);
          return !impl->stop;
        });
    std::lock_guard lock(impl->mutex);
    // If the connection fails, status stays 0; setting ended still wakes waiting callers.
    if (res && impl->status == 0) impl->status = res->status;
    impl->ended = true;
    impl->cv.notify_all();
  });
}

// The flag ends the transfer at the next piece of data, and stopping the client breaks a read
// blocked on a silent stream; without that, the join could last until the read timeout.
SseReader::~SseReader() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->client->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

bool SseReader::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  // Ending counts as a wake-up too, so a refused connection does not use up the whole timeout.
  impl_->cv.wait_for(lock, timeout, [&] { return impl_->connected || impl_->ended; });
  return impl_->connected;
}

// Events queued before the stream ended are still handed out. An empty result means a timeout or a
// drained, ended stream; ended() tells which.
std::optional<SseEvent> SseReader::next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->events.empty() || impl_->ended; });
  if (impl_->events.empty()) return std::nullopt;
  SseEvent ev = std::move(impl_->events.front());
  impl_->events.pop_front();
  return ev;
}

bool SseReader::ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ended;
}

int SseReader::status() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->status;
}

}  // namespace halvet::testing
