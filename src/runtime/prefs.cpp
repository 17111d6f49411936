/*
 * Keeps the user's preferences as one JSON file and cleans what it reads before handing it out.
 * Each setter passes a small change function to update_user_preferences, which locks the mutex,
 * moves an older file into place, loads, applies the change and saves the whole record. The
 * cleaning happens on the loaded copy, so its results reach the file only with a later save.
 * Helpers whose names end in _locked expect the caller to hold g_prefs_mutex, which is not
 * recursive.
 */
#include "runtime/prefs.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "infra/files.h"
#include "infra/home.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/secret_box.h"
#include "infra/text.h"

namespace halvet {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kConfigFileName = "config.json";
// Nesting limit of the stored files' reader (arrays and objects, the outermost counted).
constexpr int kConfigMaxDepth = 127;

// Held across every load-change-save cycle and every save.
std::mutex g_prefs_mutex;

// The two flags default to false when absent, but null is an error like any other
// non-boolean (the shared reader treats null as absent for optional fields).
void refuse_null_flag(JsonObjectReader& in, const Json& value, std::string_view key, std::size_t index) {
  // Stays a null pointer for an absent key or an array too short to reach `index`, so that the
  // flag falls through to its default. An array of five values, for example, holds index 4 but not
  // 5.
  const Json* member = nullptr;
  if (value.is_object()) {
    member = in.find(key);
  } else if (value.is_array() && index < value.size()) {
    member = &value[index];
  }
  if (member != nullptr && member->is_null()) in.fail_with(json_invalid_type(*member, "a boolean"));
}

// Preferences written before they followed the XDG config folder lie in
// ~/.halvet/config.json. While no file exists at the new place, that file is copied there
// (mode 0600, whatever the old one had), then removed, and the old folder goes once nothing
// else is left in it. Called with g_prefs_mutex held, so no save runs between the check
// and the copy. A failure leaves the old file in place and is logged; the load goes on.
void move_legacy_preferences_locked() {
  auto path = user_config_path();
  if (!path) return;
  std::error_code ec;
  // The link itself is examined, not its target, so even a dangling link at the new place counts
  // as a file and stops the move. A lookup error other than "not found" stops it too, as the place
  // may then be occupied.
  if (fs::symlink_status(*path, ec).type() != fs::file_type::not_found) return;
  auto home = home_dir();
  if (!home) return;
  const fs::path legacy_dir = *home / ".halvet";
  const fs::path legacy = legacy_dir / kConfigFileName;
  if (!fs::is_regular_file(fs::symlink_status(legacy, ec))) return;
  auto text = read_file_text(legacy);
  Status copied = text ? write_file_atomic(*path, *text, 0600) : fail(std::move(text.error()));
  if (!copied) {
    write_log_line(kLogWarn, "[config] Could not move " + legacy.string() + " to " + path->string() + ": " +
                                 copied.error());
    return;
  }
  // Removed only after the new file is written, so the text exists in at least one place at each
  // moment. If the process stops in between, both files remain and the next call ends at the check
  // above.
  fs::remove(legacy, ec);
  remove_atomic_write_leftovers(legacy_dir);
  fs::remove(legacy_dir, ec);  // only when empty
  write_log_line(kLogInfo, "[config] Preferences moved from " + legacy.string() + " to " + path->string());
}

enum class MissingFile { defaults, only_when_absent };

// `missing` decides what a config.json whose metadata cannot be read gives: the reading
// of get_user_preferences takes any such failure as "no file"; a change cycle takes only
// a file that is really absent as "no file", so that it never replaces a file it could
// not see with defaults.
Result<UserPreferences> load_preferences(MissingFile missing) {
  auto path = user_config_path();
  if (!path) return fail(std::move(path.error()));
  struct stat st {};
  // stat follows links, so a link without a target gives ENOENT and counts as absent here. For
  // EACCES a plain load answers defaults, while a change cycle returns the error.
  if (::stat(path->c_str(), &st) != 0) {
    const int err = errno;
    if (missing == MissingFile::defaults || err == ENOENT) return UserPreferences{};
    return fail(os_error_text(err));
  }
  auto text = read_file_text(*path);
  if (!text) return fail(std::move(text.error()));
  auto parsed = parse_user_preferences(*text);
  if (!parsed) return fail("Failed to parse config: " + parsed.error());
  UserPreferences prefs = std::move(*parsed);

  prefs.ui_language = normalize_ui_language(prefs.ui_language);

  // A key stored as plain text skips this block and is used as it is; the next save seals it.
  if (prefs.custom_llm_apikey && is_protected_secret(*prefs.custom_llm_apikey)) {
    auto opened = unprotect_secret(*prefs.custom_llm_apikey);
    if (opened) {
      prefs.custom_llm_apikey = std::move(*opened);
    } else {
      // A key that does not open costs just the key; the load goes on with the other preferences.
      prefs.custom_llm_apikey.reset();
      write_log_line(kLogWarn, "[config] Stored custom LLM API key could not be unsealed; treating it as unset: " +
                                   opened.error());
    }
  }
  if (prefs.custom_llm_apikey) {
    std::string_view key = trim(*prefs.custom_llm_apikey);
    if (key.empty()) {
      prefs.custom_llm_apikey.reset();
    } else {
      // `key` is a view into the string being replaced, so the new string is built in full before
      // the assignment.
      prefs.custom_llm_apikey = std::string(key);
    }
  }

  if (prefs.last_chat_attachment_dir) {
    const fs::path dir{std::string(trim(*prefs.last_chat_attachment_dir))};
    std::error_code ec;
    // picker_start_dir does not check that the remembered folder exists, so one that has been
    // deleted since is filtered out here.
    if (dir.is_absolute() && fs::is_directory(dir, ec) && !ec) {
      prefs.last_chat_attachment_dir = dir.string();
    } else {
      prefs.last_chat_attachment_dir.reset();
    }
  }
  return prefs;
}

Status save_locked(const UserPreferences& prefs) {
  auto dir = user_config_dir();
  if (!dir) return fail(std::move(dir.error()));
  if (Status s = create_dir_all(*dir); !s) return s;

  OrderedJson doc = prefs.to_json();
  // to_json puts the plain key into the document, so it has to be replaced by its sealed form
  // before any text is made. A sealing failure returns while the file is still untouched.
  if (prefs.custom_llm_apikey) {
    auto sealed = protect_secret(*prefs.custom_llm_apikey);
    if (!sealed) return fail("Failed to protect custom LLM API key: " + sealed.error());
    doc["custom_llm_apikey"] = std::move(*sealed);
  }
  std::string bytes;
  // An exception from the serializer becomes an error Status. The text is complete before the
  // write starts, so a failure here leaves the stored file as it was.
  try {
    bytes = to_json_pretty(doc);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize config: ") + e.what());
  }
  return write_file_atomic(*dir / kConfigFileName, bytes, 0600);
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------

Result<CustomLlmEndpoint> CustomLlmEndpoint::from_json(const Json& value) {
  CustomLlmEndpoint e;
  JsonObjectReader in(value, "struct CustomLlmEndpoint", {.positional = true});
  in.required("base_url", e.base_url)
      .optional("chat_model", e.chat_model)
      .optional("multimodal_model", e.multimodal_model)
      .optional("embedding_model", e.embedding_model);
  return in.finish(std::move(e));
}

OrderedJson CustomLlmEndpoint::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["base_url"] = base_url;
  out["chat_model"] = optional_text(chat_model);
  out["multimodal_model"] = optional_text(multimodal_model);
  out["embedding_model"] = optional_text(embedding_model);
  return out;
}

Result<UserPreferences> UserPreferences::from_json(const Json& value) {
  UserPreferences p;
  JsonObjectReader in(value, "struct UserPreferences", {.positional = true});
  // In the array form a value is matched by the order of these calls, so their order is part of
  // the file format.
  in.optional("user_name", p.user_name)
      .optional("ui_language", p.ui_language)
      .optional("custom_llm_apikey", p.custom_llm_apikey)
      .optional("last_chat_attachment_dir", p.last_chat_attachment_dir);
  // Index 4 is this flag's place in the array form, after the four fields above, and the next flag
  // has 5. A field inserted before them shifts both numbers.
  refuse_null_flag(in, value, "managed_runtime_trusted", 4);
  in.optional("managed_runtime_trusted", p.managed_runtime_trusted, false);
  refuse_null_flag(in, value, "semantic_memory_enabled", 5);
  in.optional("semantic_memory_enabled", p.semantic_memory_enabled, false)
      .optional("custom_llm_endpoint", p.custom_llm_endpoint)
      .optional("auth_env", p.auth_env)
      .optional("global_shortcut", p.global_shortcut);
  return in.finish(std::move(p));
}

OrderedJson UserPreferences::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["user_name"] = optional_text(user_name);
  out["ui_language"] = optional_text(ui_language);
  out["custom_llm_apikey"] = optional_text(custom_llm_apikey);
  out["last_chat_attachment_dir"] = optional_text(last_chat_attachment_dir);
  out["managed_runtime_trusted"] = managed_runtime_trusted;
  out["semantic_memory_enabled"] = semantic_memory_enabled;
  out["custom_llm_endpoint"] = custom_llm_endpoint ? custom_llm_endpoint->to_json() : OrderedJson(nullptr);
  out["auth_env"] = optional_text(auth_env);
  out["global_shortcut"] = optional_text(global_shortcut);
  return out;
}

Result<UserPreferences> parse_user_preferences(std::string_view text) {
  return parse_json_as<UserPreferences>(text, JsonParseOptions{.max_depth = kConfigMaxDepth, .position_in_errors = true});
}

std::string user_preferences_frontend_json(const UserPreferences& prefs) { return to_json_text(prefs.to_json()); }

std::optional<std::string> normalize_ui_language(std::optional<std::string_view> language) {
  if (!language) return std::nullopt;
  // " ZH " gives "zh", but "en-US" gives nothing, since only whole codes match.
  std::string lowered = ascii_lower(trim(*language));
  if (lowered == "en" || lowered == "zh" || lowered == "ja") return lowered;
  return std::nullopt;
}

// ---- Files ------------------------------------------------------------------------------

Result<fs::path> user_config_dir() {
  auto config = xdg_base_dir(XdgBase::config);
  if (!config) return fail(std::move(config.error()));
  fs::path dir = *config / kAppIdentifier;
  if (Status s = create_private_dir_all(dir); !s) return fail(std::move(s.error()));
  return dir;
}

Result<fs::path> user_config_path() {
  auto dir = user_config_dir();
  if (!dir) return dir;
  return *dir / kConfigFileName;
}

Result<UserPreferences> load_user_preferences() {
  {
    // The lock covers only the move. Reading without it works because saves replace the file
    // atomically, so the reader gets either the old or the new text, whole.
    std::lock_guard lock(g_prefs_mutex);
    move_legacy_preferences_locked();
  }
  return load_preferences(MissingFile::defaults);
}

Status save_user_preferences(const UserPreferences& prefs) {
  std::lock_guard lock(g_prefs_mutex);
  // The move comes before the save: once a new file exists the move no longer runs, and the old
  // one would stay behind.
  move_legacy_preferences_locked();
  return save_locked(prefs);
}

Status update_user_preferences(const std::function<Status(UserPreferences&)>& change) {
  std::lock_guard lock(g_prefs_mutex);
  move_legacy_preferences_locked();
  auto prefs = load_preferences(MissingFile::only_when_absent);
  if (!prefs) return fail(std::move(prefs.error()));
  if (Status s = change(*prefs); !s) return s;
  return save_locked(*prefs);
}

// ---- Setters ----------------------------------------------------------------------------

Status save_user_name(std::string_view name) {
  // Capturing by reference works because update_user_preferences runs the function before it
  // returns and does not keep it.
  Status s = update_user_preferences([&](UserPreferences& p) -> Status {
    p.user_name = std::string(name);
    return ok();
  });
  if (s) write_log_line(kLogInfo, "[config] User name saved");
  return s;
}

Status save_ui_language(std::string_view language) {
  std::optional<std::string> normalized = normalize_ui_language(language);
  if (!normalized) return fail("Unsupported ui language");
  Status s = update_user_preferences([&](UserPreferences& p) -> Status {
    p.ui_language = *normalized;
    return ok();
  });
  if (s) write_log_line(kLogInfo, "[config] UI language saved: " + *normalized);
  return s;
}

Status save_global_shortcut_pref(std::optional<std::string> shortcut) {
  Status s = update_user_preferences([&](UserPreferences& p) -> Status {
    // Moving out of the capture relies on the change running at most once per update. An empty
    // optional clears the shortcut.
    p.global_shortcut = std::move(shortcut);
    return ok();
  });
  if (s) write_log_line(kLogInfo, "[config] Global shortcut saved");
  return s;
}

bool custom_llm_endpoint_in_use(const UserPreferences& prefs) {
  // The key is trimmed again for records that did not come through the loader, such as the output
  // of parse_user_preferences, which may hold a blank key.
  return prefs.custom_llm_endpoint && prefs.custom_llm_apikey && !trim(*prefs.custom_llm_apikey).empty();
}

Status save_custom_llm_endpoint_pref(std::optional<CustomLlmEndpoint> endpoint, std::optional<std::string> api_key) {
  std::optional<std::string> key;
  if (api_key) {
    // "  abc " becomes "abc" and "   " becomes no key, which the next check refuses when an
    // endpoint is given.
    std::string_view trimmed = trim(*api_key);
    if (!trimmed.empty()) key = std::string(trimmed);
  }
  if (endpoint && !key) return fail("Custom LLM API key is required");
  Status s = update_user_preferences([&](UserPreferences& p) -> Status {
    // Endpoint and key change within one cycle, so this setter never leaves a new endpoint paired
    // with an old key. A key passed without an endpoint is ignored.
    if (endpoint) {
      p.custom_llm_endpoint = std::move(endpoint);
      p.custom_llm_apikey = std::move(key);
    } else {
      p.custom_llm_endpoint.reset();
      p.custom_llm_apikey.reset();
    }
    return ok();
  });
  if (s) write_log_line(kLogInfo, "[config] Custom LLM endpoint saved");
  return s;
}

}  // namespace halvet
