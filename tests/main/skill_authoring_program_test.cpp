// Skill authoring in a real turn: the program started as a user starts it, a fake model
// that creates a skill from the Python template through the skills tool, the approval
// answered over POST /ipc, the phases followed on GET /events, and the new skill switched
// off through the front end's command.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/program_turn.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

// Plays one whole chat turn against a scripted model and checks what it leaves on disk. The model
// first asks for a skill to be created, then, once the request carries a tool result, ends with
// plain text. The test starts the chat and follows the event stream in one loop, which answers the
// approval as soon as it is asked for and collects the phases until the turn is done. Only then
// does it look at the created files and switch the skill off, so the later steps rely on the turn
// having finished.
testing::ModelHandler skill_creating_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      ModelReply reply;
      // The request itself tells where the turn stands: no tool message yet means the first round.
      // The model keeps no state, so a repeated request gets the same answer.
      if (testing::tool_messages_in(r.json()) == 0) {
        reply.tool_call("call_create", "skills",
                        json{{"action", "create"},
                             {"name", "report-kit"},
                             {"template", "python"},
                             {"description", "Builds weekly reports"},
                             {"reason", "The user asked for a report skill"}}
                            .dump());
      } else {
        reply.text("Created.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    // Completions that are not the streamed chat get an empty object, so side requests succeed
    // without playing the scripted tool call.
    if (r.path.ends_with("/chat/completions"))
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class SkillAuthoringProgramTest : public testing::ProgramTurnTest {};

TEST_F(SkillAuthoringProgramTest, APythonTemplateCreateIsApprovedAndReportsItsPhases) {
  testing::FakeModelServer server(skill_creating_model());
  launch(server);
  const json messages = json::array({{{"role", "user"}, {"content", "Make me a report skill."}}});
  ASSERT_EQ(call("start_chat",
                 {{"request", {{"request_id", "req-skill"}, {"session_id", "s-skill"}, {"messages", messages}}}})
                .status,
            200);
  bool asked = false;
  std::vector<std::string> phases;
  for (;;) {
    // The wait applies to each event, not to the whole turn.
    auto e = events_->next(240s);
    ASSERT_TRUE(e) << "no chat:done\n" << err_.get();
    // Parsed without exceptions, so an event whose data is not JSON is passed over by the check
    // below, as are events of other requests.
    const json data = json::parse(e->data, nullptr, false);
    if (!data.is_object() || data.value("request_id", "") != "req-skill") continue;
    // Ends the test on an error event at once; otherwise the loop would go on waiting for a
    // chat:done.
    ASSERT_NE(e->event, "chat:error") << e->data;
    if (e->event == "chat:approval_required") {
      EXPECT_EQ(data.value("tool_name", ""), "skills") << e->data;
      // Answered from within the loop, as the write phases checked below come after the approval.
      // Both ids are taken from the event, which ties the answer to this very tool call.
      const auto answered = call("submit_approval_response", {{"requestId", "req-skill"},
                                                              {"toolCallId", data.at("tool_call_id")},
                                                              {"approved", true},
                                                              {"approvalId", data.at("approval_id")}});
      ASSERT_EQ(answered.status, 200) << answered.body;
      asked = true;
    }
    if (e->event == "chat:progress") {
      // value returns a temporary; binding it to a const reference keeps it alive to the end of
      // this block.
      const json& progress = data.value("progress", json::object());
      const json& args = progress.value("args", json::object());
      // Accepts either spelling of the tool's name key. Each phase is recorded as "phase:status",
      // for example "writing:executing", in order of arrival and with repeats kept.
      if (progress.value("toolName", progress.value("tool_name", "")) == "skills" && args.contains("phase"))
        phases.push_back(args.value("phase", "") + ":" + progress.value("status", ""));
    }
    if (e->event == "chat:done") break;
  }
  // Fails a turn that reached chat:done without ever asking the user.
  ASSERT_TRUE(asked);
  // The turn's own authoring and draft phases, then the mutation's. A fresh session has no
  // authoring focus, so nothing is auto-loaded; the template skill has no manifest, so no
  // runtime sync runs.
  EXPECT_EQ(phases, (std::vector<std::string>{"authoring:executing", "authoring:completed", "draft_payload:executing",
                                              "draft_payload:completed", "awaiting_approval:executing",
                                              "awaiting_approval:completed", "prepare_write:completed",
                                              "writing:executing", "writing:executing", "writing:completed",
                                              "validating:executing", "validating:completed"}));
  const fs::path skill = home_.app_data() / "skills" / "report-kit";
  // The script shows that the Python template was used; the front matter below shows that the
  // model's description was filled in.
  EXPECT_TRUE(fs::is_regular_file(skill / "scripts" / "main.py"));
  EXPECT_NE(testing::slurp(skill / "SKILL.md").find("description: \"Builds weekly reports\""), std::string::npos);

  const auto disabled = call("skill_set_enabled", {{"name", "report-kit"}, {"enabled", false}});
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  const json entry = json::parse(disabled.body, nullptr, false);
  ASSERT_TRUE(entry.is_object()) << disabled.body;
  EXPECT_EQ(entry.value("status", ""), "disabled") << disabled.body;
  EXPECT_EQ(entry.value("name", ""), "report-kit") << disabled.body;
}

}  // namespace
}  // namespace halvet
