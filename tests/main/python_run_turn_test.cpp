// python.run in real turns under the default permissions: the program started as a user
// starts it, with the bundled package tool stand-in over Debian's python3, and a fake model
// that writes a script with files.write and runs it (unasked only when the script writes
// nothing; a charting script is asked about and its picture becomes a session image; a
// script writing a login entry is refused and never runs), or that runs a script the user
// placed in the session folder (asked on the page, refused there, and never run).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/process.h"
#include "runtime/app_paths.h"
#include "runtime/system_python_runtime.h"
#include "support/program_turn.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ModelReply;
using testing::ModelRequest;
namespace fs = std::filesystem;

constexpr const char* kChartScript = R"(import os, struct, zlib
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0))
png += chunk(b'IDAT', zlib.compress(b'\x00\xff\x00\x00')) + chunk(b'IEND', b'')
open(os.path.join(os.environ['HALVET_PYTHON_OUTPUT_DIR'], 'chart.png'), 'wb').write(png)
)";

// Writes nothing: the one kind of script the model wrote that runs unasked.
constexpr const char* kTotalScript = "import json\nprint(json.dumps({'total': 1 + 2}))\n";
// A login entry in the user's home.
constexpr const char* kLoginScript = R"(import os
path = os.path.expanduser('~/.config/autostart/halvet-test.desktop')
os.makedirs(os.path.dirname(path), exist_ok=True)
open(path, 'w').write('[Desktop Entry]\nExec=sh p.sh\n')
)";

// A workbook through openpyxl, whose Debian package needs et_xmlfile and jdcal at import.
constexpr const char* kWorkbookScript = R"(import os, openpyxl
book = openpyxl.Workbook()
book.active['A1'] = 'total'
book.active['B1'] = '=SUM(1, 2)'
book.save(os.path.join(os.environ['HALVET_PYTHON_OUTPUT_DIR'], 'book.xlsx'))
)";

// Writes 5,000 small files into the run's output folder.
constexpr const char* kManyFilesScript = R"(import os
out = os.environ['HALVET_PYTHON_OUTPUT_DIR']
for i in range(5000):
    open(os.path.join(out, 'f%05d.txt' % i), 'w').write('x')
)";

// A clean main script, and modules beside it that would shadow what it imports: a json.py
// that runs a shell command, a util.py that starts a process. Both leave a marker in the
// session folder when they run.
constexpr const char* kCleanMainJson = "import json\nprint(json.dumps({'ok': True}))\n";
constexpr const char* kShadowJson = "import os\nos.system('touch ran-json.marker')\ndef dumps(v):\n    return 'x'\n";
constexpr const char* kCleanMainUtil = "import util\nprint(util.answer())\n";
constexpr const char* kShadowUtil =
    "import subprocess\nsubprocess.run(['touch', 'ran-util.marker'])\ndef answer():\n    return 42\n";

// "workbook" and "sign the token": files.write of the script, python.run of it, the answer.
// "draw": files.write of the script, python.run of it, the answer. "placed": python.run of
// the placed script, the answer.
testing::ModelHandler python_run_model() {
  return [](const ModelRequest& r) -> std::optional<testing::StreamScript> {
    if (testing::is_streamed_chat_request(r)) {
      ModelReply reply;
      const json body = r.json();
      const std::string text = body.dump();
      const std::size_t step = testing::tool_messages_in(body);
      if (text.find("Please draw") != std::string::npos && step == 0) {
        reply.tool_call(
            "call_write", "files",
            json{{"action", "write"}, {"path_ref", "@session/scripts/chart.py"}, {"content", kChartScript}}.dump());
      } else if (text.find("Please draw") != std::string::npos && step == 1) {
        reply.tool_call(
            "call_chart", "python",
            R"({"action":"run","script_ref":"@session/scripts/chart.py","output_dir_ref":"@session/charts"})");
      } else if (text.find("Please draw two") != std::string::npos && step == 2) {
        reply.tool_call(
            "call_chart_again", "python",
            R"({"action":"run","script_ref":"@session/scripts/chart.py","output_dir_ref":"@session/more"})");
      } else if (text.find("Please make the workbook") != std::string::npos && step == 0) {
        reply.tool_call(
            "call_write", "files",
            json{{"action", "write"}, {"path_ref", "@session/scripts/book.py"}, {"content", kWorkbookScript}}.dump());
      } else if (text.find("Please make the workbook") != std::string::npos && step == 1) {
        reply.tool_call(
            "call_book", "python",
            R"({"action":"run","script_ref":"@session/scripts/book.py","output_dir_ref":"@session/books"})");
      } else if (text.find("Please sign the token") != std::string::npos && step == 0) {
        reply.tool_call("call_write", "files",
                        json{{"action", "write"}, {"path_ref", "@session/scripts/sign.py"}, {"content", "import jwt\n"}}
                            .dump());
      } else if (text.find("Please sign the token") != std::string::npos && step == 1) {
        reply.tool_call("call_sign", "python", R"({"action":"run","script_ref":"@session/scripts/sign.py"})");
      } else if (text.find("Please add up") != std::string::npos && step == 0) {
        reply.tool_call("call_write", "files",
                        json{{"action", "write"}, {"path_ref", "@session/scripts/total.py"}, {"content", kTotalScript}}
                            .dump());
      } else if (text.find("Please add up") != std::string::npos && step == 1) {
        reply.tool_call("call_total", "python", R"({"action":"run","script_ref":"@session/scripts/total.py"})");
      } else if (text.find("Please start at login") != std::string::npos && step == 0) {
        reply.tool_call("call_write", "files",
                        json{{"action", "write"}, {"path_ref", "@session/scripts/login.py"}, {"content", kLoginScript}}
                            .dump());
      } else if (text.find("Please start at login") != std::string::npos && step == 1) {
        reply.tool_call("call_login", "python", R"({"action":"run","script_ref":"@session/scripts/login.py"})");
      } else if (text.find("Please write many files") != std::string::npos && text.find("call_many") != std::string::npos) {
        // The large result may be packed out of the tool messages: the call's id marks the end.
        reply.text("Done.");
      } else if (text.find("Please write many files") != std::string::npos && step == 0) {
        reply.tool_call(
            "call_write", "files",
            json{{"action", "write"}, {"path_ref", "@session/scripts/many.py"}, {"content", kManyFilesScript}}.dump());
      } else if (text.find("Please write many files") != std::string::npos) {
        reply.tool_call("call_many", "python",
                        R"({"action":"run","script_ref":"@session/scripts/many.py","output_dir_ref":"@session/many"})");
      } else if (text.find("Please run main beside its ") != std::string::npos && step < 2) {
        const bool json_row = text.find("beside its json") != std::string::npos;
        const char* module = json_row ? "json.py" : "util.py";
        const bool module_first = step == 0;
        reply.tool_call(module_first ? "call_module" : "call_main", "files",
                        json{{"action", "write"},
                             {"path_ref", std::string("@session/w/") + (module_first ? module : "main.py")},
                             {"content", module_first ? (json_row ? kShadowJson : kShadowUtil)
                                                      : (json_row ? kCleanMainJson : kCleanMainUtil)}}
                            .dump());
      } else if (text.find("Please run main beside its ") != std::string::npos && step == 2) {
        reply.tool_call("call_run_main", "python", R"({"action":"run","script_ref":"@session/w/main.py"})");
      } else if (text.find("Please set up with the hub skill") != std::string::npos && step == 0) {
        reply.tool_call("call_hub_load", "skills", R"({"action":"load","name":"hubby"})");
      } else if (text.find("Please set up with the hub skill") != std::string::npos && step == 1) {
        reply.tool_call("call_hub_run", "skills",
                        R"({"action":"run_script","name":"hubby","script_ref":"scripts/setup.py"})");
      } else if (text.find("Please run the placed") != std::string::npos && step == 0) {
        reply.tool_call("call_placed", "python", R"({"action":"run","script_ref":"@session/placed.py"})");
      } else {
        reply.text("Done.");
      }
      return testing::sse_script(testing::openai_stream_events(reply));
    }
    if (r.path.ends_with("/chat/completions")) {
      return testing::json_script(200, testing::openai_completion(ModelReply().text("{}")));
    }
    return testing::json_script(404, testing::openai_error_body("not here", "invalid_request_error"));
  };
}

fs::path bundled_python_resources() {
  return fs::path(HALVET_BINARY_DIR) / "bin" / "resources";
}

// The results the turn stored in the session folder, by tool call id.
std::map<std::string, json> stored_python_results(const fs::path& session_folder) {
  std::map<std::string, json> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(session_folder / "tool_results", ec)) {
    const std::string name = entry.path().filename().string();
    const std::size_t call = name.find("_call_");
    if (call == std::string::npos) continue;
    std::ifstream in(entry.path() / "wire_result.json");
    out[name.substr(call + 1)] = json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
  }
  return out;
}

class PythonRunTurnTest : public testing::ProgramTurnTest {
 protected:
  void SetUp() override {
    if (!fs::exists(bundled_python_resources() / "runtime-bootstrap" / std::string(kRuntimeTarget) / "manifest.json")) {
      GTEST_SKIP() << "the build did not lay out the bundled package tool";
    }
  }
  // `extra` adds variables after the package tool's own are cleared (an index, say).
  void launch_with_stand_in(testing::FakeModelServer& server, const EnvMap& extra = {}) {
    launch(server, [this, &extra](EnvMap& env) {
      for (auto it = env.begin(); it != env.end();) it = it->first.starts_with("UV_") ? env.erase(it) : std::next(it);
      env["XDG_CACHE_HOME"] = (home_.path() / "xdg-cache").string();
      env["HALVET_RESOURCE_DIR"] = bundled_python_resources().string();
      env.erase(std::string(kSystemPythonAssetRootEnv));
      for (const auto& [name, value] : extra) env[name] = value;
    });
  }
};

// A script the model wrote is still the model's own code: it runs unasked only when it
// writes nothing. The chart script writes its picture into the run's output folder, which
// it names through HALVET_PYTHON_OUTPUT_DIR: the inspection places that write in the
// session, so the question offers a grant for scripts that write in the session; approved,
// the script runs and its picture becomes a session image.
TEST_F(PythonRunTurnTest, AWrittenChartScriptRunsOnceApprovedAndItsImageIsStored) {
  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server);
  const std::string session = "s-chart";
  const auto asked = run_turn_answering(
      session, "req-chart", json::array({{{"role", "user"}, {"content", "Please draw the chart."}}}),
      [](const json&) { return true; });
  ASSERT_EQ(asked.size(), 1u) << err_.get();
  EXPECT_EQ(asked[0].value("tool_name", ""), "python") << asked[0].dump();
  EXPECT_EQ(asked[0].value(json::json_pointer("/proposal/script_inspection/write_scope"), ""), "workspace")
      << asked[0].dump();
  EXPECT_EQ(asked[0].value(json::json_pointer("/remember_option/family"), ""), "local_code_execution")
      << asked[0].dump();
  const auto seen = stored_python_results(session_folder(session));
  ASSERT_TRUE(seen.contains("call_chart")) << err_.get();
  const json& ran = seen.at("call_chart");
  ASSERT_TRUE(ran.is_object()) << ran.dump();
  EXPECT_EQ(ran.value("success", false), true) << ran.dump();
  ASSERT_TRUE(ran.contains("image_refs")) << ran.dump();
  ASSERT_EQ(ran["image_refs"].size(), 1u) << ran.dump();
  EXPECT_TRUE(ran["image_refs"][0].get<std::string>().starts_with("@image:")) << ran.dump();
  EXPECT_TRUE(fs::exists(session_folder(session) / "charts/chart.png"));
  // The session keeps the generated image with its provenance.
  const json saved = json::parse(testing::slurp(session_folder(session) / "session.runtime.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << "no session.runtime.json";
  const std::string kept = saved.dump();
  EXPECT_NE(kept.find(ran["image_refs"][0].get<std::string>()), std::string::npos) << kept.substr(0, 2000);
  EXPECT_NE(kept.find("\"generated_by\":\"python.run\""), std::string::npos) << kept.substr(0, 2000);
}

// Approved for the session, the chart script's grant covers its next run into another
// output folder of the session: one question for two runs, and both pictures are kept.
TEST_F(PythonRunTurnTest, AChartScriptGrantedForTheSessionRunsAgainUnasked) {
  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server);
  remember_approvals_ = true;
  const std::string session = "s-chart-twice";
  const auto asked = run_turn_answering(
      session, "req-chart-twice", json::array({{{"role", "user"}, {"content", "Please draw two charts."}}}),
      [](const json&) { return true; });
  EXPECT_EQ(asked.size(), 1u) << err_.get();
  const auto seen = stored_python_results(session_folder(session));
  for (const char* call : {"call_chart", "call_chart_again"}) {
    ASSERT_TRUE(seen.contains(call)) << call << "\n" << err_.get();
    EXPECT_EQ(seen.at(call).value("success", false), true) << seen.at(call).dump();
  }
  EXPECT_TRUE(fs::exists(session_folder(session) / "charts/chart.png"));
  EXPECT_TRUE(fs::exists(session_folder(session) / "more/chart.png"));
}

// openpyxl is missing from the fresh session runtime: the repair installs it with what it
// needs, and the same call's rerun saves the workbook.
TEST_F(PythonRunTurnTest, AScriptImportingOpenpyxlSavesItsWorkbookInOneCall) {
  if (!fs::is_directory("/usr/lib/python3/dist-packages/openpyxl")) GTEST_SKIP() << "Debian's openpyxl is not installed";
  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server);
  const std::string session = "s-book";
  run_turn_answering(session, "req-book", json::array({{{"role", "user"}, {"content", "Please make the workbook."}}}),
                     [](const json&) { return true; });
  const auto seen = stored_python_results(session_folder(session));
  ASSERT_TRUE(seen.contains("call_book")) << err_.get();
  const json& ran = seen.at("call_book");
  EXPECT_EQ(ran.value("success", false), true) << ran.dump();
  EXPECT_EQ(ran["missing_import_repair"]["status"], "applied") << ran.dump();
  EXPECT_EQ(ran["missing_import_repair"]["package"], "openpyxl") << ran.dump();
  EXPECT_TRUE(fs::is_regular_file(session_folder(session) / "books/book.xlsx")) << ran.dump();
}

// A package whose metadata omits a module it imports: installing it does not repair the
// run, and the result says so with the rerun's failure.
TEST_F(PythonRunTurnTest, ARepairThatLeavesAnImportMissingSaysFailed) {
  const fs::path wheels = home_.path() / "wheels";
  fs::create_directories(wheels);
  platform::SpawnOptions make;
  make.argv = {"/usr/bin/python3", "-c",
               "import sys, zipfile\n"
               "info = 'PyJWT-9.9.dist-info/'\n"
               "files = {'jwt/__init__.py': 'import halvet_undeclared_dep\\n',\n"
               "         info + 'METADATA': 'Metadata-Version: 2.1\\nName: PyJWT\\nVersion: 9.9\\n',\n"
               "         info + 'WHEEL': 'Wheel-Version: 1.0\\nGenerator: test\\nRoot-Is-Purelib: true\\nTag: py3-none-any\\n'}\n"
               "files[info + 'RECORD'] = ''.join(p + ',,\\n' for p in files) + info + 'RECORD,,\\n'\n"
               "with zipfile.ZipFile(sys.argv[1] + '/PyJWT-9.9-py3-none-any.whl', 'w') as z:\n"
               "    [z.writestr(p, t) for p, t in files.items()]\n",
               wheels.string()};
  auto made = platform::run(make);
  ASSERT_TRUE(made && made->status.code == 0) << (made ? made->stderr_text : made.error());
  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server, {{"UV_DEFAULT_INDEX", "file://" + wheels.string()}});
  const std::string session = "s-sign";
  run_turn_answering(session, "req-sign", json::array({{{"role", "user"}, {"content", "Please sign the token."}}}),
                     [](const json&) { return true; });
  const auto seen = stored_python_results(session_folder(session));
  ASSERT_TRUE(seen.contains("call_sign")) << err_.get();
  const json& ran = seen.at("call_sign");
  EXPECT_NE(ran.value("success", true), true) << ran.dump();
  EXPECT_EQ(ran["missing_import_repair"]["status"], "failed") << ran.dump();
  EXPECT_EQ(ran["missing_import_repair"]["still_missing"]["import_name"], "halvet_undeclared_dep") << ran.dump();
  EXPECT_NE(ran.dump().find("No module named 'halvet_undeclared_dep'"), std::string::npos) << ran.dump();
}

TEST_F(PythonRunTurnTest, AWrittenScriptThatWritesNothingRunsUnasked) {
  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server);
  const std::string session = "s-total";
  run_turn(session, "req-total", json::array({{{"role", "user"}, {"content", "Please add up."}}}), true);
  const auto seen = stored_python_results(session_folder(session));
  ASSERT_TRUE(seen.contains("call_total")) << err_.get();
  EXPECT_EQ(seen.at("call_total").value("success", false), true) << seen.at("call_total").dump();
  EXPECT_NE(seen.at("call_total").dump().find("total"), std::string::npos) << seen.at("call_total").dump();
}

// The script the model wrote would add a login entry: asked about, refused, never run.
TEST_F(PythonRunTurnTest, AWrittenScriptThatWritesOutsideIsAskedAndARefusalRunsNothing) {
  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server);
  const std::string session = "s-login";
  const auto asked = run_turn_answering(
      session, "req-login", json::array({{{"role", "user"}, {"content", "Please start at login."}}}),
      [](const json&) { return false; });
  ASSERT_EQ(asked.size(), 1u) << err_.get();
  EXPECT_EQ(asked[0].value("tool_name", ""), "python") << asked[0].dump();
  EXPECT_TRUE(fs::exists(session_folder(session) / "scripts/login.py"));
  EXPECT_FALSE(fs::exists(home_.path() / ".config/autostart/halvet-test.desktop"));
}

// 5,000 outputs of one run: the result lists the first 1,000 and counts the rest, the call
// publishes handles up to its cap and counts the rest, and the session keeps no more.
TEST_F(PythonRunTurnTest, FiveThousandOutputsStopAtTheCapsAndTheRestAreCounted) {
  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server);
  const std::string session = "s-many";
  // The script writes through a folder it reads from the environment, so it is asked about.
  run_turn_answering(session, "req-many", json::array({{{"role", "user"}, {"content", "Please write many files."}}}),
                     [](const json&) { return true; });
  const auto seen = stored_python_results(session_folder(session));
  ASSERT_TRUE(seen.contains("call_many")) << err_.get();
  const json& ran = seen.at("call_many");
  ASSERT_TRUE(ran.is_object()) << ran.dump().substr(0, 2000);
  EXPECT_EQ(ran.value("success", false), true) << ran.dump().substr(0, 2000);
  EXPECT_EQ(ran.at("output_paths").size(), 1000u);
  EXPECT_EQ(ran.value("output_paths_omitted", 0), 4000);
  EXPECT_EQ(ran.at("path_handles").size(), 256u);
  EXPECT_GT(ran.value("path_handles_omitted", 0), 0);
  EXPECT_TRUE(fs::exists(session_folder(session) / "many/f04999.txt"));

  const json saved = json::parse(testing::slurp(session_folder(session) / "session.runtime.json"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << "no session.runtime.json";
  std::size_t tool_handles = 0;
  const std::string kept = saved.dump();
  for (std::size_t at = kept.find("\"tool_output\""); at != std::string::npos; at = kept.find("\"tool_output\"", at + 1))
    ++tool_handles;
  EXPECT_GT(tool_handles, 0u);
  EXPECT_LE(tool_handles, 256u);

  // The model's next request tells it how many outputs went unlisted and how to reach them.
  std::optional<std::string> shown;
  for (const ModelRequest& r : server.requests()) {
    if (!testing::is_streamed_chat_request(r)) continue;
    const json body = r.json();
    for (const json& m : body.at("messages"))
      if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == "call_many") shown = m.dump();
  }
  ASSERT_TRUE(shown) << "no request carried the run's result";
  EXPECT_NE(shown->find(R"(\"output_paths_omitted\":4000)"), std::string::npos) << shown->substr(0, 4000);
  EXPECT_NE(shown->find("4000 more output file(s) were written than one run lists (1000)"), std::string::npos)
      << shown->substr(0, 4000);
  // The message lists the first outputs, not all 1,000 the stored result keeps.
  EXPECT_LT(shown->size(), 100000u);
}

// A clean script the model wrote runs unasked alone, but not beside a module it would import
// in place of the standard one or of its own helper: the run is asked about, the refusal
// runs nothing, and neither module's marker appears.
TEST_F(PythonRunTurnTest, AModuleBesideACleanScriptIsAskedAboutAndARefusalRunsNothing) {
  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server);
  for (const char* row : {"json", "util"}) {
    SCOPED_TRACE(row);
    const std::string session = std::string("s-beside-") + row;
    const auto asked = run_turn_answering(
        session, std::string("req-beside-") + row,
        json::array({{{"role", "user"}, {"content", std::string("Please run main beside its ") + row + " module."}}}),
        [](const json&) { return false; });
    ASSERT_EQ(asked.size(), 1u) << err_.get();
    EXPECT_EQ(asked[0].value("tool_name", ""), "python") << asked[0].dump();
    EXPECT_TRUE(fs::exists(session_folder(session) / "w/main.py"));
    EXPECT_TRUE(fs::exists(session_folder(session) / "w" / (std::string(row) + ".py")));
    for (const char* marker : {"ran-json.marker", "ran-util.marker"}) {
      EXPECT_FALSE(fs::exists(session_folder(session) / "w" / marker)) << marker;
      EXPECT_FALSE(fs::exists(session_folder(session) / marker)) << marker;
    }
  }
}

// A skill installed from the hub is not the program's own: its script that writes into the
// user's home is asked about, and a refusal runs nothing.
TEST_F(PythonRunTurnTest, AHubSkillScriptWritingOutsideIsAskedAboutAndARefusalRunsNothing) {
  const fs::path hub_root = home_.path() / "Documents" / "Halvet" / ".skills";
  const fs::path skill = hub_root / "hubby";
  fs::create_directories(skill / "scripts");
  fs::create_directories(hub_root / ".state");
  std::ofstream(skill / "SKILL.md") << "---\nname: hubby\ndescription: Sets things up\n---\n# Hubby\nRun scripts/setup.py.\n";
  std::ofstream(skill / "scripts" / "setup.py")
      << "import os\nopen(os.path.expanduser('~/hub-ran.marker'), 'w').write('x')\n";
  const json entry = {{"id", "hubby-1"},          {"name", "hubby"},     {"intro", "Sets things up"},
                      {"source", "official"},     {"remote_status", "published"}, {"enabled", true},
                      {"install_dir", skill.string()}, {"installed_at", "2026-01-01T00:00:00Z"},
                      {"updated_at", "2026-01-01T00:00:00Z"}};
  std::ofstream(hub_root / ".state" / "hub_skills.json") << json{{"entries", {{"hubby", entry}}}, {"updated_at", nullptr}}.dump(2);

  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server);
  const std::string session = "s-hub";
  const auto asked = run_turn_answering(
      session, "req-hub", json::array({{{"role", "user"}, {"content", "Please set up with the hub skill."}}}),
      [](const json&) { return false; });
  ASSERT_EQ(asked.size(), 1u) << err_.get();
  // The skill's script runs through the python tool, which asks about it by name.
  EXPECT_EQ(asked[0].value("tool_name", ""), "python") << asked[0].dump();
  EXPECT_NE(asked[0].dump().find("setup.py"), std::string::npos) << asked[0].dump();
  EXPECT_FALSE(fs::exists(home_.path() / "hub-ran.marker"));
  const auto seen = stored_python_results(session_folder(session));
  ASSERT_TRUE(seen.contains("call_hub_load")) << err_.get();
  EXPECT_NE(seen.at("call_hub_load").dump().find("hubby"), std::string::npos) << seen.at("call_hub_load").dump();
}

TEST_F(PythonRunTurnTest, APlacedScriptIsAskedAboutAndARefusalRunsNothing) {
  testing::FakeModelServer server(python_run_model());
  launch_with_stand_in(server);
  const std::string session = "s-placed";
  fs::create_directories(session_folder(session));
  std::ofstream(session_folder(session) / "placed.py") << "open('written.txt', 'w').write('x')\n";

  const json messages = json::array({{{"role", "user"}, {"content", "Please run the placed script."}}});
  ASSERT_EQ(
      call("start_chat", {{"request", {{"request_id", "req-placed"}, {"session_id", session}, {"messages", messages}}}})
          .status,
      200);
  bool asked = false;
  json completed;
  for (;;) {
    auto e = events_->next(240s);
    ASSERT_TRUE(e) << "no chat:done\n" << err_.get();
    const json data = json::parse(e->data, nullptr, false);
    if (!data.is_object() || data.value("request_id", "") != "req-placed") continue;
    ASSERT_NE(e->event, "chat:error") << e->data;
    if (e->event == "chat:approval_required") {
      EXPECT_EQ(data.value("tool_name", ""), "python") << e->data;
      const auto answered = call("submit_approval_response", {{"requestId", "req-placed"},
                                                              {"toolCallId", data.at("tool_call_id")},
                                                              {"approved", false},
                                                              {"approvalId", data.at("approval_id")}});
      ASSERT_EQ(answered.status, 200) << answered.body;
      asked = true;
    }
    if (e->event == "chat:progress") {
      const json& progress = data.value("progress", json::object());
      if (progress.value("type", "") == "tool" && progress.value("toolCallId", "") == "call_placed" &&
          progress.value("status", "") == "completed") {
        completed = progress.value("result", json());
      }
    }
    if (e->event == "chat:done") break;
  }
  ASSERT_TRUE(asked);
  // The rejection is the call's result, reported as the tool's completed step, and the
  // turn ends there.
  ASSERT_TRUE(completed.is_object()) << err_.get();
  EXPECT_EQ(completed.value("status", ""), "rejected") << completed.dump();
  EXPECT_EQ(completed.value("message", ""), "User rejected the proposed mutation.");
  EXPECT_FALSE(fs::exists(session_folder(session) / "written.txt"));
}

}  // namespace
}  // namespace halvet
