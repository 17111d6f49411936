/*
 * Follows a run_script request from its JSON arguments to a finished run. Structured arguments are
 * flattened to strings with a parallel list of declared intents; handles such as @session/x are
 * then given a read or write intent and turned into real paths. A Python script goes to a runner
 * that receives the arguments as objects again, while a Node script goes through the exec tool.
 * The script's own report is finally merged into the result under common labels. The fixture
 * registers handles with different permissions, on which many of the expected errors depend.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/session/path_handles.h"
#include "tools/exec/exec_fixture.h"
#include "tools/skills/skill_script_run.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Flattening puts a flag before its value and stops at the first argument it cannot accept.
TEST(SkillScriptArgs, SchemaFlatteningAndReport) {
  // cwd_ref is a number on purpose of the report check: flattening does not judge it, and the
  // retry_input below must hand it back as 7.
  const Json base = Json::parse(R"({"action": "run_script", "name": "demo", "cwd_ref": 7})");
  // Brackets make spaces and empty strings visible: " a " shows as "[ a ]" and an empty value as
  // "[]". A failure is itself JSON text, from which only the message is taken.
  auto flatten = [&](Json args) {
    Json request = base;
    request["args"] = std::move(args);
    const auto flat = flatten_run_script_args(request);
    if (!flat) return Json::parse(flat.error())["message"].get<std::string>();
    std::string out;
    for (const std::string& a : *flat) out += "[" + a + "]";
    return out;
  };
  // Plain strings keep their spaces, while flags and value_kind are trimmed. Case is not forgiven:
  // "Path" and "READ" are refused. An empty literal is valid, an empty flag is not. With
  // path_intent "READ" the intent is reported before the missing value_ref, but the number 1 is
  // passed over and the missing value_ref is reported.
  const struct {
    std::string args;
    std::string result;
  } cases[] = {
      {R"([" a ", {"value_kind": "path", "value_ref": "@session/x.csv", "flag": " --in ", "path_intent": "write"}])",
       "[ a ][--in][@session/x.csv]"},
      {R"([{"value_kind": "flag", "flag": " -v ", "value_ref": 3}, {"value_kind": " literal ", "value_ref": ""}])",
       "[-v][]"},
      {R"([{"value_kind": "Path", "value_ref": "x"}])", "skills.run_script args[0].value_kind must be literal, path, or flag"},
      {R"(["a", {"value_kind": "  "}])", "skills.run_script args[1] object requires value_kind"},
      {R"([{"value_kind": "flag", "flag": ""}])", "skills.run_script args[0] with value_kind=flag requires flag"},
      {R"([{"value_kind": "path", "path_intent": "READ"}])", "skills.run_script args[0].path_intent must be read or write"},
      {R"([{"value_kind": "path", "path_intent": 1}])", "skills.run_script args[0] with value_kind=path requires value_ref"},
      {R"([1])", "skills.run_script args[0] must be a string or structured argument object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(flatten(Json::parse(c.args)), c.result);
  }
  // The third argument fails after two good ones, which shows what the report does with those
  // already flattened.
  Json request = base;
  request["args"] = Json::parse(R"(["a", {"value_kind": "flag", "flag": "-b"}, 5])");
  // retry_input carries "a" and "-b", the strings gathered before the failure, next to the
  // untouched fields of the request. The keys are in alphabetical order, so the whole text can be
  // compared.
  EXPECT_EQ(flatten_run_script_args(request).error(),
            R"({"action":"run_script","error":"skills.run_script args[2] must be a string or structured argument object",)"
            R"("error_code":"ARG_SCHEMA_MISMATCH","message":"skills.run_script args[2] must be a string or structured )"
            R"(argument object","retry_input":{"action":"run_script","args":["a","-b"],"cwd_ref":7,"name":"demo"},)"
            R"("status":"failed","success":false})");
}

// Adds a skill folder, a workspace and three handles to the exec fixture, which supplies session,
// sessions and state.
class SkillScriptRunTest : public testing::ExecToolTest {
 protected:
  void SetUp() override {
    // Comes first, because session.folder is used just below to place the workspace.
    ExecToolTest::SetUp();
    skill_dir_ = home_.path() / "skills" / "demo";
    workspace_ = session.folder / "skill-workspace";
    fs::create_directories(skill_dir_ / "scripts");
    fs::create_directories(workspace_);
    // The first two flags after the kind allow reading and writing; this handle allows both.
    register_path_handle(session, "@skillws:demo",
                         PathHandleEntry{workspace_, PathHandleKind::session, true, true, false});
    // Points at the same folder as the handle above but allows nothing, so a refusal comes from
    // the flags and not from the path.
    register_path_handle(session, "@blind", PathHandleEntry{workspace_, PathHandleKind::session, false, false, false});
    // Allows reading only, and leads to the skill's own folder instead of the workspace.
    register_path_handle(session, "@skillfs:demo", PathHandleEntry{skill_dir_, PathHandleKind::session, true, false, false});
  }
  // Fills in a launch as if the script had already been selected. It does not create the file, so
  // a test that really runs a script must write it first. Outputs, timeout and cwd_ref keep their
  // defaults until a test sets them.
  SkillScriptLaunch launch(std::string file, ScriptRunner runner, std::vector<std::string> args = {}) {
    SkillScriptLaunch l;
    l.skill = "demo";
    l.skill_dir = skill_dir_;
    l.selection = SkillScriptSelection{derive_script_id("scripts/" + file), "@skillfs:demo/scripts/" + file,
                                       fs::path("scripts") / file};
    l.script_path = skill_dir_ / "scripts" / file;
    l.runner = runner;
    l.args = std::move(args);
    l.tool_call_id = "call-1";
    return l;
  }
  fs::path skill_dir_;
  fs::path workspace_;
};

// Follows handles through inference, description and resolution, first without declared intents
// and then with them.
TEST_F(SkillScriptRunTest, HandlesAndIntents) {
  // The option name is looked at first: "--out", "--about" and "--report" mean write even on a
  // handle that forbids it, and "--input" means read. "--in" settles nothing, so the handle
  // decides, and one that allows writing gives write. An unregistered handle without an option
  // counts as a read.
  const struct {
    std::string value;
    std::optional<std::string> option;
    std::string result;
  } cases[] = {
      {"@session/data.csv", "--in", "write"},
      {"@session/data.csv", "--input", "read"},
      {"@skillws:demo/out.csv", "--out", "write"},
      {"@skillfs:demo/assets/t.json", std::nullopt, "read"},
      {"@skillfs:demo/assets/t.json", "--about", "write"},
      {"@blind/x", "--report", "write"},
      {"@blind/x", std::nullopt, "PATH_HANDLE_NOT_USABLE: '@blind' is neither readable nor writable"},
      {"@unregistered/x", std::nullopt, "read"},
      {"plain", std::nullopt, "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got 'plain'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " " + c.option.value_or("-"));
    // The outer test asks whether inference succeeded, the inner one whether the intent is write;
    // mixing them up would turn a read into a failure.
    const auto write = infer_path_intent(session, c.value, c.option);
    EXPECT_EQ(write ? (*write ? "write" : "read") : write.error(), c.result);
  }
  // Spaces and letter case do not matter for @session, but another handle must be registered, so
  // "@skillws:other" is not recognised.
  EXPECT_TRUE(is_script_path_handle(session, " @SESSION/x "));
  EXPECT_TRUE(is_script_path_handle(session, "@skillws:demo/x"));
  EXPECT_FALSE(is_script_path_handle(session, "@skillws:other/x"));
  EXPECT_FALSE(is_script_path_handle(session, "x"));

  // Roughly the reverse of flattening: six strings become four objects. "--in" takes the handle
  // after it. "--offset" stays alone because "-5" starts with a dash, and "-5" then counts as a
  // flag itself and takes " pos " as its literal, trimmed.
  EXPECT_EQ(build_script_args(session, {"--in", "@session/data.csv", "-v", "--offset", "-5", " pos "}),
            Json::parse(R"([{"flag":"--in","path_intent":"write","value_kind":"path","value_ref":"@session/data.csv"},
                            {"flag":"-v","value_kind":"flag"},{"flag":"--offset","value_kind":"flag"},
                            {"flag":"-5","value_kind":"literal","value_ref":"pos"}])"));
  // Only the handle is replaced by a real path; the other strings pass through unchanged,
  // including the spaces around "keep".
  const auto prepared = prepare_script_run(session, {" keep ", "--report", "@skillws:demo/r.txt", "--offset", "-5"});
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(*prepared, (std::vector<std::string>{" keep ", "--report", (workspace_ / "r.txt").string(), "--offset", "-5"}));
  EXPECT_EQ(prepare_script_run(session, {"@blind/r.txt"}).error(),
            "PATH_HANDLE_NOT_USABLE: '@blind' is neither readable nor writable");
  // The option decides the intent first; the handle then refuses the write.
  EXPECT_NE(prepare_script_run(session, {"--report", "@blind/r.txt"}).error().find("PATH_HANDLE_INTENT_MISMATCH"),
            std::string::npos);

  // A declared intent is kept: an @session handle declared read stays read (inference would
  // make it a write), and one declared write is resolved for writing.
  std::vector<std::string> intents;
  // Mixes two declared intents with a path that declares none and a plain string, so that kept and
  // inferred intents appear side by side.
  const Json request = Json::parse(R"({"action":"run_script","args":[
      {"value_kind":"path","value_ref":"@session/text.txt","path_intent":"read"},
      {"value_kind":"path","flag":"--log","value_ref":"@session/run.log"},
      "plain",
      {"value_kind":"path","flag":"--dest","value_ref":"@skillws:demo/o.txt","path_intent":"write"}]})");
  // The second argument is optional; when given, it receives one intent for each flattened string.
  const auto flat = flatten_run_script_args(request, &intents);
  ASSERT_TRUE(flat) << flat.error();
  EXPECT_EQ(*flat, (std::vector<std::string>{"@session/text.txt", "--log", "@session/run.log", "plain", "--dest",
                                             "@skillws:demo/o.txt"}));
  // The two lists must stay aligned by index. A declared intent sits at the place of the value,
  // not of its flag: "write" is at index 5, and "--dest" at index 4 has an empty entry.
  EXPECT_EQ(intents, (std::vector<std::string>{"read", "", "", "", "", "write"}));
  // An empty intent means "not declared" and leaves the choice to inference.
  const Json described = build_script_args(session, *flat, intents);
  // Six strings give four objects, because "--log" and "--dest" each join the path after them.
  ASSERT_EQ(described.size(), 4u) << described.dump();
  EXPECT_EQ(described[0]["path_intent"], "read") << described.dump();
  EXPECT_EQ(described[1]["path_intent"], "write") << described.dump();  // inferred from --log
  EXPECT_EQ(described[3]["path_intent"], "write") << described.dump();
  // Without the list of intents the same handle is inferred as a write, which proves that the read
  // above came from the declaration.
  EXPECT_EQ(build_script_args(session, {"@session/text.txt"})[0]["path_intent"], "write");
  // Declared read on a handle that only allows reads resolves; the inferred write would not.
  EXPECT_FALSE(prepare_script_run(session, {"--out", "@skillfs:demo/assets/t.json"}));
  // The empty entry belongs to "--out" and "read" to the handle, so the declaration outweighs the
  // option name.
  const auto read_back = prepare_script_run(session, {"--out", "@skillfs:demo/assets/t.json"}, {"", "read"});
  ASSERT_TRUE(read_back) << read_back.error();
  EXPECT_EQ((*read_back)[1], (skill_dir_ / "assets" / "t.json").string());

  // The key comes from the file name without its extension. A second "report" gets "_2", the bare
  // "@session" in third place has no file name and becomes "output_3", and the space in "a b"
  // turns into "_".
  EXPECT_EQ(script_output_keys({"@session/out/report.csv", "@session/other/report.json", "@session", "@session/a b.txt"}),
            (std::vector<std::string>{"report", "report_2", "output_3", "a_b"}));
}

// A run can succeed while the script's own output says that it failed; these rules decide when
// that output counts as a failure.
TEST(SkillScriptResults, SemanticFailureRules) {
  // stdout_json stands for what the script printed and extra for what the runner reported. The
  // result is changed in place.
  auto judge = [](std::string stdout_json, std::string extra = "{}") {
    Json result = Json::parse(extra);
    result["stdout_json"] = Json::parse(stdout_json);
    parse_script_result(result, "demo", "@skillfs:demo/scripts/r.py", "r", ScriptRunner::python, {"--about"});
    return result;
  };
  // When the success flag and the status disagree, no failure is added, whichever of them is the
  // bad one. An unfinished status or output that is not an object adds none either.
  EXPECT_FALSE(judge(R"({"success": false, "status": "OK "})").contains("error_code"));
  EXPECT_FALSE(judge(R"({"success": true, "status": "failed"})").contains("error_code"));
  EXPECT_FALSE(judge(R"({"status": "running"})").contains("error_code"));
  EXPECT_FALSE(judge(R"([1])").contains("error_code"));
  // The status is matched without regard to case and reported as "failed". With no text from the
  // script, a fixed message is used.
  const Json errored = judge(R"({"status": "Errored"})");
  EXPECT_EQ(errored["error"], "Script reported semantic failure.");
  EXPECT_EQ(errored["error_code"], "SKILL_SCRIPT_SEMANTIC_FAILURE");
  EXPECT_EQ(errored["retry_required"], true);
  EXPECT_EQ(errored["script_semantic_status"], "failed");
  // An error that is not a string leads to the fixed message, even though "message" holds a text.
  EXPECT_EQ(judge(R"({"success": false, "error": {"x": 1}, "message": "m"})")["error"],
            "Script reported semantic failure.");
  // Only the first line with content is kept, without its spaces and line ending.
  EXPECT_EQ(judge(R"({"success": false, "error": "\n\n  first problem  \r\nsecond"})")["error"], "first problem");
  // An error set by the runner is not replaced by the script's.
  EXPECT_EQ(judge(R"({"error": "boom"})", R"({"error": "runner's own"})")["error"], "runner's own");
  // The resolved arguments are replaced by the script's reference and the arguments as given;
  // script_args holds the same list without the reference.
  const Json labelled = judge(R"({"success": true})", R"({"args": ["resolved"], "success": true})");
  EXPECT_EQ(labelled["args"], Json::parse(R"(["@skillfs:demo/scripts/r.py", "--about"])"));
  EXPECT_EQ(labelled["script_args"], Json::parse(R"(["--about"])"));
  EXPECT_EQ(labelled["runner"], "python");
  EXPECT_EQ(labelled["tool_action"], "run_script");

  // Text that is not JSON has no place for labels and comes back unchanged.
  EXPECT_EQ(script_result_text("plain failure: not json", "demo", "ref", "id", ScriptRunner::node, {}),
            "plain failure: not json");
  // The labels are added beside the fields already there. Sorted keys put "z" last.
  EXPECT_EQ(script_result_text(R"({"z": 1, "error": "e"})", "demo", "ref", "id", ScriptRunner::node, {}),
            R"({"args":["ref"],"error":"e","runner":"node","script_args":[],"script_id":"id","script_ref":"ref",)"
            R"("skill":"demo","tool_action":"run_script","z":1})");
}

TEST_F(SkillScriptRunTest, PythonGoesToItsRunner) {
  // Without a runner given, the python tool itself takes the run: it reads the skill's
  // manifest first, and answers its fault.
  std::ofstream(skill_dir_ / "skill.manifest.json") << "{oops";
  // r.py is never written to disk, so getting the manifest's fault also shows that the manifest is
  // looked at before the script is missed.
  const auto direct = run_skill_script(launch("r.py", ScriptRunner::python), session, {}, state);
  // Removed before the assertions, so that the rest of the test does not meet the broken manifest.
  fs::remove(skill_dir_ / "skill.manifest.json");
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().starts_with("SKILL_MANIFEST_INVALID: invalid JSON in " +
                                         (skill_dir_ / "skill.manifest.json").string() + ": "))
      << direct.error();

  // The runner below copies its arguments into these two, so they can be checked after the run has
  // returned.
  Json seen_request;
  SkillPythonRunContext seen_context;
  // Stands in for the Python tool. It claims success outside and failure in stdout_json, which
  // shows whether a supplied runner's answer goes through the same failure rules.
  const SkillPythonRunner runner =
      [&](const Json& request, const SkillPythonRunContext& context, LiveSessionRuntime&, std::stop_token) -> Result<Json> {
        seen_request = request;
        seen_context = context;
        return Json{{"success", true}, {"stdout_json", {{"success", false}, {"message", "bad input"}}}};
      };
  SkillScriptLaunch l = launch("r.py", ScriptRunner::python, {"--about", "@session/a.txt"});
  // Two files with the same stem in different folders, so their keys must come out as "report" and
  // "report_2".
  l.output_refs = {"@session/out/report.csv", "@session/report.json"};
  l.timeout_sec = 9;
  // A blank cwd_ref counts as not given, and the request falls back to the skill's workspace
  // handle.
  l.cwd_ref = "   ";
  const auto result = run_skill_script(l, session, {}, state, {}, runner);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["error"], "bad input");
  // The arguments arrive as one object with its handle still unresolved. The intent is write, as
  // inferred from "--about".
  EXPECT_EQ(seen_request, Json::parse(R"({"action":"run","script_ref":"@skillfs:demo/scripts/r.py",
      "args":[{"flag":"--about","path_intent":"write","value_kind":"path","value_ref":"@session/a.txt"}],
      "cwd_ref":"@skillws:demo","timeout_sec":9,
      "outputs":[{"key":"report","path_ref":"@session/out/report.csv"},{"key":"report_2","path_ref":"@session/report.json"}]})"));
  // Built from the launch's tool_call_id, "call-1".
  EXPECT_EQ(seen_context.invocation_key, "call-1::skills::run_script");
  EXPECT_EQ(seen_context.workspace_dir, workspace_);
  EXPECT_EQ(seen_context.env.at("HALVET_SKILL_NAME"), "demo");
  EXPECT_EQ(seen_context.env.at("HALVET_SKILL_SOURCE_DIR"), skill_dir_.string());
  // The variable holds JSON text in which the handles are already resolved. Index 1 is the second
  // output.
  EXPECT_EQ(Json::parse(seen_context.env.at("HALVET_SKILL_OUTPUT_REFS_JSON"))[1]["path"],
            (session.folder / "report.json").string());
}

// Really starts Node, so it needs a working node program; the request is first checked on its own.
TEST_F(SkillScriptRunTest, NodeScriptRunsThroughTheExecTool) {
  // The script prints what it received. slice(2) drops the node program and the script path from
  // its arguments.
  std::ofstream(skill_dir_ / "scripts" / "hello.js")
      << "console.log(JSON.stringify({name: process.env.HALVET_SKILL_NAME, "
         "ws: process.env.HALVET_SKILL_WORKSPACE_DIR, args: process.argv.slice(2), cwd: process.cwd()}));\n";
  // With no outputs the list is present but empty, while an unset timeout and the outputs variable
  // are left out altogether.
  const auto request = node_script_request(session, launch("hello.js", ScriptRunner::node, {"--out", "@session/o.txt"}));
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ((*request)["output_refs"], Json::array());
  EXPECT_EQ((*request)["background"], false);
  EXPECT_FALSE(request->contains("timeout_sec"));
  EXPECT_FALSE((*request)["env"].contains("HALVET_SKILL_OUTPUT_REFS_JSON"));

  ExecToolCall call;
  call.sessions = &sessions;
  call.session_id = "s1";
  call.request_id = "req-1";
  // The argument " x " has spaces to show that it reaches the script whole.
  const auto result = run_skill_script(launch("hello.js", ScriptRunner::node, {" x ", "--out", "@session/o.txt"}),
                                       session, call, state);
  ASSERT_TRUE(result) << result.error();
  // The script's output is JSON inside a string of the JSON result, so its quotes are escaped once
  // more, and the searches below expect the backslashes.
  const std::string out = result->dump();
  const std::string workspace_text = workspace_.string();
  EXPECT_NE(out.find("\\\"name\\\":\\\"demo\\\""), std::string::npos) << out;
  EXPECT_NE(out.find((session.folder / "o.txt").string()), std::string::npos) << out;
  EXPECT_NE(out.find("\\\" x \\\""), std::string::npos) << out;
  EXPECT_EQ((*result)["runner"], "node");
  // The labels show the handles as given, although the script itself received the real path.
  EXPECT_EQ((*result)["args"], Json::parse(R"(["@skillfs:demo/scripts/hello.js", " x ", "--out", "@session/o.txt"])"));
}

// The output handles a script finds in HALVET_SKILL_OUTPUT_REFS_JSON: none without handles,
// every handle in order, and the first failing handle's error for the whole run.
TEST_F(SkillScriptRunTest, OutputHandlesTravelAsOneListThatTheFirstFailureEnds) {
  // Without handles the variable is missing, not set to an empty list.
  auto none = skill_script_env(session, "demo", skill_dir_, {});
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->contains("HALVET_SKILL_OUTPUT_REFS_JSON"));

  const std::string path = (workspace_ / "a.csv").string();
  // The same handle twice must give two entries; duplicates are not merged.
  auto two = skill_script_env(session, "demo", skill_dir_, {"@skillws:demo/a.csv", "@skillws:demo/a.csv"});
  ASSERT_TRUE(two) << two.error();
  const std::string one = R"({"handle":"@skillws:demo/a.csv","path":")" + path + R"("})";
  EXPECT_EQ(two->at("HALVET_SKILL_OUTPUT_REFS_JSON"), "[" + one + "," + one + "]");

  // The second handle is read-only and the third is not registered, so both would fail. Which
  // error comes back shows where the list stopped.
  const std::vector<std::string> handles = {"@skillws:demo/a.csv", "@skillfs:demo/x.csv", "@nowhere/y"};
  auto failed = skill_script_env(session, "demo", skill_dir_, handles);
  ASSERT_FALSE(failed);
  // Resolved alone to obtain the error that the two list functions must pass on unchanged.
  const auto second = resolve_skill_output_ref(session, handles[1]);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("\"error_code\":\"PATH_HANDLE_INTENT_MISMATCH\""), std::string::npos) << second.error();
  EXPECT_EQ(failed.error(), second.error());
  EXPECT_EQ(resolve_output_refs(session, handles).error(), second.error());
}

}  // namespace
}  // namespace halvet
