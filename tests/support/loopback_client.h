#pragma once
// HTTP client side of the shell tests: plain requests with full control over headers,
// and a reader of server-sent event streams.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvet::testing {

struct Reply {
  int status = 0;  // 0 when the request failed at the transport
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One keep-alive connection to 127.0.0.1:<port>.
class LoopbackClient {
 public:
  explicit LoopbackClient(int port);
  ~LoopbackClient();
  // `headers` may set Host; otherwise the correct loopback Host is sent.
  Reply send(const std::string& method, const std::string& target, const Headers& headers = {},
             const std::string& body = {}, const std::string& content_type = "application/json");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct SseEvent {
  std::string event;
  std::string data;
  std::string id;  // empty when the event carried none
};

// Subscribes to an event stream and collects its events on a thread of its own.
class SseReader {
 public:
  SseReader(int port, const std::string& target, const Headers& headers = {});
  ~SseReader();
  // Waits until the stream's response has started (the subscription is live). It returns as
  // soon as it is; the default bound is wide because a sanitized program on a loaded machine
  // can take seconds to answer its first request.
  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::optional<SseEvent> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the server has ended the stream.
  bool ended() const;
  int status() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvet::testing
