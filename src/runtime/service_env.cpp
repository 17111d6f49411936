#include "runtime/service_env.h"

#include <mutex>
#include <optional>

#include "infra/environment.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Deployment data of the four rows. Staging and the Chinese mainland share the remote
// configuration and the manifest template; the international and European rows share
// theirs and one sign-in client.
constexpr std::string_view kFigureImageHost = "figures.halvet-search.com";
constexpr std::string_view kRemoteConfigCn = "https://config.halvet.cn/desktop/remote-config.json";
constexpr std::string_view kRemoteConfigIntl = "https://config.halvet.com/desktop/remote-config.json";
constexpr std::string_view kClientIdIntl = "6c2b8e0f1d9a4735";
constexpr std::string_view kSecretVariableIntl = "HALVET_AUTH_CLIENT_SECRET_INTL";

constexpr std::array<ServiceEnvironment, 4> kEnvironments = {{
    {
        .account_service_domain = "https://account-stage.halvet.cn",
        .halvet_domain = "https://app-stage.halvet.cn",
        .halvet_service_domain = "https://api-stage.halvet.cn",
        .open_domain = "https://open-stage.halvet.cn",
        .open_service_domain = "https://open-api-stage.halvet.cn",
        .connect_domain = "https://connect-stage.halvet.cn",
        .llm_base_url = "https://gateway-stage.halvet.cn/desktop/llm/v1",
        .builtin_api_key = "",
        .figure_image_host = kFigureImageHost,
        .remote_config_url = kRemoteConfigCn,
        .update_manifest_url = "https://download.halvet.cn/desktop/{{target}}-{{arch}}/stable/latest.json",
        .auth_server_domain = "https://auth-stage.halvet.cn",
        .auth_client_id = "3f9a1c7e52d08b64",
        .auth_client_secret_variable = "HALVET_AUTH_CLIENT_SECRET_STAGE",
        .trellis_domain = "https://gateway-stage.halvet.cn",
    },
    {
        .account_service_domain = "https://account.halvet.cn",
        .halvet_domain = "https://app.halvet.cn",
        .halvet_service_domain = "https://api.halvet.cn",
        .open_domain = "https://open.halvet.cn",
        .open_service_domain = "https://open-api.halvet.cn",
        .connect_domain = "https://connect.halvet.cn",
        .llm_base_url = "https://gateway.halvet.cn/desktop/llm/v1",
        .builtin_api_key = "",
        .figure_image_host = kFigureImageHost,
        .remote_config_url = kRemoteConfigCn,
        .update_manifest_url = "https://download.halvet.cn/desktop/{{target}}-{{arch}}/stable/latest.json",
        .auth_server_domain = "https://auth.halvet.cn",
        .auth_client_id = "a41e7d2c96b0f853",
        .auth_client_secret_variable = "HALVET_AUTH_CLIENT_SECRET_CN",
        .trellis_domain = "https://gateway.halvet.cn",
    },
    {
        .account_service_domain = "https://account.halvet.com",
        .halvet_domain = "https://app.halvet.com",
        .halvet_service_domain = "https://api.halvet.com",
        .open_domain = "https://open.halvet.com",
        .open_service_domain = "https://open-api.halvet.com",
        .connect_domain = "https://connect.halvet.com",
        .llm_base_url = "https://gateway.halvet.com/desktop/llm/v1",
        .builtin_api_key = "",
        .figure_image_host = kFigureImageHost,
        .remote_config_url = kRemoteConfigIntl,
        .update_manifest_url = "https://download.halvet.com/desktop/{{target}}-{{arch}}_en/stable/latest.json",
        .auth_server_domain = "https://auth.halvet.com",
        .auth_client_id = kClientIdIntl,
        .auth_client_secret_variable = kSecretVariableIntl,
        .trellis_domain = "https://gateway.halvet.com",
    },
    {
        .account_service_domain = "https://account.eu.halvet.com",
        .halvet_domain = "https://app.eu.halvet.com",
        .halvet_service_domain = "https://api.eu.halvet.com",
        .open_domain = "https://open.eu.halvet.com",
        .open_service_domain = "https://open-api.eu.halvet.com",
        .connect_domain = "https://connect.eu.halvet.com",
        .llm_base_url = "https://gateway.eu.halvet.com/desktop/llm/v1",
        .builtin_api_key = "",
        .figure_image_host = kFigureImageHost,
        .remote_config_url = kRemoteConfigIntl,
        .update_manifest_url = "https://download.halvet.com/desktop/{{target}}-{{arch}}_eu/stable/latest.json",
        .auth_server_domain = "https://auth.eu.halvet.com",
        .auth_client_id = kClientIdIntl,
        .auth_client_secret_variable = kSecretVariableIntl,
        .trellis_domain = "https://gateway.eu.halvet.com",
    },
}};

constexpr std::array<std::string_view, 4> kNames = {"stage", "cn", "us", "eu"};

std::optional<AuthEnv> env_from_name(std::string_view name) {
  for (AuthEnv env : kAllAuthEnvs) {
    if (kNames[static_cast<std::size_t>(env)] == name) return env;
  }
  return std::nullopt;
}

bool is_lower_hex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The selection: absent until first touched.
std::mutex selection_mutex;
std::optional<AuthEnv> selection;

}  // namespace

std::string_view auth_env_name(AuthEnv env) { return kNames.at(static_cast<std::size_t>(env)); }

const ServiceEnvironment& service_environment(AuthEnv env) {
  return kEnvironments.at(static_cast<std::size_t>(env));
}

Result<std::string> auth_client_secret(AuthEnv env) {
  const std::string_view variable = service_environment(env).auth_client_secret_variable;
  const auto value = env_get(variable);
  const std::string_view secret = value ? trim(*value) : std::string_view{};
  if (secret.empty()) return fail("AUTH_CLIENT_SECRET_MISSING: " + std::string(variable) + " is not set");
  if (secret.size() != 32 || !is_lower_hex(secret)) {
    return fail("AUTH_CLIENT_SECRET_INVALID: " + std::string(variable) +
                " must be 32 lower-case hexadecimal digits");
  }
  return std::string(secret);
}

void to_json(nlohmann::ordered_json& out, const EnvConfig& config) {
  out = nlohmann::ordered_json::object();
  out["env"] = config.env;
  out["account_service_domain"] = config.account_service_domain;
  out["halvet_domain"] = config.halvet_domain;
  out["halvet_service_domain"] = config.halvet_service_domain;
  out["open_domain"] = config.open_domain;
  out["open_service_domain"] = config.open_service_domain;
  out["connect_domain"] = config.connect_domain;
  out["llm_base_url"] = config.llm_base_url;
  out["trellis_domain"] = config.trellis_domain;
  out["remote_config_url"] = config.remote_config_url;
  out["auth_server_domain"] = config.auth_server_domain;
  out["auth_client_id"] = config.auth_client_id;
}

EnvConfig env_config_for(AuthEnv env) {
  const ServiceEnvironment& row = service_environment(env);
  return EnvConfig{
      .env = std::string(auth_env_name(env)),
      .account_service_domain = std::string(row.account_service_domain),
      .halvet_domain = std::string(row.halvet_domain),
      .halvet_service_domain = std::string(row.halvet_service_domain),
      .open_domain = std::string(row.open_domain),
      .open_service_domain = std::string(row.open_service_domain),
      .connect_domain = std::string(row.connect_domain),
      .llm_base_url = std::string(row.llm_base_url),
      .trellis_domain = std::string(row.trellis_domain),
      .remote_config_url = std::string(row.remote_config_url),
      .auth_server_domain = std::string(row.auth_server_domain),
      .auth_client_id = std::string(row.auth_client_id),
  };
}

AuthEnv region_from_env() {
  const auto value = env_get("HALVET_DESKTOP_REGION");
  if (!value) return AuthEnv::us;
  return env_from_name(ascii_lower(trim(*value))).value_or(AuthEnv::us);
}

Result<AuthEnv> parse_auth_env(std::string_view text) {
  if (auto env = env_from_name(text)) return *env;
  return fail("Invalid auth env: " + std::string(text));
}

AuthEnv selected_environment_index() {
  std::lock_guard lock(selection_mutex);
  if (!selection) selection = region_from_env();
  return *selection;
}

void select_environment(AuthEnv env) {
  std::lock_guard lock(selection_mutex);
  selection = env;
}

}  // namespace halvet
