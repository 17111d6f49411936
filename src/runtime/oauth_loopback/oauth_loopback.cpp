/*
 * Runs a browser sign-in through a listener on the loopback address. Starting one binds the
 * socket, hands a task to a thread and puts a record into the shared slot; the thread redirects
 * the browser to the sign-in server, takes the code back, exchanges it for tokens and emits the
 * result. flow_mutex puts start, cancel and the taking of the verifier in sequence, while
 * slot_mutex covers only short accesses to the slot. The listener takes slot_mutex but not
 * flow_mutex, so it can finish while a caller holding flow_mutex waits for it.
 */
#include "runtime/oauth_loopback/oauth_loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "infra/crypto.h"
#include "infra/curl_url.h"
#include "infra/json.h"
#include "infra/saturating.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/unique_fd.h"
#include "platform/shell/request_head.h"
#include "runtime/oauth_loopback/oauth_pages.h"
#include "runtime/prefs.h"
#include "runtime/session/oauth_token.h"

namespace halvet {

namespace {

constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kHeadLimit = 16384;
// How often the listener looks at its stop token and deadline while it waits.
constexpr std::chrono::milliseconds kPollSlice{50};
// How long a stop waits for the thread before it detaches it and reports a timeout.
constexpr std::chrono::seconds kStopWait{3};
constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kStartPath = "/auth/start";
constexpr std::string_view kCallbackPath = "/auth/callback";

std::string system_error_text(int err) { return std::strerror(err); }

// One response: status line, Content-Length, Connection, the extra headers, the body.
// Write failures are dropped: the outcome is reported whether the browser stayed or not.
void write_oauth_http_response(int fd, int status, std::string_view reason,
                               const std::vector<std::pair<std::string_view, std::string>>& headers,
                               std::string_view body) {
  // Content-Length counts the bytes of the body. Header values are written as given, so a caller
  // must pass none that holds a line break.
  std::string out = concat("HTTP/1.1 ", status, " ", reason, "\r\nContent-Length: ", body.size(),
                           "\r\nConnection: close\r\n");
  for (const auto& [name, value] : headers) out += concat(name, ": ", value, "\r\n");
  out += "\r\n";
  out += body;
  std::string_view rest = out;
  while (!rest.empty()) {
    // Without MSG_NOSIGNAL, writing to a browser that has gone would raise SIGPIPE, which by
    // default ends the process. A send may also take only a part, hence the loop over the rest.
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  // Reads what the peer still sends (briefly), so that closing with unread bytes does not
  // reset the connection before the peer has read the answer.
  char sink[kReadChunk];
  std::size_t drained = 0;
  const MonoTime until = mono_now() + std::chrono::milliseconds(500);
  // Bounded by bytes (1 MiB) and by time, because this runs on the one listener thread and every
  // other connection waits meanwhile. The 50 ms poll brings the loop back to the clock when the
  // peer is silent.
  while (drained < (1u << 20) && mono_now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
}

void write_text(int fd, int status, std::string_view reason, std::string_view body) {
  write_oauth_http_response(fd, status, reason, {{"Content-Type", std::string(kPlain)}}, body);
}

void write_html(int fd, int status, std::string_view reason, std::string_view body) {
  write_oauth_http_response(fd, status, reason, {{"Content-Type", std::string(kHtml)}}, body);
}

std::string failed_result(std::string_view message) {
  OrderedJson out = OrderedJson::object();
  out["status"] = "failed";
  out["error"] = std::string(message);
  return to_json_text(out);
}

// The serialised token is spliced in unquoted, so it has to be a complete JSON value. Set as a
// string member it would be quoted and escaped.
std::string succeeded_result(const OAuthTokenResponse& token) {
  return concat("{\"status\":\"succeeded\",\"token\":", serialize_oauth_token_response(token), "}");
}

// This and the next text are emitted as they stand, without a serialiser, so an edit must keep
// them valid JSON.
constexpr std::string_view kCancelledResult = R"({"status":"cancelled"})";
constexpr std::string_view kExpiredResult = R"({"status":"expired","error":"Authorization timed out. Please try again."})";

// Splits before decoding, so an encoded "%26" stays inside its value. Order and duplicates are
// kept: "a=1&&b" gives ("a", "1") and ("b", ""), and "c=x=y" gives ("c", "x=y").
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop: for "a=1" amp becomes 3 and start
  // 4. An empty query takes one turn and adds nothing.
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    const std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      out.emplace_back(form_url_decode(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : form_url_decode(piece.substr(eq + 1)));
    }
    start = amp + 1;
  }
  return out;
}

// A request's method and target, as the head reader found them.
struct OAuthRequestLine {
  std::string method;
  std::string target;
};

// One connection of the listener: its head as read so far and when it must be in.
struct PendingHead {
  // The descriptor is owned here, so erasing the entry from the list closes the connection.
  UniqueFd fd;
  shell::RequestHeadReader head{kHeadLimit};
  // Set once when the connection is accepted. Arriving bytes do not extend it, so a client that
  // sends slowly gets no more time than a silent one.
  MonoTime deadline;
};

// What one read of a connection gave: keep reading, or its request line (or why it is
// unusable: the texts are never shown, every one is answered 400).
struct HeadRead {
  // While this is false, line holds only its empty default and must not be served.
  bool complete = false;
  Result<OAuthRequestLine> line = OAuthRequestLine{};
};

// Does a single read for each call, so one busy connection cannot keep the thread from the others;
// the head reader keeps the progress between calls.
HeadRead read_oauth_head_chunk(PendingHead& conn) {
  char chunk[kReadChunk];
  // MSG_DONTWAIT because poll can report a socket whose data is gone by the time it is read; a
  // blocking read would then halt the whole listener.
  const ssize_t n = ::recv(conn.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {true, fail("Failed to read OAuth callback request: " + system_error_text(errno))};
  }
  using Progress = shell::RequestHeadReader::Progress;
  // A read of 0 bytes means the peer has finished sending. The head reader then decides whether
  // what came so far is a request.
  const Progress progress =
      n > 0 ? conn.head.feed(std::string_view(chunk, static_cast<std::size_t>(n))) : conn.head.finish();
  if (progress == Progress::need_more) return {};
  if (progress == Progress::failed) return {true, fail("OAuth callback request is invalid: " + conn.head.error())};
  if (!is_valid_utf8(conn.head.received())) return {true, fail("OAuth callback request is not UTF-8")};
  return {true, OAuthRequestLine{conn.head.method(), conn.head.target()}};
}

bool is_loopback_peer(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
  }
  return false;
}

// Everything the listener thread owns.
struct ListenerTask {
  UniqueFd socket;
  std::string login_id;
  std::string oauth_state;
  std::string code_verifier;
  std::string language;
  // Weak because the state owns the pending record and the record owns the thread. A strong
  // pointer would close that ring and keep the state alive until the listener ended by itself.
  std::weak_ptr<OAuthLoopbackState> state;
  http::Options http;
  OAuthEventSink events;
  // The starting call overwrites both durations with those of the shared state; 300'000 ms is five
  // minutes.
  std::chrono::milliseconds lifetime{300'000};
  std::chrono::milliseconds read_timeout{10'000};  // per connection, for its head
  // Fulfilled as the thread's last step. The pending record holds the matching future, which lets
  // a stop wait with a time limit, as a join cannot.
  std::promise<void> done;
};

// How serving one connection ended: go on waiting, a final result, or a stop.
struct Served {
  // A stopped listener emits nothing, because whoever stopped it decides which event is sent, if
  // one is.
  enum class Next { keep_waiting, finished, stopped } next = Next::keep_waiting;
  std::string result;
};

// Requests that are malformed, use another method or path, or lack the right state are answered
// and leave the sign-in waiting. Only a failed authorize URL, a callback with the right state, or
// a stop ends it.
Served serve_oauth_request(ListenerTask& task, int fd, const Result<OAuthRequestLine>& line, std::stop_token stop) {
  if (!line) {
    write_text(fd, 400, "Bad Request", "Bad request");
    return {};
  }
  auto url = resolve_oauth_callback_url(line->target);
  if (!url) {
    write_text(fd, 400, "Bad Request", "Bad request");
    return {};
  }
  if (line->method != "GET") {
    write_text(fd, 405, "Method Not Allowed", "Method not allowed");
    return {};
  }

  if (url->path == kStartPath) {
    // The state is part of the start URL, so only someone who was given that URL is sent on. One
    // matching parameter is enough.
    bool state_ok = false;
    for (const auto& [name, value] : query_pairs(url->query)) {
      if (name == "state" && value == task.oauth_state) state_ok = true;
    }
    if (!state_ok) {
      write_text(fd, 400, "Bad Request", "Invalid sign-in state");
      return {};
    }
    // The environment is read when the browser arrives, not when the sign-in was started. Only the
    // hash of the verifier goes out here; the verifier itself is kept for the exchange.
    auto authorize = build_oauth_authorize_url(selected_environment_index(), task.oauth_state,
                                               pkce_code_challenge(task.code_verifier));
    if (!authorize) {
      const std::string message = oauth_user_message(authorize.error());
      write_html(fd, 500, "Sign-in failed", render_oauth_failure_page(task.language, message));
      return {Served::Next::finished, failed_result(message)};
    }
    write_oauth_http_response(fd, 302, "Found", {{"Location", *authorize}, {"Content-Type", std::string(kHtml)}},
                              render_oauth_message_page("Redirecting", "Redirecting to the sign-in page."));
    // The browser comes back with a new request on a new connection, since this one is closed, so
    // the listener must stay up.
    return {};
  }
  if (url->path != kCallbackPath) {
    write_text(fd, 404, "Not Found", "Not found");
    return {};
  }

  // Only the browser sent back by the sign-in server knows the state: a request without it,
  // from any other page or process, is answered and changes nothing.
  if (oauth_query_param(url->query, "state") != task.oauth_state) {
    write_text(fd, 400, "Bad Request", "Invalid sign-in state");
    return {};
  }
  std::optional<std::string> problem;
  std::string code;
  // An error wins even when a code came with it, and its description is preferred to the bare
  // error value. A code made only of blanks counts as missing.
  if (auto error = oauth_query_param(url->query, "error")) {
    auto description = oauth_query_param(url->query, "error_description");
    problem = "OAuth authorization failed: " + (description ? *description : *error);
  } else if (auto found = oauth_query_param(url->query, "code"); !found || trim(*found).empty()) {
    problem = "OAuth code is missing";
  } else {
    // Passed on untrimmed; the trimming above serves only the test for a blank code.
    code = std::move(*found);
  }
  // The state was right, so this is the real answer of the sign-in server and the attempt ends,
  // unlike the refusals above.
  if (problem) {
    const std::string message = oauth_user_message(*problem);
    write_html(fd, 400, "Sign-in failed", render_oauth_failure_page(task.language, message));
    return {Served::Next::finished, failed_result(message)};
  }
  // Runs on the listener thread, so other connections wait until it returns; the stop token is
  // handed on for that reason. The redirect URI has to be the one sent in the authorize URL.
  auto token = exchange_oauth_code_for_tokens(code, kOAuthRedirectUri, task.http, task.code_verifier, stop);
  // Tested before the token is looked at: after a stop neither success nor failure is reported,
  // and a token that did arrive is dropped.
  if (stop.stop_requested()) return {Served::Next::stopped, {}};
  if (!token) {
    const std::string message = oauth_user_message(token.error());
    write_html(fd, 500, "Sign-in failed", render_oauth_failure_page(task.language, message));
    return {Served::Next::finished, failed_result(message)};
  }
  // The page is written before the result goes back to the loop, so the browser has its answer
  // before the event is emitted.
  write_html(fd, 200, "Sign-in complete", render_oauth_success_page(task.language));
  return {Served::Next::finished, succeeded_result(*token)};
}

// One thread serves every connection: each has its own time for its head, so a client that
// connects and stays silent holds up nobody else.
void run_oauth_loopback_listener(ListenerTask task, std::stop_token stop) {
  // Measured on the monotonic clock, so a change of the system time does not move it. The record's
  // expires_at_ms is worked out separately from the wall clock.
  const MonoTime deadline = mono_now() + task.lifetime;
  const auto emit = [&](std::string_view payload) {
    if (task.events) task.events(kOAuthResultEvent, std::string(payload));
  };
  std::vector<PendingHead> conns;
  const auto time_out = [](PendingHead& conn) {
    write_text(conn.fd.get(), 408, "Request Timeout", "OAuth callback request timed out");
  };
  while (!stop.stop_requested()) {
    const MonoTime now_at = mono_now();
    // Comes before any serving, so a callback still waiting when the time is up gets the timeout
    // answer and is not exchanged.
    if (now_at >= deadline) {
      emit(kExpiredResult);
      break;
    }
    std::erase_if(conns, [&](PendingHead& conn) {
      if (now_at < conn.deadline) return false;
      time_out(conn);
      return true;
    });
    // Rebuilt on every turn, after the expired connections are gone: polls[0] is the listening
    // socket and polls[i + 1] belongs to conns[i]. Nothing may be added to or removed from conns
    // between here and the loop below.
    std::vector<pollfd> polls;
    polls.push_back({task.socket.get(), POLLIN, 0});
    for (const PendingHead& conn : conns) polls.push_back({conn.fd.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_at);
    // The remaining time is cut to whole milliseconds, so with 0.4 ms left it is 0; the added 1
    // keeps poll from returning at once and the loop from spinning. With plenty of time left the
    // wait is 51 ms.
    const int ready = ::poll(polls.data(), polls.size(), static_cast<int>(std::min(left, kPollSlice).count()) + 1);
    // Covers a quiet slice and an interrupted poll alike; both go back to the stop and deadline
    // tests.
    if (ready <= 0) continue;

    std::optional<Served> ended;
    // Runs from the back so that an erasure moves only entries already handled. With three
    // connections, removing conns[2] leaves polls[2] still matching conns[1].
    for (std::size_t i = conns.size(); i-- > 0;) {
      // Hang-ups and errors are read too. Left alone, such a connection would make every poll
      // return at once until its deadline.
      if ((polls[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      HeadRead read = read_oauth_head_chunk(conns[i]);
      if (!read.complete) continue;
      // Taken off the list before it is served, so it is closed at the end of this turn and the
      // final loop does not answer it a second time.
      PendingHead conn = std::move(conns[i]);
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      Served served = serve_oauth_request(task, conn.fd.get(), read.line, stop);
      if (served.next != Served::Next::keep_waiting) {
        ended = std::move(served);
        break;
      }
    }
    if (ended) {
      if (ended->next == Served::Next::finished) emit(ended->result);
      break;
    }
    // At most one new connection is accepted in a turn, after the waiting ones were read; others
    // stay in the socket's backlog.
    if ((polls[0].revents & POLLIN) == 0) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    UniqueFd conn(::accept4(task.socket.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
    // The peer may have gone between poll and accept, so a failure here does not end the sign-in.
    if (!conn) continue;
    if (!is_loopback_peer(peer)) {
      write_text(conn.get(), 403, "Forbidden", "Forbidden");
      continue;
    }
    // The clock is read anew because serving the connections above may have taken long, and that
    // time must not count against this client.
    conns.push_back(PendingHead{std::move(conn), shell::RequestHeadReader(kHeadLimit), mono_now() + task.read_timeout});
  }
  // The sign-in is over: whoever has not sent a request yet is answered and let go.
  for (PendingHead& conn : conns) time_out(conn);
  conns.clear();
  // Closed before the slot is cleared and before the promise is fulfilled: a new start goes ahead
  // on either sign and binds the same port.
  task.socket.reset();
  if (auto state = task.state.lock()) clear_pending_oauth_login_if_current(*state, task.login_id);
  // Comes last, so a waiter that sees it can join without a noticeable delay.
  task.done.set_value();
}

Result<UniqueFd> bind_loopback_listener() {
  const auto bind_failure = [](int err) {
    return fail(concat("Unable to start local OAuth callback on http://", kOAuthLoopbackHost, ":", kOAuthLoopbackPort,
                       ": ", system_error_text(err)));
  };
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return bind_failure(errno);
  // Lets the port be bound again while closed connections of an earlier sign-in still linger in
  // TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kOAuthLoopbackPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // errno is passed as an argument, and so read before the return closes fd and may change it.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return bind_failure(errno);
  if (::listen(fd.get(), 16) != 0) return bind_failure(errno);
  return fd;
}

}  // namespace

std::string oauth_loopback_start_json(const OAuthLoopbackStart& start) {
  OrderedJson out = OrderedJson::object();
  out["start_url"] = start.start_url;
  out["redirect_uri"] = start.redirect_uri;
  out["expires_at_ms"] = start.expires_at_ms;
  return to_json_text(out);
}

// Browsers send a target such as "/auth/callback?code=x", which the URL parser cannot take alone,
// so the listener's own origin is put in front. An absolute target is parsed as it is and its host
// is not compared; other forms, such as "*", are refused.
Result<OAuthTargetUrl> resolve_oauth_callback_url(std::string_view target) {
  if (target.empty()) return fail("OAuth callback request target is invalid");
  std::string absolute;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    absolute = std::string(target);
  } else if (target.front() == '/') {
    absolute = concat("http://", kOAuthLoopbackHost, ":", kOAuthLoopbackPort, target);
  } else {
    return fail("OAuth callback request target is invalid");
  }
  CurlUrlPtr url = parse_curl_url(absolute);
  if (!url) return fail("OAuth callback URL parse failed: not a valid URL");
  OAuthTargetUrl out;
  out.path = curl_url_part(url.get(), CURLUPART_PATH).value_or("/");
  out.query = curl_url_part(url.get(), CURLUPART_QUERY).value_or("");
  return out;
}

// The first of several equal names wins. A name without a value gives an empty string, which
// differs from the none of an absent name.
std::optional<std::string> oauth_query_param(std::string_view query, std::string_view name) {
  for (auto& [key, value] : query_pairs(query)) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

// The text can come straight from the callback's error_description, so it is cut to 240 before it
// reaches the page and the event.
std::string oauth_user_message(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return "Authorization failed. Please try again.";
  return std::string(first_chars(trimmed, 240));
}

// The hash is taken over the verifier's text, not over the 32 bytes that text encodes. The 32-byte
// digest without padding gives 43 characters.
std::string pkce_code_challenge(std::string_view code_verifier) {
  return base64url_encode(sha256_bytes(code_verifier), false);
}

Result<std::string> build_oauth_authorize_url(AuthEnv env, std::string_view oauth_state, std::string_view code_challenge) {
  const ServiceEnvironment& row = service_environment(env);
  const std::string base = oauth_server_url(row.auth_server_domain, "authorize");
  CurlUrlPtr parsed = parse_curl_url(base);
  const auto scheme = parsed ? curl_url_part(parsed.get(), CURLUPART_SCHEME) : std::nullopt;
  if (!parsed || !scheme || (ascii_lower(*scheme) != "https" && ascii_lower(*scheme) != "http")) {
    return fail("OAuth authorize URL parse failed: not an http(s) URL");
  }
  // The method must name the hash that pkce_code_challenge uses, or the server's comparison at the
  // exchange fails.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"client_id", std::string(row.auth_client_id)},
      {"response_type", "code"},
      {"redirect_uri", std::string(kOAuthRedirectUri)},
      {"scope", std::string(kOAuthScope)},
      {"state", std::string(oauth_state)},
      {"code_challenge", std::string(code_challenge)},
      {"code_challenge_method", "S256"},
  };
  // The result is built from the base text, not the parsed form. A base ending in "?x=1" is
  // continued with "&client_id=...", one without a query with "?client_id=...".
  const auto existing = curl_url_part(parsed.get(), CURLUPART_QUERY);
  return concat(base, existing ? "&" : "?", form_url_encode_pairs(pairs));
}

void store_pending_oauth_login(OAuthLoopbackState& state, std::shared_ptr<PendingOAuthLogin> record) {
  // Declared outside the locked block so that it is destroyed after the unlock. Dropping the last
  // owner joins the thread, and that thread may itself be waiting for slot_mutex to clear its
  // record.
  std::shared_ptr<PendingOAuthLogin> previous;
  {
    std::lock_guard lock(state.slot_mutex);
    previous = std::exchange(state.pending, std::move(record));
  }
  // A record dropped here has been stopped before; its thread is joined outside the lock.
}

// Whoever empties the slot under the lock takes over the record and its thread, so a stopper and
// the ending listener do not both handle it. The caller has to stop the listener it receives.
std::shared_ptr<PendingOAuthLogin> take_pending_oauth_login(OAuthLoopbackState& state) {
  std::lock_guard lock(state.slot_mutex);
  return std::exchange(state.pending, nullptr);
}

std::optional<OAuthLoopbackStart> read_pending_oauth_login(OAuthLoopbackState& state, std::uint64_t now_ms) {
  std::lock_guard lock(state.slot_mutex);
  // An expired record reads as none but stays in the slot; the next start takes it out and stops
  // it. The moment of expiry itself already counts as expired.
  if (!state.pending || now_ms >= state.pending->expires_at_ms) return std::nullopt;
  return OAuthLoopbackStart{state.pending->start_url, state.pending->redirect_uri, state.pending->expires_at_ms};
}

void clear_pending_oauth_login_if_current(OAuthLoopbackState& state, std::string_view login_id) {
  std::shared_ptr<PendingOAuthLogin> mine;
  {
    std::lock_guard lock(state.slot_mutex);
    // The slot may have been emptied or refilled by a later sign-in since this listener began, and
    // that record must stay.
    if (!state.pending || state.pending->login_id != login_id) return;
    mine = std::exchange(state.pending, nullptr);
  }
  // Called from the listener's own thread: the record must not join it.
  if (mine->listener.joinable() && mine->listener.get_id() == std::this_thread::get_id()) mine->listener.detach();
}

// Asks the thread to stop, sends the cancel event if a sink is given, and only then waits, so the
// event is not held back by a slow ending. An idle listener notices the request within about one
// poll slice.
Status stop_oauth_loopback_listener(std::shared_ptr<PendingOAuthLogin> pending, const OAuthEventSink* events) {
  if (!pending) return ok();
  pending->listener.request_stop();
  if (events && *events) (*events)(kOAuthResultEvent, std::string(kCancelledResult));
  if (!pending->listener.joinable()) return ok();
  // The thread may be in the middle of a token exchange or a write, so the wait is limited.
  if (pending->listener_done.valid() && pending->listener_done.wait_for(kStopWait) != std::future_status::ready) {
    // The detached thread can go on after the record is gone: it works on its own task and reaches
    // the shared state only through the weak pointer.
    pending->listener.detach();
    return fail("Timed out waiting for local OAuth listener to stop");
  }
  pending->listener.join();
  return ok();
}

Result<OAuthLoopbackStart> start_oauth_loopback_login(const std::shared_ptr<OAuthLoopbackState>& state,
                                                      std::optional<std::string_view> ui_language,
                                                      const http::Options& http, OAuthEventSink events) {
  // Held to the end, so of two simultaneous starts the second finds the first one's record instead
  // of failing on the occupied port.
  std::lock_guard flow(state->flow_mutex);
  const std::uint64_t now_ms = now_epoch_ms_clamped();
  // A sign-in still running is handed back unchanged; the language, HTTP options and event sink of
  // this call are then not used.
  if (auto pending = read_pending_oauth_login(*state, now_ms)) return *pending;
  if (auto expired = take_pending_oauth_login(*state)) {
    // No cancel event is sent, since a listener that runs out of time emits its own expiry result.
    // The old thread has to end first because it may still hold the port.
    if (Status st = stop_oauth_loopback_listener(std::move(expired), nullptr); !st) return fail(std::move(st.error()));
  }
  auto socket = bind_loopback_listener();
  if (!socket) return fail(std::move(socket.error()));

  ListenerTask task;
  task.socket = std::move(*socket);
  // Two separate values: the login id stays inside the process and tells records apart, while the
  // state travels through the browser and proves the callback.
  task.login_id = uuid_v4();
  task.oauth_state = uuid_v4();
  // RFC 7636: 32 random bytes as Base64url, 43 characters.
  task.code_verifier = base64url_encode(random_bytes(32), false);
  task.language = normalize_ui_language(ui_language).value_or("en");
  task.state = state;
  task.http = http;
  task.events = std::move(events);
  task.lifetime = state->lifetime;
  task.read_timeout = state->request_read_timeout;

  auto record = std::make_shared<PendingOAuthLogin>();
  record->login_id = task.login_id;
  record->start_url = concat("http://", kOAuthLoopbackHost, ":", kOAuthLoopbackPort, kStartPath, "?state=", task.oauth_state);
  record->redirect_uri = std::string(kOAuthRedirectUri);
  // Counted from the time read at the top. An overflow stops at the largest value instead of
  // wrapping to a time already past.
  record->expires_at_ms = saturating_add(now_ms, static_cast<std::uint64_t>(state->lifetime.count()));
  record->code_verifier = task.code_verifier;
  // The future and the copied fields must be taken before the task is moved into the thread below.
  record->listener_done = task.done.get_future().share();
  record->listener = std::jthread(
      [task = std::move(task)](std::stop_token stop) mutable { run_oauth_loopback_listener(std::move(task), stop); });
  // Copied out first, because the next line moves the record away.
  OAuthLoopbackStart out{record->start_url, record->redirect_uri, record->expires_at_ms};
  store_pending_oauth_login(*state, std::move(record));
  return out;
}

std::optional<std::string> take_pending_oauth_verifier(OAuthLoopbackState& state) {
  std::lock_guard flow(state.flow_mutex);
  // Expiry is not tested here: a record still in the slot gives its verifier even when its time is
  // up.
  auto pending = take_pending_oauth_login(state);
  if (!pending) return std::nullopt;
  // Copied before the record is handed to the stop, which may destroy it.
  std::string verifier = pending->code_verifier;
  // The code is exchanged by the caller: the listener, which would exchange it too, ends.
  (void)stop_oauth_loopback_listener(std::move(pending), nullptr);
  return verifier;
}

Status cancel_oauth_loopback_login(OAuthLoopbackState& state, const OAuthEventSink& events) {
  std::lock_guard flow(state.flow_mutex);
  auto pending = take_pending_oauth_login(state);
  // Without a sign-in under way the call succeeds and sends no event.
  if (!pending) return ok();
  // The slot is already empty at this point, so read_pending_oauth_login no longer offers a
  // sign-in that is ending.
  return stop_oauth_loopback_listener(std::move(pending), &events);
}

}  // namespace halvet
