// The office tool in a real turn: the program started as a user starts it, and a fake
// model that plans a workbook workspace and checks the bundled office runtime.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "main/launched_program.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;

// plan_workspace, then check_runtime, then the answer.
testing::ModelHandler office_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      ModelReply reply;
      const json body = r.json();
      const bool asked = body.dump().find("make a workbook") != std::string::npos;
      switch (asked ? testing::tool_messages_in(body) : 2) {
        case 0:
          reply.tool_call("call_plan", "office",
                          R"({"action":"plan_workspace","artifact_type":"xlsx","title":"Sales"})");
          break;
        case 1:
          reply.tool_call("call_check", "office",
                          R"({"action":"check_runtime","artifact_type":"xlsx","workspace_ref":"@session/outputs/spreadsheets/sales"})");
          break;
        default: reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class OfficeTurnTest : public testing::LaunchedProgramTest {
 protected:
  void launch_for_office(testing::FakeModelServer& server) {
    launch(server, [](EnvMap& env) {
      env["HALVET_OFFICE_OSS_PYTHON"] = "/usr/bin/python3";
      env.erase("HALVET_OFFICE_OSS_RUNTIME_DIR");
    });
  }
};

std::map<std::string, std::string> office_results_seen(const testing::FakeModelServer& server) {
  std::map<std::string, std::string> out;
  for (const ModelRequest& r : server.requests()) {
    if (!testing::is_streamed_chat_request(r)) continue;
    const json body = r.json();
    for (const json& m : body.at("messages")) {
      if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.at("content").dump();
    }
  }
  return out;
}

TEST_F(OfficeTurnTest, PlansAWorkbookAndFindsTheBundledRuntime) {
  testing::FakeModelServer server(office_model());
  launch_for_office(server);
  const std::string session = "s-office";
  run_turn(session, "req-office", json::array({{{"role", "user"}, {"content", "Please make a workbook."}}}));
  const auto seen = office_results_seen(server);
  ASSERT_EQ(seen.size(), 2u) << err_.get();
  EXPECT_NE(seen.at("call_plan").find("planned"), std::string::npos) << seen.at("call_plan");
  EXPECT_NE(seen.at("call_check").find("runtime_ready"), std::string::npos) << seen.at("call_check");
  EXPECT_TRUE(std::filesystem::is_directory(session_folder(session) / "outputs/spreadsheets/sales/final"));
}

}  // namespace
}  // namespace halvet
