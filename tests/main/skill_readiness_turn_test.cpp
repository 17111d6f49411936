// A chat turn of the real program whose user names a loaded skill: its first model request
// carries the skill block and the reference the skill requires, read before the model was
// asked, and the session's runtime file records the read.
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

testing::ModelHandler answering_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r))
      return testing::sse_script(testing::openai_stream_events(ModelReply().text("Done.")));
    if (r.path.ends_with("/chat/completions"))
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

// The text of a message's content, whether a string or a list of text parts.
std::string readiness_content_text(const json& message) {
  const json& content = message.value("content", json());
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  if (content.is_array())
    for (const json& part : content) text += part.value("text", "");
  return text;
}

class SkillReadinessTurnTest : public testing::ProgramTurnTest {};

TEST_F(SkillReadinessTurnTest, RequiredReferenceIsReadBeforeTheFirstModelRequest) {
  const fs::path skills = home_.path() / "Documents" / "Halvet" / "skills";
  fs::create_directories(skills / "demo" / "references");
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "SKILL.md",
                                "---\nname: demo\ndescription: Demo skill\n---\nRead this first: references/guide.md\n"));
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "references" / "guide.md", "guide marker-4411"));

  testing::FakeModelServer server(answering_model());
  launch(server);
  const std::string session = "s-readiness";
  run_turn(session, "req-readiness", json::array({{{"role", "user"}, {"content", "Use @skill:demo to answer."}}}),
           true);

  std::vector<json> turns;
  for (const ModelRequest& r : server.requests())
    if (testing::is_streamed_chat_request(r)) turns.push_back(r.json());
  ASSERT_FALSE(turns.empty()) << err_.get();
  bool has_block = false;
  std::string call_id;
  std::string result_text;
  for (const json& m : turns[0]["messages"]) {
    const std::string text = readiness_content_text(m);
    if (text.starts_with(R"({"mode":"registry_v1","current_epoch_id":)")) has_block = true;
    if (m.contains("tool_calls"))
      for (const json& call : m["tool_calls"]) {
        const std::string id = call.value("id", "");
        if (id.starts_with("toolu_readiness_")) call_id = id;
      }
    if (m.value("role", "") == "tool" && !call_id.empty() && m.value("tool_call_id", "") == call_id)
      result_text = text;
  }
  EXPECT_TRUE(has_block) << turns[0].dump();
  EXPECT_EQ(call_id.size(), 24u) << turns[0].dump();
  EXPECT_NE(result_text.find("marker-4411"), std::string::npos) << turns[0].dump();

  const Result<std::string> runtime_file = read_file_text(session_folder(session) / "session.runtime.json");
  ASSERT_TRUE(runtime_file) << runtime_file.error();
  const json state = json::parse(*runtime_file);
  bool recorded = false;
  for (const json& s : state.value("skill_resource_states", json::array()))
    recorded |= s.value("resource_id", "") == "demo:reference:guide.md" && s.value("status", "") == "read";
  EXPECT_TRUE(recorded) << *runtime_file;
}

TEST_F(SkillReadinessTurnTest, AlternativesReachTheModelAsTheLastMessageOfTheStep) {
  const fs::path skills = home_.path() / "Documents" / "Halvet" / "skills";
  fs::create_directories(skills / "route" / "references");
  ASSERT_TRUE(write_file_atomic(skills / "route" / "SKILL.md",
                                "---\nname: route\ndescription: Routing skill\n---\nPick one:\n"
                                "- Patents -> references/patents.md\n- Marks -> references/marks.md\n"));
  ASSERT_TRUE(write_file_atomic(skills / "route" / "references" / "patents.md", "p"));
  ASSERT_TRUE(write_file_atomic(skills / "route" / "references" / "marks.md", "m"));

  testing::FakeModelServer server(answering_model());
  launch(server);
  run_turn("s-route", "req-route", json::array({{{"role", "user"}, {"content", "Use @skill:route to answer."}}}), true);

  std::vector<json> turns;
  for (const ModelRequest& r : server.requests())
    if (testing::is_streamed_chat_request(r)) turns.push_back(r.json());
  ASSERT_FALSE(turns.empty()) << err_.get();
  const json& messages = turns[0]["messages"];
  ASSERT_FALSE(messages.empty());
  const std::string last = readiness_content_text(messages.back());
  EXPECT_TRUE(last.starts_with("Internal runtime recovery: the current `route` skill step")) << turns[0].dump();
  EXPECT_NE(last.find("resource_id `route:reference:marks.md`"), std::string::npos) << last;
  EXPECT_EQ(turns[0].dump().find("toolu_readiness_"), std::string::npos) << "alternatives are never loaded";
}

}  // namespace
}  // namespace halvet
