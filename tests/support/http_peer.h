#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests: routes with handlers that can answer at
// once, redirect, hang, or stream chunks with pauses (server-sent events included). Every
// request is recorded. The server runs on its own threads; stop() (or the destructor)
// wakes handlers that wait through the writer or wait(), then joins. Built on cpp-httplib,
// which keeps request headers sorted by name; StreamPeer (support/stream_peer.h) records
// them as they were sent.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet::testing {

struct PeerRequest {
  std::string method;
  std::string path;                 // without the query
  std::string target;               // as sent: path and query
  std::vector<std::string> matches; // route pattern's capture groups ([0] = whole path)
  std::vector<std::pair<std::string, std::string>> headers;  // as received
  std::string body;
  std::string remote_addr;
  int remote_port = 0;
  // First value, names compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  // Query parameter value.
  std::optional<std::string> param(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> params;
};

// Streams the body of a response. write() sends one HTTP chunk at once.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // False when the client went away or the peer is stopping.
  virtual bool write(std::string_view data) = 0;
  // Pauses; false (early) when the peer is stopping.
  virtual bool sleep(std::chrono::milliseconds d) = 0;
  // Writes one server-sent event: "event: <name>\n" when a name is given, the data as
  // "data:" lines, then a blank line.
  bool event(std::string_view data, std::string_view name = {});
};

struct PeerResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type = "text/plain";
  std::string body;
  // When set, the body is sent chunked by this function instead of `body`; the head
  // (status and headers) goes out before it runs. Streamed bodies are never compressed.
  std::function<void(ChunkWriter&)> stream;
};

using PeerHandler = std::function<void(const PeerRequest&, PeerResponse&)>;

class HttpPeer {
 public:
  // Binds 127.0.0.1 on a free port at once (so url() works while routes are added).
  // Throws when it cannot.
  HttpPeer();
  ~HttpPeer();
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  // Adds a route; `pattern` is an ECMAScript regex matched against the whole path.
  // method: GET, POST, PUT, PATCH, DELETE, OPTIONS or "*" for all of these.
  // Add routes before start().
  HttpPeer& route(std::string method, std::string pattern, PeerHandler handler);

  // Lets clients keep connections open between requests (off by default: every response
  // closes its connection). With it on, stop() can take up to a second longer.
  HttpPeer& keep_alive(bool on);

  // Serves in the background; connections made before this wait in the listen queue.
  // A stopped peer does not start again.
  void start();
  void stop();

  int port() const;
  // "http://127.0.0.1:<port>" + path; host_url uses another host name (e.g. "localhost").
  std::string url(std::string_view path = "/") const;
  std::string host_url(std::string_view host, std::string_view path = "/") const;

  std::vector<PeerRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least n requests have arrived; false on timeout.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Waits inside a handler for d or until the peer stops; false when stopping.
  bool wait(std::chrono::milliseconds d) const;
  bool stopping() const;

  // Ready-made handlers.
  static PeerHandler text(int status, std::string body, std::string content_type = "text/plain");
  static PeerHandler redirect(int status, std::string location);
  // Answers after `delay` (or never, until the peer stops, when delay is zero).
  PeerHandler hang(std::chrono::milliseconds delay = std::chrono::milliseconds{0});

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace halvet::testing
