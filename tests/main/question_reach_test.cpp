// What the model receives in a real turn: the program started as a new user
// starts it
// (`halvet --no-browser`, a fresh home), a custom endpoint saved with
// save_custom_llm_endpoint on the fake model server, then turns started with
// start_chat.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/environment.h"
#include "platform/process.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/program_output.h"
#include "support/loopback_client.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;

constexpr std::string_view kAskedQuestion =
    "Say hello for the bar check. Then tell me which of \"alpha_notes.txt\" "
    "and 'beta_report.md' you would read "
    "first \xe2\x80\x94 and why that matters for the caf\xc3\xa9's weekly "
    "schedule. Keep it to two sentences.";

using TurnProgramOutput = testing::ProgramOutput;

// The parsed body of a streamed chat call; none for any other request.
std::optional<json> streamed_chat_body(const ModelRequest &r) {
  if (!r.path.ends_with("/chat/completions")) return std::nullopt;
  json body = json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.value("stream", false)) return std::nullopt;
  return body;
}

bool is_streamed_chat_call(const ModelRequest &r) { return streamed_chat_body(r).has_value(); }

bool holds_tool_message(const json &body) {
  for (const json &m : body.at("messages"))
    if (m.value("role", "") == "tool") return true;
  return false;
}

// The fake model: a streamed chat call answers with a files ls of the session
// folder when asked to list and no tool result is in the conversation yet, else
// with a short text; the side calls (titles, routers, embeddings) get replies
// that their callers take as nothing.
testing::ModelHandler listing_or_text_model(bool list_first) {
  return [list_first](const ModelRequest &r) -> std::optional<testing::StreamScript> {
    if (is_streamed_chat_call(r)) {
      ModelReply reply;
      if (list_first && !holds_tool_message(r.json())) {
        reply.tool_call("call_ls", "files", R"({"action":"ls","path_ref":"@session/"})");
      } else {
        reply.text("Hello from the fake model.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

// The streamed chat bodies the fake received, in order. It keeps the bodies of the requests
// it has seen, so each request is parsed once however often a test asks.
class StreamedChatBodies {
 public:
  explicit StreamedChatBodies(const testing::FakeModelServer &server) : server_(server) {}

  const std::vector<json> &get() {
    const std::vector<ModelRequest> requests = server_.requests();
    for (; seen_ < requests.size(); ++seen_)
      if (std::optional<json> body = streamed_chat_body(requests[seen_])) bodies_.push_back(std::move(*body));
    return bodies_;
  }

 private:
  const testing::FakeModelServer &server_;
  std::size_t seen_ = 0;
  std::vector<json> bodies_;
};

std::vector<json> streamed_chat_bodies(const testing::FakeModelServer &server) {
  return StreamedChatBodies(server).get();
}

// The user messages of a body whose content is exactly the text.
std::size_t user_messages_holding(const json &body, std::string_view text) {
  std::size_t n = 0;
  for (const json &m : body.at("messages"))
    if (m.value("role", "") == "user" && m.value("content", "") == text) ++n;
  return n;
}

class QuestionReachTest : public testing::IsolatedHomeTest {
 protected:
  QuestionReachTest() : IsolatedHomeTest({.own_data_home = true}) {}

  void TearDown() override {
    if (program_) {
      (void)program_->kill_group(SIGTERM);
      (void)program_->wait_for(20s);
    }
  }

  // Starts the program with `extra` in its environment, saves the custom
  // endpoint on the fake server and subscribes to the page's event stream.
  void launch(testing::FakeModelServer &server, const std::map<std::string, std::string> &extra = {}) {
    auto env = env_snapshot();
    for (auto it = env.begin(); it != env.end();) {
      const bool model_setting = it->first.starts_with("LLM_") || it->first.ends_with("INPUT_TOKEN_BUDGET") ||
                                 it->first.ends_with("INPUT_TOKEN_BUDGET_RETRY");
      it = model_setting ? env.erase(it) : std::next(it);
    }
    env["XDG_RUNTIME_DIR"] = run_.path().string();
    env["HALVET_SHELL_PORT"] = "0";
    env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
    env.erase("HALVET_DEV_SOURCE_DIR");
    // Every service address of every region on a port nothing answers.
    for (const char *row : {"STAGE", "CN", "US", "EU"}) {
      for (const char *field : {"ACCOUNT_SERVICE_DOMAIN", "HALVET_DOMAIN", "HALVET_SERVICE_DOMAIN", "OPEN_DOMAIN",
                                "OPEN_SERVICE_DOMAIN", "CONNECT_DOMAIN", "LLM_BASE_URL", "AUTH_SERVER_DOMAIN",
                                "TRELLIS_DOMAIN", "REMOTE_CONFIG_URL", "UPDATE_MANIFEST_URL"}) {
        env[std::string("HALVET_ENV_") + row + "_" + field] = "http://127.0.0.1:9";
      }
    }
    for (const auto &[name, value] : extra) env[name] = value;
    platform::SpawnOptions o;
    o.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
    o.env = std::move(env);
    o.on_stdout = [this](std::string_view c) { out_.add(c); };
    o.on_stderr = [this](std::string_view c) { err_.add(c); };
    auto p = platform::Process::spawn(o);
    ASSERT_TRUE(p.has_value()) << p.error();
    program_.emplace(std::move(*p));
    ASSERT_TRUE(out_.wait_for("#token=", 30s)) << err_.get();
    const std::string line = out_.get();
    const std::string prefix = "Halvet Desktop: http://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    port_ = std::stoi(line.substr(prefix.size()));
    token_ = line.substr(line.find("#token=") + 7, 64);
    client_.emplace(port_);
    events_.emplace(port_, "/events", testing::Headers{{"X-Halvet-Token", token_}});
    ASSERT_TRUE(events_->wait_connected(60s));
    const json endpoint = {{"base_url", server.url("/v1")},
                           {"chat_model", "fake-model"},
                           {"multimodal_model", "fake-model"},
                           {"embedding_model", "fake-embed"}};
    const auto saved = call("save_custom_llm_endpoint", {{"endpoint", endpoint}, {"customLlmApikey", "sk-fake"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  testing::Reply call(const std::string &name, const json &body) {
    return client_->send("POST", "/ipc/" + name, {{"X-Halvet-Token", token_}}, body.dump());
  }

  // Runs one turn and returns the context-usage events of its model calls, in
  // order; fails the test when the turn does not end with chat:done.
  std::vector<json> run_turn(const std::string &session, const std::string &request_id, const json &messages) {
    // The turn sends chat:done before its request is released, so a start right after the
    // previous turn's chat:done may still find the session busy: ask again until it is free.
    const json request = {{"request", {{"request_id", request_id}, {"session_id", session}, {"messages", messages}}}};
    auto started = call("start_chat", request);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (started.status != 200 && started.body.find("E_SESSION_BUSY") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      started = call("start_chat", request);
    }
    EXPECT_EQ(started.status, 200) << started.body;
    if (started.status != 200) return {};
    std::vector<json> usage;
    for (;;) {
      auto e = events_->next(60s);
      if (!e) {
        ADD_FAILURE() << "no chat:done for " << request_id << "\n" << err_.get();
        return usage;
      }
      const json data = json::parse(e->data, nullptr, false);
      if (!data.is_object() || data.value("request_id", "") != request_id) continue;
      if (e->event == "chat:context_usage") usage.push_back(data);
      if (e->event == "chat:error") {
        ADD_FAILURE() << "chat:error " << e->data;
        return usage;
      }
      if (e->event == "chat:done") return usage;
    }
  }

  // A first turn and the tenth turn of the same session: the question is in the
  // first request of each whole, and the context figures tell the truth.
  void expect_question_whole(testing::FakeModelServer &server, bool budget_12000) {
    json messages = json::array();
    StreamedChatBodies streamed(server);
    for (int i = 1; i <= 10; ++i) {
      std::string asked = "Question " + std::to_string(i) + " of the session.";
      if (i == 1) asked = kAskedQuestion;
      if (i == 10) asked = std::string(kAskedQuestion) + " This is the tenth turn.";
      messages.push_back({{"role", "user"}, {"content", asked}});
      const std::size_t before = streamed.get().size();
      const std::vector<json> usage = run_turn("s-question", "r" + std::to_string(i), messages);
      const std::vector<json> &bodies = streamed.get();
      ASSERT_GT(bodies.size(), before) << "turn " << i;
      const json &sent = bodies[before];
      // Byte for byte: the JSON-escaped question is in the raw body and a user
      // message holds it whole.
      EXPECT_NE(sent.dump().find(json(asked).dump()), std::string::npos) << "turn " << i;
      EXPECT_EQ(user_messages_holding(sent, asked), 1u) << "turn " << i << ": " << sent.dump().substr(0, 2000);
      ASSERT_FALSE(usage.empty());
      const json &u = usage.front();
      if (budget_12000) {
        // The fixed parts alone exceed 12000: the figures say so, and the
        // question still went whole.
        EXPECT_EQ(u.at("budget_tokens"), 12000);
        EXPECT_EQ(u.at("autocompact_status"), "failed");
        EXPECT_EQ(u.at("total_prompt_over_budget"), true);
      } else {
        EXPECT_EQ(u.at("budget_tokens"), 64000);
        EXPECT_EQ(u.at("total_prompt_over_budget"), false);
        if (i == 1) {
          EXPECT_EQ(u.at("autocompact_status"), "none");
          std::printf(
              "first turn: system prompt and messages %s, tool schemas "
              "%s, budget %s\n",
              u.at("estimated_tokens_before").dump().c_str(), u.at("tool_schema_estimated_tokens").dump().c_str(),
              u.at("budget_tokens").dump().c_str());
        }
      }
      messages.push_back({{"role", "assistant"}, {"content", "Hello from the fake model."}});
    }
  }

  std::filesystem::path session_folder(const std::string &session) const {
    return home_.path() / "Documents" / "Halvet" / "sessions" / session;
  }

  testing::TempDir run_;
  TurnProgramOutput out_, err_;
  std::optional<platform::Process> program_;
  int port_ = 0;
  std::string token_;
  std::optional<testing::LoopbackClient> client_;
  std::optional<testing::SseReader> events_;
};

TEST_F(QuestionReachTest, TheQuestionArrivesWholeOnTheFirstAndTenthTurn) {
  testing::FakeModelServer server(listing_or_text_model(false));
  launch(server);
  expect_question_whole(server, false);
}

TEST_F(QuestionReachTest, AnExplicitBudgetOf12000KeepsItsMeaningAndTheQuestionWhole) {
  testing::FakeModelServer server(listing_or_text_model(false));
  launch(server, {{"LLM_INPUT_TOKEN_BUDGET", "12000"}});
  expect_question_whole(server, true);
}

// A pasted text of 400 KB: the request fits the budget, the question cut to
// half of it, its head first.
TEST_F(QuestionReachTest, A400KilobyteQuestionIsCutToHalfTheBudget) {
  testing::FakeModelServer server(listing_or_text_model(false));
  launch(server);
  std::string pasted;
  for (int i = 0; pasted.size() < 400 * 1024; ++i) pasted += "Line " + std::to_string(i) + " of the pasted log.\n";
  const auto usage = run_turn("s-large", "r-large", json::array({{{"role", "user"}, {"content", pasted}}}));
  const auto bodies = streamed_chat_bodies(server);
  ASSERT_EQ(bodies.size(), 1u);
  ASSERT_FALSE(usage.empty());
  EXPECT_LE(usage.front().at("estimated_total_tokens_after").get<std::uint64_t>(), 64000u);
  EXPECT_EQ(usage.front().at("total_prompt_over_budget"), false);
  std::optional<std::string> sent;
  for (const json &m : bodies[0].at("messages"))
    if (m.value("role", "") == "user" && m.value("content", "").starts_with("Line 0 of")) sent = m.at("content");
  ASSERT_TRUE(sent.has_value());
  ASSERT_TRUE(sent->ends_with("...")) << sent->size();
  EXPECT_TRUE(pasted.starts_with(sent->substr(0, sent->size() - 3)));
  // The longest head within half of 64000: 8 tokens of message overhead and
  // ceil((head + 3) / 4) for the ASCII text with its "..." marker, so 127968
  // characters.
  EXPECT_EQ(sent->size(), 127968u);
}

// A files ls of a session folder with three files: the model's next request
// lists them.
TEST_F(QuestionReachTest, TheModelSeesTheEntriesOfAFilesListing) {
  testing::FakeModelServer server(listing_or_text_model(true));
  launch(server);
  const std::filesystem::path folder = session_folder("s-listing");
  std::filesystem::create_directories(folder);
  for (const char *name : {"alpha_notes.txt", "beta_report.md", "gamma_table.csv"}) {
    std::ofstream(folder / name) << "content of " << name << "\n";
  }
  run_turn("s-listing", "r-ls", json::array({{{"role", "user"}, {"content", "Which files are in this folder?"}}}));
  const auto bodies = streamed_chat_bodies(server);
  ASSERT_EQ(bodies.size(), 2u);
  std::optional<std::string> result;
  for (const json &m : bodies[1].at("messages"))
    if (m.value("role", "") == "tool") result = m.at("content");
  ASSERT_TRUE(result.has_value());
  const json listed = json::parse(*result);
  ASSERT_TRUE(listed.contains("raw_payload")) << *result;
  std::vector<std::string> names;
  for (const json &entry : listed.at("raw_payload").at("entries")) names.push_back(entry.at("name"));
  for (const char *name : {"alpha_notes.txt", "beta_report.md", "gamma_table.csv"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name << " in " << *result;
  }
}

// The listing's follow-up bundle: the tool result the model reads next names the bundle's
// manifest, which the session folder holds.
TEST_F(QuestionReachTest, TheListingsResultNamesItsFollowupBundle) {
  testing::FakeModelServer server(listing_or_text_model(true));
  launch(server);
  std::filesystem::create_directories(session_folder("s-bundle"));
  run_turn("s-bundle", "r-bundle", json::array({{{"role", "user"}, {"content", "Which files are here?"}}}));
  const auto bodies = streamed_chat_bodies(server);
  ASSERT_EQ(bodies.size(), 2u);
  std::optional<std::string> result;
  for (const json &m : bodies[1].at("messages"))
    if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_ls") result = m.at("content");
  ASSERT_TRUE(result.has_value());
  const json envelope = json::parse(*result);
  ASSERT_TRUE(envelope.contains("followup_bundle_manifest_ref")) << *result;
  EXPECT_EQ(envelope.at("followup_bundle_manifest_ref"), "@session/tool_bundles/r-bundle/call_ls/manifest.json");
  EXPECT_EQ(envelope.value("recovery_entry_ref", ""), envelope.at("followup_bundle_manifest_ref"));
  const json manifest =
      json::parse(testing::slurp(session_folder("s-bundle") / "tool_bundles/r-bundle/call_ls/manifest.json"), nullptr,
                  false);
  ASSERT_TRUE(manifest.is_object()) << "no manifest in the session folder";
  EXPECT_EQ(manifest.value("tool_name", ""), "files");
  EXPECT_EQ(manifest.value("request_id", ""), "r-bundle");
}

// The model installs a streamable-HTTP MCP server through the mcp tool; the user approves
// over the page's command; the next turn offers the new server's tool to the model.
TEST_F(QuestionReachTest, AnMcpServerInstalledInOneTurnIsOfferedInTheNext) {
  testing::FakeModelServer mcp(testing::mcp_tools_handler(
      json::array({{{"name", "forecast"}, {"description", "Weather forecast"}, {"inputSchema", {{"type", "object"}}}}})));
  const json install = {{"action", "install"}, {"name", "weather"}, {"transport", "streamable_http"},
                        {"url", mcp.url("/mcp")}};
  testing::FakeModelServer server([install](const ModelRequest &r) -> std::optional<testing::StreamScript> {
    if (is_streamed_chat_call(r)) {
      ModelReply reply;
      const json body = r.json();
      if (user_messages_holding(body, "Install the weather server.") == 1 &&
          user_messages_holding(body, "What is the forecast?") == 0 && !holds_tool_message(body)) {
        reply.tool_call("call_mcp", "mcp", install.dump());
      } else {
        reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions"))
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  });
  launch(server);

  json messages = json::array({{{"role", "user"}, {"content", "Install the weather server."}}});
  ASSERT_EQ(call("start_chat", {{"request", {{"request_id", "r-install"}, {"session_id", "s-mcp"}, {"messages", messages}}}})
                .status,
            200);
  bool approved = false;
  for (;;) {
    auto e = events_->next(60s);
    ASSERT_TRUE(e) << "no chat:done\n" << err_.get();
    const json data = json::parse(e->data, nullptr, false);
    if (!data.is_object() || data.value("request_id", "") != "r-install") continue;
    ASSERT_NE(e->event, "chat:error") << e->data;
    if (e->event == "chat:approval_required") {
      EXPECT_EQ(data.value("tool_name", ""), "mcp") << e->data;
      const auto answered = call("submit_approval_response", {{"requestId", "r-install"},
                                                              {"toolCallId", data.at("tool_call_id")},
                                                              {"approved", true},
                                                              {"approvalId", data.at("approval_id")}});
      ASSERT_EQ(answered.status, 200) << answered.body;
      approved = true;
    }
    if (e->event == "chat:done") break;
  }
  ASSERT_TRUE(approved);
  const std::vector<json> first = streamed_chat_bodies(server);
  const std::size_t before = first.size();
  ASSERT_GE(before, 2u);
  std::optional<std::string> tool_result;
  for (const json &m : first[1].at("messages"))
    if (m.value("role", "") == "tool") tool_result = m.at("content");
  ASSERT_TRUE(tool_result);
  const json receipt = json::parse(*tool_result, nullptr, false);
  EXPECT_EQ(receipt.value("status", ""), "ok") << *tool_result;
  EXPECT_EQ(receipt.value("tool_name", ""), "mcp") << *tool_result;

  messages.push_back({{"role", "assistant"}, {"content", "Done."}});
  messages.push_back({{"role", "user"}, {"content", "What is the forecast?"}});
  run_turn("s-mcp", "r-next", messages);
  const auto bodies = streamed_chat_bodies(server);
  ASSERT_GT(bodies.size(), before);
  std::vector<std::string> offered;
  for (const json &tool : bodies[before].at("tools")) offered.push_back(tool.at("function").at("name"));
  // Stored under the name the user approved, not the one the server reports.
  EXPECT_NE(std::find(offered.begin(), offered.end(), "mcp_weather__forecast"), offered.end())
      << json(offered).dump();
}

// A user skill in the default skills root of the fresh home: the system prompt of the turn
// names it with its description.
TEST_F(QuestionReachTest, TheSystemPromptListsAnInstalledUserSkill) {
  const std::filesystem::path skill = home_.app_data() / "skills" / "meeting-notes";
  std::filesystem::create_directories(skill);
  std::ofstream(skill / "SKILL.md") << "---\nname: meeting-notes\ndescription: Turns a meeting transcript into "
                                       "tidy minutes\n---\nBody.\n";
  testing::FakeModelServer server(listing_or_text_model(false));
  launch(server);
  run_turn("s-skill", "r-skill", json::array({{{"role", "user"}, {"content", "Hello there."}}}));
  const auto bodies = streamed_chat_bodies(server);
  ASSERT_FALSE(bodies.empty());
  std::string system;
  for (const json &m : bodies[0].at("messages"))
    if (m.value("role", "") == "system" && m.at("content").is_string()) system += m.at("content").get<std::string>();
  EXPECT_NE(system.find("meeting-notes"), std::string::npos) << system;
  EXPECT_NE(system.find("Turns a meeting transcript into tidy minutes"), std::string::npos) << system;
}

}  // namespace
}  // namespace halvet
