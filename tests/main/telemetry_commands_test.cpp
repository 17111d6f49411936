// The telemetry commands through the program's command table: user-interface events, the
// user context and the device id; client warnings, of which only the four accepted names
// reach the log, with their fields.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/sqlite.h"
#include "main/program_commands.h"
#include "support/command_harness.h"
#include "support/isolated_home.h"
#include "telemetry/queue.h"
#include "telemetry/telemetry.h"

namespace halvet::commands {
namespace {

using nlohmann::json;

TEST(TelemetryCommands, ClientWarningsAcceptOnlyTheirFourNames) {
  testing::IsolatedHome home({.log_profile = "debug"});
  testing::CommandHarness shell([](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); });
  const std::string accepted[] = {
      "chat.markdown.mermaid.render_failed",
      "chat.markdown.mermaid.unclosed_fence_detected",
      "skill.package.repair.context_dropped_before_submit",
      "skill.package.repair.conflicting_package_attachment",
  };
  for (const std::string& name : accepted) {
    auto reply = shell.call("log_client_warn_event", json{{"eventName", name}, {"fields", {{"line", 3}}}}.dump());
    ASSERT_EQ(reply.status, 200) << name << " " << reply.body;
    EXPECT_EQ(reply.body, "null");
    const auto events = home.log_events(name);
    ASSERT_EQ(events.size(), 1u) << name;
    EXPECT_EQ(events[0], json({{"line", 3}}));
  }
  for (const std::string name : {"Chat.markdown.mermaid.render_failed", " chat.markdown.mermaid.render_failed",
                                 "chat.markdown.mermaid", "ui.page_view"}) {
    auto reply = shell.call("log_client_warn_event", json{{"eventName", name}, {"fields", json::object()}}.dump());
    EXPECT_EQ(reply.status, 400) << name;
    EXPECT_EQ(json::parse(reply.body), "Unsupported client warn event: " + name);
    EXPECT_TRUE(home.log_events(name).empty()) << name;
  }
  EXPECT_EQ(home.log_text().find("Unsupported"), std::string::npos);
}

class TelemetryCommandsTest : public testing::IsolatedHomeTest {
 protected:
  TelemetryCommandsTest() : IsolatedHomeTest({.log_profile = "debug"}) { reset_telemetry_for_tests(); }
  ~TelemetryCommandsTest() override { reset_telemetry_for_tests(); }

  void start() {
    TelemetryInitOptions options;
    options.start_batcher = false;
    ASSERT_TRUE(init_telemetry(options));
  }
  testing::Reply call(const std::string& name, const json& args) { return shell_.call(name, args.dump()); }
  // The stored events after the first launch's, in order.
  std::vector<json> events() const {
    std::vector<json> out;
    auto db = sqlite::Database::open(home_.app_data() / kTelemetryQueueFile);
    auto st = db->prepare("SELECT event_json FROM telemetry_queue ORDER BY id");
    while (st && *st->step()) {
      json e = json::parse(*st->column_text(0));
      if (e["event_name"] != "app.first_launch") out.push_back(e);
    }
    return out;
  }

  testing::CommandHarness shell_{[](shell::CommandInvocation inv) { return dispatch_command(std::move(inv)); }};
};

TEST_F(TelemetryCommandsTest, UiEventsKeepOnlyTheirListedPropertiesAndUnknownNamesAreLoggedAndDropped) {
  start();
  const struct {
    std::string name;
    json properties;
    json session;  // the stored session_id
    json stored_properties;  // null: nothing stored
  } cases[] = {
      {"ui.page_view", {{"session_id", "  s-1 "}, {"page_name", "chat"}}, session_id_hash("s-1"), {{"page_name", "chat"}}},
      // A marker of a key or a path never reaches the tracker: not of the shape, or not listed.
      {"ui.page_view", {{"page_name", "sk-ant-MARK0123456789"}, {"x", "/home/someone/plan.docx"}}, nullptr,
       json::object()},
      {"ui.page_view", {{"session_id", "   "}, {"page_name", std::string(65, 'a')}}, nullptr, json::object()},
      {"user.set_apikey", {{"action", "set"}, {"key", "sk-secret"}}, nullptr, {{"action", "set"}}},
      {"share.updated",
       {{"session_id", 7}, {"share_type", "chat"}, {"passcode_required", true}, {"expires_days", nullptr},
        {"skill_author", "Jane Doe"}, {"status", 3}},
       nullptr, {{"share_type", "chat"}, {"passcode_required", true}, {"expires_days", nullptr}}},
      {"skill.import.completed", {{"conflict_count", 2}, {"replace_existing", "yes"}, {"import_source", "zip"}}, nullptr,
       {{"conflict_count", 2}, {"import_source", "zip"}}},
      // The feedback keeps the text the user wrote.
      {"app.feedback", {{"feedback_text", "Export Is Slow!"}, {"ui_language", "en"}}, nullptr,
       {{"feedback_text", "Export Is Slow!"}, {"ui_language", "en"}}},
      {"ui.brand_new", {{"page_name", "chat"}}, nullptr, nullptr},
      {"Ui.page_view", {{"page_name", "chat"}}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto reply = call("track_ui_event", json{{"eventName", c.name}, {"properties", c.properties}});
    ASSERT_EQ(reply.status, 200) << c.name << " " << reply.body;
    EXPECT_EQ(reply.body, "null");
    EXPECT_EQ(home_.log_text().find("[telemetry] unknown UI event dropped: " + c.name) != std::string::npos,
              c.stored_properties.is_null())
        << c.name;
  }
  auto stored = events();
  std::size_t at = 0;
  for (const auto& c : cases) {
    if (c.stored_properties.is_null()) continue;
    ASSERT_LT(at, stored.size());
    EXPECT_EQ(stored[at]["event_name"], c.name);
    EXPECT_EQ(stored[at]["session_id"], c.session) << c.name;
    EXPECT_EQ(stored[at]["properties"], c.stored_properties) << c.name << " " << c.properties.dump();
    ++at;
  }
  EXPECT_EQ(stored.size(), at);
  for (const json& e : stored) {
    EXPECT_EQ(e.dump().find("MARK0123456789"), std::string::npos);
    EXPECT_EQ(e.dump().find("plan.docx"), std::string::npos);
  }
  // Properties must be an object.
  EXPECT_EQ(call("track_ui_event", json{{"eventName", "ui.page_view"}, {"properties", json::array()}}).status, 400);
}

TEST_F(TelemetryCommandsTest, TheUserContextIsReplacedWholeAndAnnouncedUnlessTheCallSaysFalse) {
  // Before start-up nothing is kept and nothing is stored, yet the commands answer null.
  EXPECT_EQ(call("set_telemetry_user_context", json{{"accountId", "early"}}).body, "null");
  EXPECT_EQ(call("clear_telemetry_user_context", json::object()).body, "null");
  start();
  EXPECT_FALSE(current_account_identity());

  EXPECT_EQ(call("set_telemetry_user_context", json{{"accountId", " a-1 "}, {"companyId", "c-1"}, {"userName", "Ada"}}).body,
            "null");
  EXPECT_EQ(call("set_telemetry_user_context", json{{"accountId", "a-2"}, {"emitAuthenticatedEvent", false}}).body, "null");
  EXPECT_FALSE(current_account_identity());  // the name went with the second call
  EXPECT_EQ(call("set_telemetry_user_context", json{{"email", "e@x"}, {"emitAuthenticatedEvent", nullptr}}).body, "null");
  EXPECT_EQ(current_account_identity()->email, "e@x");
  EXPECT_EQ(call("clear_telemetry_user_context", json::object()).body, "null");
  EXPECT_FALSE(current_account_identity());
  EXPECT_EQ(call("set_telemetry_user_context", json{{"accountId", 5}}).status, 400);

  auto stored = events();
  ASSERT_EQ(stored.size(), 2u);  // the second call asked for no event
  EXPECT_EQ(stored[0]["event_name"], "user.authenticated");
  EXPECT_EQ(stored[0]["user_id"], sha256_hex("a-1"));
  EXPECT_EQ(stored[0]["company_id"], sha256_hex("c-1"));
  EXPECT_TRUE(stored[1]["user_id"].is_null());
  EXPECT_EQ(stored[1]["properties"], json::object());
}

TEST_F(TelemetryCommandsTest, TheDeviceIdIsStableAndItsWriteErrorIsTheCommandsError) {
  auto first = call("get_telemetry_device_id", json::object());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string id = json::parse(first.body);
  EXPECT_TRUE(id.size() == 64 || id.size() == 36) << id;
  EXPECT_EQ(call("get_telemetry_device_id", json::object()).body, first.body);

  std::filesystem::remove(home_.app_data() / kTelemetryDeviceIdFile);
  std::filesystem::create_directories(home_.app_data() / kTelemetryDeviceIdFile / "x");
  auto failed = call("get_telemetry_device_id", json::object());
  EXPECT_EQ(failed.status, 400);
  EXPECT_TRUE(json::parse(failed.body).get<std::string>().starts_with("Failed to write device_id: ")) << failed.body;
}

}  // namespace
}  // namespace halvet::commands
