#pragma once
// Browser sign-in through a loopback listener on 127.0.0.1:28653.
//
// Start binds the port and runs the listener on a thread of its own. The browser opens
// "/auth/start?state=<state>" and is redirected to the region's authorize endpoint with
// PKCE (S256); the sign-in server sends it back to "/auth/callback", where the state is
// checked, the code exchanged (runtime/session/oauth_token.h) and a result page answered.
// A callback without this sign-in's state, an error or not, is answered 400 "Invalid
// sign-in state" and leaves the sign-in pending: any local page or process can reach the
// port, only the browser sent back knows the state.
// The outcome goes to the pages as "oauth-loopback://result". At most one sign-in is
// pending; it ends on success, failure, cancel, or after its lifetime (300 s).
//
// The listener reads at most 1024 bytes at a time into the shell's request-head reader (the
// HTTP server's parser), which refuses a head above 16384 bytes;
// it serves every connection from a loopback peer side by side, each with 10 s for its
// head (then 408).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/http_client.h"
#include "infra/result.h"
#include "runtime/desktop_states.h"
#include "runtime/service_env.h"

namespace halvet {

inline constexpr std::string_view kOAuthLoopbackHost = "127.0.0.1";
inline constexpr std::uint16_t kOAuthLoopbackPort = 28653;
inline constexpr std::string_view kOAuthResultEvent = "oauth-loopback://result";
inline constexpr std::string_view kOAuthScope = "mcp:read mcp:write";

// Sends one event to the pages: its name and compact JSON payload.
using OAuthEventSink = std::function<void(std::string_view event, std::string payload)>;

struct OAuthLoopbackStart {
  std::string start_url;
  std::string redirect_uri;
  std::uint64_t expires_at_ms = 0;
};
// {"start_url", "redirect_uri", "expires_at_ms"} in that order.
std::string oauth_loopback_start_json(const OAuthLoopbackStart& start);

// The start command's work: answers the pending sign-in while it lasts, else stops an
// expired one quietly, binds the port and starts a new listener. `http` is the chat
// manager's client settings, used by the code exchange. Holds the state's flow lock.
Result<OAuthLoopbackStart> start_oauth_loopback_login(const std::shared_ptr<OAuthLoopbackState>& state,
                                                      std::optional<std::string_view> ui_language,
                                                      const http::Options& http, OAuthEventSink events);

// The cancel command's work: takes the pending sign-in out and stops it, emitting
// {"status":"cancelled"}; nothing pending is no error. Holds the state's flow lock.
Status cancel_oauth_loopback_login(OAuthLoopbackState& state, const OAuthEventSink& events);

// Stops a taken sign-in: requests the listener's stop, emits "cancelled" when `events` is
// given, and waits at most 3 s for the listener to end ("Timed out waiting for local
// OAuth listener to stop").
Status stop_oauth_loopback_listener(std::shared_ptr<PendingOAuthLogin> pending, const OAuthEventSink* events);

// The pending record's slot.
void store_pending_oauth_login(OAuthLoopbackState& state, std::shared_ptr<PendingOAuthLogin> record);
std::shared_ptr<PendingOAuthLogin> take_pending_oauth_login(OAuthLoopbackState& state);
// The verifier of the sign-in that is pending, which leaves the slot, its listener stopped;
// none when no sign-in is pending.
std::optional<std::string> take_pending_oauth_verifier(OAuthLoopbackState& state);
std::optional<OAuthLoopbackStart> read_pending_oauth_login(OAuthLoopbackState& state, std::uint64_t now_ms);
void clear_pending_oauth_login_if_current(OAuthLoopbackState& state, std::string_view login_id);

// ---- pieces of the listener, each testable alone ---------------------------------------

// The target as an absolute URL: "http(s)://..." as it is, "/..." under the listener's
// origin. Answers the URL's path and query (without "?").
struct OAuthTargetUrl {
  std::string path;
  std::string query;
};
Result<OAuthTargetUrl> resolve_oauth_callback_url(std::string_view target);
// The first pair of a form-encoded query with that name, decoded.
std::optional<std::string> oauth_query_param(std::string_view query, std::string_view name);

// Trimmed, at most 240 characters; blank: "Authorization failed. Please try again.".
std::string oauth_user_message(std::string_view text);

// The authorize URL of the region: client_id, response_type, redirect_uri, scope, state,
// code_challenge, code_challenge_method, form-encoded in that order.
Result<std::string> build_oauth_authorize_url(AuthEnv env, std::string_view oauth_state, std::string_view code_challenge);

// PKCE: the Base64url (unpadded) SHA-256 of the verifier.
std::string pkce_code_challenge(std::string_view code_verifier);

}  // namespace halvet
