// Dependency lists, the dependency gate and the plans that compile them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "platform/temp_dir.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_manager.h"
#include "runtime/system_python_runtime.h"
#include "support/fake_uv.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::FakeUv;
using testing::FakeUvScript;
using PlanTexts = std::vector<std::string>;

// Replaces the file and makes its parent folders, so tests can write into a runtime layout whose
// folders don't exist yet. The temporary stream is closed on return.
void write_plan_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string gate_refusal(const std::string& entry) {
  return "RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency '" + entry +
         "' uses a nonstandard source or package-manager option and cannot be resolved automatically";
}

// Covers three views of a dependency: the sorted list of names, the check for options and unusual
// sources, and the form of a single line, which keeps its version.
TEST(DependencyLists, NormalFormComparisonAndTheLineForm) {
  struct Normalize {
    PlanTexts first, second, expected;
  };
  // Plain requirements are reduced to a lower-case name, with '.' turned into '-'. Anything else
  // is only trimmed and keeps its text, so "My Pkg" and "my pkg" count as duplicates and the first
  // spelling stays. Sorting is by character: "numpy foo" comes before "numpy; ..." because a space
  // is below ';'.
  const Normalize lists[] = {
      {{}, {"Pandas>=2", "numpy", "pandas"}, {"numpy", "pandas"}},
      {{}, {"", "  ", "\t\n"}, {}},
      {{"Requests[socks]"}, {"requests"}, {"requests"}},
      {{}, {"My Pkg", "my pkg"}, {"My Pkg"}},
      {{}, {"numpy; python_version<'3.12'", " git+https://x/y ", "numpy foo"},
       {"git+https://x/y", "numpy foo", "numpy; python_version<'3.12'"}},
      {{"zeta"}, {"Zope.Interface", "alpha"}, {"alpha", "zeta", "zope-interface"}},
  };
  for (const auto& c : lists) EXPECT_EQ(normalize_dependency_list(c.first, c.second), c.expected);

  EXPECT_TRUE(same_dependency_set({"a", "B"}, {"b", "A", "a"}));
  // Unlike plain names, text that isn't a simple requirement keeps its letter case, and the
  // comparison then sees two different entries.
  EXPECT_FALSE(same_dependency_set({"My Pkg"}, {"my pkg"}));
  EXPECT_FALSE(same_dependency_set({"a"}, {"a", "b"}));

  // A tool name counts only as a whole word with more text after it: "uv pip install x" is
  // refused, while "uvicorn", "pipx" and a bare "pip" pass as package names. A trailing tab or a
  // byte that isn't valid UTF-8 is enough to refuse an otherwise plain entry.
  const std::pair<const char*, bool> nonstandard[] = {
      {"  PIP install x", true}, {"pipx", false},          {"uvicorn", false},       {"uv pip install x", true},
      {"~/pkg", true},           {"-r req.txt", true},     {"git+https://h/r", true}, {"file:/x", true},
      {"./local", true},         {"../up", true},          {"/abs", true},            {"pkg @ https://h/p.whl", true},
      {"https://h/p.whl", true}, {"python3 -m pip x", true}, {"poetry add x", true},  {"", false},
      {"numpy>=1", false},       {"pip", false},          {"scikit-learn>=1", false}, {"x\t", true},
      {"numpy --hash=sha256:0", true}, {"x \xff", true},
  };
  for (const auto& [text, expected] : nonstandard) EXPECT_EQ(is_nonstandard_requirement(text), expected) << text;

  // Here the version, extras and marker survive and only the blanks inside them go. Comments,
  // options and blank lines give no entry. Text that doesn't parse as a requirement has its runs
  // of blanks reduced to one space.
  const std::pair<const char*, std::optional<std::string>> lines[] = {
      {"# comment", std::nullopt},
      {"-r x", std::nullopt},
      {"   ", std::nullopt},
      {"  Django==4.2  ", "django==4.2"},
      {"Pandas >= 2.0", "pandas>=2.0"},
      {"numpy[extra] ; python_version < '3.12'", "numpy[extra];python_version<'3.12'"},
      {"@@  odd \t words", "@@ odd words"},
  };
  for (const auto& [text, expected] : lines) EXPECT_EQ(normalize_requirement_entry(text), expected) << text;
}

TEST(DependencyLists, TheGateNamesTheFirstOffendingEntryOfEveryLine) {
  struct Case {
    PlanTexts entries;
    // The entry as the message must show it, or nothing when the gate should let the list through.
    std::optional<std::string> named;
  };
  // The first offending entry in the given order is named, in trimmed form: of "numpy", " -e . "
  // and "git+x" it is "-e .". A marker after ';' and an empty entry are both accepted.
  const Case cases[] = {
      {{"git+https://example.org/repo.git"}, "git+https://example.org/repo.git"},
      {{"-r /any/file"}, "-r /any/file"},
      {{"pkg @ https://h/p.whl"}, "pkg @ https://h/p.whl"},
      {{"numpy\n-r /any/file"}, "numpy\\u000A-r /any/file"},  // shown, not obeyed
      {{"numpy", " -e . ", "git+x"}, "-e ."},
      {{"numpy; python_version<'3.12'", "", "pandas"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const Status gate = check_dependency_gate(c.entries);
    if (c.named) {
      ASSERT_FALSE(gate);
      EXPECT_EQ(gate.error(), gate_refusal(*c.named));
    } else {
      EXPECT_TRUE(gate) << gate.error();
    }
  }
  // Each entry ends with a newline, and an empty list gives an empty text rather than a lone
  // newline.
  EXPECT_EQ(requirements_in_text({"a", "b"}), "a\nb\n");
  EXPECT_EQ(requirements_in_text({}), "");
}

// A fresh home, a fake bundled package tool that compiles to a fixed text, a private cache.
class PlanTest : public testing::IsolatedHomeTest {
 protected:
  // Replaces the fake and its bundle. The counter is raised first, so the names start at calls-1
  // and never meet the calls-0 of the initial fake, and calls() starts empty.
  void use_fake(FakeUvScript script) {
    fake_ = FakeUv(home_.path() / ("calls-" + std::to_string(++fakes_)), std::move(script));
    fake_.write_bundle(resources());
  }
  fs::path resources() const { return home_.path() / "resources"; }
  fs::path workspace() const { return home_.path() / "project"; }
  // Depends on cache_ below pointing XDG_CACHE_HOME at the home's cache folder; the two paths must
  // change together.
  fs::path temp() const { return home_.path() / "cache/com.halvet.desktop/tmp"; }
  Result<fs::path> resource_dir() const { return resources(); }
  // Lists what is left of the compile folders. A missing temp folder counts as none, because
  // directory_iterator would throw on it.
  std::vector<fs::path> compile_folders() const {
    std::vector<fs::path> out;
    if (!fs::exists(temp())) return out;
    for (const auto& entry : fs::directory_iterator(temp())) out.push_back(entry.path());
    return out;
  }

  // Puts the temp folder inside the test's home, so that anything found there afterwards was left
  // by this test's plans.
  ScopedEnv cache_{"XDG_CACHE_HOME", (home_.path() / "cache").string()};
  // A planted value that must not turn up in the environment of the compile process.
  ScopedEnv key_{"LLM_API_KEY", "sk-planted"};
  int fakes_ = 0;
  // The compiled text is fixed and doesn't depend on the input, so tests check the input
  // separately through compile_input. The bundle isn't written here; each test does that itself.
  FakeUv fake_{home_.path() / "calls-0", FakeUvScript{.compile_output = "pandas==2.2.0\nrequests==2.31.0\n"}};
};

TEST_F(PlanTest, AWorkspacePlanMergesTheManifestAndCompilesInAFolderOfItsOwn) {
  fake_.write_bundle(resources());
  auto layout = workspace_runtime_layout(workspace());
  ASSERT_TRUE(layout) << layout.error();
  // The manifest has requests as direct and pandas as skill, the reverse of what the request below
  // passes. Each list can therefore hold both names only if the two sources were merged.
  write_plan_file(layout->manifest_path,
      R"({"workspace_id":"w","workspace_path":"/w","python_version":"3.11","direct_dependencies":["requests"],)"
      R"("skill_dependencies":["pandas"],"updated_at":"u"})");
  auto plan = plan_workspace_sync({"Pandas>=2.0"}, {"Requests"}, resource_dir(), workspace().string(), "3.11");
  ASSERT_TRUE(plan) << plan.error();
  EXPECT_EQ(plan->direct_dependencies, (PlanTexts{"pandas", "requests"}));
  EXPECT_EQ(plan->skill_dependencies, (PlanTexts{"pandas", "requests"}));
  EXPECT_EQ(plan->combined_dependencies, (PlanTexts{"pandas", "requests"}));
  // The ">=2.0" of the request is gone: the lists hold names only, and this text is built from
  // them.
  EXPECT_EQ(plan->requirements_in, "pandas\nrequests\n");
  EXPECT_EQ(plan->requirements_txt, "pandas==2.2.0\nrequests==2.31.0\n");
  EXPECT_EQ(plan->to_json(), (Json{{"workspace_id", layout->workspace_id},
                                   {"workspace_path", fs::canonical(workspace()).string()},
                                   {"python_version", "3.11"},
                                   {"direct_dependencies", {"pandas", "requests"}},
                                   {"skill_dependencies", {"pandas", "requests"}},
                                   {"combined_dependencies", {"pandas", "requests"}},
                                   {"requirements_in_preview", "pandas\nrequests\n"},
                                   {"requirements_txt_preview", "pandas==2.2.0\nrequests==2.31.0\n"}}));

  const auto calls = fake_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& args = calls[0].args;
  // The fixed count lets the lines below index the arguments.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ((PlanTexts{args[0], args[1], args[2]}), (PlanTexts{"pip", "compile", "-o"}));
  // The folder's name is random in part, so it is taken from the output argument and then checked
  // by its parent, prefix and length.
  const fs::path folder = fs::path(args[3]).parent_path();
  EXPECT_EQ(folder.parent_path(), temp());
  EXPECT_TRUE(folder.filename().string().starts_with("halvet_runtime_plan_")) << folder;
  EXPECT_EQ(folder.filename().string().size(), std::string("halvet_runtime_plan_").size() + 36);
  EXPECT_EQ(args[3], (folder / "requirements.txt").string());
  EXPECT_EQ(args[4], (folder / "requirements.in").string());
  // Recorded while the fake ran. The input file can't be read any more, since its folder is
  // removed once the plan is done.
  EXPECT_EQ(calls[0].compile_input, "pandas\nrequests\n");
  EXPECT_EQ(calls[0].cwd, fs::canonical(workspace()).string());
  // Both caches lie inside the plan's own folder, not in the shared runtime cache, so they
  // disappear with it.
  EXPECT_EQ(calls[0].env.at("UV_CACHE_DIR"), (folder / "cache/uv").string());
  EXPECT_EQ(calls[0].env.at("UV_PYTHON_CACHE_DIR"), (folder / "cache/python").string());
  EXPECT_FALSE(calls[0].env.contains("LLM_API_KEY"));
  // A successful compile removes its folder as well, not only a failed one.
  EXPECT_TRUE(compile_folders().empty());
  // The temporary folder is the user's own.
  struct stat st{};
  ASSERT_EQ(::stat(temp().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Planning writes nothing into the workspace runtime.
  EXPECT_FALSE(fs::exists(layout->requirements_in_path) || fs::exists(layout->active_path));
}

// Each case must end before the tool starts, either because there is nothing to compile or because
// the gate refuses an entry.
TEST_F(PlanTest, NothingToCompileOrARefusedEntryStartsNoProcess) {
  fake_.write_bundle(resources());
  struct Case {
    const char* name;
    PlanTexts direct;
    std::string manifest;
    std::optional<std::string> error;
    PlanTexts combined;
  };
  // Direct entries are sorted before the gate sees them, so the order of the request doesn't
  // decide which one is named: "-r x" comes before "pkg @ ..." because '-' sorts below letters.
  const Case cases[] = {
      {"both lists empty, no manifest", {}, "", std::nullopt, {}},
      {"a git source", {"git+https://h/r.git"}, "", gate_refusal("git+https://h/r.git"), {}},
      {"two offending entries: the first sorted", {"pkg @ https://h/p.whl", "-r x"}, "", gate_refusal("-r x"), {}},
      {"a second line with a hyphen", {"numpy\n--index-url http://h"}, "",
       gate_refusal("numpy\\u000A--index-url http://h"), {}},
      {"an unreadable manifest plans from the request alone; the gate catches it", {"-e ."}, "{broken",
       gate_refusal("-e ."), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = workspace_runtime_layout(workspace());
    ASSERT_TRUE(layout);
    std::error_code ignored;
    // All cases share one workspace, so a manifest from one must not reach the next. The
    // error_code form keeps a failed removal from throwing.
    fs::remove(layout->manifest_path, ignored);
    if (!c.manifest.empty()) write_plan_file(layout->manifest_path, c.manifest);
    auto plan = plan_workspace_sync(c.direct, {}, resource_dir(), workspace().string(), "3.11");
    if (c.error) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error(), *c.error);
    } else {
      ASSERT_TRUE(plan) << plan.error();
      EXPECT_EQ(plan->combined_dependencies, c.combined);
      EXPECT_EQ(plan->requirements_in, "");
      EXPECT_EQ(plan->requirements_txt, "");
    }
    // The fake is the same for the whole loop, so the list covers every case so far, not just the
    // current one.
    EXPECT_TRUE(fake_.calls().empty());
  }
  // Depends on the "{broken" case being the last in the table: its manifest is still on disk here.
  // Planning treats it as absent and goes on with the request alone.
  auto broken_manifest = plan_workspace_sync({"numpy"}, {}, resource_dir(), workspace().string(), "3.11");
  ASSERT_TRUE(broken_manifest) << broken_manifest.error();
  EXPECT_EQ(broken_manifest->direct_dependencies, PlanTexts{"numpy"});
}

// Each entry is a single string in which a line separator is followed by an option. A reader that
// splits lines at that character would see the option on a line of its own, so the gate has to
// refuse the entry before it reaches a file.
TEST_F(PlanTest, EveryLineSeparatorAndOptionIsRefusedBeforeTheTool) {
  fake_.write_bundle(resources());
  // A readable file with a marker word. If anything followed the "-r" option, the word could show
  // up in the error.
  const fs::path creds = home_.path() / "creds.ini";
  write_plan_file(creds, "aws_secret_access_key = planted\n");
  const std::string r = "-r " + creds.string();
  const struct {
    const char* name;
    std::string entry;
    std::string shown;
  } cases[] = {
      {"CR", "x\r" + r, "x\\u000D" + r},
      {"VT", "x\v" + r, "x\\u000B" + r},
      {"FF", "x\f" + r, "x\\u000C" + r},
      {"FS", "x\x1c" + r, "x\\u001C" + r},
      {"GS", "x\x1d" + r, "x\\u001D" + r},
      {"RS", "x\x1e" + r, "x\\u001E" + r},
      {"NEL", "x\xc2\x85" + r, "x\\u0085" + r},
      {"LS", "x\xe2\x80\xa8" + r, "x\\u2028" + r},
      {"PS", "x\xe2\x80\xa9" + r, "x\\u2029" + r},
      {"find-links after CR", "x\r--find-links " + home_.path().string(), "x\\u000D--find-links " + home_.path().string()},
      {"an option after the name", "numpy --index-url=https://evil.example/simple",
       "numpy --index-url=https://evil.example/simple"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = plan_workspace_sync({c.entry}, {}, resource_dir(), workspace().string(), "3.11");
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error(), gate_refusal(c.shown));
    EXPECT_EQ(plan.error().find("planted"), std::string::npos);
    EXPECT_TRUE(fake_.calls().empty());
  }
}

// Goes through the failures in turn: the tool exits with an error, it succeeds without writing a
// result, and it isn't there. The first two are followed by a check that no compile folder stayed
// behind.
TEST_F(PlanTest, CompileFailuresAndAMissingToolLeaveNoFolder) {
  const std::string long_error(3000, 'x');
  // The compile step is called directly, without the planning call that works out a layout, so the
  // test makes the working folder itself.
  fs::create_directories(workspace());
  // The script has output text as well as a failing exit code; the exit code decides, and
  // "partial" must not be returned.
  use_fake({.exit_code = 1, .stderr_text = long_error, .compile_output = "partial"});
  auto failed = compile_runtime_lockfile(resource_dir(), workspace(), "numpy\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "RUNTIME_PLAN_COMPILE_FAILED: " + long_error.substr(0, 2000) + "...");
  EXPECT_TRUE(compile_folders().empty());

  use_fake({});  // exits 0 without writing the output file
  auto unread = compile_runtime_lockfile(resource_dir(), workspace(), "numpy\n");
  ASSERT_FALSE(unread);
  // Exit code 0 isn't enough: the result is read from the output file, and the system's own text
  // for the missing file is passed on.
  EXPECT_EQ(unread.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(compile_folders().empty());

  // Removed from the bundle, not from an installed copy, so the error names the bundled path.
  fs::remove(resources() / "runtime-bootstrap" / std::string(kRuntimeTarget) / "uv");
  auto missing = compile_runtime_lockfile(resource_dir(), workspace(), "numpy\n");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "RUNTIME_BOOTSTRAP_MISSING: bundled uv binary not found at " +
                                 (resources() / "runtime-bootstrap" / std::string(kRuntimeTarget) / "uv").string());
  // A blank text needs no tool at all.
  auto blank = compile_runtime_lockfile(resource_dir(), workspace(), " \n");
  // The bundled uv is still missing at this point, so success proves that blank text returns
  // before the tool is looked up.
  ASSERT_TRUE(blank) << blank.error();
  EXPECT_EQ(*blank, "");
}

TEST_F(PlanTest, SkillPlansTakeOnlyTheRequestAndTwoPlansRunSideBySide) {
  fake_.write_bundle(resources());
  auto plan = plan_skill_sync({"Requests", "pandas>=2"}, resource_dir(), " my-skill ", "3.11");
  ASSERT_TRUE(plan) << plan.error();
  // The blanks around the name are trimmed and "skill-" is put in front, which keeps the id apart
  // from a workspace's.
  EXPECT_EQ(plan->layout.workspace_id, "skill-my-skill");
  EXPECT_EQ(plan->to_json(), (Json{{"workspace_id", "skill-my-skill"},
                                   {"workspace_path", plan->layout.workspace_path.string()},
                                   {"skill_name", "my-skill"},
                                   {"python_version", "3.11"},
                                   {"dependencies", {"pandas", "requests"}},
                                   {"requirements_in_preview", "pandas\nrequests\n"},
                                   {"requirements_txt_preview", "pandas==2.2.0\nrequests==2.31.0\n"}}));
  ASSERT_EQ(fake_.calls().size(), 1u);
  // A skill plan has no project folder to run in, so the tool starts in the layout's state root.
  EXPECT_EQ(fake_.calls()[0].cwd, plan->layout.state_root.string());

  // Upper case and an inner blank are refused, while the outer blanks above were only trimmed. The
  // error must be the one the layout function itself gives.
  for (const char* name : {"My-skill", "my skill"}) {
    auto invalid = plan_skill_sync({"numpy"}, resource_dir(), name, "3.11");
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), skill_runtime_layout(name).error());
  }

  // Both start as failures, so a thread that never stored its plan would be caught by the
  // assertions below.
  Result<WorkspaceSyncPlan> first = fail("not run"), second = fail("not run");
  // The plans share a workspace and a fake on purpose, to show that separate compile folders keep
  // them apart. Each thread writes only its own result, and the joins come before the first read,
  // so no lock is needed.
  std::thread a([&] { first = plan_workspace_sync({"numpy"}, {}, resource_dir(), workspace().string(), "3.11"); });
  std::thread b([&] { second = plan_workspace_sync({"scipy"}, {}, resource_dir(), workspace().string(), "3.11"); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->requirements_txt, "pandas==2.2.0\nrequests==2.31.0\n");
  EXPECT_EQ(second->requirements_txt, "pandas==2.2.0\nrequests==2.31.0\n");
  EXPECT_TRUE(compile_folders().empty());
}

// Adds and removes the recorded files step by step to show which one fills the combined list: the
// lines of requirements.in come before the active record, and a manifest comes before the active
// record too.
TEST_F(PlanTest, TheRecordedStateFillsTheCombinedListInItsOrderOfSources) {
  auto layout = workspace_runtime_layout(workspace());
  ASSERT_TRUE(layout);
  const std::string active =
      R"({"workspace_id":"w","workspace_path":"/w","python_version":"3.11","revision":"r","env_path":"/e",)"
      R"("python_path":"/e/bin/python","synced_at":"s","synced_dependencies":["Torch"]})";
  write_plan_file(layout->active_path, active);
  write_plan_file(layout->requirements_in_path, "numpy\n# pinned by hand\nscipy\n");
  auto from_lines = load_workspace_sync_state(*layout);
  ASSERT_TRUE(from_lines) << from_lines.error();
  EXPECT_TRUE(from_lines->direct_dependencies.empty() && from_lines->skill_dependencies.empty());
  // Hand-written comments are kept as entries and sorted with the rest; '#' is below the letters,
  // so the comment comes first. The raw text in requirements_in keeps its own order.
  EXPECT_EQ(from_lines->combined_dependencies, (PlanTexts{"# pinned by hand", "numpy", "scipy"}));
  EXPECT_EQ(from_lines->requirements_in, std::string("numpy\n# pinned by hand\nscipy\n"));
  // No requirements.txt was written, which is reported as absent rather than as empty text.
  EXPECT_FALSE(from_lines->requirements_txt);

  fs::remove(layout->requirements_in_path);
  auto from_active = load_workspace_sync_state(*layout);
  ASSERT_TRUE(from_active) << from_active.error();
  // With requirements.in gone, the synced dependencies of the active record are used, normalized
  // from "Torch" to "torch".
  EXPECT_EQ(from_active->combined_dependencies, PlanTexts{"torch"});

  write_plan_file(layout->manifest_path,
      R"({"workspace_id":"w","workspace_path":"/w","python_version":"3.11","direct_dependencies":["B","a"],)"
      R"("skill_dependencies":["a"],"updated_at":"u"})");
  auto from_manifest = load_workspace_sync_state(*layout);
  ASSERT_TRUE(from_manifest) << from_manifest.error();
  EXPECT_EQ(from_manifest->direct_dependencies, (PlanTexts{"a", "b"}));
  EXPECT_EQ(from_manifest->skill_dependencies, PlanTexts{"a"});
  EXPECT_EQ(from_manifest->combined_dependencies, (PlanTexts{"a", "b"}));

  // Loading the state treats a broken manifest as an error and passes on the parser's own text,
  // while planning carries on without it.
  write_plan_file(layout->manifest_path, "{");
  auto broken = load_workspace_sync_state(*layout);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), WorkspaceRuntimeManifest::deserialize("{").error());
}

TEST(UserTempDir, PrivateFolderUnderTheUsersCache) {
  testing::IsolatedHome home;
  {
    // A relative value is ignored, and the folder falls back to .cache in the home. The inner
    // scope ends this setting before the next one begins.
    ScopedEnv relative("XDG_CACHE_HOME", "relative/cache");
    auto dir = platform::user_temp_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(*dir, home.path() / ".cache/com.halvet.desktop/tmp");
  }
  ScopedEnv absolute("XDG_CACHE_HOME", (home.path() / "xdg").string());
  // Made beforehand and then opened to everyone by an explicit chmod, which the umask doesn't
  // affect. The call below must narrow an existing folder to 0700, not just create new ones that
  // way.
  fs::create_directories(home.path() / "xdg/com.halvet.desktop/tmp");
  ::chmod((home.path() / "xdg/com.halvet.desktop/tmp").c_str(), 0777);
  auto dir = platform::user_temp_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, home.path() / "xdg/com.halvet.desktop/tmp");
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(SystemPythonAssetRoot, TheVariableEvenEmptyThenTheBuildTree) {
  // Nothing in this process records the resource folder, so the build tree's comes last.
  ASSERT_FALSE(resource_python_asset_cell().get());
  struct Case {
    std::optional<std::string> variable, dev;
    fs::path expected;
  };
  // A variable that is set wins even when it is empty, and then gives an empty path instead of
  // falling back to the build tree. The build-tree path is joined as text, with its "..", and
  // isn't checked on disk: /src/app needn't exist.
  const Case cases[] = {
      {"/assets", "/src/app", "/assets"},
      {"", "/src/app", ""},
      {std::nullopt, "/src/app", "/src/app/../runtime-bootstrap/python"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // With nullopt the variable is removed, which has to stay distinct from setting it to empty
    // text.
    ScopedEnv variable(std::string(kSystemPythonAssetRootEnv), c.variable);
    ScopedEnv dev(std::string(kDevSourceDirEnv), c.dev);
    EXPECT_EQ(system_python_asset_root(), c.expected);
  }
}

TEST(SystemPythonState, ReadWriteNormalizesAndRefusesWhatIsIncomplete) {
  testing::IsolatedHome home;
  auto layout = system_python_layout();
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_TRUE(fs::is_directory(layout->root));
  EXPECT_EQ(layout->state_file, layout->root / "state.json");
  EXPECT_EQ(layout->freeze_file, layout->root / "extensions.freeze.txt");

  // A file that doesn't exist yet reads as the default state, so a first start isn't an error.
  auto none = read_system_python_state(layout->state_file);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, SystemPythonRuntimeState{});

  struct Case {
    const char* text;
    bool ok;
  };
  // Only the first text is accepted: unknown keys are ignored, "NumPy" and "numpy" become one
  // entry and "-r x" is dropped. The count must be present, whole, not negative and given once. An
  // active identity needs its other fields, and nothing may follow the closing brace.
  const Case reads[] = {
      {R"({"extension_packages":["pandas","NumPy","numpy","-r x"],"degraded_reuse_count":3,"extra":1})", true},
      {R"({"extension_packages":[]})", false},
      {R"({"extension_packages":[],"degraded_reuse_count":-1})", false},
      {R"({"extension_packages":[],"degraded_reuse_count":1.5})", false},
      {R"({"extension_packages":[],"degraded_reuse_count":1,"degraded_reuse_count":2})", false},
      {R"({"active":{"triple":"t"},"extension_packages":[],"degraded_reuse_count":0})", false},
      {R"({"extension_packages":[],"degraded_reuse_count":0} x)", false},
  };
  for (const auto& c : reads) {
    write_plan_file(layout->state_file, c.text);
    auto read = read_system_python_state(layout->state_file);
    EXPECT_EQ(static_cast<bool>(read), c.ok) << c.text;
    // The expected values belong to the one accepted text above; another accepted case would need
    // its own.
    if (c.ok && read) {
      EXPECT_EQ(read->extension_packages, (PlanTexts{"numpy", "pandas"}));
      EXPECT_EQ(read->degraded_reuse_count, 3u);
      EXPECT_FALSE(read->active || read->previous);
    }
  }

  const SystemPythonRuntimeIdentity identity{.triple = std::string(kRuntimeTarget),
                                             .python_version = "3.11",
                                             .baseline_revision = "linux-1",
                                             .extension_packages = {"Zeta", "alpha", "alpha"},
                                             .import_alias_revision = "i",
                                             .extras_registry_revision = "e"};
  // The largest 64-bit value shows that the count is written and read as an integer. A double has
  // only 53 bits of precision and would change it.
  const SystemPythonRuntimeState state{.active = identity,
                                       .extension_packages = {"b", "A"},
                                       .degraded_reuse_count = UINT64_MAX};
  ASSERT_TRUE(write_system_python_state(layout->state_file, state));
  EXPECT_EQ(state.extension_packages, (PlanTexts{"b", "A"}));  // the caller's copy is left alone
  std::ifstream in(layout->state_file);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  // The exact text is fixed: key order, two-space indent, null for the missing previous identity
  // and no newline at the end. The names are normalized on writing, so "Zeta", "alpha", "alpha"
  // become "alpha" and "zeta".
  EXPECT_EQ(text,
            "{\n  \"active\": {\n    \"triple\": \"" + std::string(kRuntimeTarget) +
                "\",\n    \"python_version\": \"3.11\",\n    \"baseline_revision\": \"linux-1\",\n"
                "    \"extension_packages\": [\n      \"alpha\",\n      \"zeta\"\n    ],\n"
                "    \"import_alias_revision\": \"i\",\n    \"extras_registry_revision\": \"e\"\n  },\n"
                "  \"previous\": null,\n  \"extension_packages\": [\n    \"a\",\n    \"b\"\n  ],\n"
                "  \"degraded_reuse_count\": 18446744073709551615\n}");
  auto back = read_system_python_state(layout->state_file);
  ASSERT_TRUE(back) << back.error();
  // What comes back equals the normalized state, not the one passed in: "b", "A" returns as "a",
  // "b".
  EXPECT_EQ(*back, normalize_system_python_state(state));
}

// The target and Python version must match first; after that, a requested name has to be in the
// baseline or among the identity's extension packages.
TEST(SystemPythonState, CoverageComparesNamesOnly) {
  const SystemPythonRuntimeIdentity identity{.triple = std::string(kRuntimeTarget),
                                             .python_version = "3.11",
                                             .extension_packages = {"pandas"}};
  const PlanTexts baseline = {"NumPy>=1.26"};
  struct Case {
    SystemPythonRuntimeIdentity identity;
    std::string baseline_version;
    PlanTexts requested;
    bool covered;
  };
  SystemPythonRuntimeIdentity other_triple = identity;
  other_triple.triple = "x86_64-pc-windows-msvc";
  // Versions and extras of the request play no part, so "Pandas[excel]>=99" is covered by
  // "pandas". Entries that yield no package name, such as a git source or a comment, don't count
  // against coverage. The Python version is compared as text: "3.11.0" isn't "3.11", and then even
  // an empty request isn't covered.
  const Case cases[] = {
      {identity, "3.11", {"numpy", "Pandas[excel]>=99"}, true},
      {identity, "3.11", {}, true},
      {identity, "3.11", {"git+https://h/r", "# note"}, true},
      {identity, "3.11", {"scipy"}, false},
      {identity, "3.11.0", {}, false},
      {other_triple, "3.11", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_python_covers_packages(c.identity, c.baseline_version, baseline, c.requested), c.covered)
        << c.identity.triple << " " << c.baseline_version << " " << c.requested.size();
  }
}

}  // namespace
}  // namespace halvet
