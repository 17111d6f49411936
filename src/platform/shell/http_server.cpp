// The only translation unit that includes cpp-httplib.
#include "platform/shell/http_server.h"

#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <charconv>
#include <thread>

#include "infra/crypto.h"
#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "infra/json.h"
#include "infra/text.h"
#include "platform/shell/app_core.h"

namespace halvet::shell {

namespace {

// Enough workers that the event subscribers (at most 16) never starve command calls.
constexpr std::size_t kServerThreads = 64;
constexpr auto kKeepAlivePing = std::chrono::seconds(15);

void set_error(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(to_json_text(Json(std::string(text))), "application/json");
}

// The raw (still percent-encoded) path of the request target.
std::string_view raw_path(const httplib::Request& req) {
  std::string_view target = req.target;
  return target.substr(0, target.find('?'));
}

bool has_query_token(const httplib::Request& req) { return req.has_param("token"); }

}  // namespace

struct LoopbackServer::Impl {
  AppCore& core;
  httplib::Server server;
  int port = 0;
  std::thread thread;
  std::atomic<bool> listen_ended{false};
  std::string host_ip;
  std::string host_name;
  std::string origin_ip;
  std::string origin_name;

  explicit Impl(AppCore& c) : core(c) {}

  void set_port(int p) {
    port = p;
    host_ip = "127.0.0.1:" + std::to_string(p);
    host_name = "localhost:" + std::to_string(p);
    origin_ip = "http://" + host_ip;
    origin_name = "http://" + host_name;
  }

  // Refusals that apply to every request: 403 with a reason, or nothing.
  std::optional<std::string> refuse_origin(const httplib::Request& req) const {
    if (req.method == "OPTIONS") return "method not allowed";
    const std::string host = req.get_header_value("Host");
    if (host != host_ip && host != host_name) return "forbidden host";
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin != origin_ip && origin != origin_name) return "forbidden origin";
    }
    if (req.get_header_value("Sec-Fetch-Site") == "cross-site") return "cross-site request refused";
    return std::nullopt;
  }

  // The calling window from the token: the header, or (where a browser cannot set
  // headers) the query parameter.
  std::optional<std::string> caller(const httplib::Request& req, bool query_allowed) const {
    std::string token = req.get_header_value(kTokenHeader);
    if (token.empty() && query_allowed) token = req.get_param_value("token");
    if (token.empty()) return std::nullopt;
    return core.label_for_token(token);
  }

  static bool carries_body(const httplib::Request& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    const std::string length = req.get_header_value("Content-Length");
    return !length.empty() && length != "0";
  }

  // Answers a refused request (403 for a foreign origin, 401 for a missing or wrong
  // token) and returns true; returns false when the request may proceed.
  bool refuse(const httplib::Request& req, httplib::Response& res) const {
    if (auto reason = refuse_origin(req)) {
      set_error(res, 403, *reason);
      return true;
    }
    const std::string_view path = raw_path(req);
    const bool needs_token = path.starts_with("/ipc/") || path == "/ipc" || path.starts_with("/events") ||
                             path.starts_with("/scheme/") || path.starts_with("/shell/");
    if (!needs_token) return false;
    // A token in an /ipc query would end up in histories and logs: refused outright.
    const bool is_ipc = path.starts_with("/ipc");
    const bool query_allowed = req.method == "GET" && !is_ipc;
    if ((is_ipc && has_query_token(req)) || !caller(req, query_allowed)) {
      set_error(res, 401, "unauthorized");
      return true;
    }
    return false;
  }

  void install_routes();
  void handle_ipc(const httplib::Request& req, httplib::Response& res);
  void handle_events(const httplib::Request& req, httplib::Response& res);
  void handle_scheme(const httplib::Request& req, httplib::Response& res);
  void handle_page(const httplib::Request& req, httplib::Response& res);
};

void LoopbackServer::Impl::install_routes() {
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  server.set_payload_max_length(kMaxBodyBytes);
  // SO_REUSEADDR only (never SO_REUSEPORT: no other process may share the port), and no
  // Nagle delay on small answers.
  server.set_socket_options([](int sock) {
    int one = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  });
  server.set_keep_alive_max_count(100000);
  // An idle keep-alive connection holds a worker and delays shutdown by up to this long.
  server.set_keep_alive_timeout(1);
  server.set_default_headers({{"Referrer-Policy", "no-referrer"}, {"X-Content-Type-Options", "nosniff"}});

  // Requests without a body are checked before routing. A refused request that carries a
  // body is checked by its route handler instead, once the body has been read: answering
  // before would leave the body in the stream and break the next request on a keep-alive
  // connection.
  server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!carries_body(req) && refuse(req, res)) return httplib::Server::HandlerResponse::Handled;
    core.wait_until_serving();
    if (core.shutting_down) {
      set_error(res, 503, "shutting down");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) {
      const char* text = res.status == 413 ? "payload too large" : res.status == 404 ? "not found" : "request failed";
      res.set_header("Cache-Control", "no-store");
      res.set_content(to_json_text(Json(text)), "application/json");
    }
  });

  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "internal error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    diag(DiagLevel::error, "shell request failed: " + what);
    set_error(res, 500, "internal error");
  });

  server.Post(R"(/ipc/(.*))", [this](const httplib::Request& req, httplib::Response& res) { handle_ipc(req, res); });
  server.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { handle_events(req, res); });
  const auto scheme = [this](const httplib::Request& req, httplib::Response& res) { handle_scheme(req, res); };
  server.Get(R"(/scheme/.*)", scheme);
  server.Post(R"(/scheme/.*)", scheme);
  server.Put(R"(/scheme/.*)", scheme);
  server.Delete(R"(/scheme/.*)", scheme);
  server.Patch(R"(/scheme/.*)", scheme);
  server.Get(R"(/shell/.*)", [](const httplib::Request&, httplib::Response& res) {
    set_error(res, 404, "shell operation not available");
  });
  server.Post(R"(/shell/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    if (!refuse(req, res)) set_error(res, 404, "shell operation not available");
  });
  server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle_page(req, res); });
}

void LoopbackServer::Impl::handle_ipc(const httplib::Request& req, httplib::Response& res) {
  if (refuse(req, res)) return;
  const std::string label = caller(req, false).value_or("");
  std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();

  InvokePayload payload;
  const std::string content_type = req.get_header_value("Content-Type");
  if (content_type.starts_with("application/json")) {
    if (trim(req.body).empty()) {
      payload.json = std::make_shared<const Json>(Json::object());
    } else {
      auto parsed = parse_json_strict(req.body);
      if (!parsed) {
        set_error(res, 400, parsed.error());
        return;
      }
      payload.json = std::make_shared<const Json>(std::move(*parsed));
    }
  } else {
    payload.is_bytes = true;
    payload.bytes = req.body;
  }

  auto channel = std::make_shared<CommandResponder::Channel>();
  auto outcome = channel->outcome;
  bool handled = false;
  {
    CommandInvocation invocation{name, std::move(payload), label, CommandResponder(std::move(channel)),
                                 core.shared_from_this()};
    if (core.command_handler) handled = core.command_handler(std::move(invocation));
  }
  if (!handled) {
    set_error(res, 404, "Command " + name + " not found");
    return;
  }
  std::unique_lock lock(outcome->mutex);
  while (!outcome->done) {
    if (core.shutting_down) {
      lock.unlock();
      set_error(res, 503, "shutting down");
      return;
    }
    outcome->cv.wait_for(lock, std::chrono::milliseconds(200));
  }
  if (outcome->ok) {
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(outcome->text, "application/json");
  } else {
    set_error(res, 400, outcome->text);
  }
}

void LoopbackServer::Impl::handle_events(const httplib::Request& req, httplib::Response& res) {
  const std::string label = caller(req, true).value_or("");
  if (req.has_param("window") && req.get_param_value("window") != label) {
    set_error(res, 403, "window does not match its token");
    return;
  }
  auto sub = std::make_shared<Subscriber>();
  sub->window_label = label;
  {
    std::lock_guard lock(core.event_mutex);
    if (core.subscribers.size() >= kMaxSubscribers) {
      set_error(res, 503, "too many event subscribers");
      return;
    }
    core.subscribers.push_back(sub);
  }
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Accel-Buffering", "no");
  AppCore* core_ptr = &core;
  res.set_chunked_content_provider(
      "text/event-stream",
      [sub, first = true](std::size_t, httplib::DataSink& sink) mutable {
        if (first) {
          first = false;
          static constexpr std::string_view hello = ": connected\n\n";
          return sink.write(hello.data(), hello.size());
        }
        std::string batch;
        {
          std::unique_lock lock(sub->mutex);
          sub->cv.wait_for(lock, kKeepAlivePing, [&] { return sub->closed || !sub->frames.empty(); });
          if (sub->closed && sub->frames.empty()) {
            lock.unlock();
            sink.done();
            return true;
          }
          while (!sub->frames.empty()) {
            batch += sub->frames.front();
            sub->frames.pop_front();
          }
        }
        if (batch.empty()) batch = ": ping\n\n";
        if (!sink.write(batch.data(), batch.size())) {
          std::lock_guard lock(sub->mutex);
          sub->closed = true;
          return false;
        }
        return true;
      },
      [core_ptr, sub](bool) {
        {
          std::lock_guard lock(sub->mutex);
          sub->closed = true;
        }
        std::lock_guard lock(core_ptr->event_mutex);
        std::erase(core_ptr->subscribers, sub);
      });
}

void LoopbackServer::Impl::handle_scheme(const httplib::Request& req, httplib::Response& res) {
  if (refuse(req, res)) return;
  // "/scheme/<name>/<rest>?<query>" -> "http://<name>.localhost/<rest>?<query>"
  std::string_view target = req.target;
  target.remove_prefix(std::string_view("/scheme/").size());
  const std::size_t slash = target.find_first_of("/?");
  const std::string name(target.substr(0, slash));
  std::string rest = slash == std::string_view::npos ? std::string() : std::string(target.substr(slash));
  if (rest.empty() || rest.front() == '?') rest.insert(0, "/");

  // The token query parameter is the shell's, not the handler's.
  if (auto q = rest.find('?'); q != std::string::npos) {
    std::string query = rest.substr(q + 1);
    std::string kept;
    std::size_t start = 0;
    while (start <= query.size()) {
      std::size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      std::string_view part(query.data() + start, end - start);
      if (!part.empty() && !part.starts_with("token=") && part != "token") {
        if (!kept.empty()) kept += '&';
        kept += part;
      }
      start = end + 1;
    }
    rest = rest.substr(0, q) + (kept.empty() ? std::string() : "?" + kept);
  }

  auto it = core.schemes.find(name);
  if (it == core.schemes.end()) {
    set_error(res, 404, "unknown scheme " + name);
    return;
  }
  SchemeRequest request;
  request.method = req.method;
  request.uri = "http://" + name + ".localhost" + rest;
  for (const auto& [k, v] : req.headers) {
    if (ascii_iequals(k, kTokenHeader)) continue;
    request.headers.emplace_back(k, v);
  }
  request.body = req.body;
  request.window_label = caller(req, true).value_or("");

  SchemeResponse response = it->second(App(core.shared_from_this()), request);
  res.status = response.status;
  std::string content_type = "application/octet-stream";
  for (auto& [k, v] : response.headers) {
    if (ascii_lower(k).starts_with("access-control-")) continue;
    if (ascii_iequals(k, "Content-Type")) {
      content_type = v;
      continue;
    }
    if (ascii_iequals(k, "Content-Length")) continue;
    res.set_header(k, v);
  }
  if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(response.body), content_type);
}

void LoopbackServer::Impl::handle_page(const httplib::Request& req, httplib::Response& res) {
  auto served = serve_asset(core.assets, raw_path(req));
  if (!served) {
    set_error(res, 404, served.error());
    return;
  }
  res.status = 200;
  res.set_content(std::move(served->body), served->content_type);
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(AppCore& core, int port, bool fallback_to_free) {
  auto impl = std::make_unique<Impl>(core);
  impl->install_routes();
  int bound = -1;
  if (port == 0) {
    bound = impl->server.bind_to_any_port("127.0.0.1");
  } else if (impl->server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  } else if (fallback_to_free) {
    bound = impl->server.bind_to_any_port("127.0.0.1");
    if (bound > 0) {
      diag(DiagLevel::warn, "port " + std::to_string(port) + " is taken; serving on free port " +
                                std::to_string(bound) + " (page storage starts empty on this port)");
    }
  }
  if (bound <= 0) return fail("cannot bind 127.0.0.1:" + std::to_string(port));
  impl->set_port(bound);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

int LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::start() {
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->listen_ended = true;
  });
  // A stop issued before the accept loop runs would be lost, so wait until it runs.
  while (!impl_->server.is_running() && !impl_->listen_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackServer::stop() {
  if (!impl_) return;
  // Requests still waiting for the set-up hook are released with "shutting down".
  {
    std::lock_guard lock(impl_->core.serving_mutex);
    impl_->core.shutting_down = true;
  }
  impl_->core.serving_cv.notify_all();
  impl_->core.close_subscribers();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int configured_shell_port() {
  auto value = env_get("HALVET_SHELL_PORT");
  if (!value) return kDefaultShellPort;
  std::string_view text = trim(*value);
  int port = -1;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || ptr != text.data() + text.size() || port < 0 || port > 65535) {
    diag(DiagLevel::warn, "HALVET_SHELL_PORT is not a port number; using " + std::to_string(kDefaultShellPort));
    return kDefaultShellPort;
  }
  return port;
}

}  // namespace halvet::shell
