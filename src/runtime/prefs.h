#pragma once
// The user's preferences in $XDG_CONFIG_HOME/com.halvet.desktop/config.json (~/.config when
// the variable is unset or relative); a file left in ~/.halvet/config.json moves there on
// the first load or save.
//
// The file is one JSON object with all nine keys in field order, indented by two spaces,
// no trailing newline, mode 0600, replaced atomically. The custom endpoint's API key is
// stored sealed (infra/secret_box.h); in memory and towards the front end it is plain.
//
// Every load-change-save cycle runs under one process-wide mutex: use
// update_user_preferences (or the setters built on it) to change a field, so that two
// concurrent changes never lose each other's field.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct CustomLlmEndpoint {
  std::string base_url;
  std::optional<std::string> chat_model;
  std::optional<std::string> multimodal_model;
  std::optional<std::string> embedding_model;

  // Object form or the array of one to four values in field order; `base_url` required.
  static Result<CustomLlmEndpoint> from_json(const nlohmann::json& value);
  // The four keys in order, unset models as null.
  OrderedJson to_json() const;
  bool operator==(const CustomLlmEndpoint&) const = default;
};

struct UserPreferences {
  std::optional<std::string> user_name;
  std::optional<std::string> ui_language;
  std::optional<std::string> custom_llm_apikey;
  std::optional<std::string> last_chat_attachment_dir;
  bool managed_runtime_trusted = false;
  bool semantic_memory_enabled = false;
  std::optional<CustomLlmEndpoint> custom_llm_endpoint;
  std::optional<std::string> auth_env;
  std::optional<std::string> global_shortcut;

  // Object form or the array of up to nine values in field order. No key is required;
  // the two flags default to false when absent and refuse null. Values are kept as
  // written (no trimming or checking; that is the loader's step).
  static Result<UserPreferences> from_json(const nlohmann::json& value);
  // All nine keys in order, null for unset values; the key as given (plain).
  OrderedJson to_json() const;
  bool operator==(const UserPreferences&) const = default;
};

// The user's own model endpoint is in use: an endpoint and a non-blank key are stored.
bool custom_llm_endpoint_in_use(const UserPreferences& prefs);

// Reads the whole text of config.json: exactly one JSON value with only white space
// around it, nesting at most 127 deep. The error is the JSON reader's message with the
// line and column where reading stopped.
Result<UserPreferences> parse_user_preferences(std::string_view text);

// The front end's form: compact JSON, same keys, order and nulls as the file, plain key.
std::string user_preferences_frontend_json(const UserPreferences& prefs);

// "en", "zh" or "ja" after trimming and ASCII lower-casing; anything else gives nothing.
std::optional<std::string> normalize_ui_language(std::optional<std::string_view> language);

// <xdg config>/com.halvet.desktop, created with its parents on each call, the folder itself
// 0700. "Could not find home directory" without a home folder, else the creation error's text.
Result<std::filesystem::path> user_config_dir();
// <user_config_dir>/config.json.
Result<std::filesystem::path> user_config_path();

// Missing file: the defaults. Unreadable: the system's text. Unparsable: "Failed to parse
// config: <message>". Then ui_language is normalised, the key unsealed (a plain stored
// value is taken as the key; a sealed value that does not open is dropped with one WARN
// line), trimmed and dropped when blank, and last_chat_attachment_dir kept, trimmed, only
// when it is an absolute path of an existing folder. Never writes the file.
Result<UserPreferences> load_user_preferences();

// Writes the whole record (taking the preferences mutex). A key that cannot be sealed
// fails with "Failed to protect custom LLM API key: <reason>" and nothing is written.
Status save_user_preferences(const UserPreferences& prefs);

// Load, change, save under the preferences mutex. A load failure (for example an
// unparsable file) is returned and nothing is written; so is an error of `change`.
// `change` must not call load/save/update itself.
Status update_user_preferences(const std::function<Status(UserPreferences&)>& change);

// Single-field setters; each logs its INFO line only after a successful save.
Status save_user_name(std::string_view name);
// "Unsupported ui language" when normalize_ui_language gives nothing.
Status save_ui_language(std::string_view language);
Status save_global_shortcut_pref(std::optional<std::string> shortcut);
// The key is trimmed; blank counts as none. An endpoint without a key fails with
// "Custom LLM API key is required"; no endpoint clears both endpoint and key.
Status save_custom_llm_endpoint_pref(std::optional<CustomLlmEndpoint> endpoint,
                                     std::optional<std::string> api_key);

}  // namespace halvet
