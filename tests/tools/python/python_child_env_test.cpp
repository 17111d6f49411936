// The child environment of a python run, row by row of its table.
#include "tools/python/python_child_env.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "runtime/system_python_runtime.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The inherited variables are handed in as a map instead of being taken from the test process,
// while the asset root and the matplotlib cache lie below the isolated home.
class PythonChildEnvTest : public testing::IsolatedHomeTest {
 protected:
  // The assets folder is named but not created. The tests that expect no PYTHONPATH rely on that,
  // since a customisation found there would set it.
  PythonChildEnvTest() { home_.env(std::string(kSystemPythonAssetRootEnv), (home_.path() / "assets").string()); }

  // Takes env by value: the builder edits that copy in place, so one call cannot leak variables
  // into the next. A null internal means that the run brings no extra entries.
  ChildEnv build(const ManagedPythonInterpreter& interpreter, ChildEnv env = {},
                 std::optional<fs::path> output_dir = std::nullopt, std::vector<PythonOutputBinding> bindings = {},
                 const ChildEnv* internal = nullptr) {
    build_python_child_env(env, interpreter, output_dir, bindings, internal);
    return env;
  }
  // Sets command and python_path alike. The tests pass paths such as /y/python without creating
  // them, because PATH is worked out from the path's text.
  static ManagedPythonInterpreter at(const fs::path& python) {
    return {.command = python.string(), .label = "Managed Python", .python_path = python.string()};
  }
  // Each bin_name gets its own root, so the pyvenv.cfg of one case cannot vouch for another. The
  // returned python is only a path; no such program is made.
  fs::path venv(const std::string& bin_name, bool cfg_is_file = true) {
    const fs::path root = home_.path() / ("env-" + bin_name);
    fs::create_directories(root / bin_name);
    if (cfg_is_file) {
      std::ofstream(root / "pyvenv.cfg") << "home = /usr/bin\n";
    } else {
      fs::create_directories(root / "pyvenv.cfg");
    }
    return root / bin_name / "python";
  }
};

TEST_F(PythonChildEnvTest, ForeignPythonVariablesGoAndUtf8IsForcedLast) {
  ChildEnv inherited;
  for (const char* name : {"__PYVENV_LAUNCHER__", "CONDA_DEFAULT_ENV", "CONDA_PREFIX", "CONDA_PROMPT_MODIFIER",
                           "CONDA_PYTHON_EXE", "CONDA_SHLVL", "PYTHONHOME", "PYTHONPATH", "PYENV_VERSION", "VIRTUAL_ENV",
                           "HALVET_PYTHON_OUTPUT_DIR"})
    inherited[name] = "parent";
  inherited["conda_prefix"] = "kept";  // names compare case-sensitively
  // check_internal_env_keys would refuse PYTHONUTF8. Handing it straight to the builder shows the
  // order of writing: the forced "1" comes after the internal entries and wins over "0".
  const ChildEnv internal{{"HALVET_SKILL_NAME", "demo"}, {"PYTHONUTF8", "0"}};
  // The bare command has no folder to offer and no PATH is inherited, which is why PATH is among
  // the names that must be absent below.
  const ChildEnv env = build({.command = "python", .label = "x"}, inherited, std::nullopt, {}, &internal);
  for (const char* gone : {"__PYVENV_LAUNCHER__", "CONDA_DEFAULT_ENV", "CONDA_PREFIX", "CONDA_PROMPT_MODIFIER",
                           "CONDA_PYTHON_EXE", "CONDA_SHLVL", "PYTHONHOME", "PYTHONPATH", "PYENV_VERSION", "VIRTUAL_ENV",
                           "HALVET_PYTHON_OUTPUT_DIR", "HALVET_MATPLOTLIB_CJK", "PATH"})
    EXPECT_FALSE(env.contains(gone)) << gone;
  EXPECT_EQ(env.at("conda_prefix"), "kept");
  EXPECT_EQ(env.at("HALVET_SKILL_NAME"), "demo");
  EXPECT_EQ(env.at("PYTHONUTF8"), "1");
  EXPECT_EQ(env.at("PYTHONIOENCODING"), "utf-8");
  EXPECT_EQ(env.at("MPLCONFIGDIR"), (home_.path() / "Documents/Halvet/runtime/cache/matplotlib").string());
  // The builder creates the cache folder as well as naming it; nothing in the fixture does.
  EXPECT_TRUE(fs::is_directory(env.at("MPLCONFIGDIR")));
}

TEST_F(PythonChildEnvTest, InterpreterFolderFirstOnPathWithoutRepeats) {
  // With the interpreter in /y, "/x::/y:/x" loses its empty entry, its own /y and the second /x,
  // and /y goes in front: "/y:/x". Folders differing in case are kept apart. An empty PATH gives
  // "/y" without a colon, since an empty entry would mean the current directory.
  const struct {
    std::string inherited;
    std::string path;
  } cases[] = {
      {"/x::/y:/x", "/y:/x"},
      {"/X:/x", "/y:/X:/x"},
      {"", "/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inherited);
    EXPECT_EQ(build(at("/y/python"), {{"PATH", c.inherited}}).at("PATH"), c.path);
  }
  EXPECT_EQ(build(at("/y/python")).at("PATH"), "/y");
  // A folder holding ":" cannot be joined: PATH stays as inherited.
  EXPECT_EQ(build(at("/a:b/python"), {{"PATH", "/x"}}).at("PATH"), "/x");
  // A bare command without python_path leaves PATH alone.
  EXPECT_EQ(build({.command = "python3", .label = "x"}, {{"PATH", "/x"}}).at("PATH"), "/x");
  // The command counts when it is absolute and python_path is empty.
  EXPECT_EQ(build({.command = "/z/python3", .label = "x"}, {{"PATH", "/x"}}).at("PATH"), "/z:/x");
}

TEST_F(PythonChildEnvTest, VirtualEnvOnlyForAFolderWithPyvenvCfg) {
  for (const std::string bin : {"bin", "Bin", "SCRIPTS", "Scripts"}) {
    SCOPED_TRACE(bin);
    const fs::path python = venv(bin);
    // The root is two levels above the interpreter: env-bin/bin/python gives env-bin.
    EXPECT_EQ(build(at(python)).at("VIRTUAL_ENV"), python.parent_path().parent_path().string());
  }
  // This root has a proper pyvenv.cfg too, so the refusal rests on the folder name "lib" alone.
  EXPECT_FALSE(build(at(venv("lib"))).contains("VIRTUAL_ENV"));
  const fs::path folder_cfg = home_.path() / "dir-cfg/bin/python";
  fs::create_directories(folder_cfg.parent_path().parent_path() / "pyvenv.cfg");
  // A pyvenv.cfg that is a folder does not count, and the parent's VIRTUAL_ENV is still removed
  // rather than left to name the wrong environment.
  EXPECT_FALSE(build(at(folder_cfg), {{"VIRTUAL_ENV", "/parent"}}).contains("VIRTUAL_ENV"));
}

TEST_F(PythonChildEnvTest, CjkCustomisationWhenShipped) {
  EXPECT_FALSE(build(at("/y/python"), {{"PYTHONPATH", "/parent"}}).contains("PYTHONPATH"));
  const fs::path cjk = home_.path() / "assets/matplotlib-cjk";
  fs::create_directories(cjk);
  std::ofstream(cjk / "sitecustomize.py") << "\n";
  // The same call as at the start of the test now answers differently, so the asset is looked up
  // on each build. The parent's PYTHONPATH is replaced, not appended to.
  const ChildEnv env = build(at("/y/python"), {{"PYTHONPATH", "/parent"}});
  EXPECT_EQ(env.at("PYTHONPATH"), cjk.string());
  EXPECT_EQ(env.at("HALVET_MATPLOTLIB_CJK"), "1");
}

TEST_F(PythonChildEnvTest, OutputFolderBindingsAndAliases) {
  // "a-b" and "a_b" both become the alias A_B. Neither gets it, as a script could otherwise write
  // to the wrong file; the JSON still holds both under their exact keys, sorted, although chart
  // was given first.
  const std::vector<PythonOutputBinding> bindings = {
      {"chart", "/o/chart.png", "/o"}, {"a-b", "/o/ab1", "/o"}, {"a_b", "/o/ab2", "/o"}};
  const ChildEnv env = build(at("/y/python"), {{"HALVET_PYTHON_OUTPUT_DIR", "/parent"}}, fs::path("/o"), bindings);
  EXPECT_EQ(env.at("HALVET_PYTHON_OUTPUT_DIR"), "/o");
  EXPECT_EQ(env.at("HALVET_PYTHON_OUTPUT_BINDINGS_JSON"),
            R"({"a-b":"/o/ab1","a_b":"/o/ab2","chart":"/o/chart.png"})");
  EXPECT_EQ(env.at("HALVET_PYTHON_OUTPUT_CHART"), "/o/chart.png");
  EXPECT_FALSE(env.contains("HALVET_PYTHON_OUTPUT_A_B"));  // ambiguous
  // Without bindings the variable is left out instead of holding an empty object.
  const ChildEnv none = build(at("/y/python"));
  EXPECT_FALSE(none.contains("HALVET_PYTHON_OUTPUT_BINDINGS_JSON"));
}

}  // namespace
}  // namespace halvet
