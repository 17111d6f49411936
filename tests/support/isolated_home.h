#pragma once
// A private home for one test. HOME names a fresh temporary folder, so the app data root
// (<home>/Documents/Halvet), its logs and "~" all land inside it; XDG_CONFIG_HOME,
// XDG_CACHE_HOME and XDG_STATE_HOME are unset (so under <home>); XDG_DATA_HOME is unset
// (data then goes to <home>/.local/share) or names a second fresh folder; the log profile
// variable is set or unset as asked, and the logger starts over as a fresh process would.
// DBUS_SESSION_BUS_ADDRESS names a socket that does not exist, so no keyring is reached.
// The four HALVET_ENV_<ROW>_HALVET_SERVICE_DOMAIN name a refused loopback port
// (kRefusedServiceDomain), so no program run of a test posts telemetry to the maker's host.
// Destruction restores every variable changed through it, in reverse order, starts the
// logger over again and removes the folders.
//
// Nothing is created below the home: the code under test makes what it needs.
//
//   testing::IsolatedHome home;                               // in a test body
//   class FooTest : public testing::IsolatedHomeTest {};      // a fixture; home_ inside
//   FooTest() : IsolatedHomeTest({.log_profile = "debug"}) {} // with a log profile
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet::testing {

// A loopback address nothing listens on: connections to it are refused at once.
inline constexpr std::string_view kRefusedServiceDomain = "http://127.0.0.1:9";

struct HomeOptions {
  // HALVET_LOG_PROFILE ("release", "support", "debug"); none: unset, so release applies.
  std::optional<std::string> log_profile;
  // XDG_DATA_HOME names a fresh folder of its own when true; unset otherwise.
  bool own_data_home = false;
};

class IsolatedHome {
 public:
  explicit IsolatedHome(HomeOptions options = {});
  ~IsolatedHome();
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;

  // The home folder, as HOME names it.
  const std::filesystem::path& path() const { return home_.path(); }
  // <home>/Documents/Halvet and its logs folder (neither created).
  std::filesystem::path app_data() const;
  // The preferences file, <home>/.config/com.halvet.desktop/config.json, and the program's
  // cache folder, <home>/.cache/com.halvet.desktop (neither created).
  std::filesystem::path config_file() const;
  std::filesystem::path cache_dir() const;
  std::filesystem::path logs_dir() const;
  // The folder XDG_DATA_HOME names; only with own_data_home.
  const std::filesystem::path& data_home() const;

  // Sets (nullopt: unsets) one more variable until this home goes away.
  IsolatedHome& env(std::string name, std::optional<std::string> value);

  // The current log file of the profile asked for: support.log for "support", else
  // app.log; its text, and the fields of its entries of one event (support/log_events.h).
  std::filesystem::path log_file() const;
  std::string log_text() const;
  std::vector<nlohmann::json> log_events(std::string_view name) const;

 private:
  HomeOptions options_;
  TempDir home_;
  std::optional<TempDir> data_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Fixture base: every test of the suite runs with its own home_.
class IsolatedHomeTest : public ::testing::Test {
 protected:
  explicit IsolatedHomeTest(HomeOptions options = {}) : home_(std::move(options)) {}

  IsolatedHome home_;
};

}  // namespace halvet::testing
