// The runtime and python tools in a real turn: the program started as a user starts it,
// with the bundled package tool stand-in over Debian's python3, and a fake model that
// prepares the session's environment, reads its status and freezes it (the interpreter the
// session runtime then hands out runs a script), or that probes the runtime through the
// python tool and has it prepare the environment unasked.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "infra/text.h"
#include "infra/version.h"
#include "support/program_turn.h"
#include "platform/process.h"
#include "runtime/app_paths.h"
#include "runtime/system_python_runtime.h"
#include "support/scoped_env.h"
#include "tools/python/tool_python_runtime.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

// ensure_workspace_env, status, freeze, then the answer.
testing::ModelHandler runtime_model() {
  // The handler keeps no state: it picks its next step from the request body alone, by the user's
  // words in it and by how many tool results the conversation already holds. A repeated request
  // therefore gets the same reply, and one handler can serve several turns.
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      ModelReply reply;
      const json body = r.json();
      const bool asked = body.dump().find("prepare python") != std::string::npos;
      // The phrase is looked for in the whole serialized body, so the test's user message must
      // contain it letter for letter. The check for no tool messages makes this a single call:
      // once the sync result is in the conversation, the code falls through to the switch, where a
      // body without "prepare python" gets "Ready."
      if (body.dump().find("add PyYAML") != std::string::npos && testing::tool_messages_in(body) == 0) {
        reply.tool_call("call_sync", "runtime", R"({"action":"apply_sync","dependencies":["PyYAML"]})");
        return testing::sse_script(testing::openai_stream_events(reply));
      }
      if (body.dump().find("use Python 3.12") != std::string::npos && testing::tool_messages_in(body) == 0) {
        reply.tool_call("call_other", "runtime",
                        R"({"action":"apply_sync","python_version":"3.12","dependencies":["PyYAML"]})");
        return testing::sse_script(testing::openai_stream_events(reply));
      }
      // The count of tool messages is the step number. "Please prepare python." with 0 results
      // asks for ensure_workspace_env, with 1 for status, with 2 for freeze, and with 3 gets the
      // text that ends the turn. A body without the phrase is given 3, so it goes straight to the
      // text and no tool is called.
      switch (asked ? testing::tool_messages_in(body) : 3) {
        case 0: reply.tool_call("call_env", "runtime", R"({"action":"ensure_workspace_env"})"); break;
        case 1: reply.tool_call("call_status", "runtime", R"({"action":"status"})"); break;
        case 2: reply.tool_call("call_freeze", "runtime", R"({"action":"freeze"})"); break;
        default: reply.text("Ready.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    // A chat call that is not streamed is no step of the turn, so it gets an empty JSON object and
    // leaves the sequence above alone.
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

// python probe, then python ensure with auto_install, then the answer.
testing::ModelHandler python_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      ModelReply reply;
      const json body = r.json();
      const bool asked = body.dump().find("check python") != std::string::npos;
      // The same counting with two steps: 0 results give the probe, 1 gives the ensure, and 2,
      // which also stands for a body without the phrase, gives the closing text. The probe has to
      // come first, since the test expects it to find no managed Python yet.
      switch (asked ? testing::tool_messages_in(body) : 2) {
        case 0: reply.tool_call("call_probe", "python", R"({"action":"probe"})"); break;
        case 1: reply.tool_call("call_ensure", "python", R"({"action":"ensure","auto_install":true})"); break;
        default: reply.text("Ready.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    // Streamed calls have returned above, so runtime_model only supplies its replies for the other
    // requests here. Building its handler anew for each request is fine because it holds no state.
    return runtime_model()(r);
  };
}

fs::path bundled_resources() { return fs::path(HALVET_BINARY_DIR) / "bin" / "resources"; }

// Fixture for turns that need the bundled package tool: it skips the tests when the build has not
// laid the tool out, and otherwise starts the program on it with an environment cut off from the
// caller's own settings.
class RuntimeTurnTest : public testing::ProgramTurnTest {
 protected:
  void SetUp() override {
    // The manifest for this build's runtime target is taken as the sign that the tool is there. A
    // skip in SetUp keeps the test body from running, so such a build reports a skip and not a
    // failure.
    if (!fs::exists(bundled_resources() / "runtime-bootstrap" / std::string(kRuntimeTarget) / "manifest.json")) {
      GTEST_SKIP() << "the build did not lay out the bundled package tool";
    }
  }
  void launch_with_stand_in(testing::FakeModelServer& server) {
    launch(server, [this](EnvMap& env) {
      // UV_ variables inherited from the caller's shell must not reach the program, or the result
      // would depend on the machine. erase returns the next iterator, so the loop steps forward
      // only when it keeps an entry.
      for (auto it = env.begin(); it != env.end();) it = it->first.starts_with("UV_") ? env.erase(it) : std::next(it);
      // The cache lies inside the test's own home. The first test sets the same path again for the
      // call it makes in its own process, so the two must be changed together.
      env["XDG_CACHE_HOME"] = (home_.path() / "xdg-cache").string();
      env["HALVET_RESOURCE_DIR"] = bundled_resources().string();
      env.erase(std::string(kSystemPythonAssetRootEnv));
    });
  }
};

// The results the turn stored in the session folder, by tool call id.
std::map<std::string, json> stored_runtime_results(const fs::path& session_folder) {
  std::map<std::string, json> out;
  std::error_code ec;
  // With the error code, a missing tool_results folder gives an empty map and no exception;
  // callers check the size or the key before they read a result.
  for (const auto& entry : fs::directory_iterator(session_folder / "tool_results", ec)) {
    const std::string name = entry.path().filename().string();
    const std::size_t call = name.find("_call_");
    if (call == std::string::npos) continue;
    std::ifstream in(entry.path() / "wire_result.json");
    // The key starts after the underscore before "call_": a folder named "x_call_env" is stored as
    // "call_env". This is why the call ids of the fake models begin with "call_". A missing or
    // malformed wire_result.json becomes a discarded value, which is not an object, and does not
    // throw.
    out[name.substr(call + 1)] = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  }
  return out;
}

TEST_F(RuntimeTurnTest, PreparesTheSessionEnvironmentReportsItAndHandsItOut) {
  testing::FakeModelServer server(runtime_model());
  launch_with_stand_in(server);
  const std::string session = "s-runtime";
  run_turn(session, "req-runtime", json::array({{{"role", "user"}, {"content", "Please prepare python."}}}), true);
  const fs::path app_data = home_.path() / "Documents/Halvet";
  const auto seen = stored_runtime_results(app_data / "sessions" / session);
  // Checked before the lookups below, since at() throws on a missing id and would hide the
  // program's error output.
  ASSERT_EQ(seen.size(), 3u) << err_.get();

  const json& env = seen.at("call_env");
  ASSERT_TRUE(env.is_object()) << env.dump();
  // operator[] on a const json needs the key to exist, so its presence is asserted before the
  // fields are read.
  ASSERT_TRUE(env.contains("workspace_env")) << env.dump();
  EXPECT_EQ(env["workspace_env"]["status"], "created");
  EXPECT_EQ(env["managed_python"]["python_version"], std::string(kManagedPythonVersion));
  // This path ties the test together: status, freeze and the later session run must each name this
  // same interpreter. It has to lie under the app data root, which a system interpreter would not.
  const fs::path python = env["workspace_env"]["python_path"].get<std::string>();
  EXPECT_TRUE(python.string().starts_with(app_data.string())) << python;

  const json& status = seen.at("call_status");
  EXPECT_EQ(status["workspace_env_ready"], true) << status.dump();
  EXPECT_EQ(status["workspace_env_healthy"], true) << status.dump();
  EXPECT_EQ(status["active_python_path"], python.string());

  const json& frozen = seen.at("call_freeze");
  ASSERT_TRUE(frozen["active"].is_object()) << frozen.dump();
  EXPECT_EQ(frozen["active"]["python_path"], python.string());
  EXPECT_EQ(frozen["runtime_env_kind"], "workspace_system_python");

  // What the model read of the same calls in its next request: the readiness it can act on.
  std::map<std::string, json> told;
  for (const ModelRequest& r : server.requests()) {
    if (!testing::is_streamed_chat_request(r)) continue;
    const json body = r.json();
    for (const json& m : body.at("messages")) {
      // Later requests repeat the earlier tool messages, and emplace keeps the first one seen for
      // an id. Content that is not a string is passed over, as get<std::string> would throw on it.
      if (m.value("role", "") == "tool" && m.at("content").is_string())
        told.emplace(m.value("tool_call_id", ""), json::parse(m.at("content").get<std::string>(), nullptr, false));
    }
  }
  ASSERT_TRUE(told.contains("call_status") && told.contains("call_freeze")) << err_.get();
  const json& status_message = told.at("call_status");
  const json& freeze_message = told.at("call_freeze");
  using pointer = json::json_pointer;
  // A path that is absent from the message yields the null default, so a lost field fails the
  // comparison and prints the message, where at() would throw.
  EXPECT_EQ(status_message.value(pointer("/result_summary/readiness/workspace_env_ready"), json()), true)
      << status_message.dump();
  EXPECT_EQ(status_message.value(pointer("/result_summary/readiness/workspace_env_healthy"), json()), true)
      << status_message.dump();
  EXPECT_EQ(freeze_message.value(pointer("/result_summary/runtime_env_kind"), json()), "workspace_system_python")
      << freeze_message.dump();
  EXPECT_TRUE(freeze_message.value(pointer("/result_summary/packages"), json()).is_array()) << freeze_message.dump();

  // The next run of the session is handed that interpreter without a question.
  stop_program();
  // prepare_session_python_runtime runs in the test's process, which does not share the
  // environment given to the started program, so the asset root and the cache are set here as
  // well.
  ScopedEnv assets(std::string(kSystemPythonAssetRootEnv),
                   (bundled_resources() / "runtime-bootstrap" / "python").string());
  ScopedEnv cache("XDG_CACHE_HOME", (home_.path() / "xdg-cache").string());
  // A new request id with the same workspace: the program has stopped, so what this call finds of
  // the earlier turn is what that turn left on disk.
  SessionRuntimeCall run{.context = {.request_id = "req-2", .tool_call_id = "call-run", .resource_dir = bundled_resources()},
                         .workspace = app_data / "sessions" / session};
  auto prepared = prepare_session_python_runtime(run, std::nullopt, nullptr);
  ASSERT_TRUE(prepared) << prepared.error();
  // The result is a variant, and std::get below throws if it holds another alternative.
  ASSERT_TRUE(std::holds_alternative<SessionPythonRuntime>(*prepared));
  const SessionPythonRuntime& ready = std::get<SessionPythonRuntime>(*prepared);
  EXPECT_EQ(ready.interpreter.python_path, python.string());
  EXPECT_FALSE(ready.runtime_payload);
  EXPECT_EQ(ready.env_kind, RuntimeEnvKind::workspace_system_python);

  // Equal paths do not prove that the interpreter works, so it is run. A failed start shows in ran
  // itself, a failed script in the exit code.
  platform::SpawnOptions print;
  print.argv = {ready.interpreter.command, "-c", "print(1)"};
  auto ran = platform::run(print);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status.code, 0) << ran->stderr_text;
  EXPECT_EQ(ran->stdout_text, "1\n");
}

// The tool messages of the turn's streamed requests as the model read them, by call id.
std::map<std::string, json> told_runtime_results(const testing::FakeModelServer& server) {
  // Unlike the stored results, an entry here shows that the result went back to the model: a tool
  // message appears only in a request sent after the call was carried out.
  std::map<std::string, json> told;
  for (const ModelRequest& r : server.requests()) {
    if (!testing::is_streamed_chat_request(r)) continue;
    const json body = r.json();
    for (const json& m : body.at("messages")) {
      if (m.value("role", "") == "tool" && m.at("content").is_string())
        told.emplace(m.value("tool_call_id", ""), json::parse(m.at("content").get<std::string>(), nullptr, false));
    }
  }
  return told;
}

// A dependency synced into the session's environment (from Debian's python3-yaml through the
// stand-in): the model's next request lists its pin, the version the environment now runs.
TEST_F(RuntimeTurnTest, ASyncedDependencyReachesTheModelAsItsPin) {
  testing::FakeModelServer server(runtime_model());
  launch_with_stand_in(server);
  const std::string session = "s-sync";
  // The callback returns true whatever it is given, so a question raised during the sync cannot
  // hold up the turn.
  run_turn_answering(session, "req-sync", json::array({{{"role", "user"}, {"content", "Please add PyYAML."}}}),
                     [](const json&) { return true; });
  const fs::path app_data = home_.path() / "Documents/Halvet";
  const auto stored = stored_runtime_results(app_data / "sessions" / session);
  ASSERT_TRUE(stored.contains("call_sync")) << err_.get();
  const auto told = told_runtime_results(server);
  ASSERT_TRUE(told.contains("call_sync")) << err_.get();
  const json& message = told.at("call_sync");
  ASSERT_TRUE(message.is_object()) << message.dump();
  EXPECT_NE(message.value("status", ""), "error") << message.dump();
  const json packages = message.value(json::json_pointer("/result_summary/packages"), json());
  ASSERT_TRUE(packages.is_array()) << message.dump();

  // The version the synced environment imports.
  const std::string dump = stored.at("call_sync").dump();
  const std::string key = "\"python_path\":\"";
  const std::size_t at = dump.find(key);
  ASSERT_NE(at, std::string::npos) << dump;
  const std::string python = dump.substr(at + key.size(), dump.find('"', at + key.size()) - at - key.size());
  platform::SpawnOptions ask;
  // The environment itself is asked for the version, because the one Debian ships varies. end=''
  // leaves out the newline, so the output can be joined to the pin as it is: 6.0 gives
  // "pyyaml==6.0".
  ask.argv = {python, "-c", "import importlib.metadata as m; print(m.version('PyYAML'), end='')"};
  auto ran = platform::run(ask);
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ(ran->status.code, 0) << ran->stderr_text;
  const std::string pin = "pyyaml==" + ran->stdout_text;
  // The entry is lowercased because the pin is written in lower case, so "PyYAML==6.0" and
  // "pyyaml==6.0" both match.
  const bool listed = std::any_of(packages.begin(), packages.end(), [&](const json& p) {
    return p.is_string() && ascii_lower(p.get<std::string>()) == pin;
  });
  EXPECT_TRUE(listed) << pin << " not in " << packages.dump();
}

// Every manifest.json and active.json under the runtime root, by path.
std::map<std::string, std::string> runtime_records(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // An unreadable or missing root ends the walk through the error code and does not throw, so the
  // map may come back empty.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only these two record files count, with their whole text. Comparing two such maps shows a
    // record that was added, removed or changed, while other files under the root may change
    // freely.
    if (name == "manifest.json" || name == "active.json") out[it->path().string()] = testing::slurp(it->path());
  }
  return out;
}

// The environment is built with the managed version only: asking another one fails before
// any question, and the session's records stay as they were.
TEST_F(RuntimeTurnTest, AnotherPythonVersionFailsAndLeavesTheRuntimeAsItWas) {
  testing::FakeModelServer server(runtime_model());
  launch_with_stand_in(server);
  const std::string session = "s-version";
  run_turn(session, "req-prepare", json::array({{{"role", "user"}, {"content", "Please prepare python."}}}), true);
  const fs::path app_data = home_.path() / "Documents/Halvet";
  const auto before = runtime_records(app_data / "runtime");
  // Without this check, two empty maps would compare equal at the end and the test would prove
  // nothing.
  ASSERT_FALSE(before.empty()) << err_.get();
  // Only the new question is sent. The fake model asks for 3.12 only while the body holds no tool
  // message, so passing on the first turn's results would keep the call from being made.
  run_turn(session, "req-other", json::array({{{"role", "user"}, {"content", "Please use Python 3.12 for this."}}}),
           true);
  const auto seen = stored_runtime_results(app_data / "sessions" / session);
  // The folder is shared with the first turn and may hold its results too, so the test looks for
  // the id and does not count entries.
  ASSERT_TRUE(seen.contains("call_other")) << err_.get();
  const std::string answer = seen.at("call_other").dump();
  // The managed version is spliced in from the constant, so raising it does not break the expected
  // text. 3.12 must remain a version other than the managed one, or the request would no longer be
  // refused for this reason.
  EXPECT_NE(answer.find("RUNTIME_PYTHON_VERSION_UNAVAILABLE: the session runtime uses managed Python " +
                        std::string(kManagedPythonVersion) + "; 3.12 is not available here."),
            std::string::npos)
      << answer;
  EXPECT_EQ(runtime_records(app_data / "runtime"), before);
}

// No dependencies and the session folder in the app data root: ensure asks nobody.
TEST_F(RuntimeTurnTest, PythonProbesThenPreparesTheSessionEnvironmentUnasked) {
  testing::FakeModelServer server(python_model());
  launch_with_stand_in(server);
  const std::string session = "s-python";
  run_turn(session, "req-python", json::array({{{"role", "user"}, {"content", "Please check python."}}}), true);
  const fs::path app_data = home_.path() / "Documents/Halvet";
  const auto seen = stored_runtime_results(app_data / "sessions" / session);
  ASSERT_EQ(seen.size(), 2u) << err_.get();

  const json& probe = seen.at("call_probe");
  ASSERT_TRUE(probe.is_object()) << probe.dump();
  // The stored result keeps the state at the time of the probe, before the ensure of the same
  // turn, so the home is still without a managed Python.
  EXPECT_EQ(probe["managed_runtime"]["managed_python_installed"], false) << probe.dump();
  ASSERT_TRUE(probe["host_python"].is_object()) << probe.dump();
  EXPECT_EQ(probe["host_python"]["command"], "python3");

  const json& ensure = seen.at("call_ensure");
  ASSERT_TRUE(ensure.is_object()) << ensure.dump();
  EXPECT_EQ(ensure["success"], true) << ensure.dump();
  EXPECT_EQ(ensure["action"], "ensure");
  // "created" shows that the environment did not exist before this call, which fits the fresh
  // session and the probe above.
  EXPECT_EQ(ensure["status"], "created");
  EXPECT_EQ(ensure["managed_python"]["python_version"], std::string(kManagedPythonVersion));
  const fs::path python = ensure["workspace_env"]["python_path"].get<std::string>();
  EXPECT_TRUE(python.string().starts_with(app_data.string())) << python;
  // The reported path is also checked on disk, so a result that merely names an interpreter does
  // not pass.
  EXPECT_TRUE(fs::exists(python)) << python;
}

}  // namespace
}  // namespace halvet
