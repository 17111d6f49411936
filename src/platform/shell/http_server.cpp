// The only translation unit that includes Boost.Beast and Asio.
#include "platform/shell/http_server.h"
#include "platform/shell/request_head.h"

#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>

// Only the parts of Asio and Beast used here: the catch-all headers add a third to the parse.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "infra/json.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "platform/shell/app_core.h"
#include "platform/shell/command_lane.h"
#include "platform/shell/page_operations.h"

namespace halvet::shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kIoThreads = 2;
// Arguments of one shell operation.
constexpr std::size_t kShellBodyLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kDrainChunk = 16 * 1024;
// How long a refused request's unread body is drained so that the client reads the answer
// instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

// One answer of the server.
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  bool close = false;  // end the connection after this answer
};

Reply json_reply(int status, std::string json_text) {
  Reply r;
  r.status = status;
  r.body = std::move(json_text);
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

Reply error_reply(int status, std::string_view text) { return json_reply(status, to_json_text(Json(std::string(text)))); }

std::optional<std::string_view> header_of(const http::fields& fields, http::field name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> header_of(const http::fields& fields, std::string_view name) {
  auto it = fields.find(beast::string_view(name.data(), name.size()));
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::size_t count_of(const http::fields& fields, std::string_view name) {
  return fields.count(beast::string_view(name.data(), name.size()));
}

// Why a header block is refused with 400 before anything else looks at it.
std::optional<std::string> header_fault(const http::fields& fields) {
  for (const char* name : {"Host", "Origin", "Content-Length", kTokenHeader}) {
    if (count_of(fields, name) > 1) return std::string("duplicate ") + name + " header";
  }
  if (count_of(fields, "Content-Length") > 0 && count_of(fields, "Transfer-Encoding") > 0) {
    return std::string("both Content-Length and Transfer-Encoding");
  }
  return std::nullopt;
}

// A preview window draws documents nobody vetted, so its token reaches its own document
// only: the descriptor and the source of the id its label names ("document-preview-<id>"),
// and the fetch of a remote picture of it the user asked to see, whose address the core's
// guard judges as for any page.
bool is_preview_window(std::string_view window) { return window.starts_with(kPreviewLabelPrefix); }

bool is_preview_document_command(std::string_view name) {
  return name == "get_document_preview_descriptor" || name == "open_preview_source_document";
}

bool is_preview_command(std::string_view name) {
  return is_preview_document_command(name) || name == "fetch_remote_image_preview";
}

bool names_own_document(std::string_view window, const InvokePayload& payload) {
  if (payload.is_bytes || !payload.json || !payload.json->is_object()) return false;
  const Json* id = json_member(*payload.json, "documentId");
  return id && id->is_string() && id->get_ref<const std::string&>() == window.substr(kPreviewLabelPrefix.size());
}

// "/scheme/<name>/<rest>?<query>" -> ("<name>", "/<rest>?<query>") with the shell's own token
// parameter removed. The target has passed parse_request_target, so its raw segments are
// the canonical ones.
std::pair<std::string, std::string> scheme_parts(const RequestTarget& target) {
  constexpr std::string_view kPrefix = "/scheme/";
  const std::string_view decoded = std::string_view(target.path).substr(std::min(kPrefix.size(), target.path.size()));
  std::string name(decoded.substr(0, decoded.find('/')));
  std::string_view raw = target.raw_path;
  std::size_t slash = raw.find('/', 1);                                        // behind "scheme"
  slash = slash == std::string_view::npos ? slash : raw.find('/', slash + 1);  // behind the name
  std::string rest = slash == std::string_view::npos ? "/" : std::string(raw.substr(slash));
  std::string kept;
  for (std::size_t i = 0; i < target.params.size(); ++i) {
    if (target.params[i].first == "token") continue;
    if (!kept.empty()) kept += '&';
    kept += target.raw_params[i];
  }
  if (!kept.empty()) rest += "?" + kept;
  return {std::move(name), std::move(rest)};
}

void name_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

class Connection;

}  // namespace

struct LoopbackServer::Impl : std::enable_shared_from_this<Impl> {
  AppCore& core;  // alive while the I/O threads run (the core owns the server)
  std::weak_ptr<AppCore> core_ref;
  const ServerLimits limits;
  int port = 0;

  // Declared before the I/O context so that they outlive the connections it destroys.
  std::mutex mutex;
  std::condition_variable busy_cv;
  bool alive = true;      // false once stop() has joined the I/O threads
  bool opened = false;    // the set-up hook has returned
  bool stopping = false;
  std::uint64_t next_id = 1;
  std::size_t busy = 0;   // requests whose answer is not yet written
  // Connections waiting on work outside the I/O threads, by ticket.
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> held;
  std::vector<std::shared_ptr<Connection>> parked;  // waiting for open()
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections;
  // Connections that have not yet shown a valid token, oldest first (by accept serial).
  std::map<std::uint64_t, std::weak_ptr<Connection>> strangers;
  std::uint64_t next_serial = 1;

  asio::io_context ioc{kIoThreads};
  // The acceptor lives on a strand of its own: its accept handler (which starts the next
  // accept) and stop()'s close run on different I/O threads otherwise, and a close while
  // the next accept starts frees the socket's reactor state under it.
  tcp::acceptor acceptor{asio::make_strand(ioc)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  bool stopped = false;
  CommandLane lane;

  Impl(AppCore& c, ServerLimits l) : core(c), core_ref(c.weak_from_this()), limits(l) {}

  void accept();
  // Keeps a connection until its deferred answer arrives; returns the ticket.
  std::uint64_t hold(std::shared_ptr<Connection> connection);
  // Delivers a deferred answer from any thread.
  void complete(std::uint64_t ticket, Reply reply);
  void end_busy();
  void run_command(std::uint64_t ticket, std::string name, std::string window, std::string body, bool is_json,
                   std::stop_token stop);
};

namespace {

using Impl = LoopbackServer::Impl;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket, std::uint64_t serial)
      : server_(server),
        serial_(serial),
        stream_(std::move(socket)),
        buffer_(server.limits.header_bytes + kReadChunk),
        deadline_(stream_.get_executor()) {}

  ~Connection() {
    end_drop();
    stop_command();
    std::lock_guard lock(server_.mutex);
    if (busy_) {
      --server_.busy;
      server_.busy_cv.notify_all();
    }
    server_.connections.erase(this);
    server_.strangers.erase(serial_);
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

  void start() {
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    // Synchronous writes on the socket return would_block instead of waiting (send()).
    stream_.socket().non_blocking(true, ec);
    if (ec) return close_now();
    wait_request();
  }

  // Shutdown: connections between requests or still reading one are closed; those whose
  // answer is under way are left to finish it.
  void stop_if_idle() {
    if (state_ == State::waiting || state_ == State::reading || state_ == State::lingering) close_now();
  }

  void close_now() {
    if (state_ == State::closed) return;
    state_ = State::closed;
    end_drop();
    stop_command();
    if (subscriber_) end_stream();
    deadline_.cancel();
    if (write_timer_) write_timer_->cancel();
    if (ping_timer_) ping_timer_->cancel();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  // The server needs the slot of this stranger for a newer connection.
  void evict() { close_now(); }

  // Continues a request that waited for the set-up hook.
  void proceed() {
    if (state_ == State::closed) return;
    route();
  }

  void send(Reply reply) {
    if (state_ == State::closed) return;
    end_command_watch();
    state_ = State::writing;
    res_.emplace();
    res_->result(static_cast<unsigned>(reply.status));
    res_->version(11);
    res_->set(http::field::content_type, reply.content_type);
    res_->set("Referrer-Policy", "no-referrer");
    res_->set("X-Content-Type-Options", "nosniff");
    for (auto& [k, v] : reply.headers) res_->set(k, v);
    res_->body() = std::move(reply.body);
    bool stopping = false;
    {
      std::lock_guard lock(server_.mutex);
      stopping = server_.stopping;
    }
    const bool keep = keep_alive_ && !reply.close && !body_unread_ && !stopping;
    res_->keep_alive(keep);
    res_->prepare_payload();
    // What the socket takes at once is written now (the socket is non-blocking, see start());
    // only an answer larger than its send buffer waits for it on the I/O threads.
    serializer_.emplace(*res_);
    beast::error_code ec;
    http::write(stream_.socket(), *serializer_, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return on_written(ec, keep, true);
    stream_.expires_after(server_.limits.write_time);
    http::async_write(stream_, *serializer_, [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
      self->on_written(ec, keep, false);
    });
  }

 private:
  enum class State { waiting, reading, working, writing, streaming, lingering, closed };

  // ---- one request ---------------------------------------------------------------------

  void on_written(beast::error_code ec, bool keep, bool at_once) {
    end_busy();
    serializer_.reset();
    res_.reset();
    if (ec || state_ == State::closed) return close_now();
    if (!keep) return linger();
    // A pipelined request already in the buffer goes through the I/O queue, so that a
    // client sending many never nests one answer inside another.
    if (at_once && buffer_.size() > 0) {
      state_ = State::waiting;
      return asio::post(executor(), [self = shared_from_this()] {
        if (self->state_ == State::waiting) self->wait_request();
      });
    }
    wait_request();
  }

  void wait_request() {
    state_ = State::waiting;
    head_.reset();
    body_.reset();
    body_unread_ = false;
    // A stranger has head_time for its whole next head, quiet start included.
    head_deadline_.reset();
    if (!trusted_) head_deadline_ = Clock::now() + server_.limits.head_time;
    if (buffer_.size() > 0) return read_head();
    if (head_deadline_) {
      stream_.expires_at(std::min(*head_deadline_, Clock::now() + server_.limits.idle_time));
    } else {
      stream_.expires_after(server_.limits.idle_time);
    }
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || self->state_ == State::closed) return self->close_now();
      self->buffer_.commit(n);
      self->read_head();
    });
  }

  void read_head() {
    state_ = State::reading;
    head_.emplace();
    head_->header_limit(static_cast<std::uint32_t>(server_.limits.header_bytes));
    head_->body_limit(boost::none);  // bodies are capped per route, after the access decision
    stream_.expires_never();
    beast::error_code ec;
    if (parse_buffered(*head_, ec, [](const auto& parser) { return parser.is_header_done(); })) {
      timed_out_ = false;
      return on_head(ec);
    }
    Clock::time_point at = Clock::now() + server_.limits.header_time;
    if (head_deadline_) at = std::min(at, *head_deadline_);
    arm_deadline(at);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  // Feeds what the buffer already holds to `parser` until `complete` holds, it fails or it
  // needs more bytes; true unless it needs more. A request that arrived whole with earlier
  // bytes is handled at once: an asynchronous read of it would only queue its completion
  // behind every other connection's work on the I/O threads.
  template <class Parser, class Complete>
  bool parse_buffered(Parser& parser, beast::error_code& ec, Complete complete, std::size_t* used = nullptr) {
    while (!complete(parser) && buffer_.size() > 0) {
      const std::size_t n = parser.put(buffer_.data(), ec);
      buffer_.consume(n);
      if (used != nullptr) *used += n;
      if (ec == http::error::need_more) {
        ec = {};
        return false;
      }
      if (ec) return true;
    }
    return complete(parser);
  }

  // A read that passes `at` is cancelled and answered 408 (the stream's own timeouts would
  // close the socket before an answer could be written).
  void arm_deadline(Clock::time_point at) {
    timed_out_ = false;
    deadline_.expires_at(at);
    deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ != State::reading) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  void on_head(beast::error_code ec) {
    if (state_ == State::closed) return;
    deadline_.cancel();
    if (timed_out_) return refuse_slow("request header too slow");
    if (ec == http::error::header_limit || ec == asio::error::no_buffer_space) {
      return send(close_reply(431, "request header too large"));
    }
    if (ec.category() == http::make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream) {
      return send(close_reply(400, "malformed request"));
    }
    if (ec) return close_now();

    const auto& req = head_->get();
    keep_alive_ = req.keep_alive();
    has_body_ = head_->chunked() || (head_->content_length() && *head_->content_length() > 0);
    body_unread_ = has_body_;
    if (req.version() != 10 && req.version() != 11) return send(close_reply(400, "unsupported HTTP version"));
    if (auto fault = header_fault(req)) return send(close_reply(400, *fault));
    if (static_cast<std::size_t>(std::distance(req.begin(), req.end())) > server_.limits.header_fields) {
      return send(close_reply(431, "too many header fields"));
    }
    auto target = parse_request_target(std::string_view(req.target().data(), req.target().size()));
    if (!target) return send(close_reply(400, target.error()));
    target_ = std::move(*target);
    method_ = std::string(req.method_string());

    AccessRequest access;
    access.method = method_;
    access.target = &target_;
    access.host = header_of(req, http::field::host);
    access.origin = header_of(req, http::field::origin);
    access.sec_fetch_site = header_of(req, "Sec-Fetch-Site");
    access.token = header_of(req, kTokenHeader);
    const std::string dev_origin = server_.core.security.dev_origin.value_or("");
    AccessDecision decision = decide_access(
        access, server_.port, [this](std::string_view token) { return server_.core.label_for_token(token); },
        dev_origin);
    if (!decision.allowed()) return send(close_reply(decision.status, decision.error));
    route_ = decision.route;
    window_ = std::move(decision.window);
    if (!trusted_ && !window_.empty()) {
      trusted_ = true;
      std::lock_guard lock(server_.mutex);
      server_.strangers.erase(serial_);
    }

    state_ = State::working;
    {
      std::lock_guard lock(server_.mutex);
      if (!server_.opened && !server_.stopping) {
        // Requests wait for the set-up hook; stop() answers them if it never returns.
        start_busy_locked();
        server_.parked.push_back(shared_from_this());
        return;
      }
    }
    route();
  }

  void route() {
    if (stopping_now()) return send(close_reply(503, "shutting down"));
    switch (route_) {
      case Route::page: return route_page();
      case Route::events: return route_events();
      case Route::shell: return route_shell();
      case Route::ipc: return route_ipc();
      case Route::scheme: return route_scheme();
    }
  }

  bool stopping_now() {
    std::lock_guard lock(server_.mutex);
    return server_.stopping;
  }

  void route_page() {
    if (method_ != "GET") return send(error_reply(405, "method not allowed"));
    if (has_body_) return send(close_reply(400, "a GET request carries no body"));
    defer([path = target_.path](AppCore& core) {
      auto served = serve_decoded_asset(core.assets, path);
      if (!served) return error_reply(404, served.error());
      Reply r;
      r.content_type = std::move(served->content_type);
      r.body = std::move(served->body);
      if (served->key.ends_with(".html")) {
        const auto own = core.security.page_content_security_policies.find(served->key);
        const std::string& policy = own != core.security.page_content_security_policies.end()
                                        ? own->second
                                        : core.security.content_security_policy;
        if (!policy.empty()) r.headers.emplace_back("Content-Security-Policy", policy);
        r.headers.emplace_back("X-Frame-Options", "DENY");
      }
      return r;
    });
  }

  void route_events() {
    if (target_.path != "/events") return send(error_reply(404, "not found"));
    if (method_ != "GET") return send(error_reply(405, "method not allowed"));
    if (has_body_) return send(close_reply(400, "a GET request carries no body"));
    if (auto window = target_.param("window"); window && *window != window_) {
      return send(error_reply(403, "window does not match its token"));
    }
    open_stream();
  }

  void route_ipc() {
    if (method_ != "POST") return send(error_reply(405, "method not allowed"));
    std::string name = target_.path.size() > 5 ? target_.path.substr(5) : std::string();
    if (is_preview_window(window_) && !is_preview_command(name)) return send(error_reply(403, "not allowed: " + name));
    std::size_t cap = kDefaultBodyLimit;
    if (auto it = server_.core.body_limits.find(name); it != server_.core.body_limits.end()) cap = it->second;
    const auto type = header_of(head_->get(), http::field::content_type);
    const bool is_json = type && ascii_lower(std::string(*type)).starts_with("application/json");
    read_body(cap, [this, name = std::move(name), is_json](std::string body) mutable {
      command_stop_.emplace();
      watch_command_peer();
      const std::uint64_t ticket = server_.hold(shared_from_this());
      server_.lane.post([impl = server_.shared_from_this(), ticket, name = std::move(name), window = window_,
                         body = std::move(body), is_json, stop = command_stop_->get_token()]() mutable {
        impl->run_command(ticket, std::move(name), std::move(window), std::move(body), is_json, std::move(stop));
      });
    });
  }

  // ---- the page leaving while its command runs -----------------------------------------

  // The page sends nothing while it waits for a command's answer, so the socket turning
  // readable means it closed the connection (or half-closed it, which counts the same),
  // unless it pipelined its next request. The wait reads nothing, and the check right after
  // arming it catches a close that came before the wait was registered.
  void watch_command_peer() {
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        asio::bind_cancellation_slot(watch_signal_.slot(), [self = shared_from_this()](beast::error_code ec) {
          if (ec == asio::error::operation_aborted || self->state_ != State::working || !self->command_stop_) return;
          const PeerState peer = ec ? PeerState::gone : self->peer_state();
          if (peer == PeerState::gone) return self->stop_command();
          if (peer == PeerState::quiet) self->watch_command_peer();
          // PeerState::sent: the page is there and its next request waits in the socket.
        }));
    if (peer_state() == PeerState::gone) stop_command();
  }

  enum class PeerState { quiet, sent, gone };

  PeerState peer_state() {
    char byte = 0;
    const ssize_t n = ::recv(stream_.socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return PeerState::sent;
    if (n == 0) return PeerState::gone;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? PeerState::quiet : PeerState::gone;
  }

  // The answer is on its way: the command no longer needs the watch.
  void end_command_watch() {
    if (!command_stop_) return;
    watch_signal_.emit(asio::cancellation_type::terminal);
    command_stop_.reset();
  }

  void stop_command() {
    if (command_stop_) command_stop_->request_stop();
  }

  void route_scheme() {
    auto [name, rest] = scheme_parts(target_);
    SchemeRequest request;
    request.method = method_;
    request.uri = "http://" + name + ".localhost" + rest;
    request.window_label = window_;
    for (const auto& field : head_->get()) {
      const std::string key(field.name_string());
      if (ascii_iequals(key, kTokenHeader)) continue;
      request.headers.emplace_back(key, std::string(field.value()));
    }
    read_body(kDefaultBodyLimit, [this, name = std::move(name), request = std::move(request)](std::string body) mutable {
      request.body = std::move(body);
      defer([name = std::move(name), request = std::move(request)](AppCore& core) {
        auto it = core.schemes.find(name);
        if (it == core.schemes.end()) {
          Reply r = error_reply(404, "unknown scheme " + name);
          r.headers.emplace_back("Content-Security-Policy", "sandbox");
          return r;
        }
        SchemeResponse response = it->second(App(core.shared_from_this()), request);
        Reply r;
        r.status = response.status;
        r.content_type = "application/octet-stream";
        for (auto& [k, v] : response.headers) {
          if (ascii_lower(k).starts_with("access-control-") || ascii_iequals(k, "Content-Length")) continue;
          if (ascii_iequals(k, "Content-Type")) {
            r.content_type = std::move(v);
            continue;
          }
          r.headers.emplace_back(std::move(k), std::move(v));
        }
        // Scheme content is the user's documents: it never runs as the program's page,
        // is never sniffed into another type and is never cached.
        std::erase_if(r.headers, [](const auto& h) {
          return ascii_iequals(h.first, "Cache-Control") || ascii_iequals(h.first, "Content-Security-Policy") ||
                 ascii_iequals(h.first, "X-Content-Type-Options");
        });
        r.headers.emplace_back("Content-Security-Policy", "sandbox");
        r.headers.emplace_back("Cache-Control", "no-store");
        r.body = std::move(response.body);
        return r;
      });
    });
  }

  // POST /shell/<module>/<operation>: the grant is checked before any body byte is read,
  // so a refused call neither runs nor costs its upload.
  void route_shell() {
    // A shell built without a grant table offers the pages no operations of its own.
    if (!server_.core.permissions) return send(error_reply(404, "shell operation not available"));
    if (method_ != "POST") return send(error_reply(405, "method not allowed"));
    std::vector<std::string> parts;
    for (std::string_view rest = std::string_view(target_.path).substr(7); !rest.empty();) {
      const std::size_t slash = rest.find('/');
      parts.emplace_back(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    }
    AppCore& core = server_.core;
    if (parts.size() == 1 && parts[0] == "drop") return route_drop();
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
      return send(error_reply(404, "unknown shell operation"));
    }
    std::string module = std::move(parts[0]);
    std::string operation = std::move(parts[1]);
    const bool credentials = module == "credentials";
    if (credentials ? window_ != "main" : !(core.permissions && core.permissions->allows(module, operation, window_))) {
      return send(error_reply(403, "not allowed: " + module + "." + operation));
    }
    if (!credentials && is_unavailable_operation(module, operation)) {
      return send(error_reply(501, unavailable_text(module, operation)));
    }
    read_body(kShellBodyLimit, [this, module = std::move(module), operation = std::move(operation),
                                credentials](std::string body) mutable {
      Json args = Json::object();
      if (!trim(body).empty()) {
        auto parsed = parse_json_strict(body);
        if (!parsed) return send(error_reply(400, parsed.error()));
        if (!parsed->is_object()) return send(error_reply(400, "arguments must be a JSON object"));
        args = std::move(*parsed);
      }
      defer([module = std::move(module), operation = std::move(operation), credentials, args = std::move(args),
             window = window_](AppCore& core) {
        const App app(core.shared_from_this());
        PageAnswer a = credentials ? run_credential_operation(app, operation, args)
                                   : run_page_operation(app, window, module, operation, args);
        return json_reply(a.status, std::move(a.json));
      });
    });
  }

  // POST /shell/drop?name=<file name>: one dropped file, main window only. The body goes
  // straight to a temporary file in the drop's new folder and takes its name only when
  // complete; a body over the cap, too slow or cut off removes the folder.
  void route_drop() {
    if (window_ != "main") return send(error_reply(403, "not allowed: drop"));
    auto name = drop_file_name(target_.param("name").value_or(""));
    if (!name) return send(error_reply(400, name.error()));
    const std::size_t cap = server_.core.services.drop_limit;
    if (const auto length = head_->content_length(); length && *length > cap) {
      return send(close_reply(413, "payload too large"));
    }
    auto target = prepare_drop(App(server_.core.shared_from_this()), *name);
    if (!target) return send(error_reply(500, target.error()));
    drop_ = std::move(*target);
    const bool wants_continue = expects_continue();
    drop_body_.emplace(std::move(*head_));
    head_.reset();
    drop_body_->body_limit(static_cast<std::uint64_t>(cap));
    beast::error_code ec;
    drop_body_->get().body().open(drop_->partial.c_str(), beast::file_mode::write_new, ec);
    if (ec) {
      end_drop();
      return send(close_reply(500, "cannot write the dropped file"));
    }
    if (!has_body_) {
      state_ = State::reading;
      return drop_read_done();
    }
    begin_body(wants_continue, &Connection::read_drop_some);
  }

  void read_drop_some() {
    arm_body_deadline();
    http::async_read_some(stream_, buffer_, *drop_body_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->state_ == State::closed) return;
      self->deadline_.cancel();
      if (ec == http::error::body_limit) {
        self->end_drop();
        return self->send(close_reply(413, "payload too large"));
      }
      if (self->timed_out_) {
        self->end_drop();
        return self->refuse_slow("request body too slow");
      }
      if (ec) return self->close_now();
      self->body_received_ += n;
      if (!self->drop_body_->is_done()) return self->read_drop_some();
      self->drop_read_done();
    });
  }

  void drop_read_done() {
    body_unread_ = false;
    state_ = State::working;
    beast::error_code ec;
    drop_body_->get().body().file().close(ec);
    drop_body_.reset();
    DropTarget target = std::move(*drop_);
    drop_.reset();
    if (ec) {
      abandon_drop(target);
      return send(error_reply(500, "cannot write the dropped file"));
    }
    auto path = finish_drop(target);
    if (!path) return send(error_reply(500, path.error()));
    send(json_reply(200, to_json_text(Json{{"path", *path}})));
  }

  // Ends a drop that did not complete: its folder goes with whatever arrived.
  void end_drop() {
    if (drop_body_) {
      beast::error_code ec;
      drop_body_->get().body().file().close(ec);
      drop_body_.reset();
    }
    if (drop_) abandon_drop(*drop_);
    drop_.reset();
  }

  // Runs `work` on the task pool and answers with its reply.
  template <class Work>
  void defer(Work work) {
    const std::uint64_t ticket = server_.hold(shared_from_this());
    spawn([impl = server_.shared_from_this(), ticket, work = std::move(work)](std::stop_token) mutable {
      std::shared_ptr<AppCore> core = impl->core_ref.lock();
      if (!core) return impl->complete(ticket, close_reply(503, "shutting down"));
      Reply reply;
      try {
        reply = work(*core);
      } catch (const std::exception& e) {
        diag(DiagLevel::error, std::string("shell request failed: ") + e.what());
        reply = error_reply(500, "internal error");
      }
      impl->complete(ticket, std::move(reply));
    });
  }

  // ---- bodies --------------------------------------------------------------------------

  template <class Next>
  void read_body(std::size_t cap, Next next) {
    const auto length = head_->content_length();
    if (length && *length > cap) return send(close_reply(413, "payload too large"));
    if (!has_body_) {
      body_unread_ = false;
      return next(std::string());
    }
    const bool wants_continue = expects_continue();
    body_.emplace(std::move(*head_));
    head_.reset();
    body_->body_limit(static_cast<std::uint64_t>(cap));
    on_body_ = [next = std::move(next)](std::string body) mutable { next(std::move(body)); };
    begin_body(wants_continue, &Connection::read_body_some);
  }

  bool expects_continue() const {
    const auto expect = header_of(head_->get(), http::field::expect);
    return expect && ascii_iequals(*expect, "100-continue");
  }

  // Starts reading a request body: the rate clock starts now, and a client that waits for
  // "100 Continue" gets it first. `read_some` reads one piece and calls itself until done.
  void begin_body(bool wants_continue, void (Connection::*read_some)()) {
    state_ = State::reading;
    body_start_ = Clock::now();
    body_received_ = 0;
    if (!wants_continue) return (this->*read_some)();
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(server_.limits.write_time);
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this(), read_some](beast::error_code ec, std::size_t) {
                        if (ec || self->state_ == State::closed) return self->close_now();
                        ((*self).*read_some)();
                      });
  }

  // The body must keep arriving at the minimum rate after a grace period.
  void arm_body_deadline() {
    const auto allowed = server_.limits.body_grace + std::chrono::milliseconds(static_cast<std::int64_t>(
                                                          body_received_ * 1000 / std::max<std::size_t>(1, server_.limits.body_min_rate)));
    stream_.expires_never();
    arm_deadline(body_start_ + allowed);
  }

  void read_body_some() {
    beast::error_code ec;
    std::size_t used = 0;
    if (parse_buffered(*body_, ec, [](const auto& parser) { return parser.is_done(); }, &used)) {
      timed_out_ = false;
      return on_body_read(ec, used);
    }
    body_received_ += used;
    arm_body_deadline();
    http::async_read_some(stream_, buffer_, *body_, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (self->state_ == State::closed) return;
      self->deadline_.cancel();
      self->on_body_read(ec, n);
    });
  }

  void on_body_read(beast::error_code ec, std::size_t n) {
    if (ec == http::error::body_limit) return send(close_reply(413, "payload too large"));
    if (timed_out_) return refuse_slow("request body too slow");
    if (ec) return close_now();
    body_received_ += n;
    if (!body_->is_done()) return read_body_some();
    body_unread_ = false;
    state_ = State::working;
    auto next = std::move(on_body_);
    next(std::move(body_->get().body()));
  }

  static Reply close_reply(int status, std::string_view text) {
    Reply r = error_reply(status, text);
    r.close = true;
    return r;
  }

  void refuse_slow(std::string_view text) {
    // The client is slow: answer 408 and close without draining.
    body_unread_ = false;
    keep_alive_ = false;
    send(close_reply(408, text));
  }

  // Half-closes and reads away what the client still sends, so that it reads the answer.
  void linger() {
    state_ = State::lingering;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close_now();
    if (!drain_) drain_ = std::make_unique<char[]>(kDrainChunk);
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(drain_.get(), kDrainChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec || self->state_ == State::closed) return self->close_now();
                              self->drain();
                            });
  }

  // ---- busy accounting -----------------------------------------------------------------

  void start_busy_locked() {
    if (busy_) return;
    busy_ = true;
    ++server_.busy;
  }

 public:
  void start_busy() {
    std::lock_guard lock(server_.mutex);
    start_busy_locked();
  }

 private:
  void end_busy() {
    std::lock_guard lock(server_.mutex);
    if (!busy_) return;
    busy_ = false;
    --server_.busy;
    server_.busy_cv.notify_all();
  }

  // ---- event streams -------------------------------------------------------------------

  void open_stream() {
    auto sub = std::make_shared<Subscriber>();
    sub->window_label = window_;
    std::weak_ptr<Connection> weak = weak_from_this();
    sub->wake = [server = server_.weak_from_this(), weak, exec = executor()] {
      const std::shared_ptr<Impl> impl = server.lock();
      if (!impl) return;
      std::lock_guard lock(impl->mutex);
      if (!impl->alive) return;
      asio::post(exec, [weak] {
        if (auto self = weak.lock()) self->flush_events();
      });
    };
    std::vector<std::shared_ptr<Subscriber>> evicted;
    bool full = false;
    const auto last_event_id = header_of(head_->get(), "Last-Event-ID");
    const bool page_stream = header_of(head_->get(), kPageStreamHeader).has_value();
    {
      AppCore& core = server_.core;
      std::lock_guard lock(core.event_mutex);
      if (window_ == "main" && page_stream) {
        // The newest main page wins: one page runs the chat's timers and saves. The older
        // pages' streams are told so before they close, and do not reconnect. Streams that
        // are not a page's (tools, tests) are left alone.
        sub->page = true;
        const std::string superseded = format_sse("superseded", "null");
        for (const auto& s : core.subscribers) {
          if (s->window_label != window_ || !s->page) continue;
          std::lock_guard sub_lock(s->mutex);
          if (!s->closed) s->frames.push_back(superseded);
          evicted.push_back(s);
        }
      }
      std::shared_ptr<Subscriber> oldest;
      std::size_t same = 0;
      for (const auto& s : core.subscribers) {
        if (s->window_label != window_ || std::ranges::find(evicted, s) != evicted.end()) continue;
        ++same;
        if (!oldest || s->serial < oldest->serial) oldest = s;
      }
      if (same >= kMaxStreamsPerWindow && oldest) evicted.push_back(oldest);
      for (const auto& e : evicted) std::erase(core.subscribers, e);
      if (core.subscribers.size() >= kMaxSubscribers) {
        full = true;
      } else {
        sub->serial = ++core.next_subscriber_serial;
        // What the page missed goes first, under the same lock as its joining, so no event
        // falls between the replay and the live stream.
        if (last_event_id) {
          for (auto& frame : replay_frames(core, window_, *last_event_id)) sub->frames.push_back(std::move(frame));
        }
        core.subscribers.push_back(sub);
      }
    }
    // A reload gets its stream: the window's oldest one gives way.
    for (const auto& e : evicted) e->close();
    if (full) return send(error_reply(503, "too many event subscribers"));

    {
      std::lock_guard lock(server_.core.window_mutex);
      if (auto it = server_.core.windows.find(window_); it != server_.core.windows.end()) it->second.page_seen = true;
    }
    subscriber_ = std::move(sub);
    state_ = State::streaming;
    stream_.expires_never();
    write_timer_.emplace(executor());
    ping_timer_.emplace(executor());
    out_ =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\n"
        "X-Accel-Buffering: no\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n"
        "\r\n"
        ": connected\n\n";
    write_stream();
    watch_close();
    arm_ping();
  }

  // The page sends nothing on a stream: a read ends only when the page goes away.
  void watch_close() {
    if (!probe_) probe_ = std::make_unique<char[]>(kReadChunk);
    stream_.async_read_some(asio::buffer(probe_.get(), kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (self->state_ != State::streaming) return;
                              if (ec) return self->close_now();
                              self->watch_close();
                            });
  }

  void arm_ping() {
    ping_timer_->expires_after(server_.limits.keep_alive_ping);
    ping_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->state_ != State::streaming) return;
      if (!self->writing_) {
        self->out_ = ": ping\n\n";
        self->write_stream();
      }
      self->arm_ping();
    });
  }

 public:
  void flush_events() {
    if (state_ != State::streaming || writing_) return;
    bool closed = false;
    {
      std::lock_guard lock(subscriber_->mutex);
      closed = subscriber_->closed;
      while (!subscriber_->frames.empty()) {
        out_ += subscriber_->frames.front();
        subscriber_->frames.pop_front();
      }
    }
    // A closed stream still delivers what was queued before it closed (a "superseded").
    if (closed && out_.empty()) return close_now();
    if (!out_.empty()) write_stream();
  }

 private:
  void write_stream() {
    writing_ = true;
    write_timer_->expires_after(server_.limits.write_time);
    write_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && self->writing_) self->close_now();  // the page stopped reading
    });
    asio::async_write(stream_, asio::buffer(out_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->writing_ = false;
      self->out_.clear();
      if (self->state_ != State::streaming) return;
      self->write_timer_->cancel();
      if (ec) return self->close_now();
      self->flush_events();
    });
  }

  void end_stream() {
    std::shared_ptr<Subscriber> sub = std::move(subscriber_);
    subscriber_.reset();
    {
      std::lock_guard lock(sub->mutex);
      sub->closed = true;
      sub->frames.clear();
    }
    AppCore& core = server_.core;
    std::lock_guard lock(core.event_mutex);
    std::erase(core.subscribers, sub);
  }

  Impl& server_;
  const std::uint64_t serial_;
  // Set once a request carried a valid window token; a stranger until then.
  bool trusted_ = false;
  std::optional<Clock::time_point> head_deadline_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer deadline_;
  bool timed_out_ = false;
  State state_ = State::waiting;
  bool busy_ = false;

  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<http::request_parser<http::string_body>> body_;
  // A file drop under way: its parser writes into the drop's temporary file.
  std::optional<http::request_parser<http::file_body>> drop_body_;
  std::optional<DropTarget> drop_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::serializer<false, http::string_body>> serializer_;
  std::function<void(std::string)> on_body_;
  Clock::time_point body_start_;
  std::size_t body_received_ = 0;
  bool keep_alive_ = false;
  bool has_body_ = false;
  bool body_unread_ = false;
  RequestTarget target_;
  std::string method_;
  Route route_ = Route::page;
  std::string window_;
  std::unique_ptr<char[]> drain_;
  // Set while a command of this connection runs; stopped when the connection closes.
  std::optional<std::stop_source> command_stop_;
  asio::cancellation_signal watch_signal_;

  std::shared_ptr<Subscriber> subscriber_;
  std::optional<asio::steady_timer> write_timer_;
  std::optional<asio::steady_timer> ping_timer_;
  std::unique_ptr<char[]> probe_;
  std::string out_;
  bool writing_ = false;
};

}  // namespace

void LoopbackServer::Impl::accept() {
  // The handler runs on the acceptor's strand, as does stop()'s close.
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      std::shared_ptr<Connection> connection;
      std::shared_ptr<Connection> evicted;
      {
        std::lock_guard lock(mutex);
        if (!stopping) {
          // The oldest stranger makes room: a flood of idle sockets is pushed out by the
          // page's next connection instead of keeping it out.
          if ((strangers.size() >= limits.max_stranger_connections || connections.size() >= limits.max_connections) &&
              !strangers.empty()) {
            auto oldest = strangers.begin();
            evicted = oldest->second.lock();
            if (evicted) connections.erase(evicted.get());
            strangers.erase(oldest);
          }
          if (connections.size() < limits.max_connections) {
            const std::uint64_t serial = next_serial++;
            connection = std::make_shared<Connection>(*this, std::move(socket), serial);
            connections.emplace(connection.get(), connection);
            strangers.emplace(serial, connection);
          }
        }
      }
      if (evicted) asio::post(evicted->executor(), [evicted] { evicted->evict(); });
      if (connection) {
        asio::dispatch(connection->executor(), [connection] { connection->start(); });
      } else {
        beast::error_code ignored;
        socket.close(ignored);
      }
    } else if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
      // Out of descriptors: try again shortly rather than spinning.
      auto timer = std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([this, timer](beast::error_code) { accept(); });
      return;
    }
    accept();
  });
}

std::uint64_t LoopbackServer::Impl::hold(std::shared_ptr<Connection> connection) {
  connection->start_busy();
  std::lock_guard lock(mutex);
  const std::uint64_t ticket = next_id++;
  held.emplace(ticket, std::move(connection));
  return ticket;
}

void LoopbackServer::Impl::complete(std::uint64_t ticket, Reply reply) {
  std::lock_guard lock(mutex);
  if (!alive) return;
  auto it = held.find(ticket);
  if (it == held.end()) return;
  std::shared_ptr<Connection> connection = std::move(it->second);
  held.erase(it);
  // The posted handler owns the only reference once this returns, so the connection never
  // outlives the I/O context on this thread.
  asio::post(connection->executor(), [connection, reply = std::move(reply)]() mutable { connection->send(std::move(reply)); });
}

void LoopbackServer::Impl::run_command(std::uint64_t ticket, std::string name, std::string window, std::string body,
                                       bool is_json, std::stop_token stop) {
  std::shared_ptr<AppCore> core_ptr = core_ref.lock();
  if (!core_ptr) return complete(ticket, error_reply(503, "shutting down"));

  InvokePayload payload;
  if (is_json) {
    if (trim(body).empty()) {
      payload.json = std::make_shared<const Json>(Json::object());
    } else {
      auto parsed = parse_json_strict(body);
      if (!parsed) return complete(ticket, error_reply(400, parsed.error()));
      payload.json = std::make_shared<const Json>(std::move(*parsed));
    }
    std::string().swap(body);
  } else {
    payload.is_bytes = true;
    payload.bytes = std::move(body);
  }
  if (is_preview_window(window) && is_preview_document_command(name) && !names_own_document(window, payload)) {
    return complete(ticket, error_reply(403, "not allowed: " + name));
  }

  // The answer may come before the handler returns (a synchronous command) or after (a
  // task); a name the handler does not know is answered "not found" whatever the dropped
  // invocation's channel reports.
  struct Pending {
    std::mutex mutex;
    bool returned = false;
    std::optional<Reply> early;
  };
  auto pending = std::make_shared<Pending>();
  auto self = shared_from_this();
  auto channel = std::make_shared<CommandResponder::Channel>();
  channel->outcome->on_done = [self, ticket, pending](bool ok, std::string text) {
    Reply reply = ok ? json_reply(200, std::move(text)) : error_reply(400, text);
    {
      std::lock_guard lock(pending->mutex);
      if (!pending->returned) {
        pending->early = std::move(reply);
        return;
      }
    }
    self->complete(ticket, std::move(reply));
  };
  bool handled = false;
  {
    CommandInvocation invocation{name, std::move(payload), std::move(window), CommandResponder(std::move(channel)),
                                 core_ptr, std::move(stop)};
    if (core_ptr->command_handler) handled = core_ptr->command_handler(std::move(invocation));
  }
  std::optional<Reply> early;
  {
    std::lock_guard lock(pending->mutex);
    pending->returned = true;
    early = std::move(pending->early);
  }
  if (!handled) return complete(ticket, error_reply(404, "Command " + name + " not found"));
  if (early) complete(ticket, std::move(*early));
}

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() { stop(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::bind(AppCore& core, int port, bool fallback_to_free,
                                                             ServerLimits limits) {
  auto impl = std::make_shared<Impl>(core, limits);
  std::string reason;  // the system's text of the last failed step
  const auto try_bind = [&](int p) -> bool {
    beast::error_code ec;
    const auto failed = [&] {
      reason = ec.message();
      return false;
    };
    impl->acceptor.close(ec);
    impl->acceptor.open(tcp::v4(), ec);
    if (ec) return failed();
    // SO_REUSEADDR only (never SO_REUSEPORT: no other process may share the port).
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl->acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(p)), ec);
    if (ec) return failed();
    impl->acceptor.listen(std::max(128, static_cast<int>(asio::socket_base::max_listen_connections)), ec);
    return ec ? failed() : true;
  };
  bool bound = try_bind(port);
  if (!bound && port != 0 && fallback_to_free) {
    bound = try_bind(0);
    if (bound) {
      diag(DiagLevel::warn, "port " + std::to_string(port) + " is taken; serving on free port " +
                                std::to_string(impl->acceptor.local_endpoint().port()) +
                                " (page storage starts empty on this port)");
    }
  }
  if (!bound) return fail("cannot bind 127.0.0.1:" + std::to_string(port) + ": " + reason);
  impl->port = impl->acceptor.local_endpoint().port();
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

int LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::start() {
  Impl& s = *impl_;
  if (!s.threads.empty()) return;
  s.work.emplace(s.ioc.get_executor());
  s.accept();
  for (int i = 0; i < kIoThreads; ++i) {
    s.threads.emplace_back([&s] {
      name_thread("halvet-io");
      s.ioc.run();
    });
  }
}

void LoopbackServer::open() {
  std::vector<std::shared_ptr<Connection>> parked;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->opened || impl_->stopping) return;
    impl_->opened = true;
    parked.swap(impl_->parked);
  }
  for (auto& c : parked) asio::post(c->executor(), [c] { c->proceed(); });
}

void LoopbackServer::stop() {
  if (!impl_) return;
  Impl& s = *impl_;
  std::vector<std::shared_ptr<Connection>> parked;
  std::vector<std::shared_ptr<Connection>> open_connections;
  {
    std::lock_guard lock(s.mutex);
    if (s.stopped) return;
    s.stopped = true;
    s.stopping = true;
    parked.swap(s.parked);
    for (auto& [ptr, weak] : s.connections) {
      if (auto c = weak.lock()) open_connections.push_back(std::move(c));
    }
  }
  asio::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  for (auto& c : parked) asio::post(c->executor(), [c] { c->send(Reply{503, "application/json", to_json_text(Json("shutting down")), {}, true}); });
  s.core.close_subscribers();
  for (auto& c : open_connections) asio::post(c->executor(), [c] { c->stop_if_idle(); });
  parked.clear();
  open_connections.clear();

  // Commands under way get the grace to be answered.
  if (!s.threads.empty()) {
    std::unique_lock lock(s.mutex);
    s.busy_cv.wait_for(lock, s.limits.stop_grace, [&s] { return s.busy == 0; });
  }
  s.work.reset();
  s.ioc.stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : s.threads) {
    if (t.get_id() == self) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  s.threads.clear();
  s.lane.stop();
  std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> held;
  {
    std::lock_guard lock(s.mutex);
    s.alive = false;
    held.swap(s.held);
  }
  held.clear();
  {
    // The streams' wake-ups hold the server; none is needed once it has stopped.
    std::lock_guard lock(s.core.event_mutex);
    s.core.subscribers.clear();
  }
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

namespace halvet::shell {

struct RequestHeadReader::Impl {
  // Beast's header limit counts the fields after the request line; the whole head is held to
  // `limit` here as well.
  explicit Impl(std::size_t head_limit) : limit(head_limit) {
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limit, UINT32_MAX)));
  }
  std::size_t limit;
  http::request_parser<http::empty_body> parser;
  std::string received;
  std::size_t parsed = 0;  // bytes of `received` the parser has taken
  Progress progress = Progress::need_more;
  std::string method;
  std::string target;
  std::string error;

  Progress fail_with(const beast::error_code& ec) {
    error = ec.message();
    return progress = Progress::failed;
  }
  Progress complete() {
    const auto& req = parser.get();
    method = std::string(req.method_string());
    target = std::string(req.target());
    return progress = Progress::complete;
  }
};

RequestHeadReader::RequestHeadReader(std::size_t header_limit) : impl_(std::make_unique<Impl>(header_limit)) {}
RequestHeadReader::~RequestHeadReader() = default;
RequestHeadReader::RequestHeadReader(RequestHeadReader&&) noexcept = default;
RequestHeadReader& RequestHeadReader::operator=(RequestHeadReader&&) noexcept = default;

RequestHeadReader::Progress RequestHeadReader::feed(std::string_view bytes) {
  Impl& s = *impl_;
  s.received.append(bytes);
  if (s.progress != Progress::need_more) return s.progress;
  while (s.parsed < s.received.size()) {
    beast::error_code ec;
    const std::size_t n = s.parser.put(asio::buffer(s.received.data() + s.parsed, s.received.size() - s.parsed), ec);
    s.parsed += n;
    if (ec && ec != http::error::need_more) return s.fail_with(ec);
    if (s.parser.is_header_done()) {
      if (s.parsed > s.limit) return s.fail_with(http::error::header_limit);
      return s.complete();
    }
    if (ec || n == 0) break;
  }
  // Everything received belongs to a head that is not complete yet.
  if (s.received.size() > s.limit) return s.fail_with(http::error::header_limit);
  return Progress::need_more;
}

RequestHeadReader::Progress RequestHeadReader::finish() {
  Impl& s = *impl_;
  if (s.progress != Progress::need_more) return s.progress;
  beast::error_code ec;
  if (s.parser.got_some()) s.parser.put_eof(ec);
  return s.fail_with(ec ? ec : http::make_error_code(http::error::partial_message));
}

const std::string& RequestHeadReader::method() const { return impl_->method; }
const std::string& RequestHeadReader::target() const { return impl_->target; }
const std::string& RequestHeadReader::error() const { return impl_->error; }
const std::string& RequestHeadReader::received() const { return impl_->received; }

}  // namespace halvet::shell
