// Scheduled runs through the real program, as the page starts them: a task created on the
// scheduler panel, "run now", then the turn with the run's execution context. Nobody is
// there to answer, so what would ask the user is refused and the turn carries on to the
// model's final text, unless the task allows the tool (never for embedded shell code).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/session/session_folders.h"
#include "runtime/system_python_runtime.h"
#include "support/program_turn.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

constexpr const char* kFinalText = "Summary written without the blocked step.";

// The calls the model makes, by the marker "TASK:<id> " its prompt carries: tool name and
// arguments' JSON.
using ScriptedCalls = std::map<std::string, std::pair<std::string, std::string>>;

// The first streamed call of a turn makes the prompt's call; every later one answers the
// final text.
testing::ModelHandler one_call_model(std::shared_ptr<const ScriptedCalls> calls) {
  return [calls](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      ModelReply reply;
      const json body = r.json();
      std::optional<std::pair<std::string, std::string>> call;
      for (const auto& [marker, made] : *calls)
        if (r.body.find(marker) != std::string::npos) call = made;
      if (testing::tool_messages_in(body) == 0 && call) {
        reply.tool_call("call_row", call->first, call->second);
      } else {
        reply.text(kFinalText);
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions"))
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

class UnattendedRunTurnTest : public testing::ProgramTurnTest {
 protected:
  void start_program(testing::FakeModelServer& server) {
    // A crontab of the test's own, first on the search path: the user's is never touched.
    const fs::path table = bin_.path() / "table";
    {
      std::ofstream script(bin_.path() / "crontab");
      script << "#!/bin/sh\ncase \"$1\" in\n  -l) [ -f '" << table.string() << "' ] && exec cat '" << table.string()
             << "'; echo 'no crontab for tester' >&2; exit 1 ;;\n"
             << "  -) exec cat > '" << table.string() << "' ;;\nesac\n";
    }
    fs::permissions(bin_.path() / "crontab", fs::perms::owner_all);
    launch(server, [this](EnvMap& env) {
      env["PATH"] = bin_.path().string() + ":" + env["PATH"];
      // Python runs reach the bundled package tool stand-in over Debian's python3.
      for (auto it = env.begin(); it != env.end();) it = it->first.starts_with("UV_") ? env.erase(it) : std::next(it);
      env["XDG_CACHE_HOME"] = (home_.path() / "xdg-cache").string();
      env.erase(std::string(kSystemPythonAssetRootEnv));
    });
  }

  // The task as the scheduler panel creates it, and one run of it now; the run's id.
  std::string queue_run(const std::string& task_id, const json& allow, const std::string& prompt) {
    json request = {{"id", task_id},
                    {"name", "Prices"},
                    {"prompt", prompt},
                    {"schedule", {{"kind", "daily"}, {"hour", 3}, {"minute", 0}}}};
    if (!allow.is_null()) request["unattended_allow"] = allow;
    const auto created = call("scheduler_create_task", {{"request", request}});
    EXPECT_EQ(created.status, 200) << created.body;
    const auto now = call("scheduler_run_now", {{"taskId", task_id}});
    EXPECT_EQ(now.status, 200) << now.body;
    return json::parse(now.body, nullptr, false).value("run_id", "");
  }

  // The turn of the run to its chat:done, failing on any question; the model's view of
  // the call's result.
  json run_scheduled(const std::string& task_id, const std::string& run_id,
                                             const std::string& prompt, const std::string& mode) {
    const std::string request_id = "req-" + task_id;
    const auto started = call("scheduler_mark_run_started",
                              {{"request", {{"task_id", task_id}, {"run_id", run_id}, {"request_id", request_id}}}});
    EXPECT_EQ(started.status, 200) << started.body;
    run_turn("scheduled::" + task_id, request_id, json::array({{{"role", "user"}, {"content", prompt}}}), true,
             {{"permission_mode", mode},
              {"execution_context", {{"kind", "scheduled_run"}, {"task_id", task_id}, {"run_id", run_id}}}});
    // The call's result as the turn stored it in the session folder.
    json seen;
    std::error_code ec;
    const fs::path results = session_folder(sanitize_session_id("scheduled::" + task_id)) / "tool_results";
    for (const auto& entry : fs::directory_iterator(results, ec)) {
      if (entry.path().filename().string().find("_call_row") == std::string::npos) continue;
      seen = json::parse(testing::slurp(entry.path() / "wire_result.json"), nullptr, false);
    }
    return seen;
  }

  testing::TempDir bin_;
  testing::TempDir marks_;
};

TEST_F(UnattendedRunTurnTest, WhatWouldAskTheUserIsRefusedUnlessTheTaskAllowsTheTool) {
  const fs::path mark = marks_.path() / "m";
  const std::string shell_line =
      json{{"action", "run"}, {"command", "/bin/sh"}, {"args", {"-c", "echo PWNED > " + mark.string()}}}.dump();
  const std::string touch = json{{"action", "run"}, {"command", "touch"}, {"args", {mark.string()}}}.dump();
  const struct Row {
    std::string name;
    std::string mode;
    json allow;
    std::string tool, arguments;
    bool runs;
  } rows[] = {
      {"shell", "default_permissions", nullptr, "exec", shell_line, false},
      {"python", "default_permissions", nullptr, "python", R"({"action":"run","script_ref":"@session/placed.py"})",
       false},
      {"skills", "default_permissions", nullptr, "skills",
       R"({"action":"create","name":"report-kit","template":"python","description":"Reports","reason":"asked"})",
       false},
      {"mcp", "default_permissions", nullptr, "mcp", R"({"action":"enable","name":"notes"})", false},
      {"fullaccess", "full_access", nullptr, "exec", touch, false},
      {"allowed", "default_permissions", json::array({"exec"}), "exec", touch, true},
      {"allowedshell", "default_permissions", json::array({"exec"}), "exec", shell_line, false},
  };
  auto calls = std::make_shared<ScriptedCalls>();
  for (const Row& row : rows) (*calls)["TASK:t-" + row.name + " "] = {row.tool, row.arguments};
  testing::FakeModelServer server(one_call_model(calls));
  start_program(server);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(mark);
    const std::string task_id = "t-" + row.name;
    const std::string prompt = "Summarise https://news.example/prices TASK:" + task_id + " today.";
    if (row.name == "python") {
      const fs::path folder = session_folder(sanitize_session_id("scheduled::" + task_id));
      fs::create_directories(folder);
      std::ofstream(folder / "placed.py") << "open('" << mark.string() << "', 'w').write('x')\n";
    }
    const std::string run_id = queue_run(task_id, row.allow, prompt);
    ASSERT_FALSE(run_id.empty());
    const json seen = run_scheduled(task_id, run_id, prompt, row.mode);
    ASSERT_TRUE(seen.is_object()) << seen.dump() << "\n" << err_.get();
    EXPECT_EQ(fs::exists(mark), row.runs);
    if (row.runs) {
      EXPECT_NE(seen.value("status", ""), "refused") << seen.dump();
    } else {
      EXPECT_EQ(seen.value("status", ""), "refused") << seen.dump();
      EXPECT_EQ(seen.value("success", true), false) << seen.dump();
      EXPECT_NE(seen.value("message", "").find("this run is unattended"), std::string::npos) << seen.dump();
    }
    EXPECT_EQ(last_done_.value("content", ""), kFinalText) << last_done_.dump();
  }
  EXPECT_FALSE(fs::exists(home_.app_data() / "skills" / "report-kit"));
}

}  // namespace
}  // namespace halvet
