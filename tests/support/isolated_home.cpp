/*
 * Points the process environment at fresh temporary folders for the lifetime of one object. Each
 * change goes through env(), which stacks a ScopedEnv, and the destructor unwinds that stack. The
 * path helpers only compute where things belong under the home, while the log helpers read the
 * file the chosen profile writes to.
 */
#include "support/isolated_home.h"

#include <stdexcept>
#include <utility>

#include "infra/logger.h"
#include "support/log_events.h"

namespace halvet::testing {

IsolatedHome::IsolatedHome(HomeOptions options) : options_(std::move(options)) {
  // Must come before the XDG_DATA_HOME line below, which takes its value from this folder.
  if (options_.own_data_home) data_.emplace();
  env("HOME", home_.path().string());
  env("XDG_DATA_HOME", data_ ? std::optional(data_->path().string()) : std::nullopt);
  env("XDG_CONFIG_HOME", std::nullopt);
  env("XDG_CACHE_HOME", std::nullopt);
  env("XDG_STATE_HOME", std::nullopt);
  env("XDG_DOCUMENTS_DIR", std::nullopt);
  env("HALVET_LOG_PROFILE", options_.log_profile);
  // A session bus nobody listens on: the keyring fails at once, and the user's is never touched.
  env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_.path() / ".no-session-bus").string());
  // Gives names such as HALVET_ENV_CN_HALVET_SERVICE_DOMAIN.
  for (const char* row : {"STAGE", "CN", "US", "EU"}) {
    env(std::string("HALVET_ENV_") + row + "_HALVET_SERVICE_DOMAIN", std::string(kRefusedServiceDomain));
  }
  reset_log_state_for_tests();
}

// If a name was set twice, the later entry restores the earlier value and the earlier one the
// original, so order matters. The folders are members and go only after this body, when the
// variables no longer name them.
IsolatedHome::~IsolatedHome() {
  reset_log_state_for_tests();
  while (!env_.empty()) env_.pop_back();  // the latest change first
}

std::filesystem::path IsolatedHome::app_data() const { return path() / "Documents" / "Halvet"; }

std::filesystem::path IsolatedHome::config_file() const {
  return path() / ".config" / "com.halvet.desktop" / "config.json";
}

std::filesystem::path IsolatedHome::cache_dir() const { return path() / ".cache" / "com.halvet.desktop"; }

std::filesystem::path IsolatedHome::logs_dir() const { return app_data() / "logs"; }

const std::filesystem::path& IsolatedHome::data_home() const {
  if (!data_) throw std::logic_error("IsolatedHome: no data folder of its own; ask with own_data_home");
  return data_->path();
}

IsolatedHome& IsolatedHome::env(std::string name, std::optional<std::string> value) {
  env_.push_back(std::make_unique<ScopedEnv>(std::move(name), std::move(value)));
  return *this;
}

std::filesystem::path IsolatedHome::log_file() const {
  // An unset profile compares unequal to "support", so it reads app.log.
  return logs_dir() / (options_.log_profile == "support" ? "support.log" : "app.log");
}

std::string IsolatedHome::log_text() const { return slurp(log_file()); }

std::vector<nlohmann::json> IsolatedHome::log_events(std::string_view name) const {
  return testing::log_events(log_text(), name);
}

}  // namespace halvet::testing
