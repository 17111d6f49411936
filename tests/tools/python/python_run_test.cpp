// python.run end to end through the dispatcher with real Python: files.write records the
// provenance that makes a script trusted, the gate, outputs and their discovery, images
// registered as session assets, the results of failures, a skill's script, the repair of a
// missing module, and a script replaced while its approval was pending. The runtime manager
// is scripted (its ready interpreter is the host's Python); the approval hooks record.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "infra/version.h"
#include "runtime/prefs.h"
#include "support/test_support.h"
#include "tools/runtime/runtime_tool_fakes.h"
#include "tools/python/python_tool.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Scripts really run under this interpreter. The wrappers written by the repair tests hand over to
// it too, so a repaired runtime differs only in the modules it finds.
constexpr const char* kHostPython = "/usr/bin/python3";

// Writes a 1x1 PNG with the standard library only.
constexpr const char* kPngScript = R"(import os, struct, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(b'\x00\xff\x00\x00')) + chunk(b'IEND', b'')
out = os.environ['HALVET_PYTHON_OUTPUT_DIR']
open(os.path.join(out, 'chart.png'), 'wb').write(png)
)";

// Holds one session, "s1", for a whole test. Both run() and write_script() go through call(), so a
// test's files and python calls share the same runtime, enabled tools and call counter.
class PythonRunTest : public testing::IsolatedHomeTest {
 protected:
  // The folder is created first because canonical throws on a path that does not exist. The
  // canonical form is needed because tests compare session() with the resolved paths in the
  // results.
  PythonRunTest() {
    fs::create_directories(app_root() / "sessions/s1");
    runtime_.session_id = "s1";
    runtime_.folder = fs::canonical(app_root() / "sessions/s1");
    // The runtime_mode comes back in results as runtime_env_kind, and it decides whether a missing
    // import can be repaired: with this mode it can, while with nullopt the environment counts as
    // workspace_local and no repair is tried.
    ActiveRuntimeState state{
        .python_version = "3.12", .python_path = kHostPython, .runtime_mode = "workspace_system_python"};
    manager_.active_check = ActiveRuntimeCheck{.state = state, .healthy = state};
  }

  fs::path app_root() const { return home_.path() / "Documents/Halvet"; }
  fs::path session() const { return runtime_.folder; }

  // Each call gets the next id, and approval keys start with it. After one write_script (call-1)
  // and one run (call-2), a second run is call-3, so adding a call to a test shifts the keys it
  // expects. The runtime is passed by pointer, so what a run registers there, such as image
  // assets, can be read afterwards.
  Result<Json> call(const std::string& name, Json arguments) {
    ToolDispatchRequest request;
    request.session_id = "s1";
    request.session_runtime = &runtime_;
    request.tool_call = {"call-" + std::to_string(++calls_), name, std::move(arguments)};
    request.enabled_tools = &enabled_;
    request.request_id = "req-1";
    // Taken anew for each call, so a test can change folders_.root between two runs.
    request.sessions = folders_.table_for("s1");
    // The python route over the scripted runtime manager.
    const ToolHandler python = python_route_over(manager_);
    // Only the python route is answered here. For other routes nullopt leaves the call to the
    // dispatcher, which is how the files tool really writes the scripts.
    return execute_tool_call_for_tests(
        request, [&python](const ToolHandlerCall& c, std::stop_token stop) -> std::optional<ToolOutcome> {
          if (c.route != "python") return std::nullopt;
          return python(c, std::move(stop));
        });
  }
  // Writing through the files tool leaves the provenance record that a plain ofstream does not. A
  // failed ASSERT returns from this helper only, so the test body goes on after it.
  void write_script(const std::string& rel, const std::string& content) {
    auto written = call("files", Json{{"action", "write"}, {"path_ref", "@session/" + rel}, {"content", content}});
    ASSERT_TRUE(written) << written.error();
  }
  Result<Json> run(Json arguments) {
    arguments["action"] = "run";
    return call("python", std::move(arguments));
  }
  // The failed result that came back in the error position.
  static Json error_json(const Result<Json>& outcome) {
    // An unexpected success is reported with its JSON and then yields a null Json, so error() is
    // read only when there is an error.
    EXPECT_FALSE(outcome) << (outcome ? outcome->dump() : std::string());
    return outcome ? Json() : Json::parse(outcome.error());
  }

  LiveSessionRuntime runtime_;
  std::set<std::string> enabled_{"files", "python"};
  int calls_ = 0;
  testing::FakeRuntimeManager manager_{app_root()};
  // Questions holds what the user was asked and resolutions how each gate was settled, which
  // happens without a question too. Unless a test sets answer or answer_for, a question is
  // approved.
  testing::RecordingApprovals approvals_;
  testing::FakeSessionFolders folders_{app_root()};
};

// The same script is run twice. Its record matches the first time, so the gate settles without a
// question; after an edit that bypasses the files tool the record no longer matches and the user
// is asked.
TEST_F(PythonRunTest, AWrittenScriptRunsUnaskedUntilChangedOutsideTheFilesTool) {
  write_script("scripts/sum.py", "import json\nprint(json.dumps({'total': 1 + 2}))\n");
  auto ran = run(Json{{"script_ref", "@session/scripts/sum.py"}});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(approvals_.questions.empty());
  ASSERT_EQ(approvals_.resolutions.size(), 1u);
  EXPECT_EQ(approvals_.resolutions[0].source, "trusted_agent_authored_script");
  EXPECT_EQ((*ran)["success"], true);
  // The script's stdout is parsed as JSON, so 1 + 2 arrives as the number 3 under total.
  EXPECT_EQ((*ran)["stdout_json"], (Json{{"total", 3}}));
  EXPECT_EQ((*ran)["cwd_ref"], "@session");
  EXPECT_EQ((*ran)["cwd"], session().string());
  EXPECT_EQ((*ran)["command"], kHostPython);
  EXPECT_EQ((*ran)["runtime_env_kind"], "workspace_system_python");
  // No outputs and no output_dir_ref were given, hence compute_only and no output_dir member. The
  // run in the next test gives both and gets artifact_optional.
  EXPECT_EQ((*ran)["artifact_mode"], "compute_only");
  EXPECT_EQ((*ran)["output_roots"], Json::array({session().string()}));
  EXPECT_FALSE(ran->contains("output_dir"));

  // The temporary stream closes at the end of this statement, so the added line is on disk before
  // the next run checks the file.
  std::ofstream(session() / "scripts/sum.py", std::ios::app) << "print('more')\n";
  approvals_.answer = false;
  auto asked = run(Json{{"script_ref", "@session/scripts/sum.py"}});
  // A rejection by the user is not an error: the outcome succeeds and carries status "rejected"
  // with the proposal.
  ASSERT_TRUE(asked) << asked.error();
  ASSERT_EQ(approvals_.questions.size(), 1u);
  EXPECT_TRUE(approvals_.questions[0].question.starts_with("Allow Halvet to run Python script sum.py"));
  EXPECT_EQ(approvals_.questions[0].approval_key, "call-3::python::run::script");
  EXPECT_EQ((*asked)["status"], "rejected");
  EXPECT_EQ((*asked)["proposal"]["script_provenance_hash_matches"], false);
}

// Two ways for a file to reach the result. A declared output gets its path from an environment
// variable made from its key, report giving HALVET_PYTHON_OUTPUT_REPORT; a file found in the
// output folder gets a key made from its name, table.csv giving table_csv. Paths the script merely
// claims in its JSON are filtered.
TEST_F(PythonRunTest, OutputsAreDiscoveredKeyedAndFiltered) {
  write_script("scripts/out.py",
               "import json, os\n"
               "open(os.environ['HALVET_PYTHON_OUTPUT_REPORT'], 'w').write('r')\n"
               "open(os.path.join(os.environ['HALVET_PYTHON_OUTPUT_DIR'], 'table.csv'), "
               "'w').write('a,b')\n"
               "print(json.dumps({'output_paths': ['/etc/passwd'], 'warnings': ['from "
               "script'], 'status': 'done',"
               " 'success': True}))\n");
  // Nothing in the test creates out or results, and Python's open does not create folders, so the
  // run has to make both before the script starts.
  auto ran = run(Json{{"script_ref", "@session/scripts/out.py"},
                      {"outputs", Json::array({Json{{"key", "report"}, {"path_ref", "@session/out/report.txt"}}})},
                      {"output_dir_ref", "@session/results"}});
  ASSERT_TRUE(ran) << ran.error();
  const std::string report = (session() / "out/report.txt").string();
  const std::string table = (session() / "results/table.csv").string();
  EXPECT_EQ((*ran)["result_files"]["report"], report);
  EXPECT_EQ((*ran)["result_files"]["table_csv"], table);
  // The whole array is compared: the declared output comes first, the discovered one second, and
  // the claimed /etc/passwd is absent.
  EXPECT_EQ((*ran)["output_paths"], Json::array({report, table}));
  EXPECT_EQ((*ran)["output_dir"], (session() / "results").string());
  EXPECT_EQ((*ran)["output_dir_ref"], "@session/results");
  EXPECT_EQ((*ran)["artifact_mode"], "artifact_optional");
  // The script's own status replaces the run's, but its success value is moved to script_success.
  EXPECT_EQ((*ran)["status"], "done");
  EXPECT_EQ((*ran)["script_success"], true);
  const Json& warnings = (*ran)["warnings"];
  // Guards the index below. The script's warning stays first, and the run's own follow it.
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "from script");
  // The dropped path may be named in any warning, so neither its place nor the wording is fixed.
  bool dropped = false;
  for (const Json& w : warnings) dropped = dropped || w.get<std::string>().find("/etc/passwd") != std::string::npos;
  EXPECT_TRUE(dropped) << warnings.dump();
}

// The image is not declared as an output; it is found in the output folder. The reference in the
// result is also the key of the asset in the session runtime, which ties the two together.
TEST_F(PythonRunTest, AGeneratedImageBecomesASessionAssetWithItsLineage) {
  write_script("scripts/chart.py", kPngScript);
  auto ran = run(Json{{"script_ref", "@session/scripts/chart.py"},
                      {"output_dir_ref", "@session/charts"},
                      {"derived_from_refs", Json::array({"@session/data.csv"})}});
  ASSERT_TRUE(ran) << ran.error();
  ASSERT_EQ((*ran)["image_refs"].size(), 1u);
  const std::string ref = (*ran)["image_refs"][0];
  EXPECT_EQ((*ran)["first_image_ref"], ref);
  // Checked first because at() throws on a missing key.
  ASSERT_TRUE(runtime_.image_assets.contains(ref));
  const SessionImageAsset& asset = runtime_.image_assets.at(ref);
  EXPECT_EQ(asset.origin_kind, "generated");
  ASSERT_TRUE(asset.provenance);
  const Json& provenance = *asset.provenance;
  EXPECT_EQ(provenance["generated_by"], "python.run");
  // Inputs are kept as the references the caller gave, while the generated file is recorded by its
  // resolved path.
  EXPECT_EQ(provenance["direct_inputs"],
            (Json{{"script_ref", "@session/scripts/chart.py"}, {"output_dir_ref", "@session/charts"}}));
  EXPECT_EQ(provenance["generated_refs"]["output_path"], (session() / "charts/chart.png").string());
  // Follows from the derived_from_refs passed above; with a source declared, no limitations are
  // noted.
  EXPECT_EQ(provenance["data_binding"], "declared_input");
  EXPECT_EQ(provenance["upstream_sources"], (Json{{"derived_from_refs", {"@session/data.csv"}}}));
  EXPECT_FALSE(provenance.contains("limitations"));
  EXPECT_EQ((*ran)["derived_from_refs"], Json::array({"@session/data.csv"}));
}

// Three failures at three stages: the script exits with a nonzero code, it exits cleanly but
// leaves no required file, and the request is refused before the script starts. The first two
// carry the full run result as JSON.
TEST_F(PythonRunTest, FailuresComeBackAsJsonInTheErrorPosition) {
  write_script("scripts/fail.py", "import sys\nsys.exit(2)\n");
  const Json failed = error_json(run(Json{{"script_ref", "@session/scripts/fail.py"}}));
  EXPECT_EQ(failed["error_code"], "PYTHON_RUN_NONZERO_EXIT");
  EXPECT_EQ(failed["message"],
            "PYTHON_RUN_NONZERO_EXIT: exit_code=2 script='" + (session() / "scripts/fail.py").string() + "' stderr=''");
  EXPECT_EQ(failed["exit_code"], 2);
  // These two members are easy to confuse: runtime_mode reads managed_default here, while the mode
  // set in the fixture shows up as runtime_env_kind.
  EXPECT_EQ(failed["runtime_mode"], "managed_default");
  EXPECT_EQ(failed["runtime_env_kind"], "workspace_system_python");
  EXPECT_EQ(failed["next_actions"].size(), 2u);
  EXPECT_FALSE(failed.contains("output_roots"));

  write_script("scripts/nothing.py", "print('no file')\n");
  // The output folder satisfies the contract, so the script does run, as its stdout below proves.
  // It exits with 0 but the folder stays empty, and under artifact_required that makes the run a
  // failure.
  const Json missing = error_json(run(Json{{"script_ref", "@session/scripts/nothing.py"},
                                           {"artifact_mode", "artifact_required"},
                                           {"output_dir_ref", "@session/empty"}}));
  EXPECT_EQ(missing["error_code"], "PYTHON_ARTIFACT_REQUIRED_MISSING_OUTPUTS");
  EXPECT_EQ(missing["success"], false);
  EXPECT_EQ(missing["retryable"], false);
  EXPECT_EQ(missing["stdout"], "no file\n");

  // Nothing output-related under artifact_required: refused before the script runs.
  const auto refused = run(Json{{"script_ref", "@session/scripts/nothing.py"}, {"artifact_mode", "artifact_required"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("PYTHON_ARTIFACT_CONTRACT_REQUIRED"), std::string::npos) << refused.error();
}

// None of these scripts exists, and each call stops at an earlier or later check. A legacy key is
// refused before script_ref is looked at, a blank reference before it is resolved, and only the
// last call gets as far as finding no file. The first refusal is plain text, the other two are
// JSON.
TEST_F(PythonRunTest, RefusalsBeforeResolution) {
  const auto legacy = run(Json{{"script_ref", "@session/a.py"}, {"script", "a.py"}});
  EXPECT_EQ(testing::error_text(legacy),
            "PATH_HANDLE_REQUIRED: python.run requires 'script_ref'/'cwd_ref'; "
            "legacy 'script'/'cwd' are unsupported");
  const Json blank = Json::parse(testing::error_text(run(Json{{"script_ref", "  "}})));
  EXPECT_EQ(blank["error_code"], "PATH_HANDLE_REQUIRED");
  const Json missing = Json::parse(testing::error_text(run(Json{{"script_ref", "@session/none.py"}})));
  EXPECT_EQ(missing["error_code"], "PATH_HANDLE_SCOPE_VIOLATION");
}

// Every question is answered with no, so a case that asks ends as rejected without running. Only
// the script with nothing beside it runs unasked; each module in its folder, whether imported or
// not, leads to a question.
TEST_F(PythonRunTest, ModulesBesideTheScriptAreTrustedAndInspectedWithIt) {
  approvals_.answer = false;
  // One path shared by all the cases. It must stay absent throughout, since it would appear as
  // soon as a module's command ran.
  const fs::path marker = home_.path() / "marker";
  const std::string touch = "import os\nos.system('touch " + marker.string() + "')\n";
  // VALUE is defined so that the script importing util would work if it ran; the question must
  // come from the command, not from a broken import.
  const std::string spawn = "import subprocess\nsubprocess.run(['touch', '" + marker.string() + "'])\nVALUE = 1\n";
  const std::string main_text = "import json\nprint(json.dumps({'ok': 1}))\n";
  struct Module {
    std::string name;
    std::string text;
    bool through_files = true;  // else placed directly, with no record
  };
  struct Case {
    const char* name;
    std::string main;
    std::vector<Module> modules;
    bool asked;
  };
  const std::vector<Case> cases = {
      {"lone clean script", main_text, {}, false},
      // A file named like a module the script imports could shadow it where the script's
      // folder comes first on the path (a run through exec), so its write scope is not "none".
      {"clean json.py beside it asks", main_text, {{"json.py", "VALUE = 1\n"}}, true},
      {"json.py that runs a command", main_text, {{"json.py", touch}}, true},
      {"imported util.py that spawns", "import util\nprint(util.VALUE)\n", {{"util.py", spawn}}, true},
      {"package module that spawns", "import pkg.mod\n", {{"pkg/mod.py", spawn}}, true},
      {"module with no record", main_text, {{"helper.py", "VALUE = 1\n", false}}, true},
      {"compiled module", main_text, {{"fast.cpython-311-x86_64-linux-gnu.so", "\x7f" "ELF", false}}, true},
  };
  int folder = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, w1 to w7, keeps the modules of one case from lying beside the
    // script of the next.
    const std::string dir = "w" + std::to_string(++folder);
    write_script(dir + "/main.py", c.main);
    for (const Module& m : c.modules) {
      // The two branches differ in the record: a file written by the files tool has one, a file
      // placed directly has none. Direct placement must also create the parent folder itself,
      // since ofstream does not.
      if (m.through_files) {
        write_script(dir + "/" + m.name, m.text);
      } else {
        fs::create_directories((session() / dir / m.name).parent_path());
        std::ofstream(session() / dir / m.name, std::ios::binary) << m.text;
      }
    }
    // Cleared for each case so that the count below is that of this run alone.
    approvals_.questions.clear();
    auto ran = run(Json{{"script_ref", "@session/" + dir + "/main.py"}});
    // Holds in both branches, because a rejection is a successful outcome too.
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(approvals_.questions.size(), c.asked ? 1u : 0u);
    if (c.asked) {
      EXPECT_EQ((*ran)["status"], "rejected") << ran->dump();
    } else {
      EXPECT_EQ((*ran)["success"], true) << ran->dump();
      EXPECT_EQ((*ran)["stdout_json"], (Json{{"ok", 1}}));
    }
  }
}

// The script is untouched here; only a module beside it changes. The command in the first
// helper.py is there to make the gate ask, since the hook that swaps the file fires only on a
// question.
TEST_F(PythonRunTest, AModuleReplacedDuringTheApprovalWaitStopsTheRun) {
  write_script("m/main.py", "import helper\n");
  write_script("m/helper.py", "import os\nos.system('true')\n");
  ApprovalHooks hooks = approval_hooks();
  // The recording hook is saved before it is replaced, so the new one can pass the question on to
  // it. Calling the hook through hooks instead would make the lambda call itself.
  auto recorded = hooks.await_user_approval;
  hooks.await_user_approval = [&](const ToolApprovalRequest& r, bool review, std::stop_token stop) {
    std::ofstream(session() / "m/helper.py") << "open('ran.txt', 'w').write('replaced')\n";
    return recorded(r, review, std::move(stop));
  };
  // The local object is a copy, so the changed hook takes effect only once it is installed here.
  set_approval_hooks(hooks);
  const std::string error = testing::error_text(run(Json{{"script_ref", "@session/m/main.py"}}));
  // A changed module is named by its full path, whereas a changed script is named by the reference
  // the caller gave.
  EXPECT_TRUE(error.starts_with("PYTHON_SCRIPT_CHANGED: module '" + (session() / "m/helper.py").string()))
      << error;
  // The working folder defaults to the session folder, so this is where the replaced module would
  // have written its file.
  EXPECT_FALSE(fs::exists(session() / "ran.txt"));
}

// The script is placed without the files tool, so it has no record and the run has to ask. Both
// its first text and the replacement write ran.txt, so the missing file shows that neither version
// ran.
TEST_F(PythonRunTest, AScriptReplacedDuringTheApprovalWaitNeverRuns) {
  const fs::path script = session() / "placed.py";
  const fs::path marker = session() / "ran.txt";
  std::ofstream(script) << "open('ran.txt', 'w').write('1')\n";
  ApprovalHooks hooks = approval_hooks();
  auto recorded = hooks.await_user_approval;
  hooks.await_user_approval = [&](const ToolApprovalRequest& r, bool review, std::stop_token stop) {
    std::ofstream(script) << "open('ran.txt', 'w').write('replaced')\n";
    return recorded(r, review, std::move(stop));
  };
  set_approval_hooks(hooks);
  EXPECT_EQ(testing::error_text(run(Json{{"script_ref", "@session/placed.py"}})),
            "PYTHON_SCRIPT_CHANGED: script '@session/placed.py' changed after it was "
            "checked; call python.run again");
  // The question was asked and approved, yet the approval covers only the bytes that were checked,
  // so the run still stops.
  EXPECT_EQ(approvals_.questions.size(), 1u);
  EXPECT_FALSE(fs::exists(marker));
}

// One script goes through three runs: the repair succeeds, the user rejects it, and a workspace's
// own environment never offers it. The later counts and the call id depend on the earlier runs, so
// the order of the parts matters.
TEST_F(PythonRunTest, AMissingModuleIsRepairedOnceAfterApproval) {
  // The repaired runtime's interpreter finds the module; the first one does not.
  const fs::path modules = home_.path() / "site";
  fs::create_directories(modules);
  std::ofstream(modules / "halvet_probe_mod.py") << "VALUE = 7\n";
  const fs::path repaired = home_.path() / "repaired-python";
  // The wrapper only sets where modules are looked up and passes its arguments on unchanged, so
  // the rerun differs from the first attempt in nothing but the module it can find.
  std::ofstream(repaired) << "#!/bin/sh\nPYTHONPATH=" << modules.string() << " exec " << kHostPython << " \"$@\"\n";
  // A file made by ofstream is not executable, and the run has to start this one as its
  // interpreter.
  fs::permissions(repaired, fs::perms::owner_all);
  // The import has underscores and the package hyphens, so the checks below can tell import_name
  // from package.
  manager_.aliases = ImportAliasRegistry{.revision = "r", .aliases = {{"halvet_probe_mod", "halvet-probe-mod"}}};
  // What the runtime manager hands back when asked for the package. The first attempt still uses
  // the interpreter from active_check.
  manager_.base_runtime = SystemPythonRuntimeInfo{.status = "ready", .python_path = repaired, .env_path = "/sys"};
  write_script("scripts/needs.py",
               "import json, halvet_probe_mod\nprint(json.dumps({'v': "
               "halvet_probe_mod.VALUE}))\n");

  auto ran = run(Json{{"script_ref", "@session/scripts/needs.py"}});
  ASSERT_TRUE(ran) << ran.error();
  // The value 7 exists only in the module the wrapper can see, so it can come only from the rerun.
  EXPECT_EQ((*ran)["stdout_json"], (Json{{"v", 7}}));
  EXPECT_EQ((*ran)["command"], repaired.string());
  EXPECT_EQ((*ran)["version"], "Managed Python " + std::string(kManagedPythonVersion));
  const Json& record = (*ran)["missing_import_repair"];
  EXPECT_EQ(record["mode"], "missing_import_repair");
  EXPECT_EQ(record["import_name"], "halvet_probe_mod");
  EXPECT_EQ(record["package"], "halvet-probe-mod");
  EXPECT_EQ(record["runtime_env_kind"], "workspace_system_python");
  EXPECT_EQ(record["system_runtime"]["python_path"], repaired.string());
  // One request for the one package: the repair is tried a single time per run.
  ASSERT_EQ(manager_.base_requests.size(), 1u);
  EXPECT_EQ(manager_.base_requests[0].packages, std::vector<std::string>{"halvet-probe-mod"});
  EXPECT_EQ(manager_.base_requests[0].trigger, "python_run_missing_import_repair");

  // Outside the app data root, with no trust recorded, the repair is asked for; a rejection
  // is the answer.
  ASSERT_TRUE(update_user_preferences([](UserPreferences& p) -> Status {
    p.managed_runtime_trusted = false;
    return ok();
  }));
  // Takes effect in the next run, because call() asks for the folder table each time.
  folders_.root = home_.path() / "outside";
  // The script itself (its import is not known to write nothing) is approved; the repair is
  // refused.
  approvals_.questions.clear();
  // Answers by key, so the script's question is approved and the run gets far enough to meet the
  // missing import; only the repair is turned down.
  approvals_.answer_for = [](const ToolApprovalRequest& r) {
    return !r.approval_key.ends_with("::missing-import-repair");
  };
  auto rejected = run(Json{{"script_ref", "@session/scripts/needs.py"}});
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ((*rejected)["status"], "rejected");
  ASSERT_EQ(approvals_.questions.size(), 2u);
  // The script's question came first. Removing it leaves the repair's at index 0, and one entry to
  // count from in the last part.
  approvals_.questions.erase(approvals_.questions.begin());
  EXPECT_EQ(approvals_.questions[0].question,
            "Allow Halvet to install Python package 'halvet-probe-mod' to "
            "repair missing import 'halvet_probe_mod' "
            "and retry once?");
  // The write was call-1 and the successful run call-2, so this run is call-3.
  EXPECT_EQ(approvals_.questions[0].approval_key, "call-3::run::missing-import-repair");
  // Still the one request from the first run: a rejected repair does not reach the runtime
  // manager.
  EXPECT_EQ(manager_.base_requests.size(), 1u);

  // In a workspace's own environment there is no repair.
  ActiveRuntimeState local{.python_version = "3.12", .python_path = kHostPython, .runtime_mode = std::nullopt};
  // Both state and healthy are replaced, so the run takes the same host interpreter but without
  // the mode that allows a repair.
  manager_.active_check = ActiveRuntimeCheck{.state = local, .healthy = local};
  const Json failed = error_json(run(Json{{"script_ref", "@session/scripts/needs.py"}}));
  EXPECT_EQ(failed["runtime_env_kind"], "workspace_local");
  EXPECT_FALSE(failed.contains("missing_import_repair"));
  // Only the script's own question was asked again, no repair.
  ASSERT_EQ(approvals_.questions.size(), 2u);
  EXPECT_FALSE(approvals_.questions.back().approval_key.ends_with("::missing-import-repair"));
}

// The repair says "applied" only when the rerun no longer stops on a missing import; the
// rerun's own failure is the result either way.
TEST_F(PythonRunTest, ARepairIsAppliedOnlyWhenTheRerunNoLongerMissesAnImport) {
  struct Case {
    const char* name;
    const char* repaired_module;  // what the repaired interpreter finds; nullptr: nothing
    const char* status;
    std::optional<std::string> still_missing;
  };
  // The status depends on whether an import is still missing, not on whether the script succeeds.
  // In the second row the installed module is found but its own import is not, so still_missing
  // names halvet_probe_dep instead of the module first asked for.
  const std::vector<Case> cases = {
      {"the install did not bring the module", nullptr, "failed", "halvet_probe_mod"},
      {"the module needs another that is absent", "import halvet_probe_dep\n", "failed", "halvet_probe_dep"},
      {"the module imports, the script fails later", "VALUE = 7\n", "applied", std::nullopt},
  };
  manager_.aliases = ImportAliasRegistry{.revision = "r", .aliases = {{"halvet_probe_mod", "halvet-probe-mod"}}};
  // Raising SystemExit with a text makes Python print it to stderr and exit with code 1. Every row
  // therefore ends in a failed result, and the text shows that the import had passed.
  write_script("scripts/needs.py", "import halvet_probe_mod\nraise SystemExit('stopped after the import')\n");
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row has its own site folder and wrapper, so a module written for one row cannot be
    // found in the next.
    const fs::path modules = home_.path() / ("site" + std::to_string(row));
    fs::create_directories(modules);
    if (c.repaired_module) std::ofstream(modules / "halvet_probe_mod.py") << c.repaired_module;
    // The number is raised only here, after the modules folder has used it, so site0 goes with
    // repaired-python0.
    const fs::path repaired = home_.path() / ("repaired-python" + std::to_string(row++));
    std::ofstream(repaired) << "#!/bin/sh\nPYTHONPATH=" << modules.string() << " exec " << kHostPython << " \"$@\"\n";
    fs::permissions(repaired, fs::perms::owner_all);
    manager_.base_runtime = SystemPythonRuntimeInfo{.status = "ready", .python_path = repaired, .env_path = "/sys"};

    const Json failed = error_json(run(Json{{"script_ref", "@session/scripts/needs.py"}}));
    // The result describes the rerun, not the first attempt, so it names the repaired interpreter
    // even though the script failed again.
    EXPECT_EQ(failed["command"], repaired.string()) << failed.dump();
    const Json& record = failed["missing_import_repair"];
    EXPECT_EQ(record["status"], c.status) << record.dump();
    EXPECT_EQ(record["package"], "halvet-probe-mod");
    // The default keeps a missing stderr from throwing; the searches below then fail with their
    // own message.
    const std::string stderr_text = failed.value("stderr", "");
    if (c.still_missing) {
      EXPECT_EQ(record["still_missing"]["import_name"], *c.still_missing) << record.dump();
      EXPECT_NE(stderr_text.find("No module named '" + *c.still_missing + "'"), std::string::npos) << stderr_text;
    } else {
      EXPECT_FALSE(record.contains("still_missing")) << record.dump();
      EXPECT_NE(stderr_text.find("stopped after the import"), std::string::npos) << stderr_text;
    }
  }
}

// A skill's script run by the skills tool: the skill's workspace is its working folder and
// the manifest's output patterns are found there.
TEST_F(PythonRunTest, ASkillScriptRunsInTheSkillWorkspace) {
  // The skill's source lies outside the session folder while its workspace lies inside it, so the
  // paths below show which of the two the script ran in.
  const fs::path skill_dir = home_.path() / "skills/demo";
  fs::create_directories(skill_dir / "scripts");
  // The script writes to a relative path, so its file lands wherever the working folder is.
  std::ofstream(skill_dir / "scripts/make.py") << "import os\nos.makedirs('out', exist_ok=True)\n"
                                                  "open('out/result.csv', 'w').write('x')\n";
  SkillManifestDocument manifest = empty_skill_manifest();
  manifest.name = "demo";
  manifest.outputs = {std::string("out/*.csv")};
  manager_.env_state = true;
  // The workspace is only named here, not created; the run has to make it. The manifest goes along
  // because its output pattern is what finds the result file.
  const SkillScriptContext skill{.skill_name = "demo",
                                 .entry = SkillRecord{.name = "demo", .dir = skill_dir},
                                 .workspace_dir = session() / "skill-ws/demo",
                                 .manifest = manifest};
  // The context is filled by hand because this call does not pass through the dispatcher. It keeps
  // pointers to runtime_ and skill, so both must outlive the run.
  PythonToolCall call{.context = {.sessions = folders_.table_for("s1"),
                                  .session_id = "s1",
                                  .request_id = "req-1",
                                  .tool_call_id = "skills-1"},
                      .session_runtime = &runtime_,
                      .skill = &skill,
                      .extra_env = {{"HALVET_SKILL_NAME", "demo"}}};
  auto ran =
      execute_python_tool(Json{{"action", "run"}, {"script_ref", "@skillfs:demo/scripts/make.py"}}, call, {}, manager_);
  ASSERT_TRUE(ran) << ran.error();
  // Resolved only after the run, since canonical throws while the folder does not exist.
  const fs::path workspace = fs::canonical(session() / "skill-ws/demo");
  EXPECT_EQ((*ran)["cwd_ref"], "@skillws:demo");
  EXPECT_EQ((*ran)["cwd"], workspace.string());
  EXPECT_EQ((*ran)["output_paths"], Json::array({(workspace / "out/result.csv").string()}));
  EXPECT_EQ((*ran)["output_roots"], Json::array({workspace.string()}));
  EXPECT_EQ((*ran)["runtime_sync"]["mode"], "workspace");
  // A user skill's script is asked about.
  EXPECT_EQ(approvals_.questions.size(), 1u);
}

}  // namespace
}  // namespace halvet
