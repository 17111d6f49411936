// A skill's Node script run by the model in the real program: the model loads a user skill,
// calls run_script, and its next request carries the script's output; the stored result
// keeps the runner and script labels.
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

// load, then run_script, then the answer.
testing::ModelHandler script_model() {
  // The handler keeps no state. It works out how far the turn has come by searching the request
  // body for the ids of its own earlier tool calls, because a streamed request repeats the
  // conversation so far.
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      ModelReply reply;
      const std::string body = r.json().dump();
      // With neither id present the reply is the load call. With call_load but no call_run it is
      // the script call, and with both it is the closing text. Testing call_load first is what
      // fixes this order.
      if (body.find("call_load") == std::string::npos) {
        reply.tool_call("call_load", "skills", R"({"action":"load","name":"demo"})");
      } else if (body.find("call_run") == std::string::npos) {
        reply.tool_call("call_run", "skills",
                        R"({"action":"run_script","name":"demo","script_ref":"scripts/greet.js","args":["Ada"]})");
      } else {
        reply.text("Ran.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    // Chat requests that are not the streamed kind get a plain completion holding an empty JSON
    // object. They neither advance the steps above nor count as turns below.
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class SkillScriptTurnTest : public testing::ProgramTurnTest {};

TEST_F(SkillScriptTurnTest, TheModelRunsTheSkillsNodeScript) {
  const fs::path skills = home_.path() / "Documents" / "Halvet" / "skills";
  fs::create_directories(skills / "demo" / "scripts");
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "SKILL.md", "---\nname: demo\ndescription: Greets\n---\n# Demo\n"));
  // Node puts its own path and the script's path in argv[0] and argv[1], so argv[2] is the first
  // entry of args. With "Ada" there and "demo" in the environment variable, the line printed is
  // greeting-Ada-demo.
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "scripts" / "greet.js",
                                "console.log('greeting-' + process.argv[2] + '-' + process.env.HALVET_SKILL_NAME);\n"));

  testing::FakeModelServer server(script_model());
  launch(server);
  run_turn("s-script", "req-script", json::array({{{"role", "user"}, {"content", "Greet Ada with the demo skill."}}}),
           true, {{"permission_mode", "full_access"}});

  std::vector<json> turns;
  for (const ModelRequest& r : server.requests())
    if (testing::is_streamed_chat_request(r)) turns.push_back(r.json());
  // An assertion rather than an expectation, since turns[2] is indexed next. The three requests
  // are those answered with load, run_script and the final text.
  ASSERT_EQ(turns.size(), 3u) << err_.get();
  std::string run_result;
  for (const json& m : turns[2]["messages"])
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_run") run_result += m["content"].dump();
  EXPECT_NE(run_result.find("greeting-Ada-demo"), std::string::npos) << run_result;
  // The content is a string that itself holds JSON, and dump() escapes its inner quotes. The text
  // searched for therefore carries the backslashes.
  EXPECT_NE(run_result.find(R"(\"script_id\":\"greet\")"), std::string::npos) << run_result;

  // The model sees the compact script view; the stored result keeps every label.
  const fs::path artifact = session_folder("s-script") / "tool_results" / "tr_req-script_2_call_run";
  const Result<std::string> manifest = read_file_text(artifact / "manifest.json");
  ASSERT_TRUE(manifest) << manifest.error();
  const std::string wire_name = json::parse(*manifest)["wire_result_path"];
  // Just the file name of the recorded path is used, and it is looked up inside the artifact
  // folder, so the check does not depend on what the path is relative to.
  const Result<std::string> wire = read_file_text(artifact / fs::path(wire_name).filename());
  ASSERT_TRUE(wire) << wire.error();
  const json stored = json::parse(*wire);
  EXPECT_EQ(stored["runner"], "node") << *wire;
  EXPECT_EQ(stored["script_ref"], "@skillfs:demo/scripts/greet.js") << *wire;
  // The newline comes from console.log and is kept in the stored output.
  EXPECT_EQ(stored["stdout"], "greeting-Ada-demo\n") << *wire;
}

}  // namespace
}  // namespace halvet
