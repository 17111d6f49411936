// The user tool: the signed-in account before the stored name, the exact mode spellings, and
// a set that writes nothing when config.json does not load.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "runtime/prefs.h"
#include "support/isolated_home.h"
#include "support/test_support.h"
#include "telemetry/telemetry.h"
#include "tools/user/user_tool.h"

namespace halvet {
namespace {

using nlohmann::json;

// Telemetry state outlives a single test, so it is reset before and after each one. Without that,
// an account stored by one test would win over the stored name in the next.
class UserToolTest : public testing::IsolatedHomeTest {
 protected:
  UserToolTest() { reset_telemetry_for_tests(); }
  ~UserToolTest() override { reset_telemetry_for_tests(); }

  void start_telemetry() {
    TelemetryInitOptions options;
    // Starts telemetry without its batcher and without a client. The tests need just the user
    // context that telemetry holds.
    options.start_batcher = false;
    options.client.reset();
    // A failed assertion here returns from this helper alone; the calling test is marked as failed
    // but keeps running.
    ASSERT_TRUE(init_telemetry(options));
  }
  std::filesystem::path config() const { return home_.config_file(); }
  void write_config(const std::string& text) {
    // The folder has to exist first, because an ofstream does not create it and would fail without
    // a message.
    std::filesystem::create_directories(config().parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next read.
    std::ofstream(config()) << text;
  }
};

TEST_F(UserToolTest, ModesAreExactAndSetNeedsAName) {
  const struct {
    json args;
    std::string error;
  } rows[] = {
      {{{"mode", "GET"}}, "Unknown user mode: GET"},
      {{{"mode", " get"}}, "Unknown user mode:  get"},
      {{{"name", "Ann"}}, "missing field `mode`"},
      {{{"mode", "set"}}, "name is required for set mode"},
      {{{"mode", "set"}, {"name", nullptr}}, "name is required for set mode"},
  };
  // Modes are neither trimmed nor folded in case, and the message repeats the mode as given, so "
  // get" leaves two blanks after the colon. A null name counts as a missing one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.dump());
    auto result = run_user_tool(row.args);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.error);
  }
  const auto wrong_type = run_user_tool(json{{"mode", 3}});
  ASSERT_FALSE(wrong_type);
  EXPECT_NE(wrong_type.error().find("invalid type"), std::string::npos) << wrong_type.error();
  // None of the refused calls above may create config.json, including the set calls that lacked a
  // name.
  EXPECT_FALSE(std::filesystem::exists(config()));
}

TEST_F(UserToolTest, GetPrefersTheAccountAndFallsBackToTheStoredName) {
  // No context (telemetry not started), no config.json.
  EXPECT_EQ(run_user_tool(json{{"mode", "get"}}).value(), (json{{"name", nullptr}, {"message", "No user name set yet"}}));

  // A set keeps the name's blanks and creates config.json holding only the name.
  EXPECT_EQ(run_user_tool(json{{"mode", "set"}, {"name", " Ann Lee "}}).value(),
            (json{{"success", true}, {"message", "User name saved as:  Ann Lee "}}));
  // Comparing against default preferences with just the name filled in shows that set stored no
  // other value.
  UserPreferences only_name;
  only_name.user_name = " Ann Lee ";
  EXPECT_EQ(load_user_preferences().value(), only_name);
  EXPECT_EQ(run_user_tool(json{{"mode", "get"}, {"name", "ignored"}}).value(),
            (json{{"name", " Ann Lee "}, {"message", "User name is set to:  Ann Lee "}}));

  // The signed-in account wins over the stored name; its display text falls back to the e-mail.
  start_telemetry();
  // Started telemetry alone changes nothing; the stored name is used until an account is put into
  // the context.
  EXPECT_EQ(run_user_tool(json{{"mode", "get"}}).value()["name"], " Ann Lee ");  // context still empty
  // The third argument is the display name and the last the mobile number. With both unset, the
  // e-mail serves as the name and mobile_number is still present as null.
  store_telemetry_user_context("acc-1", std::nullopt, std::nullopt, "ann@example.com", std::nullopt);
  EXPECT_EQ(run_user_tool(json{{"mode", "get"}}).value(),
            (json{{"name", "ann@example.com"},
                  {"email", "ann@example.com"},
                  {"mobile_number", nullptr},
                  {"message", "Identified as: ann@example.com"}}));
  store_telemetry_user_context("acc-1", std::nullopt, "Ann L.", "ann@example.com", "+1 555");
  EXPECT_EQ(run_user_tool(json{{"mode", "get"}}).value(),
            (json{{"name", "Ann L."},
                  {"email", "ann@example.com"},
                  {"mobile_number", "+1 555"},
                  {"message", "Identified as: Ann L."}}));
  clear_telemetry_user_context();
  // Signing out brings the stored name back, so the account's name was never written over it.
  EXPECT_EQ(run_user_tool(json{{"mode", "get"}}).value()["name"], " Ann Lee ");
}

TEST_F(UserToolTest, AnInvalidConfigIsReportedAndLeftAsItIs) {
  write_config("{not json");
  const std::string before = testing::slurp(config());
  // Both modes have to read config.json here: set to keep the other fields, get because no account
  // is signed in. Neither may treat a broken file as an empty one, since a set would then replace
  // the user's text.
  for (const json& args : {json{{"mode", "set"}, {"name", "Ann"}}, json{{"mode", "get"}}}) {
    auto result = run_user_tool(args);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Failed to parse config: ")) << result.error();
  }
  EXPECT_EQ(testing::slurp(config()), before);

  // A valid file keeps its other fields through a set.
  write_config(R"({"ui_language":"ja","managed_runtime_trusted":true})");
  ASSERT_TRUE(run_user_tool(json{{"mode", "set"}, {"name", "Ann"}}));
  const UserPreferences prefs = load_user_preferences().value();
  EXPECT_EQ(prefs.user_name, "Ann");
  EXPECT_EQ(prefs.ui_language, "ja");
  EXPECT_TRUE(prefs.managed_runtime_trusted);
}

}  // namespace
}  // namespace halvet
