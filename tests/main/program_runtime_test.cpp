// The real program on a fresh home: start-up installs the bundled package tool, and a chat
// turn's system prompt reports it.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "infra/environment.h"
#include "platform/process.h"
#include "runtime/app_paths.h"
#include "support/fake_model_server.h"
#include "support/isolated_home.h"
#include "support/loopback_client.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Starts the built program as a child process with a fake model server behind it, then checks the
// files it installs, the commands it answers and the request its model receives. The child's
// output arrives through a callback, so the fixture gathers it under a mutex and the test waits on
// a condition variable for the address line. The port and token in that line open the way to the
// commands. The endpoint has to be saved before the chat starts, because that is what points the
// turn at the fake server.
class ProgramRuntimeTest : public testing::IsolatedHomeTest {
 protected:
  ProgramRuntimeTest() : IsolatedHomeTest({.own_data_home = true}) {}

  void add_output(std::string_view chunk) {
    std::lock_guard lock(mutex_);
    out_.append(chunk);
    cv_.notify_all();
  }
  // Answers all output gathered so far, not a single line, so the caller's prefix check also shows
  // that nothing was printed before the address. No value means the time ran out.
  std::optional<std::string> address_line(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return out_.find("#token=") != std::string::npos; })) return std::nullopt;
    return out_;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::string out_;
  testing::TempDir run_;
};

TEST_F(ProgramRuntimeTest, StartUpInstallsThePackageToolAndTheTurnPromptSaysSo) {
  testing::FakeModelServer model([](const testing::ModelRequest&) -> std::optional<testing::StreamScript> {
    return testing::sse_script(testing::openai_stream_events(testing::ModelReply{}.text("done")));
  });

  platform::SpawnOptions options;
  options.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
  auto env = env_snapshot();
  env["XDG_RUNTIME_DIR"] = run_.path().string();
  env["HALVET_SHELL_PORT"] = "0";
  env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
  env.erase("HALVET_DEV_SOURCE_DIR");
  options.env = std::move(env);
  // The callback writes into the fixture, whose members outlive the process object because that is
  // a local of the test.
  options.on_stdout = [this](std::string_view c) { add_output(c); };
  auto process = platform::Process::spawn(options);
  ASSERT_TRUE(process) << process.error();

  auto line = address_line(60s);
  ASSERT_TRUE(line) << "no address line";
  const std::string prefix = "Halvet Desktop: http://127.0.0.1:";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  // stoi stops at the first character that is not a digit, so 40123/#token=... gives 40123.
  const int port = std::stoi(line->substr(prefix.size()));
  const std::string token = line->substr(line->find("#token=") + 7, 64);

  const fs::path bin = home_.path() / "Documents/Halvet/runtime/bin" / std::string(kRuntimeTarget);
  // The set-up hook may still be running when the address line appears.
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !(fs::exists(bin / "uv") && fs::exists(bin / "uvx")) && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(fs::exists(bin / "uv") && fs::exists(bin / "uvx")) << home_.log_text();
  // Existence alone would accept a truncated or different file, so the installed tool is compared
  // byte for byte with the bundled one.
  EXPECT_EQ(testing::slurp(bin / "uv"),
            testing::slurp(fs::path(HALVET_BINARY_DIR) / "bin/resources/runtime-bootstrap" / std::string(kRuntimeTarget) / "uv"));
  EXPECT_EQ(home_.log_text().find("runtime_bootstrap_failed"), std::string::npos) << home_.log_text();

  testing::LoopbackClient client(port);
  auto call = [&](const std::string& name, const nlohmann::json& body) {
    return client.send("POST", "/ipc/" + name, {{"X-Halvet-Token", token}}, body.dump());
  };
  auto saved = call("save_custom_llm_endpoint",
                    {{"endpoint",
                      {{"base_url", model.url("/v1")}, {"chat_model", "m"}, {"multimodal_model", "m"}, {"embedding_model", "m"}}},
                     {"customLlmApikey", "sk-test-key-0123456789"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto started = call("start_chat", {{"request", {{"request_id", "r1"}, {"session_id", "s1"},
                                                  {"messages", {{{"role", "user"}, {"content", "hello"}}}}}}});
  ASSERT_EQ(started.status, 200) << started.body;

  // The turn's first model call carries the system prompt; generous bound for a loaded machine.
  std::optional<std::string> prompt_body;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; !prompt_body && std::chrono::steady_clock::now() < deadline;) {
    for (const auto& request : model.requests()) {
      // Both spellings match whatever value follows them. A prompt that reports a failed bootstrap
      // therefore ends the wait at once and fails the check below with its text shown, instead of
      // running into the deadline.
      if (request.body.find("bootstrap ready: ") != std::string::npos ||
          request.body.find("bootstrap=") != std::string::npos) {
        prompt_body = request.body;
      }
    }
    if (!prompt_body) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(prompt_body) << "no model call carried the runtime lines\n" << home_.log_text();
  // The full prompt's runtime lines, or the minimal prompt's one line.
  EXPECT_TRUE(prompt_body->find("bootstrap ready: yes") != std::string::npos ||
              prompt_body->find("bootstrap=yes") != std::string::npos)
      << *prompt_body;

  ASSERT_TRUE(process->kill_group(SIGTERM));
  auto status = process->wait_for(30s);
  ASSERT_TRUE(status);
}

}  // namespace
}  // namespace halvet
