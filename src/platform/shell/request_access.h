#pragma once
// The loopback server's reading of a request target and its one access decision.
//
// A target is percent-decoded once into a canonical path; routing and the access decision
// both use that path, so no spelling of a route can reach it past the checks. The access
// decision runs before any route and before any body byte is read.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/result.h"

namespace halvet::shell {

inline constexpr const char* kTokenHeader = "X-Halvet-Token";
// Marks an event stream as a page's own (the bridge's), as opposed to a tool's.
inline constexpr const char* kPageStreamHeader = "X-Halvet-Page-Stream";

struct RequestTarget {
  std::string path;       // decoded and canonical: "/", "/ipc/echo", "/assets/a b.js"
  std::string raw_path;   // the path as sent, still encoded
  std::string raw_query;  // behind "?", as sent (empty when none)
  std::vector<std::pair<std::string, std::string>> params;  // decoded query parameters, in order
  std::vector<std::string> raw_params;  // the same parameters as sent ("k=v", still encoded)

  // The first parameter of that name.
  std::optional<std::string> param(std::string_view name) const;
  bool has_param(std::string_view name) const { return param(name).has_value(); }
};

// Reads an origin-form target ("/path?query"). Fails (the server answers 400) on: a target
// not starting with "/", a fragment, a bad percent escape, a control character or NUL (sent
// raw or encoded), "\" (raw or encoded), an encoded "/", a "." or ".." segment (raw or
// encoded) and an empty segment other than a trailing one.
Result<RequestTarget> parse_request_target(std::string_view target);

enum class Route { page, ipc, events, scheme, shell };

// Which route a canonical path names. Route names match case-sensitively.
Route route_of(std::string_view path);

// What the access decision needs of one request (header values as sent; nullopt when the
// header is absent).
struct AccessRequest {
  std::string_view method;
  const RequestTarget* target = nullptr;
  std::optional<std::string_view> host;
  std::optional<std::string_view> origin;
  std::optional<std::string_view> sec_fetch_site;
  std::optional<std::string_view> token;
};

struct AccessDecision {
  int status = 0;          // 0 = allowed; otherwise 401 or 403
  std::string error;       // the refusal's text
  Route route = Route::page;
  std::string window;      // the calling window, for token-bearing routes
  bool allowed() const { return status == 0; }
};

// The one access decision of the server, for every route: a loopback Host naming the port,
// no foreign or "null" Origin, no cross-site fetch, no OPTIONS or unknown method, and for
// every route but pages a window token (the header; the "token" query parameter only for a
// GET outside /ipc, where a browser cannot set headers; a token in an /ipc query is refused
// so that it never lands in histories or logs).
// `extra_origin`, when not empty, is one more accepted Origin (a development build's page
// server).
AccessDecision decide_access(const AccessRequest& request, int port,
                             const std::function<std::optional<std::string>(std::string_view token)>& window_of_token,
                             std::string_view extra_origin = {});

}  // namespace halvet::shell
