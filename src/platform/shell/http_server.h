#pragma once
// The loopback HTTP server that carries pages, commands, events and URI schemes between
// the browser and the core.
//
// Routes:  POST /ipc/<command>          command call (token required)
//          GET  /events?window=<label>  server-sent events (token required)
//          ANY  /scheme/<name>/<rest>   URI scheme handler (token required)
//          /shell/...                   the shell's own page operations (token required)
//          GET  anything else           pages and assets (no token)
// Every request needs a loopback Host with the port; foreign or "null" origins, cross-site
// fetches and OPTIONS are refused; no CORS header is ever sent (see request_access.h).
//
// The server is event-driven: a few I/O threads carry every connection. A command call runs
// on the server's own command workers (a synchronous command to its end, an asynchronous one
// until it is handed to the task pool), so a full task pool never holds up a cheap command;
// a scheme handler or a page runs on the task pool. An idle or slow connection costs memory
// and a file descriptor, never a thread.
#include <cstddef>
#include <memory>
#include <string>

#include "infra/result.h"
#include "platform/shell/app.h"
#include "platform/shell/request_access.h"

namespace halvet::shell {

struct AppCore;

inline constexpr int kDefaultShellPort = 28650;
// Body cap of a command or scheme request unless the command declares its own.
inline constexpr std::size_t kDefaultBodyLimit = 16u * 1024u * 1024u;
// Event streams open at once per window; a new one closes the window's oldest.
inline constexpr std::size_t kMaxStreamsPerWindow = 16;
// Event streams open at once in all.
inline constexpr std::size_t kMaxSubscribers = 128;
inline constexpr std::size_t kMaxQueuedEvents = 1024;

class LoopbackServer {
 public:
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Binds 127.0.0.1 on `port` (0 = any free port). When `fallback_to_free` is set and the
  // port is taken, binds a free port instead and warns.
  static Result<std::unique_ptr<LoopbackServer>> bind(AppCore& core, int port, bool fallback_to_free,
                                                      ServerLimits limits = {});

  int port() const;
  // Starts the I/O threads. Requests are read and checked, then wait until open().
  void start();
  // Lets waiting and later requests through (the set-up hook has returned).
  void open();
  // Stops accepting, ends the event streams, gives commands under way the stop grace to be
  // answered, then closes every connection and joins the threads. Requests still waiting
  // for open() are answered "shutting down".
  void stop();

  struct Impl;

 private:
  explicit LoopbackServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Port from HALVET_SHELL_PORT (default 28650); an invalid value falls back to the default.
int configured_shell_port();

}  // namespace halvet::shell
