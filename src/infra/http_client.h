#pragma once
// The program's only HTTP client: one request at a time per call, over libcurl.
//
// - Only http and https URLs, redirects included; TLS peers are always verified.
// - Redirects are followed here, not by libcurl, so that Authorization and Cookie headers
//   never travel to another origin (scheme, host or port). Once dropped they stay dropped
//   for the rest of the chain. 303 turns any method but HEAD into GET without a body;
//   301 and 302 turn POST into GET without a body; 307 and 308 keep method and body.
// - Non-2xx statuses are responses, not errors; callers classify them.
// - Error texts say what failed ("... timed out ...", "could not connect ...",
//   "too many redirects ...", "response too large ...", "invalid URL ...",
//   "unsupported URL scheme ..."). A stop request ends the call with exactly
//   "E_REQUEST_CANCELLED: request cancelled" (kRequestCancelled, ": request cancelled"),
//   promptly (the wait is woken, not polled).
// - Error texts name the host, never the path or query (which may carry keys).
// - Safe to call from any number of threads; each thread reuses its own libcurl handles,
//   so sequential requests on one thread share kept-alive connections.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/cancel.h"
#include "infra/result.h"

namespace halvet::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// Ordered; repeated names are kept.
using Headers = std::vector<Header>;

// First value of a header, names compared ASCII case-insensitively.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// A cookie store that requests share through Options::cookies: the cookies that servers
// set on its requests (Set-Cookie, on redirect hops too) are sent back on its later
// requests whose URL they match: the host exactly (or a subdomain, when the cookie names a
// Domain the host lies in), the path prefix, https only for Secure cookies. Max-Age 0 or
// less, or an Expires date in the past, removes a cookie. Requests without a store send and
// keep no cookies. In memory only; safe to use from several threads.
class CookieStore {
 public:
  CookieStore();
  ~CookieStore();
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;

  // The Cookie header value for a request to `url` ("a=1; b=2"), empty when none matches.
  std::string header_for(std::string_view url) const;
  // Keeps the set-cookie lines of a response to `url`.
  void keep_from(std::string_view url, const Headers& response_headers);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Options {
  // Time allowed to open the connection (TCP and TLS) of each hop.
  std::chrono::milliseconds connect_timeout{30'000};
  // Time allowed for the whole call, redirects included; 0 = no limit.
  std::chrono::milliseconds total_timeout{0};
  // Longest stretch without any byte received or sent (counted from the start of each
  // hop, so a slow connect counts too); 0 = no limit.
  std::chrono::milliseconds idle_timeout{0};
  // Time allowed from the start of the call until the final response's status line and
  // headers have arrived, connect phases and redirects included; 0 = no limit. Fails with
  // a text is_head_timeout recognises.
  std::chrono::milliseconds head_timeout{0};
  // Once the final head has arrived, the longest wait for the next body bytes, counted
  // afresh after every chunk; 0 = no limit. Fails with a text is_body_pause_timeout
  // recognises.
  std::chrono::milliseconds body_pause_timeout{0};
  // The cookie store of the requests that belong together; none: no cookies.
  std::shared_ptr<CookieStore> cookies;
  // When false, a redirect response is returned as it is.
  bool follow_redirects = true;
  // Redirects followed at most; the next one fails. 0 = a redirect fails.
  int max_redirects = 5;
  // For requests whose every header is the server's credential (configured API keys, a
  // session id): a redirect to another origin than the request's fails with
  // cross_origin_redirect_refusal instead of carrying them there.
  bool refuse_cross_origin_redirects = false;
  // Largest body accepted, in bytes after content decoding; 0 = no limit.
  std::size_t max_response_bytes = 0;
  // Sends Accept-Encoding for the codings libcurl supports and decodes the body.
  bool decompress = false;
  // Empty = "Halvet-Desktop/<version>". A User-Agent entry in the headers wins.
  std::string user_agent;
  // When false, libcurl's "Accept: */*" is not sent (an Accept entry in the headers is).
  bool default_accept = true;
  // For URLs a model chose: refuse to connect to a loopback, private, carrier-grade NAT,
  // link-local, unique-local, multicast, unspecified or cloud metadata address. The address
  // actually connected is checked (after name resolution, on every hop of a redirect
  // chain), and connections are never reused across requests. Through a proxy (chosen
  // from the environment as libcurl would, loopback hosts always direct) each hop's
  // target is judged by name instead, as named_target_refusal does. Fails with
  // private_address_refusal(host). A host in the allow list (ASCII case ignored) is exempt.
  bool refuse_private_addresses = false;
  std::vector<std::string> private_address_allowed_hosts;
  // When true, only https URLs are fetched: a redirect to another scheme fails with
  // "redirect to a non-HTTPS URL refused: <authority>".
  bool https_only = false;
  // PEM file of the certificate authorities that TLS peers are verified against; empty:
  // the system's store. Verification stays on either way.
  std::string ca_file;
};

// The standard reason phrase of a status code ("Not Found"), or none for a code without one.
std::optional<std::string_view> http_status_reason(int status);

// A body as text: decoded by the charset that the Content-Type value names (through
// iconv), as UTF-8 when it names none or one the system does not know; every undecodable
// byte becomes U+FFFD.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type);

// The host of an absolute URL (any scheme), ASCII lower-cased, IPv6 hosts in brackets;
// none when the URL does not parse or has no host.
std::optional<std::string> url_host(std::string_view url);

// True for the failure texts of Options::head_timeout and Options::body_pause_timeout.
bool is_head_timeout(std::string_view text);
bool is_body_pause_timeout(std::string_view text);

// "redirect to another origin refused: <from authority> to <to authority>".
std::string cross_origin_redirect_refusal(std::string_view from, std::string_view to);

// "refused: <host> resolves to a local or private address".
std::string private_address_refusal(std::string_view host);
// True for a text made by private_address_refusal.
bool is_private_address_refusal(std::string_view text);
// True when an IPv4 or IPv6 address text (or a sockaddr's address) falls in one of the
// refused ranges above; IPv4-mapped and NAT64 IPv6 forms are judged by their IPv4 part.
bool is_private_address_text(std::string_view address);
// For a URL that is passed on rather than connected to: private_address_refusal(host) when
// `options` refuse private addresses and the URL's host is one written out (an address in
// any form the URL parser normalises, "localhost", a name under ".localhost") that the
// allow list does not name; nothing otherwise. Names are not resolved here.
std::optional<std::string> private_host_refusal(std::string_view url, const Options& options);

// The same rule for a target reached through someone else (a proxy, a reader service):
// also refused are names with a trailing dot of those kinds and a name that resolves here
// to a refused address. A name that does not resolve here passes.
std::optional<std::string> named_target_refusal(std::string_view url, const Options& options);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent in this order
  std::string body;
  Options options;
};

// Status line and headers of the final response (after redirects).
struct ResponseHead {
  int status = 0;
  Headers headers;  // in arrival order, names lower-cased, values trimmed
  std::string url;  // final URL
  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct Response : ResponseHead {
  std::string body;
};

struct StreamHandler {
  // Called once with the final response's status and headers before any chunk (also when
  // the body is empty). Optional. Returning false aborts the call.
  std::function<bool(const ResponseHead&)> on_head;
  // Body bytes in order, as they arrive. Returning false aborts the call.
  std::function<bool(std::string_view chunk)> on_chunk;
};

// Error text when a callback of StreamHandler returned false.
inline constexpr std::string_view kAbortedByReceiver = "request aborted by the receiver";

// Whole-body request.
Result<Response> fetch(const Request& request, std::stop_token stop = {});

// Streaming request: the body goes to handler.on_chunk instead of memory. Returns the
// head of the final response once the body has ended.
Result<ResponseHead> fetch_stream(const Request& request, const StreamHandler& handler,
                                  std::stop_token stop = {});

// For callers that drive a libcurl transfer themselves (the streamed model call): checks
// `request` and applies fetch's URL, protocol, TLS, proxy, user-agent, method, body and
// header rules to `easy` (a CURL*), with no callbacks set and no redirect followed. The
// result owns the header list; it, `request` (its body is not copied) and `errbuf`
// (CURL_ERROR_SIZE bytes) must outlive the transfer.
Result<std::shared_ptr<void>> prepare_easy_transfer(void* easy, const Request& request, char* errbuf);

}  // namespace halvet::http
