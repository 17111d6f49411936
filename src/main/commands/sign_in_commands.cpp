// Sign-in: the loopback listener's start and cancel, and the two token requests. After a
// successful exchange or refresh the signed-in access key is stored and the cached title
// model is dropped, so both pick up the new credential.
#include "main/commands/sign_in_commands.h"

#include "chat/session_title_service.h"
#include "infra/json.h"
#include "main/commands/chat_state.h"
#include "runtime/desktop_states.h"
#include "runtime/oauth_loopback/oauth_loopback.h"
#include "runtime/service_env.h"
#include "runtime/session/oauth_token.h"

namespace halvet::commands {

namespace {

OAuthEventSink app_events(const shell::App& app) {
  return [app](std::string_view event, std::string payload) { app.emit_text(event, std::move(payload)); };
}

// Keeps the new credential and answers the token record.
Result<std::string> keep_tokens(ChatManager& manager, const OAuthTokenResponse& token) {
  store_lumetra_access_key(access_key_to_store(token));
  reset_session_title_service(manager);
  return serialize_oauth_token_response(token);
}

}  // namespace

void register_sign_in_commands(CommandRegistry& registry) {
  registry.add("start_oauth_loopback_login", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto oauth = args.state<OAuthLoopbackState>("oauthState");
    if (!oauth) return fail(std::move(oauth.error()));
    auto language = args.optional<std::string>("uiLanguage");
    if (!language) return fail(std::move(language.error()));
    std::optional<std::string_view> ui_language;
    if (*language) ui_language = **language;
    auto start = start_oauth_loopback_login(*oauth, ui_language, (*manager)->http, app_events(args.app()));
    if (!start) return fail(std::move(start.error()));
    return oauth_loopback_start_json(*start);
  });

  registry.add("cancel_oauth_loopback_login", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto oauth = args.state<OAuthLoopbackState>("oauthState");
    if (!oauth) return fail(std::move(oauth.error()));
    if (Status st = cancel_oauth_loopback_login(**oauth, app_events(args.app())); !st) return fail(std::move(st.error()));
    return std::string("null");
  });

  registry.add("exchange_oauth_code", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto code = args.required<std::string>("code");
    if (!code) return fail(std::move(code.error()));
    auto oauth = args.state<OAuthLoopbackState>("oauthState");
    if (!oauth) return fail(std::move(oauth.error()));
    // The program's own sign-in sent a PKCE challenge: its verifier goes with the code.
    const std::optional<std::string> verifier = take_pending_oauth_verifier(**oauth);
    auto token = exchange_oauth_code_for_tokens(*code, kOAuthRedirectUri, (*manager)->http, verifier,
                                                args.stop_token());
    if (!token) return fail(std::move(token.error()));
    return keep_tokens(**manager, *token);
  });

  registry.add("refresh_oauth_token", CommandKind::async, [](const CommandArgs& args) -> Result<std::string> {
    auto manager = chat_manager_of(args);
    if (!manager) return fail(std::move(manager.error()));
    auto refresh = args.required<std::string>("refreshToken");
    if (!refresh) return fail(std::move(refresh.error()));
    auto token = refresh_oauth_tokens(*refresh, (*manager)->http, args.stop_token());
    if (!token) return fail(std::move(token.error()));
    return keep_tokens(**manager, *token);
  });
}

}  // namespace halvet::commands
