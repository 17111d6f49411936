#pragma once
// The maker's four service deployments, the process-wide choice of one of them, and the
// public record of a deployment that the front end reads.
//
// Consumers read the selection each time they build a request, so a switch applies to the
// next request without a restart.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// The selector; the underlying value is the row index of the table.
enum class AuthEnv : std::uint8_t { stage = 0, cn = 1, us = 2, eu = 3 };

inline constexpr std::array<AuthEnv, 4> kAllAuthEnvs = {AuthEnv::stage, AuthEnv::cn, AuthEnv::us, AuthEnv::eu};

// "stage", "cn", "us" or "eu": the text logs, preferences and the front end carry.
std::string_view auth_env_name(AuthEnv env);

// One row. The values are fixed at the first call of service_environment for the life of
// the process: each field is the built-in placeholder unless the setting
// HALVET_ENV_<STAGE|CN|US|EU>_<FIELD> (field name upper-cased, e.g.
// HALVET_ENV_US_CONNECT_DOMAIN) holds a non-blank value, which is used trimmed. Origins
// carry a scheme and no trailing slash (trailing slashes of a setting are dropped). When
// only TRELLIS_DOMAIN is set, llm_base_url follows it ("<trellis_domain>/desktop/llm/v1").
// The sign-in client secret is not a field: see auth_client_secret.
struct ServiceEnvironment {
  std::string_view account_service_domain;
  std::string_view halvet_domain;
  std::string_view halvet_service_domain;
  std::string_view open_domain;
  std::string_view open_service_domain;
  std::string_view connect_domain;     // the built-in MCP server entries are built on it
  std::string_view llm_base_url;       // trellis_domain + "/desktop/llm/v1"
  std::string_view builtin_api_key;    // empty in every row; readers treat empty as absent
  std::string_view figure_image_host;  // bare host name, the same in every row
  std::string_view remote_config_url;
  // Holds "{{target}}-{{arch}}" in its path and ends in "/stable/latest.json".
  std::string_view update_manifest_url;
  std::string_view auth_server_domain;
  std::string_view auth_client_id;     // 16 lower-case hex digits
  // The sign-in client secret is deployment configuration, not compiled in: it is read
  // from this environment variable (see auth_client_secret). The international and
  // European rows share one variable, as they share one client.
  std::string_view auth_client_secret_variable;
  std::string_view trellis_domain;     // origin of the model gateway
};

const ServiceEnvironment& service_environment(AuthEnv env);

// Tests only: reads the HALVET_ENV_* settings again and rebuilds the rows in place. Views
// taken from earlier rows become invalid; nothing else may read the rows meanwhile.
void reload_service_environments_for_tests();

// The sign-in client secret of a deployment, read at each call and never cached: the
// trimmed value of HALVET_ENV_<STAGE|CN|US|EU>_AUTH_CLIENT_SECRET when that is not blank,
// else of the row's auth_client_secret_variable; it must be 32 lower-case hex digits.
// Errors name the variable read and never echo its value: "AUTH_CLIENT_SECRET_MISSING: <variable> is not set",
// "AUTH_CLIENT_SECRET_INVALID: <variable> must be 32 lower-case hexadecimal digits".
Result<std::string> auth_client_secret(AuthEnv env);

// The public record of one deployment. Written as JSON with exactly these twelve string
// keys in this order; the secret, the built-in key, the image host and the manifest URL
// are never part of it.
struct EnvConfig {
  std::string env;
  std::string account_service_domain;
  std::string halvet_domain;
  std::string halvet_service_domain;
  std::string open_domain;
  std::string open_service_domain;
  std::string connect_domain;
  std::string llm_base_url;
  std::string trellis_domain;
  std::string remote_config_url;
  std::string auth_server_domain;
  std::string auth_client_id;
};

// Fields in declaration order. Only an ordered_json keeps that order: converting the
// result to a sorted nlohmann::json loses it.
void to_json(OrderedJson& out, const EnvConfig& config);

EnvConfig env_config_for(AuthEnv env);

// HALVET_DESKTOP_REGION, trimmed and ASCII lower-cased: "stage", "cn", "us" or "eu".
// Anything else, empty, unset or not UTF-8 gives "us". Never fails.
AuthEnv region_from_env();

// Exact names from the front end: case-sensitive, no trimming.
// Error: "Invalid auth env: " + the text unchanged.
Result<AuthEnv> parse_auth_env(std::string_view text);

// The process-wide selection, behind one mutex. It comes into being at its first access
// (read or write) with region_from_env's value at that moment.
AuthEnv selected_environment_index();
void select_environment(AuthEnv env);

// The record of a named environment for the front end; the selection is not changed.
// Names as parse_auth_env takes them; error "Invalid auth env: <name>".
Result<EnvConfig> get_env_config(std::string_view name);

// The name of the selected environment.
std::string current_auth_env();

// ---- Search-service credentials ---------------------------------------------------------
//
// Two process-wide slots held in memory only (never written to disk or logged): the API
// key the user enters and the signed-in user's access key. Each slot has its own mutex and
// holds a trimmed, non-empty text or nothing. C++ mutexes are not poisoned by a failing
// holder, so storing cannot fail.

// Stores the trimmed value (null or blank clears the slot). When the slot's value changed
// (compared byte for byte) the change hook runs once, on the caller's thread, after the
// slot lock is released; storing the same value again calls nobody.
void store_lumetra_api_key(std::optional<std::string_view> value);
void store_lumetra_access_key(std::optional<std::string_view> value);

// A copy of the slot's value, or nothing when empty.
std::optional<std::string> current_lumetra_api_key();
std::optional<std::string> current_lumetra_access_key();

// The hook told of a credential change. The MCP server manager registers its handler
// (mark credential-provider servers, refresh the built-in ones); until then it does
// nothing. An empty function restores the no-op.
void set_lumetra_credential_change_hook(std::function<void()> hook);
// Runs the registered hook (the store operations call it after a change).
void on_lumetra_credential_change();

// The token endpoint's answer of the sign-in server.
struct OAuthTokenResponse {
  std::string access_token;                     // empty when missing
  std::optional<std::string> access_key;        // absent when missing or null
  std::optional<std::string> refresh_token;
  std::optional<std::string> token_type;
  std::uint64_t expires_in = 0;                 // required
  std::uint64_t refresh_token_expires_in = 0;   // 0 when missing
  std::optional<std::string> scope;

  // Shared reader rules: exact keys, unknown keys skipped, a repeated key fails.
  static Result<OAuthTokenResponse> from_json(const nlohmann::json& value);
};

// Parses the endpoint's body strictly and reads the record.
Result<OAuthTokenResponse> parse_oauth_token_response(std::string_view body);

// Compact JSON for the front end: keys in declaration order; access_token only when not
// empty, optional texts only when set, both lifetimes always.
std::string serialize_oauth_token_response(const OAuthTokenResponse& response);

// What the sign-in commands store in the access key slot after a token answer: access_key
// when it is not blank after trimming, else access_token when not blank, else nothing.
std::optional<std::string> access_key_to_store(const OAuthTokenResponse& response);

}  // namespace halvet
