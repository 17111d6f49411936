// The main window's side panels against the real program and a scripted model endpoint: in
// one turn the model writes a session file, reads it back and cites it as [S1]; the browser
// script opens the tool result panel, the source panel and the scheduler panel, whose task
// runs as a scheduled turn (skipped where Chromium is not installed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "support/browser_harness.h"
#include "support/fake_model_server.h"

namespace halvet {
namespace {

using testing::ModelReply;
using testing::ModelRequest;
using testing::StreamScript;

constexpr const char* kNote = "Panels note: the quarterly figures are ready.";
constexpr const char* kScheduledPrompt = "Scheduled panel ping";

// The turn's replies, chosen by what the request already holds: no tool result yet, the
// write's result, the read's result; a scheduled prompt gets one plain answer.
std::optional<StreamScript> panel_model(const ModelRequest& request) {
  if (request.method == "GET" && request.path == "/v1/models") {
    nlohmann::json models = nlohmann::json::array();
    for (const char* id : {"fake-chat", "fake-embed"}) models.push_back({{"id", id}, {"object", "model"}, {"owned_by", "tests"}});
    return testing::json_script(200, {{"object", "list"}, {"data", models}});
  }
  const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
  if (request.method == "POST" && request.path == "/v1/embeddings") {
    const std::size_t count = body.is_object() && body["input"].is_array() ? body["input"].size() : 1;
    nlohmann::json vectors = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) vectors.push_back({0.1, 0.2, 0.3, 0.4});
    return testing::json_script(200, testing::openai_embeddings_body(vectors, "fake-embed"));
  }
  if (request.method != "POST" || request.path != "/v1/chat/completions" || !body.is_object()) return std::nullopt;
  ModelReply reply;
  reply.model = "fake-chat";
  if (!body.value("stream", false)) {
    reply.text("Panels check");
    return testing::json_script(200, testing::openai_completion(reply));
  }
  std::size_t tool_results = 0;
  bool scheduled = false;
  for (const auto& message : body.value("messages", nlohmann::json::array())) {
    if (message.value("role", "") == "tool") ++tool_results;
    if (message.value("role", "") == "user" && message.dump().find(kScheduledPrompt) != std::string::npos) scheduled = true;
  }
  if (scheduled && tool_results == 0) {
    reply.text("Scheduled answer.");
  } else if (tool_results == 0) {
    reply.text("Writing the note.").tool_call("call_write", "files", nlohmann::json{{"action", "write"}, {"path_ref", "@session/panel-note.txt"}, {"content", kNote}}.dump());
  } else if (tool_results == 1) {
    reply.tool_call("call_read", "files", R"({"action":"cat","path_ref":"@session/panel-note.txt"})");
  } else {
    reply.text("The note says the quarterly figures are ready [S1].\n\nSources:\n- [S1] \"panel-note.txt\" @session/panel-note.txt\n");
  }
  return testing::sse_script(testing::openai_stream_events(reply));
}

TEST(FrontendPanels, ToolSourceAndSchedulerPanelsAgainstTheProgram) {
  if (auto why = testing::browser_unavailable()) GTEST_SKIP() << *why;
  // Run as its own ctest entry (frontend_panels); the test binary's shards leave it out.
  if (std::getenv("HALVET_FRONTEND_PANELS") == nullptr) GTEST_SKIP() << "runs as the frontend_panels test";
  testing::FakeModelServer server(panel_model);
  const std::string out_dir = std::string(HALVET_BINARY_DIR) + "/screens";
  const auto run = testing::run_browser_script(
      "panels.mjs", {{"halvet", std::string(HALVET_BINARY_DIR) + "/bin/halvet"}, {"model", server.url("/v1")}, {"note", kNote},
                     {"scheduledPrompt", kScheduledPrompt}, {"outDir", out_dir}});
  ASSERT_TRUE(run.ok) << run.diagnostics;
  const nlohmann::json& r = run.result;
  EXPECT_EQ(r.at("errors"), nlohmann::json::array()) << r.dump(2);
  EXPECT_EQ(r.at("violations"), nlohmann::json::array()) << r.dump(2);
  EXPECT_EQ(r.at("toolPanel").at("status"), "Done") << r.dump(2);
  EXPECT_NE(r.at("toolPanel").at("facts").get<std::string>().find("Action: write"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r.at("toolPanel").at("fileText"), kNote) << r.dump(2);
  // The core's detail of the answer's entry: its locator comes from the core alone.
  const std::string source = r.at("sourcePanel").get<std::string>();
  EXPECT_NE(source.find("model-authored source entry"), std::string::npos) << r.dump(2);
  EXPECT_NE(source.find("@session/panel-note.txt"), std::string::npos) << r.dump(2);
  EXPECT_EQ(source.find("Failed to load evidence details"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r.at("scheduler").at("runNow"), "Task triggered.") << r.dump(2);
  EXPECT_NE(r.at("scheduler").at("lastRun").get<std::string>().find("Last run: completed"), std::string::npos) << r.dump(2);
  EXPECT_EQ(r.at("notAvailableOnPanels"), false) << r.dump(2);
}

}  // namespace
}  // namespace halvet
