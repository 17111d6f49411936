// The tool error payload's bytes, the refusals before a python run resolves anything, and
// the failure result of a script that exited with a nonzero code.
#include "tools/python/python_run_result.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/tool_result/tool_error.h"

namespace halvet {
namespace {

// One table drives all three builders with the same code, reason and hint, and each must return
// identical text, so key order and spacing are pinned as well as values. Without usable extra
// members the code fills both error and error_code, and retryable is false. An extra object is
// laid over that base: {"error":"other"} replaces error but leaves error_code at E_X.
TEST(ToolErrorPayload, BytesOfEveryForm) {
  const struct {
    std::optional<Json> extra;
    std::string text;
  } cases[] = {
      {std::nullopt, R"({"error":"E_X","error_code":"E_X","hint":"h","reason":"r","retryable":false})"},
      // An extra retryable true wins; extra members sort in.
      {Json{{"retryable", true}, {"details", {{"a", 1}}}},
       R"({"details":{"a":1},"error":"E_X","error_code":"E_X","hint":"h","reason":"r","retryable":true})"},
      {Json{{"message", "m"}, {"error", "other"}},
       R"({"error":"other","error_code":"E_X","hint":"h","message":"m","reason":"r","retryable":false})"},
      // Not an object: ignored.
      {Json::array({1, 2}), R"({"error":"E_X","error_code":"E_X","hint":"h","reason":"r","retryable":false})"},
      {Json("text"), R"({"error":"E_X","error_code":"E_X","hint":"h","reason":"r","retryable":false})"},
  };
  // The expected text doubles as the trace, so a failure in a row without a name still shows which
  // form broke.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tool_error_payload("E_X", "r", "h", c.extra), c.text);
    EXPECT_EQ(tool_error_json("E_X", "r", "h", c.extra), c.text);
    EXPECT_EQ(tool_error_json_with_hint("E_X", "r", "h", c.extra), c.text);
  }
}

// The legacy check goes by the presence of an exact, case-sensitive key. "script" is refused even
// beside a valid script_ref, and "cwd" is refused alone, while "scripts", "cwds" and "Script"
// pass. Both legacy keys are answered with the same fixed text.
TEST(PythonRunRefusals, LegacyKeysAndMissingScriptRef) {
  const std::string legacy(kPythonLegacyPathArgs);
  EXPECT_EQ(reject_legacy_python_path_args(Json{{"script", "a.py"}, {"script_ref", "@session/a.py"}}).error(), legacy);
  EXPECT_EQ(reject_legacy_python_path_args(Json{{"cwd", "."}}).error(), legacy);
  EXPECT_TRUE(reject_legacy_python_path_args(Json{{"scripts", "a.py"}, {"cwds", 1}}));
  EXPECT_TRUE(reject_legacy_python_path_args(Json{{"Script", "a.py"}}));

  // Blanks and the newline around the reference are trimmed before it is returned.
  EXPECT_EQ(*require_script_ref(std::string("  @session/a.py \n")), "@session/a.py");
  // An absent reference and one of blanks only must get the same refusal, since trimming leaves
  // nothing of the second.
  for (const std::optional<std::string>& ref : {std::optional<std::string>(), std::optional<std::string>("   ")}) {
    auto refused = require_script_ref(ref);
    ASSERT_FALSE(refused);
    // The error string is itself a JSON payload, so it is parsed before its members are compared.
    // The hint and message are matched by their beginnings only, which leaves their tails free to
    // change.
    const Json payload = Json::parse(refused.error());
    EXPECT_EQ(payload["error_code"], "PATH_HANDLE_REQUIRED");
    EXPECT_EQ(payload["reason"], "python.run requires script_ref");
    EXPECT_EQ(payload["retryable"], false);
    EXPECT_TRUE(payload["hint"].get<std::string>().starts_with("Use @session/scripts/... for session scripts"));
    EXPECT_TRUE(payload["message"].get<std::string>().starts_with("python.run requires script_ref (for example"));
  }
}

// The stdout text is dumped from the same value that becomes stdout_json, so the two agree;
// nullopt gives an empty stdout. Designated initializers are evaluated in order, so the dump is
// taken before the value is moved from, and the two members must keep this order.
PythonRunFacts failed_run(int exit_code, std::string stderr_text, std::optional<Json> stdout_json) {
  return PythonRunFacts{.interpreter = {.command = "/py", .label = "Managed Python 3.12", .python_path = "/py"},
                        .script = "/s/a.py",
                        .cwd = "/s",
                        .args = {"--in", "x"},
                        .script_ref = "@session/a.py",
                        .cwd_ref = "@session",
                        .timeout_sec = 120,
                        .duration_ms = 7,
                        .exit_code = exit_code,
                        .stdout_text = stdout_json ? stdout_json->dump() : "",
                        .stderr_text = std::move(stderr_text),
                        .stdout_json = std::move(stdout_json)};
}

// Each row lists only the members it cares about, so further members in the result do not fail it.
// Together the rows fix which side wins: the script's JSON object may set the code, message,
// status, retryable and next_actions, while script, exit_code and success come from the run.
TEST(PythonFailureResult, Cases) {
  const Json guidance =
      Json::array({"Inspect error_code/message and decide whether the user "
                   "must provide corrected inputs before retrying.",
                   "If missing_inputs is present, ask the user for those "
                   "inputs instead of rerunning immediately."});
  // Longer than the 300 characters the fallback message keeps: of 1000, the message shows 300 and
  // then "...", while the stderr member still holds all 1000.
  const std::string long_stderr(1000, 'e');
  // The message used when the script printed none of its own; it fills both message and error.
  const std::string fallback_2 = "PYTHON_RUN_NONZERO_EXIT: exit_code=2 script='/s/a.py' stderr='boom'";
  const std::string fallback_long =
      "PYTHON_RUN_NONZERO_EXIT: exit_code=1 script='/s/a.py' stderr='" + std::string(300, 'e') + "...'";
  const struct {
    const char* name;
    PythonRunFacts run;
    Json expected;  // members that must hold
    std::vector<std::string> absent;
  } cases[] = {
      {"silent exit 2",
       failed_run(2, "boom", std::nullopt),
       {{"error_code", "PYTHON_RUN_NONZERO_EXIT"},
        {"message", fallback_2},
        {"error", fallback_2},
        {"retryable", false},
        {"next_actions", guidance},
        {"status", "failed"},
        {"success", false},
        {"exit_code", 2},
        {"args", {"--in", "x"}},
        {"version", "Managed Python 3.12"}},
       {"stdout_json", "script_success"}},
      {"stderr cut in the fallback only",
       failed_run(1, long_stderr, std::nullopt),
       {{"message", fallback_long}, {"stderr", long_stderr}},
       {}},
      {"script report",
       failed_run(1, "",
                  Json{{"success", false},
                       {"error_code", "E_INPUT"},
                       {"message", "need a file"},
                       {"missing_inputs", {"path"}}}),
       {{"error_code", "E_INPUT"},
        {"message", "need a file"},
        {"error", "need a file"},
        {"missing_inputs", {"path"}},
        {"script_success", false},
        {"status", "failed"},
        {"success", false}},
       {}},
      {"blank code comes back raw", failed_run(1, "", Json{{"error_code", "  "}}), {{"error_code", "  "}}, {}},
      {"script status, retryable and guidance stay",
       failed_run(1, "", Json{{"status", "partial"}, {"retryable", true}, {"next_actions", {"x"}}}),
       {{"status", "partial"}, {"retryable", true}, {"next_actions", {"x"}}},
       {}},
      {"fixed fields are never the script's",
       failed_run(1, "", Json{{"script", "/elsewhere"}, {"exit_code", 0}, {"success", true}}),
       {{"script", "/s/a.py"}, {"exit_code", 1}, {"success", false}, {"script_success", true}},
       {}},
      {"array output",
       failed_run(3, "", Json::array({1, 2})),
       {{"stdout_json", {1, 2}}, {"error_code", "PYTHON_RUN_NONZERO_EXIT"}},
       {"script_success"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script's own success value survives under script_success. With stdout {"success": true}
    // and exit code 1 the result has success false and script_success true.
    const Json result = finish_python_run(c.run);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(result[key], value) << key;
    for (const std::string& key : c.absent) EXPECT_FALSE(result.contains(key)) << key;
  }
}

}  // namespace
}  // namespace halvet
