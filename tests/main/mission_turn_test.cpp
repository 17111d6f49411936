// The session mission and the rules handle in real turns: the program started as a user
// starts it and a fake model that answers the chat, the mission router and the progress
// curator. The first turn seeds the mission without a router call, the second routes it,
// and a files write to "@halvet_rules" lands in HALVET.md under the app data root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "support/program_turn.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

constexpr const char* kRuleText = "- Answer in English.\n";

bool asks_role(const ModelRequest& r, std::string_view role_line) {
  return r.body.find(role_line) != std::string::npos;
}

testing::ModelHandler mission_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      const json body = r.json();
      ModelReply reply;
      if (body.dump().find("Save this rule") != std::string::npos && testing::tool_messages_in(body) == 0) {
        reply.tool_call("call_rules", "files",
                        json{{"action", "write"}, {"path_ref", "@halvet_rules"}, {"content", kRuleText}}.dump());
      } else {
        reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions")) {
      std::string content = "{}";
      if (asks_role(r, "You are mission_router")) {
        content = json{{"relation", "refine"},
                       {"confidence", 0.9},
                       {"constraints_delta", json::array({"Answer in English"})},
                       {"evidence_quote", "Answer in English"}}
                      .dump();
      } else if (asks_role(r, "You are mission_progress_curator")) {
        content = json{{"status", "in_progress"}, {"current_focus", "rules"}, {"mission_revision", 1}}.dump();
      }
      return testing::json_script(200, testing::openai_completion(ModelReply().text(content)));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class MissionTurnTest : public testing::ProgramTurnTest {
 protected:
  std::size_t role_requests(testing::FakeModelServer& server, std::string_view role_line) const {
    std::size_t n = 0;
    for (const ModelRequest& r : server.requests()) n += asks_role(r, role_line) ? 1 : 0;
    return n;
  }
  // The background curation ends after chat:done; waits for its line, well past any need.
  std::vector<json> wait_for_events(std::string_view event, std::size_t count) const {
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::vector<json> found;
    while ((found = home_.log_events(event)).size() < count && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return found;
  }
};

TEST_F(MissionTurnTest, SeedsThenRoutesTheMissionAndWritesTheRulesFile) {
  testing::FakeModelServer server(mission_model());
  launch(server);
  const std::string session = "mission-session";
  const json first = json::array({{{"role", "user"}, {"content", "Plan my report on anode patents"}}});
  run_turn(session, "req-1", first, true);

  EXPECT_EQ(role_requests(server, "You are mission_router"), 0u);
  ASSERT_EQ(home_.log_events("session.mission.init").size(), 1u) << home_.log_text();
  EXPECT_TRUE(home_.log_events("session.mission.route").empty());
  // The curator's summary names revision 1 and is applied.
  const auto first_progress = wait_for_events("session.mission.progress", 1);
  ASSERT_EQ(first_progress.size(), 1u);
  EXPECT_EQ(first_progress[0]["status"], "updated");

  json second = first;
  second.push_back({{"role", "assistant"}, {"content", "Done."}});
  second.push_back({{"role", "user"}, {"content", "Save this rule to my global rules: Answer in English"}});
  run_turn(session, "req-2", second, true);

  EXPECT_EQ(role_requests(server, "You are mission_router"), 1u);
  const auto routes = home_.log_events("session.mission.route");
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]["request_id"], "req-2");
  EXPECT_EQ(routes[0]["relation"], "Refine");
  EXPECT_EQ(routes[0]["outcome"], "refined");
  EXPECT_EQ(home_.log_events("session.mission.update").size(), 1u);

  const Result<std::string> rules = read_file_text(home_.app_data() / "HALVET.md");
  ASSERT_TRUE(rules) << rules.error();
  EXPECT_EQ(*rules, kRuleText);

  // The saved runtime state holds the refined mission.
  ASSERT_EQ(wait_for_events("session.mission.progress", 2).size(), 2u);
  const Result<std::string> runtime = read_file_text(session_folder(session) / "session.runtime.json");
  ASSERT_TRUE(runtime) << runtime.error();
  const json mission = json::parse(*runtime).at("mission");
  EXPECT_EQ(mission.at("objective_raw"), "Plan my report on anode patents");
  EXPECT_EQ(mission.at("constraints"), json::array({"Answer in English"}));
  EXPECT_EQ(mission.at("revision"), 1);
  EXPECT_EQ(mission.at("source"), "first_user");
}

}  // namespace
}  // namespace halvet
