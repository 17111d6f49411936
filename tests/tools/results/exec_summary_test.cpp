/*
 * Checks summarize_exec_result, which boils the arguments and result of a process tool down to a
 * small JSON object. The list action gives counts and a short sample of the processes; other
 * actions give trimmed and shortened fields drawn from both inputs. Whole objects are compared in
 * most checks, so an extra member fails just as a missing one does.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/exec_summary.h"

namespace halvet::summary {
namespace {

Json exec_json(const char* text) { return Json::parse(text); }

TEST(ExecSummary, ListAction) {
  Json processes = Json::array();
  for (int i = 0; i < 12; ++i) {
    processes.push_back(Json{{"process_id", "p" + std::to_string(i)},
                             {"status", i == 0 ? "Running" : (i < 4 ? " running " : "exited")},
                             {"orphaned", i == 5}});
  }
  // An entry that is not an object still adds to count, making 13, but to neither of the other two
  // counts.
  processes.push_back(Json("not a process"));
  const Json out = summarize_exec_result(exec_json(R"({"action": "list"})"), Json{{"processes", processes}});
  EXPECT_EQ(out["action"], "list");
  EXPECT_EQ(out["count"], 13);
  EXPECT_EQ(out["running_count"], 3);
  EXPECT_EQ(out["orphaned_count"], 1);
  // The sample stops at eight processes while the counts cover all thirteen entries.
  ASSERT_EQ(out["processes"].size(), 8u);
  EXPECT_EQ(out["processes"][0], exec_json(R"({"process_id": "p0", "status": "Running", "orphaned": false})"));
  EXPECT_EQ(out.size(), 5u);

  // With no arguments the action comes from the result, and with no processes array the text "20"
  // is read as the number 20.
  const Json counted = summarize_exec_result(Json::object(), exec_json(R"({"action": "list", "count": "20"})"));
  EXPECT_EQ(counted, exec_json(R"({"action": "list", "count": 20, "running_count": 0, "orphaned_count": 0,
                                   "processes": []})"));
}

TEST(ExecSummary, RunAndOtherActionsTable) {
  struct Case {
    const char* name;
    Json arguments;
    Json result;
    Json expected;
  };
  // Which input wins depends on the field: the result's process_id beats the arguments' one, but
  // the arguments' env_keys come first, giving 2 once the blank is dropped. The argument C:\tmp is
  // quoted with its backslash doubled, while plain words stay bare. Of 5000 characters of stdout,
  // 280 are kept and "..." is added.
  const std::vector<Case> cases = {
      {"no action anywhere is run", exec_json(R"({"command": "ls", "args": ["-la", "C:\\tmp"]})"),
       exec_json(R"({"status": " completed ", "exit_code": 0, "success": true, "stdout": " listing "})"),
       exec_json(R"({"action": "run", "status": "completed", "command_preview": "ls -la \"C:\\\\tmp\"",
                     "exit_code": 0, "success": true, "stdout_preview": "listing"})")},
      {"null exit code, text success falls to the arguments",
       exec_json(R"({"action": "status", "success": false, "process_id": "argp"})"),
       exec_json(R"({"exit_code": null, "success": "true", "process_id": " p7 ", "pid": 99, "cwd_ref": " "})"),
       exec_json(R"({"action": "status", "success": false, "process_id": "p7", "pid": 99})")},
      {"arguments' non-array args hide the result's args", exec_json(R"({"command": "git", "args": "status"})"),
       exec_json(R"({"args": ["log"]})"), exec_json(R"({"action": "run", "command_preview": "git"})")},
      {"command and args from the result", Json::object(),
       exec_json(R"({"action": "start", "command": "node", "args": ["app.js"], "background": true})"),
       exec_json(R"({"action": "start", "command_preview": "node app.js", "background": true})")},
      {"env keys counted, not named", exec_json(R"({"env_keys": ["A", "B", " "]})"),
       exec_json(R"({"env_keys": ["A"], "message": " started "})"),
       exec_json(R"({"action": "run", "env_keys_count": 2, "message": "started"})")},
      {"long output", Json::object(), Json{{"stdout", std::string(5000, 'x')}, {"stderr_preview", "warn"}},
       Json{{"action", "run"}, {"stdout_preview", std::string(280, 'x') + "..."}, {"stderr_preview", "warn"}}},
      {"timings copied of any kind", Json::object(),
       exec_json(R"({"duration_ms": "12", "timeout_sec": 30, "started_at_ms": 1, "finished_at_ms": 2,
                     "bytes_written": 0, "registry_scope": "session", "stdin_open": true, "orphaned": false})"),
       exec_json(R"({"action": "run", "duration_ms": "12", "timeout_sec": 30, "started_at_ms": 1,
                     "finished_at_ms": 2, "bytes_written": 0, "registry_scope": "session", "stdin_open": true,
                     "orphaned": false})")},
  };
  for (const Case& c : cases) EXPECT_EQ(summarize_exec_result(c.arguments, c.result), c.expected) << c.name;
}

}  // namespace
}  // namespace halvet::summary
