#pragma once
// The maker's four service deployments, the process-wide choice of one of them, and the
// public record of a deployment that the front end reads.
//
// Consumers read the selection each time they build a request, so a switch applies to the
// next request without a restart.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"

namespace halvet {

// The selector; the underlying value is the row index of the table.
enum class AuthEnv : std::uint8_t { stage = 0, cn = 1, us = 2, eu = 3 };

inline constexpr std::array<AuthEnv, 4> kAllAuthEnvs = {AuthEnv::stage, AuthEnv::cn, AuthEnv::us, AuthEnv::eu};

// "stage", "cn", "us" or "eu": the text logs, preferences and the front end carry.
std::string_view auth_env_name(AuthEnv env);

// One built-in row. Every value is constant for the life of the process. Origins carry a
// scheme and no trailing slash.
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

// The sign-in client secret of a deployment: the trimmed value of its
// auth_client_secret_variable, which must be 32 lower-case hex digits. Errors name the
// variable and never echo its value: "AUTH_CLIENT_SECRET_MISSING: <variable> is not set",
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
void to_json(nlohmann::ordered_json& out, const EnvConfig& config);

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

}  // namespace halvet
