// A chat turn of the real program whose user names a loaded skill: its first model request
// carries the skill block and the reference the skill requires, read before the model was
// asked, and the session's runtime file records the read.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "support/program_turn.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

// Keeps no state, so a streamed chat request gets "Done." however many came before it. The
// streamed check comes first, since the path test below would also accept a streamed request whose
// path ends in /chat/completions and answer it with plain JSON.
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
  // value returns a temporary, which the const reference keeps alive to the end of the function.
  // Missing content becomes null, matches neither branch and gives "".
  const json& content = message.value("content", json());
  if (content.is_string()) return content.get<std::string>();
  std::string text;
  // Parts are joined without a separator, and one that has no "text" member adds nothing: "a", an
  // image, "b" gives "ab".
  if (content.is_array())
    for (const json& part : content) text += part.value("text", "");
  return text;
}

class SkillReadinessTurnTest : public testing::ProgramTurnTest {};

// Follows the reference through three places: the skill block in the first request, a tool call
// with its result in that same request, and the runtime file on disk.
TEST_F(SkillReadinessTurnTest, RequiredReferenceIsReadBeforeTheFirstModelRequest) {
  const fs::path skills = home_.path() / "Documents" / "Halvet" / "skills";
  fs::create_directories(skills / "demo" / "references");
  // The body names the reference but not its marker text, so finding "marker-4411" in a request
  // proves that guide.md itself was read. The files are written before launch so that the program
  // finds the skill when it starts.
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "SKILL.md",
                                "---\nname: demo\ndescription: Demo skill\n---\nRead this first: references/guide.md\n"));
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "references" / "guide.md", "guide marker-4411"));

  testing::FakeModelServer server(answering_model());
  launch(server);
  const std::string session = "s-readiness";
  run_turn(session, "req-readiness", json::array({{{"role", "user"}, {"content", "Use @skill:demo to answer."}}}),
           true);

  // The server records other requests too. Dropping those that are not streamed chat makes
  // turns[0] the first step of the turn.
  std::vector<json> turns;
  for (const ModelRequest& r : server.requests())
    if (testing::is_streamed_chat_request(r)) turns.push_back(r.json());
  ASSERT_FALSE(turns.empty()) << err_.get();
  bool has_block = false;
  std::string call_id;
  std::string result_text;
  // One pass is enough because a tool call stands before its result in the list: the call sets
  // call_id, and a later tool message is matched against it.
  for (const json& m : turns[0]["messages"]) {
    const std::string text = readiness_content_text(m);
    if (text.starts_with(R"({"mode":"registry_v1","current_epoch_id":)")) has_block = true;
    if (m.contains("tool_calls"))
      for (const json& call : m["tool_calls"]) {
        const std::string id = call.value("id", "");
        // The prefix marks calls that the program put in itself; the scripted model here never
        // makes a tool call.
        if (id.starts_with("toolu_readiness_")) call_id = id;
      }
    // The check for an empty call_id matters: without it, a tool message lacking an id would match
    // the "" default before a call was seen.
    if (m.value("role", "") == "tool" && !call_id.empty() && m.value("tool_call_id", "") == call_id)
      result_text = text;
  }
  EXPECT_TRUE(has_block) << turns[0].dump();
  // The prefix "toolu_readiness_" has 16 characters, which leaves 8 for the rest of the id. If no
  // such call was found, the size is 0 and this fails as well.
  EXPECT_EQ(call_id.size(), 24u) << turns[0].dump();
  EXPECT_NE(result_text.find("marker-4411"), std::string::npos) << turns[0].dump();

  const Result<std::string> runtime_file = read_file_text(session_folder(session) / "session.runtime.json");
  ASSERT_TRUE(runtime_file) << runtime_file.error();
  const json state = json::parse(*runtime_file);
  bool recorded = false;
  // The resource id is built from the skill, the kind and the file name: references/guide.md of
  // demo becomes "demo:reference:guide.md". A file without the list gives an empty loop, and
  // recorded stays false.
  for (const json& s : state.value("skill_resource_states", json::array()))
    recorded |= s.value("resource_id", "") == "demo:reference:guide.md" && s.value("status", "") == "read";
  EXPECT_TRUE(recorded) << *runtime_file;
}

// The counterpart of a required reference: when the skill offers a choice, the program can't know
// which file is needed, so it names the candidates to the model and loads none.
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
  // Position is part of the rule, so the notice is looked for in the last message alone and not
  // anywhere in the request.
  const std::string last = readiness_content_text(messages.back());
  EXPECT_TRUE(last.starts_with("Internal runtime recovery: the current `route` skill step")) << turns[0].dump();
  EXPECT_NE(last.find("resource_id `route:reference:marks.md`"), std::string::npos) << last;
  // Searches the whole request as text, so a preloaded call would be found in whichever message
  // carried it.
  EXPECT_EQ(turns[0].dump().find("toolu_readiness_"), std::string::npos) << "alternatives are never loaded";
}

// A model that makes one tool call in its first step, then answers.
testing::ModelHandler calling_once(std::string name, json arguments) {
  // Copies of the returned handler share this one counter through the pointer, and the atomic
  // keeps the count right if requests arrive on different threads.
  auto step = std::make_shared<std::atomic<int>>(0);
  return [step, name = std::move(name), arguments = std::move(arguments)](
             const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      // fetch_add returns the value before the increment: the first streamed request sees 0 and
      // gets the tool call, while the next see 1, 2 and so on and get "Done.". Requests that are
      // not streamed don't advance the count, so they can't use up the tool step.
      if (step->fetch_add(1) == 0)
        return testing::sse_script(testing::openai_stream_events(ModelReply().tool_call("call_1", name, arguments.dump())));
      return testing::sse_script(testing::openai_stream_events(ModelReply().text("Done.")));
    }
    if (r.path.ends_with("/chat/completions"))
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

// Keeps the order in which the server lists its requests, so index 0 is the first step and index 1
// the one after the tool call.
std::vector<json> streamed_turns(const testing::FakeModelServer& server) {
  std::vector<json> turns;
  for (const ModelRequest& r : server.requests())
    if (testing::is_streamed_chat_request(r)) turns.push_back(r.json());
  return turns;
}

// The `turn_skill_selection` member of the request's registry block, as written.
std::string selection_in(const json& request) {
  for (const json& m : request["messages"]) {
    const std::string text = readiness_content_text(m);
    if (!text.starts_with(R"({"mode":"registry_v1")")) continue;
    const std::size_t at = text.find(R"("turn_skill_selection":)");
    if (at == std::string::npos) return "";
    // The cut ends at the first "}" after the first "]". In {"selected":[{"name":"demo"}]} the
    // brace that closes the demo entry comes before the "]" and is passed over, so the one that
    // closes the whole object is found; the + 1 keeps it.
    return text.substr(at, text.find('}', text.find(']', at)) - at + 1);
  }
  return "";
}

// The tool step is there to force a second request within the same turn; both requests must carry
// the same selection, though the user named the skill just once.
TEST_F(SkillReadinessTurnTest, ASkillTheUserNamedStaysSelectedAfterAToolStep) {
  const fs::path skills = home_.path() / "Documents" / "Halvet" / "skills";
  fs::create_directories(skills / "demo");
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "SKILL.md", "---\nname: demo\ndescription: Demo skill\n---\nBe brief.\n"));

  testing::FakeModelServer server(calling_once("files", {{"action", "list"}, {"path", "@session"}}));
  launch(server);
  run_turn("s-named", "req-named", json::array({{{"role", "user"}, {"content", "Use @skill:demo to answer."}}}), true);

  const std::vector<json> turns = streamed_turns(server);
  // Stops here if the turn ended after one request, since the loop below reads turns[0] and
  // turns[1].
  ASSERT_GE(turns.size(), 2u) << err_.get();
  // The second request follows the tool result, which travels as a "user" message.
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(selection_in(turns[i]), R"("turn_skill_selection":{"selected":[{"name":"demo"}]})") << "request " << i + 1;
}

// A conditional asset isn't raised up front. It is raised once the model has tried to copy it and
// failed, so the two requests are checked for opposite results.
TEST_F(SkillReadinessTurnTest, AConditionalAssetTheModelFailedToCopyIsRaisedAgain) {
  const fs::path skills = home_.path() / "Documents" / "Halvet" / "skills";
  fs::create_directories(skills / "demo" / "assets");
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "SKILL.md",
                                "---\nname: demo\ndescription: Demo skill\n---\n"
                                "When rendering the report, start from assets/report.html.\n"));
  ASSERT_TRUE(write_file_atomic(skills / "demo" / "assets" / "report.html", "<html></html>"));

  // The destination is a @skillfs: handle, which this action refuses with
  // PATH_HANDLE_INTENT_MISMATCH; that refusal is the failed attempt the test needs.
  testing::FakeModelServer server(calling_once("skills", {{"action", "materialize_resource"},
                                                          {"resource_id", "demo:asset:report.html"},
                                                          {"dest_ref", "@skillfs:demo/copy.html"}}));
  launch(server);
  run_turn("s-asset", "req-asset", json::array({{{"role", "user"}, {"content", "@skill:demo go"}}}), true);

  const std::vector<json> turns = streamed_turns(server);
  ASSERT_GE(turns.size(), 2u) << err_.get();
  EXPECT_EQ(turns[0].dump().find("Internal runtime recovery"), std::string::npos) << "nothing to raise before the attempt";
  bool attempt_failed = false;
  bool raised = false;
  // The error and the renewed notice are separate messages of the second request, so each has its
  // own flag and their order isn't checked.
  for (const json& m : turns[1]["messages"]) {
    const std::string text = readiness_content_text(m);
    if (m.value("role", "") == "tool" && text.find("PATH_HANDLE_INTENT_MISMATCH") != std::string::npos)
      attempt_failed = true;
    if (text.starts_with("Internal runtime recovery") &&
        text.find("resource_id `demo:asset:report.html`") != std::string::npos)
      raised = true;
  }
  EXPECT_TRUE(attempt_failed) << turns[1].dump();
  EXPECT_TRUE(raised) << turns[1].dump();
}

TEST_F(SkillReadinessTurnTest, ASkillFolderPutBackAtStartIsListed) {
  const fs::path skills = home_.path() / "Documents" / "Halvet" / "skills";
  // Only the backup folder exists before launch. There is no "report" folder, so the one found
  // later must come from the program putting the backup back.
  fs::create_directories(skills / ".report.backup-abc");
  ASSERT_TRUE(write_file_atomic(skills / ".report.backup-abc" / "SKILL.md",
                                "---\nname: report\ndescription: Report skill\n---\nWrite reports.\n"));
  testing::FakeModelServer server(answering_model());
  launch(server);
  // Checked before any command is sent, so the folder must have been restored during the start and
  // not by the listing.
  EXPECT_TRUE(fs::exists(skills / "report" / "SKILL.md"));
  const auto listed = call("skill_list", json::object());
  ASSERT_EQ(listed.status, 200) << listed.body;
  const json body = json::parse(listed.body);
  bool found = false;
  // Accepts the list under "items" or, failing that, under "skills". With neither, the loop runs
  // over an empty array and found stays false.
  for (const json& item : body.value("items", body.value("skills", json::array())))
    found |= item.value("name", "") == "report";
  EXPECT_TRUE(found) << listed.body;
  const auto info = call("skill_info", {{"name", "report"}});
  EXPECT_EQ(info.status, 200) << info.body;
}

}  // namespace
}  // namespace halvet
