#pragma once
// The loopback HTTP server that carries pages, commands, events and URI schemes between
// the browser and the core.
//
// Routes:  POST /ipc/<command>          command call (token required)
//          GET  /events?window=<label>  server-sent events (token required)
//          ANY  /scheme/<name>/<rest>   URI scheme handler (token required)
//          /shell/...                   reserved for the shell's own page operations
//          GET  anything else           pages and assets (no token)
// Every request needs a loopback Host with the port; foreign or "null" origins, cross-site
// fetches and OPTIONS are refused; no CORS header is ever sent.
#include <cstddef>
#include <memory>
#include <string>

#include "infra/result.h"

namespace halvet::shell {

struct AppCore;

inline constexpr int kDefaultShellPort = 28650;
inline constexpr std::size_t kMaxBodyBytes = 256u * 1024u * 1024u;
inline constexpr std::size_t kMaxSubscribers = 16;
inline constexpr std::size_t kMaxQueuedEvents = 1024;
inline constexpr const char* kTokenHeader = "X-Halvet-Token";

class LoopbackServer {
 public:
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 on `port` (0 = any free port). When `fallback_to_free` is set and the
  // port is taken, binds a free port instead and warns.
  static Result<std::unique_ptr<LoopbackServer>> bind(AppCore& core, int port, bool fallback_to_free);

  int port() const;
  // Starts accepting on a thread of its own.
  void start();
  // Stops accepting, ends the event streams and joins the thread.
  void stop();

 private:
  struct Impl;
  explicit LoopbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Port from HALVET_SHELL_PORT (default 28650); an invalid value falls back to the default.
int configured_shell_port();

}  // namespace halvet::shell
