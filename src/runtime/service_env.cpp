#include "runtime/service_env.h"

#include <mutex>
#include <optional>

#include "infra/environment.h"
#include "infra/json_records.h"
#include "infra/logger.h"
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

constexpr std::array<ServiceEnvironment, 4> kBuiltinRows = {{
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
constexpr std::array<std::string_view, 4> kSettingRowNames = {"STAGE", "CN", "US", "EU"};

// The fields a setting can supply, with the upper-case name used in the setting.
struct FieldSetting {
  std::string_view ServiceEnvironment::*member;
  std::string_view name;
  bool origin;  // trailing slashes dropped
};

constexpr std::array<FieldSetting, 14> kFieldSettings = {{
    {&ServiceEnvironment::account_service_domain, "ACCOUNT_SERVICE_DOMAIN", true},
    {&ServiceEnvironment::halvet_domain, "HALVET_DOMAIN", true},
    {&ServiceEnvironment::halvet_service_domain, "HALVET_SERVICE_DOMAIN", true},
    {&ServiceEnvironment::open_domain, "OPEN_DOMAIN", true},
    {&ServiceEnvironment::open_service_domain, "OPEN_SERVICE_DOMAIN", true},
    {&ServiceEnvironment::connect_domain, "CONNECT_DOMAIN", true},
    {&ServiceEnvironment::llm_base_url, "LLM_BASE_URL", true},
    {&ServiceEnvironment::builtin_api_key, "BUILTIN_API_KEY", false},
    {&ServiceEnvironment::figure_image_host, "FIGURE_IMAGE_HOST", false},
    {&ServiceEnvironment::remote_config_url, "REMOTE_CONFIG_URL", false},
    {&ServiceEnvironment::update_manifest_url, "UPDATE_MANIFEST_URL", false},
    {&ServiceEnvironment::auth_server_domain, "AUTH_SERVER_DOMAIN", true},
    {&ServiceEnvironment::auth_client_id, "AUTH_CLIENT_ID", false},
    {&ServiceEnvironment::trellis_domain, "TRELLIS_DOMAIN", true},
}};

// The rows in force: owned texts for the values that came from settings, and views on
// either those texts or the built-in literals.
struct RowTable {
  std::array<std::array<std::string, kFieldSettings.size()>, 4> owned;
  std::array<ServiceEnvironment, 4> rows = kBuiltinRows;

  void load() {
    rows = kBuiltinRows;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      bool llm_base_set = false;
      bool trellis_set = false;
      for (std::size_t f = 0; f < kFieldSettings.size(); ++f) {
        const FieldSetting& field = kFieldSettings[f];
        owned[r][f].clear();
        const std::string variable =
            "HALVET_ENV_" + std::string(kSettingRowNames[r]) + "_" + std::string(field.name);
        const auto value = env_get(variable);
        if (!value) continue;
        std::string_view text = trim(*value);
        if (field.origin) {
          while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        }
        if (text.empty()) continue;
        owned[r][f] = std::string(text);
        rows[r].*field.member = owned[r][f];
        if (field.member == &ServiceEnvironment::llm_base_url) llm_base_set = true;
        if (field.member == &ServiceEnvironment::trellis_domain) trellis_set = true;
      }
      if (trellis_set && !llm_base_set) {
        // The gateway's chat API lives under its origin.
        constexpr std::size_t kLlm = 6;
        static_assert(kFieldSettings[kLlm].member == &ServiceEnvironment::llm_base_url);
        owned[r][kLlm] = std::string(rows[r].trellis_domain) + "/desktop/llm/v1";
        rows[r].llm_base_url = owned[r][kLlm];
      }
    }
  }
};

RowTable& row_table() {
  static RowTable* table = [] {
    auto* t = new RowTable;  // never destroyed: rows may be read during exit
    t->load();
    return t;
  }();
  return *table;
}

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
  return row_table().rows.at(static_cast<std::size_t>(env));
}

void reload_service_environments_for_tests() { row_table().load(); }

Result<std::string> auth_client_secret(AuthEnv env) {
  // The row's own setting, when set and not blank, comes before the variable of the
  // client the row shares.
  std::string variable =
      "HALVET_ENV_" + std::string(kSettingRowNames[static_cast<std::size_t>(env)]) + "_AUTH_CLIENT_SECRET";
  auto value = env_get(variable);
  if (!value || trim(*value).empty()) {
    variable = std::string(service_environment(env).auth_client_secret_variable);
    value = env_get(variable);
  }
  const std::string_view secret = value ? trim(*value) : std::string_view{};
  if (secret.empty()) return fail("AUTH_CLIENT_SECRET_MISSING: " + std::string(variable) + " is not set");
  if (secret.size() != 32 || !is_lower_hex(secret)) {
    return fail("AUTH_CLIENT_SECRET_INVALID: " + std::string(variable) +
                " must be 32 lower-case hexadecimal digits");
  }
  return std::string(secret);
}

void to_json(OrderedJson& out, const EnvConfig& config) {
  out = OrderedJson::object();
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

Result<EnvConfig> get_env_config(std::string_view name) {
  auto env = parse_auth_env(name);
  if (!env) return fail(std::move(env.error()));
  return env_config_for(*env);
}

std::string current_auth_env() { return std::string(auth_env_name(selected_environment_index())); }

// ---- Search-service credentials ---------------------------------------------------------

namespace {

struct CredentialSlot {
  std::mutex mutex;
  std::optional<std::string> value;
};

CredentialSlot& api_key_slot() {
  static CredentialSlot slot;
  return slot;
}

CredentialSlot& access_key_slot() {
  static CredentialSlot slot;
  return slot;
}

std::mutex hook_mutex;
std::function<void()> credential_hook;

void store_in(CredentialSlot& slot, std::optional<std::string_view> input) {
  std::optional<std::string> next;
  if (input) {
    const std::string_view trimmed = trim(*input);
    if (!trimmed.empty()) next = std::string(trimmed);
  }
  if (next) remember_secret_value(*next);
  bool changed;
  {
    std::lock_guard lock(slot.mutex);
    changed = slot.value != next;
    slot.value = std::move(next);
  }
  if (changed) on_lumetra_credential_change();
}

std::optional<std::string> read_slot(CredentialSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

}  // namespace

void store_lumetra_api_key(std::optional<std::string_view> value) { store_in(api_key_slot(), value); }
void store_lumetra_access_key(std::optional<std::string_view> value) { store_in(access_key_slot(), value); }

std::optional<std::string> current_lumetra_api_key() { return read_slot(api_key_slot()); }
std::optional<std::string> current_lumetra_access_key() { return read_slot(access_key_slot()); }

void set_lumetra_credential_change_hook(std::function<void()> hook) {
  std::lock_guard lock(hook_mutex);
  credential_hook = std::move(hook);
}

void on_lumetra_credential_change() {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mutex);
    hook = credential_hook;
  }
  if (hook) hook();  // outside the lock: the handler may store credentials itself
}

// ---- Sign-in token answer ---------------------------------------------------------------

Result<OAuthTokenResponse> OAuthTokenResponse::from_json(const Json& value) {
  OAuthTokenResponse out;
  JsonObjectReader in(value, "struct OAuthTokenResponse", kPositional);
  // access_token and refresh_token_expires_in may be left out but are never null.
  in.optional_not_null("access_token", out.access_token)
      .optional("access_key", out.access_key)
      .optional("refresh_token", out.refresh_token)
      .optional("token_type", out.token_type)
      .required("expires_in", out.expires_in)
      .optional_not_null("refresh_token_expires_in", out.refresh_token_expires_in)
      .optional("scope", out.scope);
  return in.finish(std::move(out));
}

Result<OAuthTokenResponse> parse_oauth_token_response(std::string_view body) {
  return parse_json_as<OAuthTokenResponse>(body);
}

std::string serialize_oauth_token_response(const OAuthTokenResponse& response) {
  OrderedJson out = OrderedJson::object();
  if (!response.access_token.empty()) out["access_token"] = response.access_token;
  if (response.access_key) out["access_key"] = *response.access_key;
  if (response.refresh_token) out["refresh_token"] = *response.refresh_token;
  if (response.token_type) out["token_type"] = *response.token_type;
  out["expires_in"] = response.expires_in;
  out["refresh_token_expires_in"] = response.refresh_token_expires_in;
  if (response.scope) out["scope"] = *response.scope;
  return to_json_text(out);
}

std::optional<std::string> access_key_to_store(const OAuthTokenResponse& response) {
  if (response.access_key && !trim(*response.access_key).empty()) return *response.access_key;
  if (!trim(response.access_token).empty()) return response.access_token;
  return std::nullopt;
}

}  // namespace halvet
