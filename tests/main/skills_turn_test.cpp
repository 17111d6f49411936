// The skills tool in the real program: a user message naming "@skill:demo" preloads the
// skill through the tool before the first model request, the model's list call gets the
// rows, and the front end's skill_load answers the load result.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "support/program_turn.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

// A list call, then the answer.
testing::ModelHandler skills_model() {
  // Stateless like a real model endpoint: the step is read from the request. Without call_list in
  // the body the reply is the list call, and once the id has come back with its result the reply
  // is the closing text.
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      ModelReply reply;
      const json body = r.json();
      if (body.dump().find("call_list") == std::string::npos) {
        reply.tool_call("call_list", "skills", R"({"action":"list"})");
      } else {
        reply.text("Listed.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    // Side requests that are not streamed chat turns get an empty JSON object as their text, so
    // they cannot use up the list step.
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class SkillsTurnTest : public testing::ProgramTurnTest {};

TEST_F(SkillsTurnTest, PreloadListAndTheLoadCommand) {
  const fs::path skills = home_.path() / "Documents" / "Halvet" / "skills";
  fs::create_directories(skills / "demo" / "references");
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "SKILL.md",
                                "---\nname: demo\ndescription: Demo skill marker-7731\n---\n# Demo\n"));
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "references" / "guide.md", "guide"));
  fs::create_directories(skills / "other");
  // The user message never names this skill, so it can be listed during the turn and still be
  // unloaded when skill_load asks for it.
  ASSERT_TRUE(write_file_atomic(skills / "other" / "SKILL.md", "---\nname: other\ndescription: Other marker-5512\n---\n"));

  testing::FakeModelServer server(skills_model());
  launch(server);
  const std::string session = "s-skills";
  run_turn(session, "req-skills",
           json::array({{{"role", "user"}, {"content", "Use @skill:demo and list the skills."}}}), true);

  std::vector<json> turns;
  for (const ModelRequest& r : server.requests())
    if (testing::is_streamed_chat_request(r)) turns.push_back(r.json());
  // Two requests, one answered with the list call and one with the text. The preload of demo adds
  // no model request of its own, and the count guards the indexing of turns below.
  ASSERT_EQ(turns.size(), 2u) << err_.get();
  // The marker stands in the description in SKILL.md, so finding it in the first request shows
  // that the skill's details were there before the model called any tool.
  EXPECT_NE(turns[0].dump().find("marker-7731"), std::string::npos) << "the skill is offered to the model";

  // The preload went through the tool's load: the session remembers the skill.
  std::string list_result;
  for (const json& m : turns[1]["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_list") list_result += m["content"].dump();
  EXPECT_NE(list_result.find("Loaded 2 skill entries."), std::string::npos) << "the list rows reach the model: " << list_result;
  EXPECT_NE(list_result.find("skills_catalog"), std::string::npos) << list_result;
  const Result<std::string> runtime_file = read_file_text(session_folder(session) / "session.runtime.json");
  ASSERT_TRUE(runtime_file) << runtime_file.error();
  const json runtime_state = json::parse(*runtime_file);
  // The whole array is compared. The list call returned both skills, yet listing does not count as
  // loading, so "other" must be absent here.
  EXPECT_EQ(runtime_state["loaded_skills"], json::array({"demo"})) << *runtime_file;

  // This load has to follow the check of loaded_skills above, which expects demo alone. It runs in
  // the same session, so the reply can name demo as a skill already there while reporting
  // already_loaded as false for "other".
  auto loaded = call("skill_load", {{"sessionId", session}, {"name", "other"}});
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  const json result = json::parse(loaded.body);
  EXPECT_EQ(result["skill"], "other");
  EXPECT_EQ(result["already_loaded"], false);
  EXPECT_NE(result["content"].get<std::string>().find("Other skills in this session: `demo`"), std::string::npos);
  // Failures are returned as a bare JSON string, not an object, so the parsed body is compared
  // with the text directly. An unknown session and an unknown skill have separate codes, and both
  // quote the name that was asked for.
  auto unknown = call("skill_load", {{"sessionId", "nope"}, {"name", "other"}});
  EXPECT_EQ(json::parse(unknown.body), "SESSION_NOT_FOUND: 'nope'");
  auto missing = call("skill_load", {{"sessionId", session}, {"name", "ghost"}});
  EXPECT_EQ(json::parse(missing.body), "SKILL_NOT_FOUND: 'ghost'");
}

}  // namespace
}  // namespace halvet
