// A scheduled task fired by the wake-up entry of a closed program: the program starts as
// cron starts it (the task's arguments, no --no-browser), runs the task's prompt itself,
// saves the chat, finishes the run and ends by itself, unless a page is open by then.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "infra/text.h"
#include "runtime/session/chat_transcript.h"
#include "runtime/session/session_folders.h"
#include "support/program_turn.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

constexpr const char* kTaskId = "t-cron";
constexpr const char* kPrompt = "CRONTASK sum up the prices";
constexpr const char* kAnswer = "The prices add up to 42.";

class ScheduledLaunchProgramTest : public testing::ProgramTurnTest {
 protected:
  // A crontab of the test's own, first on the search path: the user's is never touched.
  void edit_env(EnvMap& env) {
    const fs::path table = bin_.path() / "table";
    {
      std::ofstream script(bin_.path() / "crontab");
      script << "#!/bin/sh\ncase \"$1\" in\n  -l) [ -f '" << table.string() << "' ] && exec cat '" << table.string()
             << "'; echo 'no crontab for tester' >&2; exit 1 ;;\n"
             << "  -) exec cat > '" << table.string() << "' ;;\nesac\n";
    }
    fs::permissions(bin_.path() / "crontab", fs::perms::owner_all);
    env["PATH"] = bin_.path().string() + ":" + env["PATH"];
  }

  // First start as the user starts it: the model endpoint and the task; then closed.
  void prepare(testing::FakeModelServer& server, const std::string& prompt = kPrompt) {
    launch(server, [this](EnvMap& env) { edit_env(env); });
    ASSERT_FALSE(HasFatalFailure());
    const auto created = call("scheduler_create_task",
                              {{"request",
                                {{"id", kTaskId},
                                 {"name", "Prices"},
                                 {"prompt", prompt},
                                 {"schedule", {{"kind", "daily"}, {"hour", 3}, {"minute", 0}}}}}});
    ASSERT_EQ(created.status, 200) << created.body;
    events_.reset();
    stop_program();
  }

  // The start the wake-up entry makes.
  void start_as_cron() {
    spawn_program({std::string("--scheduled-task-id=") + kTaskId, "--scheduled-trigger-source=schtasks",
                   "--scheduled-trigger-ts=auto"},
                  program_env([this](EnvMap& env) { edit_env(env); }));
  }

  // The run records of the task, as {file name, text}.
  std::vector<std::string> run_records() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(home_.data_home(), ec)) {
      const fs::path runs = dir.path() / "scheduler" / "runs" / kTaskId;
      for (const auto& file : fs::directory_iterator(runs, ec)) out.push_back(testing::slurp(file.path()));
    }
    return out;
  }

  std::size_t prompts_seen(const testing::FakeModelServer& server) const {
    std::size_t n = 0;
    for (const ModelRequest& r : server.requests()) {
      if (testing::is_streamed_chat_request(r) && r.body.find("CRONTASK") != std::string::npos) ++n;
    }
    return n;
  }

  testing::TempDir bin_;
};

// The model answers the task's prompt once `release` is set (at once without one); a test
// that fails before setting it is not held up for more than two minutes.
testing::ModelHandler cron_task_model(std::shared_future<void> release = {}) {
  return [release](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      if (release.valid()) (void)release.wait_for(120s);
      return testing::sse_script(testing::openai_stream_events(ModelReply().text(kAnswer)));
    }
    if (r.path.ends_with("/chat/completions"))
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

TEST_F(ScheduledLaunchProgramTest, ACronStartRunsThePromptSavesTheChatAndEndsByItself) {
  testing::FakeModelServer server(cron_task_model());
  prepare(server);
  ASSERT_FALSE(HasFatalFailure());
  start_as_cron();
  ASSERT_FALSE(HasFatalFailure());

  const auto ended = program_->wait_for(240s);
  ASSERT_TRUE(ended.has_value()) << "the program did not end by itself\n" << err_.get();
  EXPECT_EQ(ended->code, 0) << ended->describe() << "\n" << err_.get();
  program_.reset();

  // No browser was opened: the launcher file lies in the runtime folder when it is.
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(run_.path(), ec)) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("open-") && name.ends_with(".html")) << entry.path();
  }
  EXPECT_EQ(prompts_seen(server), 1u);
  const auto records = run_records();
  ASSERT_EQ(records.size(), 1u);
  const json record = json::parse(records[0]);
  EXPECT_EQ(record.value("status", ""), "completed") << records[0];
  EXPECT_EQ(record.value("trigger_source", ""), "schtasks");
  EXPECT_TRUE(record.contains("request_id") && record.contains("finished_at")) << records[0];

  const fs::path chat = session_folder(sanitize_session_id(std::string("scheduled::") + kTaskId)) / "chat.session.json";
  const json stored = json::parse(testing::slurp(chat), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << chat;
  EXPECT_EQ(stored.value("title", ""), "Scheduler - Prices");
  ASSERT_EQ(stored["messages"].size(), 2u) << stored.dump();
  EXPECT_EQ(stored["messages"][0].value("role", ""), "user");
  EXPECT_EQ(stored["messages"][0].value("content", ""), kPrompt);
  EXPECT_EQ(stored["messages"][1].value("role", ""), "assistant");
  EXPECT_EQ(stored["messages"][1].value("content", ""), kAnswer);
  EXPECT_EQ(stored["messages"][1].value("requestId", ""), record.value("request_id", "-"));
}

// The run's model writes a file with secret-looking content and answers with a token in a
// JSON pair; the task's prompt holds a key. The model gets everything as it is; the chat the
// core saves holds "[redacted]" in place of each secret, as the page would save it.
TEST_F(ScheduledLaunchProgramTest, TheSavedChatOfACronRunHoldsNoSecret) {
  const std::string prompt = R"(CRONTASK store the config {"api_key": "sk-PROMPT-SECRET"})";
  const std::string file_content = R"({"password": "pw-FILE-SECRET"})";
  testing::FakeModelServer server([&](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (!testing::is_streamed_chat_request(r)) {
      if (r.path.ends_with("/chat/completions"))
        return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
      return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
    }
    const json body = json::parse(r.body, nullptr, false);
    std::size_t tool_results = 0;
    for (const json& message : body.value("messages", json::array())) tool_results += message.value("role", "") == "tool";
    ModelReply reply;
    if (tool_results == 0) {
      reply.tool_call("call_write", "files",
                      json{{"action", "write"}, {"path_ref", "@session/config.json"}, {"content", file_content}}.dump());
    } else {
      reply.text(R"(Stored. The config is {"api_token": "tok-ANSWER-SECRET"}.)");
    }
    return testing::sse_script(testing::openai_stream_events(reply));
  });
  prepare(server, prompt);
  ASSERT_FALSE(HasFatalFailure());
  start_as_cron();
  ASSERT_FALSE(HasFatalFailure());
  const auto ended = program_->wait_for(240s);
  ASSERT_TRUE(ended.has_value()) << "the program did not end by itself\n" << err_.get();
  EXPECT_EQ(ended->code, 0) << ended->describe() << "\n" << err_.get();
  program_.reset();

  // The model saw the raw prompt and the write's outcome.
  bool raw_prompt = false, answered_after_tool = false;
  for (const ModelRequest& r : server.requests()) {
    if (!testing::is_streamed_chat_request(r)) continue;
    raw_prompt = raw_prompt || r.body.find("sk-PROMPT-SECRET") != std::string::npos;
    const json body = json::parse(r.body, nullptr, false);
    for (const json& message : body.value("messages", json::array())) {
      answered_after_tool = answered_after_tool || message.value("role", "") == "tool";
    }
  }
  EXPECT_TRUE(raw_prompt);
  EXPECT_TRUE(answered_after_tool);

  const fs::path folder = session_folder(sanitize_session_id(std::string("scheduled::") + kTaskId));
  const std::string chat_text = testing::slurp(folder / "chat.session.json");
  const std::string markdown = testing::slurp(folder / std::string(kChatMarkdownFileName));
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"chat.session.json", chat_text},
                                          std::pair<std::string, std::string>{"chat.md", markdown}}) {
    EXPECT_NE(text.find("[redacted]"), std::string::npos) << name << "\n" << text;
    for (const char* secret : {"sk-PROMPT-SECRET", "pw-FILE-SECRET", "tok-ANSWER-SECRET"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << name << " holds " << secret << "\n" << text;
    }
  }
  const json stored = json::parse(chat_text, nullptr, false);
  ASSERT_TRUE(stored.is_object()) << chat_text;
  ASSERT_EQ(stored["messages"].size(), 2u) << chat_text;
  EXPECT_EQ(stored["messages"][0].value("content", ""), R"(CRONTASK store the config {"api_key": "[redacted]"})");
  EXPECT_EQ(stored["messages"][1].value("content", ""), R"(Stored. The config is {"api_token": "[redacted]"}.)");
}

// The user went on in the task's session with a file and a selected snippet: the next cron
// run sends that earlier message as the page would, the file as a handle, the snippet in
// its block.
TEST_F(ScheduledLaunchProgramTest, ACronRunSendsEarlierAttachmentsAndSnippets) {
  testing::FakeModelServer server(cron_task_model());
  prepare(server);
  ASSERT_FALSE(HasFatalFailure());
  const fs::path notes = bin_.path() / "notes.txt";
  std::ofstream(notes) << "figures\n";
  launch(server, [this](EnvMap& env) { edit_env(env); });
  ASSERT_FALSE(HasFatalFailure());
  const json session{{"id", std::string("scheduled::") + kTaskId},
                     {"title", "Scheduler - Prices"},
                     {"createdAt", 1},
                     {"updatedAt", 2},
                     {"messages",
                      json::array({json{{"id", "u0"},
                                        {"role", "user"},
                                        {"content", "  keep these in mind  "},
                                        {"attachments", json::array({json{{"name", " "}, {"path", " " + notes.string() + " "}},
                                                                     json{{"name", "blank"}, {"path", "  "}}})},
                                        {"contextSnippets", json::array({json{{"text", " line one\nline two "},
                                                                              {"sourceRole", "assistant"},
                                                                              {"sourceMessageId", "a-1"}}})}},
                                   json{{"id", "a0"}, {"role", "assistant"}, {"content", "Noted."}}})}};
  const auto saved = call("save_chat_session", {{"request", {{"session", session}}}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  events_.reset();
  stop_program();

  start_as_cron();
  ASSERT_FALSE(HasFatalFailure());
  const auto ended = program_->wait_for(240s);
  ASSERT_TRUE(ended.has_value()) << "the program did not end by itself\n" << err_.get();
  EXPECT_EQ(ended->code, 0) << ended->describe() << "\n" << err_.get();
  program_.reset();

  std::optional<json> sent;
  for (const ModelRequest& r : server.requests()) {
    if (testing::is_streamed_chat_request(r) && r.body.find("CRONTASK") != std::string::npos) sent = json::parse(r.body);
  }
  ASSERT_TRUE(sent.has_value()) << join_texts(run_records(), "\n") << home_.log_text();
  // The earlier user message itself (the turn's own summaries may quote it too).
  std::string earlier;
  for (const json& message : (*sent)["messages"]) {
    const std::string text = message.value("content", "");
    if (message.value("role", "") == "user" && text.starts_with("keep these in mind")) earlier = text;
  }
  ASSERT_FALSE(earlier.empty()) << sent->dump();
  EXPECT_TRUE(earlier.starts_with("keep these in mind\n\nSelected conversation context:\n\n"
                                  "1. Selected text (assistant message, a-1):\n   line one\n   line two\n"))
      << earlier;
  EXPECT_NE(earlier.find("Attached file handles"), std::string::npos) << earlier;
  EXPECT_NE(earlier.find("notes.txt"), std::string::npos) << earlier;
}

TEST_F(ScheduledLaunchProgramTest, WithAnEventStreamOpenTheProgramStaysUntilSigterm) {
  std::promise<void> release;
  testing::FakeModelServer server(cron_task_model(release.get_future().share()));
  prepare(server);
  ASSERT_FALSE(HasFatalFailure());
  start_as_cron();
  ASSERT_FALSE(HasFatalFailure());
  // The page's stream opens while the run waits for the model.
  events_.emplace(port_, "/events", testing::Headers{{"X-Halvet-Token", token_}});
  ASSERT_TRUE(events_->wait_connected());
  release.set_value();

  // The finished run's end check sees the stream and keeps the program.
  const std::string kept = R"("status":"kept_for_page")";
  const auto deadline = std::chrono::steady_clock::now() + 240s;
  while (home_.log_text().find(kept) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(home_.log_text().find(kept), std::string::npos) << err_.get();
  const auto records = run_records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(json::parse(records[0]).value("status", ""), "completed") << records[0];
  EXPECT_EQ(home_.log_text().find(R"("status":"program_exit")"), std::string::npos);
  EXPECT_FALSE(program_->wait_for(0ms).has_value()) << "the program ended with a page open";

  ASSERT_TRUE(program_->kill_group(SIGTERM).has_value());
  const auto ended = program_->wait_for(60s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, 0) << ended->describe();
  program_.reset();
}

}  // namespace
}  // namespace halvet
