// The secret box key in a real keyring: the program run as a user runs it, first without a
// keyring, then on a private session bus where GNOME Keyring answers.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "support/fake_model_server.h"
#include "support/program_output.h"
#include "support/program_turn.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ModelReply;
using testing::ModelRequest;

// Whether an executable of this name is on PATH.
bool keyring_tool_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Streamed chat answers "Done."; anything else is not served.
testing::ModelHandler keyring_done_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) return testing::sse_script(testing::openai_stream_events(ModelReply().text("Done.")));
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class KeyringProgramTest : public testing::ProgramTurnTest {
 protected:
  void TearDown() override {
    ProgramTurnTest::TearDown();
    if (bus_) {
      (void)bus_->kill_group(SIGTERM);
      (void)bus_->wait_for(20s);
      bus_.reset();
    }
  }

  // A session bus of its own with GNOME Keyring's secrets component, its login keyring made
  // and unlocked with a test password; answers the bus address.
  std::string start_keyring_session() {
    platform::SpawnOptions o;
    o.argv = {"dbus-run-session", "--", "sh", "-c",
              "echo -n test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && "
              "echo \"bus=$DBUS_SESSION_BUS_ADDRESS;\" && exec sleep 600"};
    EnvMap env = program_env();
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    o.env = env;
    o.on_stdout = [this](std::string_view c) { bus_out_.add(c); };
    auto p = platform::Process::spawn(o);
    EXPECT_TRUE(p.has_value()) << p.error();
    if (!p) return {};
    bus_.emplace(std::move(*p));
    EXPECT_TRUE(bus_out_.wait_for(";", 30s)) << bus_out_.get();
    const std::string text = bus_out_.get();
    const auto at = text.find("bus=");
    if (at == std::string::npos) return {};
    return text.substr(at + 4, text.find(';', at) - at - 4);
  }

  // The program started again without saving the endpoint: it keeps what it stored.
  void restart(const std::string& bus) {
    stop_program();
    spawn_program({"--no-browser"}, program_env([&](EnvMap& env) { env["DBUS_SESSION_BUS_ADDRESS"] = bus; }));
    if (HasFatalFailure()) return;
    events_.emplace(port_, "/events", testing::Headers{{"X-Halvet-Token", token_}});
    ASSERT_TRUE(events_->wait_connected());
  }

  // The authorization of the last streamed chat request the model saw.
  static std::string last_chat_authorization(const testing::FakeModelServer& server) {
    std::string seen;
    for (const ModelRequest& r : server.requests()) {
      if (testing::is_streamed_chat_request(r)) seen = r.header("authorization").value_or("(none)");
    }
    return seen;
  }

  std::filesystem::path key_file() const { return home_.app_data() / ".state" / "secret.key"; }

  std::optional<platform::Process> bus_;
  testing::ProgramOutput bus_out_;
};

TEST_F(KeyringProgramTest, TheKeyMovesIntoGnomeKeyringAndOpensAfterARestart) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
    if (!keyring_tool_on_path(tool)) GTEST_SKIP() << tool << " is not installed (packages dbus, gnome-keyring)";
  }
  if (void* lib = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL)) {
    ::dlclose(lib);
  } else {
    GTEST_SKIP() << "libsecret-1.so.0 is not installed (package libsecret-1-0)";
  }
  testing::FakeModelServer server(keyring_done_model());
  const json hello = json::array({{{"role", "user"}, {"content", "Hello."}}});

  // No keyring: the endpoint key is sealed under the key file.
  launch(server);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(std::filesystem::exists(key_file()));
  const std::string sealed = json::parse(testing::slurp(home_.config_file())).value("custom_llm_apikey", "");
  ASSERT_TRUE(sealed.starts_with("sbx1:")) << sealed;

  // GNOME Keyring answers: the first open moves the key into it and removes the file.
  const std::string bus = start_keyring_session();
  ASSERT_FALSE(bus.empty()) << bus_out_.get();
  restart(bus);
  ASSERT_FALSE(HasFatalFailure());
  run_turn("s-keyring-1", "req-keyring-1", hello);
  EXPECT_EQ(last_chat_authorization(server), "Bearer sk-fake") << err_.get();
  EXPECT_FALSE(std::filesystem::exists(key_file()));

  // Started again, only the keyring holds the key, and the stored value still opens.
  restart(bus);
  ASSERT_FALSE(HasFatalFailure());
  const std::size_t before = server.requests().size();
  run_turn("s-keyring-2", "req-keyring-2", hello);
  ASSERT_GT(server.requests().size(), before);
  EXPECT_EQ(last_chat_authorization(server), "Bearer sk-fake") << err_.get();
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_EQ(json::parse(testing::slurp(home_.config_file())).value("custom_llm_apikey", ""), sealed);

  // Without the keyring the stored value does not open: the keyring alone holds the key.
  restart("unix:path=" + (home_.path() / ".no-session-bus").string());
  ASSERT_FALSE(HasFatalFailure());
  const auto started = call("start_chat", {{"request", {{"request_id", "req-keyring-3"},
                                                        {"session_id", "s-keyring-3"},
                                                        {"messages", hello}}}});
  EXPECT_EQ(started.status, 200) << started.body;
  EXPECT_TRUE(err_.wait_for("Stored custom LLM API key could not be unsealed", 30s)) << err_.get();
  EXPECT_NE(err_.get().find("keyring"), std::string::npos) << err_.get();
  EXPECT_EQ(err_.get().find("sk-fake"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

}  // namespace
}  // namespace halvet
