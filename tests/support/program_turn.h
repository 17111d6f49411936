#pragma once
// The program started as a user starts it (`halvet --no-browser` with a private home, no
// reachable service of the maker, the model endpoint saved through Settings' command),
// and the calls a test makes on it: commands, one chat turn up to its chat:done, the
// session's folder. A test adjusts the environment through `launch`'s edit.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "infra/environment.h"
#include "platform/process.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"
#include "support/program_output.h"
#include "support/test_support.h"

namespace halvet::testing {

// A streamed chat completion request: the turn's own model calls.
inline bool is_streamed_chat_request(const ModelRequest& r) {
  if (!r.path.ends_with("/chat/completions")) return false;
  const nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  return body.is_object() && body.value("stream", false);
}

// How many tool results the request's messages hold: the step a scripted model is at.
inline std::size_t tool_messages_in(const nlohmann::json& body) {
  std::size_t n = 0;
  for (const nlohmann::json& m : body.at("messages")) n += m.value("role", "") == "tool" ? 1 : 0;
  return n;
}

class ProgramTurnTest : public IsolatedHomeTest {
 protected:
  using EnvMap = std::map<std::string, std::string>;

  ProgramTurnTest() : IsolatedHomeTest({.log_profile = "debug", .own_data_home = true}) {}

  void TearDown() override { stop_program(); }

  void stop_program() {
    using namespace std::chrono_literals;
    if (!program_) return;
    (void)program_->kill_group(SIGTERM);
    (void)program_->wait_for(20s);
    program_.reset();
  }

  // The program's environment: the test's own, without model settings, with a private
  // runtime folder, any free port and no reachable service of the maker; `edit` changes it
  // after the common settings.
  EnvMap program_env(const std::function<void(EnvMap&)>& edit = {}) {
    EnvMap env = env_snapshot();
    for (auto it = env.begin(); it != env.end();) {
      it = it->first.starts_with("LLM_") || it->first.find("PDFIUM") != std::string::npos ? env.erase(it)
                                                                                            : std::next(it);
    }
    env["XDG_RUNTIME_DIR"] = run_.path().string();
    env["HALVET_SHELL_PORT"] = "0";
    env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
    env["HALVET_OFFICE_OSS_PYTHON"] = "/usr/bin/python3";
    env.erase("HALVET_OFFICE_OSS_RUNTIME_DIR");
    env.erase("HALVET_DEV_SOURCE_DIR");
    for (const char* row : {"STAGE", "CN", "US", "EU"}) {
      for (const char* field : {"ACCOUNT_SERVICE_DOMAIN", "HALVET_DOMAIN", "HALVET_SERVICE_DOMAIN", "OPEN_DOMAIN",
                                "OPEN_SERVICE_DOMAIN", "CONNECT_DOMAIN", "LLM_BASE_URL", "AUTH_SERVER_DOMAIN",
                                "TRELLIS_DOMAIN", "REMOTE_CONFIG_URL", "UPDATE_MANIFEST_URL"}) {
        env[std::string("HALVET_ENV_") + row + "_" + field] = "http://127.0.0.1:9";
      }
    }
    if (edit) edit(env);
    return env;
  }

  // Starts the program with these arguments (after its path) and reads its address line.
  void spawn_program(const std::vector<std::string>& args, EnvMap env) {
    using namespace std::chrono_literals;
    out_.clear();
    err_.clear();
    platform::SpawnOptions o;
    o.argv = {program_path_.string()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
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
  }

  // Starts the program; `edit` changes its environment after the common settings.
  void launch(FakeModelServer& server, const std::function<void(EnvMap&)>& edit = {}) {
    spawn_program({"--no-browser"}, program_env(edit));
    if (::testing::Test::HasFatalFailure()) return;
    events_.emplace(port_, "/events", Headers{{"X-Halvet-Token", token_}});
    ASSERT_TRUE(events_->wait_connected());
    const nlohmann::json endpoint = {{"base_url", server.url("/v1")},
                                     {"chat_model", "fake-model"},
                                     {"multimodal_model", "fake-model"},
                                     {"embedding_model", "fake-embed"}};
    const auto saved = call("save_custom_llm_endpoint", {{"endpoint", endpoint}, {"customLlmApikey", "sk-fake"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  Reply call(const std::string& name, const nlohmann::json& body) {
    return client_->send("POST", "/ipc/" + name, {{"X-Halvet-Token", token_}}, body.dump());
  }

  // One turn to its chat:done; a chat:error, or an approval question when `refuse_questions`,
  // fails the test. `extra` adds members to the request (a permission mode, say).
  void run_turn(const std::string& session, const std::string& request_id, const nlohmann::json& messages,
                bool refuse_questions = false, const nlohmann::json& extra = nlohmann::json::object()) {
    run_turn_answering(session, request_id, messages, refuse_questions ? std::optional<ApprovalAnswer>(ApprovalAnswer{})
                                                                        : std::nullopt,
                       extra);
  }

  // Whether to approve one approval question (its event's data); an empty function fails the
  // test at the first question.
  using ApprovalAnswer = std::function<bool(const nlohmann::json& question)>;
  // One turn to its chat:done, each approval question answered by `answer` (none given: the
  // questions are left to wait); the questions asked, in order.
  std::vector<nlohmann::json> run_turn_answering(const std::string& session, const std::string& request_id,
                                                 const nlohmann::json& messages,
                                                 const std::optional<ApprovalAnswer>& answer,
                                                 const nlohmann::json& extra = nlohmann::json::object()) {
    using namespace std::chrono_literals;
    nlohmann::json request = {
        {"request", {{"request_id", request_id}, {"session_id", session}, {"messages", messages}}}};
    request["request"].update(extra);
    auto started = call("start_chat", request);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (started.status != 200 && started.body.find("E_SESSION_BUSY") != std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
      started = call("start_chat", request);
    }
    std::vector<nlohmann::json> asked;
    EXPECT_EQ(started.status, 200) << started.body;
    if (started.status != 200) return asked;
    for (;;) {
      auto e = events_->next(240s);
      if (!e) {
        ADD_FAILURE() << "no chat:done for " << request_id << "\n" << err_.get();
        return asked;
      }
      const nlohmann::json data = nlohmann::json::parse(e->data, nullptr, false);
      if (!data.is_object() || data.value("request_id", "") != request_id) continue;
      if (e->event == "chat:error") {
        ADD_FAILURE() << e->data;
        return asked;
      }
      if (e->event == "chat:approval_required") {
        asked.push_back(data);
        if (answer && !*answer) {
          ADD_FAILURE() << "unexpected question: " << e->data;
          return asked;
        }
        if (answer) {
          nlohmann::json response = {{"requestId", request_id},
                                     {"toolCallId", data.value("tool_call_id", "")},
                                     {"approved", (*answer)(data)},
                                     {"approvalId", data.value("approval_id", "")}};
          if (remember_approvals_) response["rememberForSession"] = true;
          const auto answered = call("submit_approval_response", response);
          EXPECT_EQ(answered.status, 200) << answered.body;
        }
      }
      if (e->event == "chat:done") {
        last_done_ = data;
        return asked;
      }
    }
  }

  std::filesystem::path session_folder(const std::string& session) const {
    return home_.path() / "Documents" / "Halvet" / "sessions" / session;
  }

  // The executable launch() starts: the built program, or a test's own layout of it.
  std::filesystem::path program_path_ = std::filesystem::path(HALVET_BINARY_DIR) / "bin" / "halvet";
  TempDir run_;
  ProgramOutput out_, err_;
  std::optional<platform::Process> program_;
  int port_ = 0;
  std::string token_;
  std::optional<LoopbackClient> client_;
  std::optional<SseReader> events_;
  nlohmann::json last_done_;  // the payload of the last turn's chat:done
  bool remember_approvals_ = false;  // answers ask to remember the approval for the session
};

}  // namespace halvet::testing
