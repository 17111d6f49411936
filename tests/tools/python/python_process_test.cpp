// The script process of a python run, with real processes under a virtual environment made
// once per test binary: the JSON report, the output cuts, exit codes and signals, the time
// limit with a grandchild holding the pipes, a cancel, the child's environment, and the
// memory kept for endless output. Also the probe of host interpreters through fake
// "python" programs on a search path.
#include "tools/python/python_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/env_file.h"
#include "infra/text.h"
#include "platform/orphan_reaper.h"
#include "platform/process.h"
#include "support/scoped_env.h"
#include "support/test_support.h"
#include "tools/runtime/runtime_tool_fakes.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One `python3 -m venv --without-pip` for the whole binary.
const fs::path& venv_python() {
  static testing::TempDir* dir = new testing::TempDir();  // kept until exit: later tests reuse it
  // A static local is initialised on the first call, so whichever test comes first pays for the
  // environment and the order of the tests does not matter.
  static const fs::path python = [] {
    const fs::path root = dir->path() / "venv";
    platform::SpawnOptions make;
    make.argv = {"python3", "-m", "venv", "--without-pip", root.string()};
    auto made = platform::run(make, 120s);
    // An EXPECT, because ASSERT needs a function returning void. After a failure the path is still
    // returned, and the tests using it then fail when they try to start it.
    EXPECT_TRUE(made && made->status.code == 0) << (made ? made->stderr_text : made.error());
    return root / "bin" / "python";
  }();
  return python;
}

// Each test has its own folder for scripts and working directory; only the virtual environment is
// shared between tests.
class PythonProcessTest : public ::testing::Test {
 protected:
  fs::path script(const std::string& name, const std::string& body) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << body;
    return path;
  }
  // Uses the virtual environment's python as both command and python_path, so the child gets that
  // environment's PATH entry and VIRTUAL_ENV. The output folder, bindings and internal entries
  // stay at their defaults until a test fills them in.
  PythonRunRequest request(const fs::path& path, std::uint64_t timeout_sec = 60) {
    const std::string python = venv_python().string();
    return PythonRunRequest{.interpreter = {.command = python, .label = "Managed Python", .python_path = python},
                            .script = path,
                            .cwd = dir_.path(),
                            .timeout_sec = timeout_sec};
  }
  // Every body goes to the same s.py, so a second call in a test replaces the script of the first.
  Result<PythonProcessOutput> run(const std::string& body, std::uint64_t timeout_sec = 60) {
    return run_python_process(request(script("s.py", body), timeout_sec));
  }
  testing::TempDir dir_;
};

// A script that leaves a daemon behind by a double fork with setsid, detached from the
// output pipes; the daemon's last step is given. Prints the daemon's pid once it is set up.
std::string daemonising_script(const std::string& last_step) {
  // setsid takes the daemon out of the script's process group, so ending that group does not reach
  // it. The pid travels over a separate pipe and is written after the dup2 calls, so the script's
  // blocking read returns once the daemon has let go of the output. os._exit skips Python's exit
  // handling in the forked copies. last_step is pasted at eight spaces of indent and must be one
  // line.
  return "import os, sys, time\n"
         "r, w = os.pipe()\n"
         "if os.fork() == 0:\n"
         "    os.setsid()\n"
         "    if os.fork() == 0:\n"
         "        os.close(r)\n"
         "        fd = os.open(os.devnull, os.O_RDWR)\n"
         "        os.dup2(fd, 0); os.dup2(fd, 1); os.dup2(fd, 2)\n"
         "        os.write(w, str(os.getpid()).encode()); os.close(w)\n"
         "        " + last_step + "\n"
         "        os._exit(0)\n"
         "    os._exit(0)\n"
         "os.close(w)\n"
         "print(os.read(r, 64).decode())\n";
}

// Signal 0 only asks whether the process exists. ESRCH is checked because a live process of
// another user also makes kill fail, with EPERM. A zombie still counts as present, so this demands
// that the daemon was collected as well as ended.
bool daemon_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST_F(PythonProcessTest, NothingTheScriptStartedOutlivesTheRun) {
  // The rows differ in the environment the daemon ends up with: the one it inherited, an empty
  // one, or one with a foreign HALVET_RUN_TOKEN. Only the foreign token makes the run spare it.
  const struct {
    const char* name;
    std::string last_step;
    bool outlives_the_run;  // it names another run, which ends it itself
  } cases[] = {
      {"daemon", "time.sleep(600)", false},
      {"daemon with its environment wiped", "os.execve('/bin/sleep', ['sleep', '600'], {})", false},
      {"daemon naming another run", "os.execve('/bin/sleep', ['sleep', '600'], {'HALVET_RUN_TOKEN': 'other'})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = run(daemonising_script(c.last_step));
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(out->exit_code, 0) << out->stderr_text;
    const pid_t daemon = static_cast<pid_t>(std::stol(std::string(trim(out->stdout_text))));
    // Guards the kill probes: a pid of 0 or below addresses process groups, and 1 is the init
    // process.
    ASSERT_GT(daemon, 1);
    if (!c.outlives_the_run) {
      // There is no waiting here: the daemon must already be gone when the run returns.
      EXPECT_TRUE(daemon_gone(daemon)) << daemon;
      continue;
    }
    EXPECT_FALSE(daemon_gone(daemon));
    // At least one rather than exactly one, since other orphans may be collected in the same
    // sweep. It also keeps the spared sleep from lingering for ten minutes.
    EXPECT_GE(platform::end_all_orphans(), 1u);  // what the program does at exit
    EXPECT_TRUE(daemon_gone(daemon));
  }
}

TEST_F(PythonProcessTest, TheScriptsJsonReport) {
  // The whole of standard output must be one JSON value, with blank space around it allowed. A log
  // line before it or a second value after it means no report, while a bare number or string is
  // one.
  const struct {
    const char* body;
    std::optional<Json> json;
  } cases[] = {
      {R"(print("\n\n{\"ok\": true, \"n\": 1}\n\n"))", Json{{"ok", true}, {"n", 1}}},
      {R"(print("log line"); print("{\"ok\": true}"))", std::nullopt},
      {R"(print(42))", Json(42)},
      {R"(print("\"text\""))", Json("text")},
      {R"(print("{} {}"))", std::nullopt},
      {R"(pass)", std::nullopt},
      {R"(print("[" * 200 + "]" * 200))", std::nullopt},  // deeper than 128
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto out = run(c.body);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->stdout_json, c.json);
    // A missing report is no failure: the rows without JSON also end with exit code 0.
    EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  }
}

TEST_F(PythonProcessTest, OutputIsCutByCharactersAndDecodedLossily) {
  // "é" takes two bytes in UTF-8, so this is 16000 bytes and still uncut: the limit counts
  // characters.
  auto exact = run(R"(import sys; sys.stdout.write("é" * 8000))");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(scalar_count(exact->stdout_text), 8000u);
  auto longer = run(R"(import sys; sys.stdout.write("é" * 8001); sys.stderr.write("x" * 9000 + "END"))");
  ASSERT_TRUE(longer) << longer.error();
  // 8000 kept characters and the three dots of the cut mark. stderr_full is not cut at this limit
  // and keeps all 9000 + 3.
  EXPECT_EQ(scalar_count(longer->stdout_text), 8003u);
  EXPECT_TRUE(longer->stdout_text.ends_with("é..."));
  EXPECT_EQ(scalar_count(longer->stderr_text), 8003u);
  EXPECT_EQ(longer->stderr_full.size(), 9003u);
  // Written through buffer because the text layer would encode the characters itself. 0xFF cannot
  // occur in UTF-8, so it becomes the replacement character and its neighbours survive.
  auto bytes = run(R"(import sys; sys.stdout.buffer.write(b"a\xffb"))");
  ASSERT_TRUE(bytes) << bytes.error();
  // The literal is split before "b", which would otherwise be read as one more hex digit of the
  // escape.
  EXPECT_EQ(bytes->stdout_text, "a\xEF\xBF\xBD" "b");
}

TEST_F(PythonProcessTest, ExitCodesAndSignals) {
  auto three = run("import sys; print('done'); sys.exit(3)");
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(three->exit_code, 3);
  EXPECT_EQ(three->stdout_text, "done\n");
  auto segv = run("import os, signal; os.kill(os.getpid(), signal.SIGSEGV)");
  ASSERT_TRUE(segv) << segv.error();
  // A death by signal is still a successful result, with the shell's code of 128 plus the signal
  // number: 128 + 11 for SIGSEGV.
  EXPECT_EQ(segv->exit_code, 139);

  PythonRunRequest missing = request(script("m.py", "pass"));
  // Only command is changed and python_path stays valid, so the failure shows that command is what
  // gets started. A program that cannot start is an error, not an exit code.
  missing.interpreter.command = (dir_.path() / "no-python").string();
  auto failed = run_python_process(missing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to execute python script: ")) << failed.error();
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {  // up to 2 s for the reaper to collect it
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The program name stands in parentheses and may itself hold spaces or a ")", so the search
    // runs from the end. In "123 (python) Z 1" the last ")" is at index 11 and the state letter at
    // 13. A zombie counts as gone here, since it no longer runs.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(PythonProcessTest, TimeLimitEndsTheWholeGroupEvenWithAGrandchildHoldingThePipes) {
  const fs::path pid_file = dir_.path() / "grandchild.pid";
  const auto started = std::chrono::steady_clock::now();
  // The pid goes through a file because a run that times out returns only an error, not its
  // output. The raw strings need the "py" delimiter: the script contains )" itself, which would
  // end a plain one.
  auto out = run(R"py(
import subprocess, sys, time
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
open(")py" + pid_file.string() + R"py(", "w").write(str(child.pid))
time.sleep(60)
)py",
                 3);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "PYTHON_TIMEOUT: script exceeded 3 seconds");
  // The limit of 3 s leaves a loaded machine time to start both interpreters; without the
  // group kill the call would wait out the grandchild's 60 s.
  EXPECT_LT(elapsed, 30s);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  // Also proves that the grandchild was started within the limit; without it the group kill would
  // go untested.
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(PythonProcessTest, AGrandchildOutlivingTheScriptIsEndedAfterTheDrain) {
  const fs::path pid_file = dir_.path() / "bg.pid";
  // The script exits at once, but the grandchild has inherited its output pipes, so they would
  // stay open for 60 s. The run has to stop reading by itself and still return the report printed
  // before.
  auto out = run(R"py(
import subprocess, sys
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
open(")py" + pid_file.string() + R"py(", "w").write(str(child.pid))
print('{"left": "behind"}')
)py");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->stdout_json, (Json{{"left", "behind"}}));
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(process_gone(grandchild));
}

TEST_F(PythonProcessTest, ACancelAnswersAtOnce) {
  const fs::path started_file = dir_.path() / "started";
  std::stop_source stop;
  std::latch began(1);
  std::chrono::steady_clock::time_point asked;
  // Waits for the script's marker file, so the cancel meets a running script and not one still
  // starting up.
  std::jthread canceller([&] {
    began.wait();
    while (!fs::exists(started_file)) std::this_thread::sleep_for(5ms);
    asked = std::chrono::steady_clock::now();
    stop.request_stop();
  });
  PythonRunRequest slow = request(script("slow.py", "import time\nopen('" + started_file.string() +
                                                        "', 'w').close()\ntime.sleep(60)\n"));
  began.count_down();
  auto out = run_python_process(slow, stop.get_token());
  const auto answered = std::chrono::steady_clock::now();
  // The join must come before asked is read: the other thread writes it, and joining makes that
  // write visible here.
  canceller.join();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "E_REQUEST_CANCELLED");
  EXPECT_LT(answered - asked, 1s);
}

TEST_F(PythonProcessTest, TheChildSeesItsOutputsAndACleanEnvironment) {
  const fs::path env_file = dir_.path() / ".env";
  std::ofstream(env_file) << "SERVICE_TOKEN=svc-token-value\n";
  // Made before the file is applied, so the variable starts without a value and this scope covers
  // what apply_env_file sets. The token then reaches the process the way a configured one does,
  // and must still be kept from the child.
  ScopedEnv token("SERVICE_TOKEN", std::nullopt);
  ASSERT_TRUE(apply_env_file(env_file));
  ScopedEnv llm("LLM_API_KEY", "llm-key-value");
  ScopedEnv openai("OPENAI_API_KEY", "openai-key-value");
  ScopedEnv pythonpath("PYTHONPATH", "/parent/path");
  ScopedEnv pythonhome("PYTHONHOME", "/parent/home");
  ScopedEnv conda("CONDA_PREFIX", "/conda");
  // Names a folder that is not created. A customisation found there would put its own folder into
  // PYTHONPATH, which the end of this test expects to be absent.
  ScopedEnv assets("HALVET_SYSTEM_PYTHON_RUNTIME_ASSET_ROOT", (dir_.path() / "no-assets").string());

  const fs::path out_dir = dir_.path() / "out";
  fs::create_directories(out_dir);
  // The script finds one output through its alias variable and the other through the bindings
  // JSON, then prints its whole environment as its report. The local name run hides the fixture's
  // helper, hence the direct call below.
  PythonRunRequest run = request(script("env.py", R"(
import json, os
bindings = json.loads(os.environ["HALVET_PYTHON_OUTPUT_BINDINGS_JSON"])
open(os.environ["HALVET_PYTHON_OUTPUT_TABLE"], "w").write("a,b\n")
open(bindings["chart"], "w").write("png")
print(json.dumps(dict(os.environ)))
)"));
  run.output_dir = out_dir;
  run.bindings = {{"table", out_dir / "table.csv", out_dir}, {"chart", out_dir / "chart.png", out_dir}};
  run.internal_env = {{"HALVET_SKILL_NAME", "demo"}};
  auto out = run_python_process(run);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(out->stdout_json && out->stdout_json->is_object()) << out->stdout_text << out->stderr_text;
  const Json& env = *out->stdout_json;
  EXPECT_EQ(testing::slurp(out_dir / "table.csv"), "a,b\n");
  EXPECT_EQ(testing::slurp(out_dir / "chart.png"), "png");
  EXPECT_EQ(env["PYTHONUTF8"], "1");
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env["HALVET_PYTHON_OUTPUT_DIR"], out_dir.string());
  EXPECT_EQ(env["HALVET_SKILL_NAME"], "demo");
  const fs::path venv_root = venv_python().parent_path().parent_path();
  // The colon at the end makes sure that the folder is a complete first entry with the inherited
  // PATH behind it.
  EXPECT_TRUE(env["PATH"].get<std::string>().starts_with(venv_python().parent_path().string() + ":")) << env["PATH"];
  EXPECT_EQ(env["VIRTUAL_ENV"], venv_root.string());
  const std::string dump = env.dump();
  // Looks for values as well as names in the dumped text, so a secret passed on under another name
  // fails too.
  for (const char* gone : {"PYTHONPATH", "PYTHONHOME", "CONDA_PREFIX", "LLM_API_KEY", "OPENAI_API_KEY", "SERVICE_TOKEN",
                           "llm-key-value", "openai-key-value", "svc-token-value", "/parent/path", "/conda"}) {
    EXPECT_EQ(dump.find(gone), std::string::npos) << gone;
  }
}

TEST_F(PythonProcessTest, EndlessOutputKeepsABoundedHead) {
  // Filled inside the lambda, so the whole run falls within the memory measurement and its result
  // can still be checked afterwards.
  std::optional<Result<PythonProcessOutput>> out;
  const std::int64_t growth_kib = testing::peak_rss_growth_kib([&] {
    out = run(R"(
import sys
chunk = b"x" * (1 << 20)
for _ in range(300):
    sys.stdout.buffer.write(chunk)
sys.stderr.write("Traceback tail\n")
)");
  });
  ASSERT_TRUE(*out) << out->error();
  EXPECT_TRUE((*out)->stdout_truncated);
  EXPECT_FALSE((*out)->stdout_json);
  EXPECT_EQ(scalar_count((*out)->stdout_text), 8003u);
  EXPECT_EQ((*out)->stderr_full, "Traceback tail\n");
  // The script writes 300 MiB and the growth may reach 80 MiB, so the surplus has to be read and
  // dropped. Reading cannot simply stop, or the script would block on a full pipe before reaching
  // its line on standard error.
  EXPECT_LE(growth_kib, 80 * 1024) << growth_kib << " KiB";
}

TEST_F(PythonProcessTest, ACutStandardErrorKeepsItsEnd) {
  // 65 << 20 is 65 MiB, enough to push the last line past the kept head. The end is worth keeping
  // because a Python traceback names its exception there.
  auto out = run(R"(
import sys
sys.stderr.write("h" * (65 << 20))
sys.stderr.write("ModuleNotFoundError: No module named 'yaml'\n")
)");
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->stderr_truncated);
  EXPECT_TRUE(out->stderr_full.ends_with("ModuleNotFoundError: No module named 'yaml'\n"));
  // The kept text is the head followed directly by the tail; a mark between them would make it
  // longer than the two budgets together.
  EXPECT_EQ(out->stderr_full.size(), kPythonStreamKeepBytes + kPythonStderrTailBytes);
}

TEST(ParseStdoutJson, OneValueOrNone) {
  // U+3000 is a wide space that JSON does not accept as white space, so it has to be trimmed
  // before parsing.
  EXPECT_EQ(parse_stdout_json(" \u3000{\"a\":1}\n"), (Json{{"a", 1}}));
  EXPECT_EQ(parse_stdout_json("   "), std::nullopt);
  EXPECT_EQ(parse_stdout_json("{\"a\":1} x"), std::nullopt);
  // At the budget a report still parses; one byte more and it is left as text.
  const auto report_of = [](std::size_t size) { return "[\"" + std::string(size - 4, 'x') + "\"]"; };
  EXPECT_TRUE(parse_stdout_json(report_of(kStdoutJsonMaxBytes)));
  EXPECT_EQ(parse_stdout_json(report_of(kStdoutJsonMaxBytes + 1)), std::nullopt);
}

TEST(OutputTextOrNone, DecodedAndTrimmed) {
  EXPECT_EQ(output_text_or_none("  Python 3.11.2\n"), "Python 3.11.2");
  // Blank output gives no value rather than an empty string, so a caller can fall back to other
  // text.
  EXPECT_EQ(output_text_or_none(" \n"), std::nullopt);
  EXPECT_EQ(output_text_or_none("\xff"), "\xEF\xBF\xBD");
}

// The search path holds nothing but the test's bin folder, so a real Python on the machine cannot
// answer. The fakes still run there, as they name /bin/sh in full and use only echo and exit,
// which the shell has built in.
class ProbePythonTest : public ::testing::Test {
 protected:
  void fake(const std::string& name, const std::string& body) {
    const fs::path path = dir_.path() / "bin" / name;
    fs::create_directories(path.parent_path());
    // The unnamed stream closes at the end of this statement. Linux refuses to execute a file that
    // is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
  }
  Result<Json> probe() {
    const std::map<std::string, std::string> env{{"PATH", (dir_.path() / "bin").string()}};
    return probe_python_version(dir_.path(), manager_, &env);
  }
  testing::TempDir dir_;
  // Must stay below dir_: members are initialised in the order of declaration, and this one uses
  // its path.
  testing::FakeRuntimeManager manager_{dir_.path() / "app"};
};

TEST_F(ProbePythonTest, FirstHostInterpreterThatAnswers) {
  const std::string bin = (dir_.path() / "bin").string();
  struct Case {
    const char* python3;  // null: absent
    const char* python;
    Json host;
  };
  // python3 is tried before python. Output on standard error counts as the version, and a silent
  // success gets the placeholder text. A non-zero exit rules a program out even if it printed a
  // version, as "Python 3.1" shows. With no usable program host_python is null.
  const Case cases[] = {
      {nullptr, "echo '  Python 3.9.1 '", Json{{"command", "python"}, {"version", "Python 3.9.1"}, {"path", bin + "/python"}}},
      {"echo 'Python 3.8.0' >&2", "echo other",
       Json{{"command", "python3"}, {"version", "Python 3.8.0"}, {"path", bin + "/python3"}}},
      {"exit 0", nullptr, Json{{"command", "python3"}, {"version", "Python (version unknown)"}, {"path", bin + "/python3"}}},
      {"echo 'Python 3.1'; exit 1", "exit 1", Json(nullptr)},
      {nullptr, nullptr, Json(nullptr)},
  };
  for (const Case& c : cases) {
    // Clears the fakes of the previous row; a leftover python3 would answer in a row where it
    // should be absent.
    fs::remove_all(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "bin");
    if (c.python3) fake("python3", c.python3);
    if (c.python) fake("python", c.python);
    auto probed = probe();
    ASSERT_TRUE(probed) << probed.error();
    EXPECT_EQ((*probed)["host_python"], c.host) << (c.python3 ? c.python3 : "-") << " / " << (c.python ? c.python : "-");
    EXPECT_TRUE((*probed)["managed_runtime"].is_object());
  }
  // A missing host interpreter is only reported as null, but a failing runtime manager fails the
  // whole probe, with its message unchanged.
  manager_.status = fail(std::string("RUNTIME_X: no status"));
  EXPECT_EQ(testing::error_text(probe()), "RUNTIME_X: no status");
}

}  // namespace
}  // namespace halvet
