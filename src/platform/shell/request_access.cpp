/*
 * Turns a raw request target into a decoded path and parameters, then decides whether the request
 * may proceed and for which window. parse_request_target has to succeed first, because
 * decide_access reads the parsed target through a pointer it does not check. The decision takes
 * the route from the first path segment, checks method and headers on every route, and asks for a
 * window token on all but page routes.
 */
#include "platform/shell/request_access.h"

#include "infra/text.h"

namespace halvet::shell {

namespace {

// The unsigned parameter matters for UTF-8: bytes from 0x80 up would be negative as signed char
// and count as below 0x20.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Percent-decodes one piece; `plus_is_space` for query parameters. Fails on a bad escape or
// a control character, raw or decoded.
Result<std::string> decode_piece(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // "%2F" gives 2 * 16 + 15 = 47, a slash; an escape cut short by the end of the text yields
      // -1 and fails.
      const int hi = i + 1 < text.size() ? hex_digit_value(text[i + 1]) : -1;
      const int lo = i + 2 < text.size() ? hex_digit_value(text[i + 2]) : -1;
      if (hi < 0 || lo < 0) return fail("malformed percent escape");
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      c = ' ';
    }
    // Tested after decoding, so "%00" fails just like a raw NUL.
    if (is_control(static_cast<unsigned char>(c))) return fail("control character in request target");
    out += c;
  }
  return out;
}

}  // namespace

std::optional<std::string> RequestTarget::param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    // With a repeated name the first value wins.
    if (k == name) return v;
  }
  return std::nullopt;
}

Result<RequestTarget> parse_request_target(std::string_view target) {
  if (target.empty() || target.front() != '/') return fail("request target must be an absolute path");
  if (target.find('#') != std::string_view::npos) return fail("fragment in request target");
  RequestTarget out;
  const std::size_t q = target.find('?');
  out.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) out.raw_query = std::string(target.substr(q + 1));

  // The path, one raw segment at a time: a decoded "/" or "\" would change the segments.
  const std::string_view raw = out.raw_path;
  std::size_t start = 1;
  out.path = "/";
  while (true) {
    const std::size_t slash = raw.find('/', start);
    const std::string_view piece = raw.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const bool last = slash == std::string_view::npos;
    auto decoded = decode_piece(piece, false);
    if (!decoded) return fail(decoded.error());
    if (decoded->find('/') != std::string::npos || decoded->find('\\') != std::string::npos) {
      return fail("separator inside a path segment");
    }
    // Compared after decoding, so "%2e%2e" is refused as well as "..".
    if (*decoded == "." || *decoded == "..") return fail("dot segment in request path");
    // Only the last segment may be empty: "/" and "/a/" pass, "/a//b" fails.
    if (decoded->empty() && !last) return fail("empty segment in request path");
    out.path += *decoded;
    if (last) break;
    out.path += '/';
    start = slash + 1;
  }

  std::string_view query = out.raw_query;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    // Only the first "=" splits, so "k=a=b" has the value "a=b"; a part without one gets an empty
    // value.
    const std::size_t eq = part.find('=');
    auto key = decode_piece(part.substr(0, eq), true);
    if (!key) return fail(key.error());
    auto value = decode_piece(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!value) return fail(value.error());
    out.params.emplace_back(std::move(*key), std::move(*value));
    // Stays undecoded, at the same index as its decoded pair in params.
    out.raw_params.emplace_back(part);
  }
  return out;
}

// The path must not be empty, or substr(1) throws. The whole first segment has to match: "/ipc/x"
// is ipc, "/ipcx" is page.
Route route_of(std::string_view path) {
  const std::string_view rest = path.substr(1);
  const std::string_view first = rest.substr(0, rest.find('/'));
  if (first == "ipc") return Route::ipc;
  if (first == "events") return Route::events;
  if (first == "scheme") return Route::scheme;
  if (first == "shell") return Route::shell;
  return Route::page;
}

AccessDecision decide_access(const AccessRequest& request, int port,
                             const std::function<std::optional<std::string>(std::string_view token)>& window_of_token,
                             std::string_view extra_origin) {
  AccessDecision d;
  d.route = route_of(request.target->path);
  const auto refuse = [&d](int status, std::string text) {
    d.status = status;
    d.error = std::move(text);
    return d;
  };

  const std::string_view m = request.method;
  if (m != "GET" && m != "POST" && m != "PUT" && m != "DELETE" && m != "PATCH") {
    return refuse(403, "method not allowed");
  }
  const std::string port_text = std::to_string(port);
  const std::string host_ip = "127.0.0.1:" + port_text;
  const std::string host_name = "localhost:" + port_text;
  if (!request.host || (*request.host != host_ip && *request.host != host_name)) return refuse(403, "forbidden host");
  // A missing Origin passes; a present one must match exactly. The empty() test keeps an unset
  // extra_origin from matching an empty header.
  if (request.origin && *request.origin != "http://" + host_ip && *request.origin != "http://" + host_name &&
      (extra_origin.empty() || *request.origin != extra_origin)) {
    return refuse(403, "forbidden origin");
  }
  if (request.sec_fetch_site && *request.sec_fetch_site == "cross-site") return refuse(403, "cross-site request refused");
  if (d.route == Route::page) return d;

  const bool is_ipc = d.route == Route::ipc;
  std::optional<std::string> query_token = request.target->param("token");
  // On ipc a token in the query is refused even when request.token is set too.
  if (is_ipc && query_token) return refuse(401, "unauthorized");
  std::optional<std::string_view> token = request.token;
  // The query token is a GET-only fallback for a missing or empty request.token; the view points
  // into query_token, which has to outlive the lookup.
  if ((!token || token->empty()) && m == "GET" && query_token) token = *query_token;
  if (!token || token->empty()) return refuse(401, "unauthorized");
  std::optional<std::string> window = window_of_token(*token);
  if (!window) return refuse(401, "unauthorized");
  d.window = std::move(*window);
  return d;
}

}  // namespace halvet::shell
