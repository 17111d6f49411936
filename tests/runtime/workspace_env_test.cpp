// Workspace environment ensure and apply: the records they write over the system Python
// runtime, with a fake package tool and through the bundled stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "infra/version.h"
#include "platform/process.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_manager.h"
#include "runtime/system_python_runtime.h"
#include "support/fake_uv.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::FakeUv;
using testing::FakeUvScript;
using Names = std::vector<std::string>;

// Binary mode keeps line endings as they are on disk, so comparisons are exact to the byte. A file
// that cannot be opened also reads as the empty string.
std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Missing parent directories are created first, which lets a test plant a record before the code
// under test has made its folders. The temporary stream closes at the end of the statement, so the
// text is written out before the function returns.
void write_whole_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Records the janitor starts instead of running the janitor.
class JanitorStarts {
 public:
  // exchange installs the recorder and hands back the starter that was there, kept for the
  // destructor. The recorder holds this, so the object must stay in place until it is destroyed.
  JanitorStarts()
      : previous_(runtime_janitor_starter().exchange([this](std::string_view reason) {
          std::lock_guard lock(mutex_);
          reasons_.emplace_back(reason);
        })) {}
  // Puts the former starter back, so the recorder is not called after its object is gone.
  ~JanitorStarts() { runtime_janitor_starter().set(std::move(previous_)); }
  // Empties the list as it returns it, so each check covers just the starts since the previous
  // take.
  Names take() {
    std::lock_guard lock(mutex_);
    return std::exchange(reasons_, {});
  }

 private:
  std::function<void(std::string_view)> previous_;
  std::mutex mutex_;
  Names reasons_;
};

// Runs the workspace calls against a fake package tool and small asset files, all inside the
// isolated home. The helpers are public because the case table reaches them through a
// WorkspaceEnvTest reference: a TEST_F body belongs to a derived class, which may use protected
// members only through its own type.
class WorkspaceEnvTest : public testing::IsolatedHomeTest {
 public:
  WorkspaceEnvTest() {
    FakeUv(home_.path() / "calls", FakeUvScript{.install_version = std::string(kManagedPythonVersion),
                                                 .compile_output = "",
                                                 .lay_out_envs = true})
        .write_bundle(resources());
    // The baseline has no packages and the lock file, aliases and profiles are empty, so a
    // dependency that shows up in a record must come from the test's own request.
    write_whole_file(assets() / "baseline.json", R"({"revision":"r1","python_version":"3.11","packages":[]})");
    write_whole_file(assets() / "locks" / (std::string(kRuntimeTarget) + ".requirements.txt"), "");
    write_whole_file(assets() / "import-aliases.json", R"({"revision":"a1","aliases":{}})");
    write_whole_file(assets() / "extras-compat.json", R"({"revision":"e1","profiles":{}})");
  }
  fs::path home() const { return home_.path(); }
  fs::path resources() const { return home_.path() / "resources"; }
  fs::path assets() const { return home_.path() / "assets"; }
  fs::path workspace() const { return home_.path() / "session"; }
  WorkspaceRuntimeLayout layout() const { return *workspace_runtime_layout(workspace()); }
  // The default version matches python_version in the baseline above.
  Result<WorkspaceEnvReceipt> ensure(std::string_view version = "3.11") {
    return workspace_ensure_env(resources(), workspace().string(), version);
  }

  // home_ belongs to the base class and is therefore ready before these members are initialised.
  // The path has to agree with assets(), where the constructor writes its files.
  ScopedEnv asset_root_{std::string(kSystemPythonAssetRootEnv), (home_.path() / "assets").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (home_.path() / "xdg-cache").string()};
  ScopedEnv no_dev_{std::string(kDevSourceDirEnv), std::nullopt};
  // As a fixture member it is in place before the test body runs and stays until the fixture is
  // destroyed, so it covers the whole test.
  JanitorStarts janitor_;
};

TEST_F(WorkspaceEnvTest, EnsureCreatesOnceAndThenAnswersReady) {
  auto created = ensure();
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->status, "created");
  EXPECT_EQ(created->runtime_mode, kWorkspaceSystemPython);
  EXPECT_EQ(created->env_path, system_python_layout()->active.string());
  // One check for both fields: either of them being set would mean a shared environment was used.
  EXPECT_FALSE(created->shared_env_key || created->shared_env_path);
  EXPECT_EQ(whole_file(layout().requirements_in_path), "");
  EXPECT_EQ(whole_file(layout().requirements_txt_path), "");
  // The list is present but empty, which is different from a state that records no list at all.
  EXPECT_EQ(read_active_runtime_state(layout().active_path)->synced_dependencies, Names{});
  EXPECT_EQ(janitor_.take(), Names{"workspace_env_created"});

  // Nothing changed in between, so the records are accepted and the revision stays the same. The
  // janitor is started on this path too, under its own reason.
  auto ready = ensure();
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->status, "ready");
  EXPECT_EQ(ready->revision, created->revision);
  EXPECT_EQ(janitor_.take(), Names{"workspace_env_ready"});

  // Another version, a shared state, a deleted environment: created again.
  struct Case {
    const char* name;
    std::function<void(WorkspaceEnvTest&)> change;
    std::string version;
  };
  // The cases run in order without a reset, each starting from the records that the ensure before
  // it wrote. The change spoils one of those records or does nothing, and the version is what the
  // next ensure asks for.
  const Case cases[] = {
      {"another python version", [](WorkspaceEnvTest&) {}, "3.12"},
      {"a shared state", [](WorkspaceEnvTest& t) {
         auto state = *read_active_runtime_state(t.layout().active_path);
         // The shared environment looks complete: it has an interpreter file and a manifest whose
         // key "k" equals the shared_env_key put in the state. The following ensure must still
         // answer with the system runtime and drop the key.
         const fs::path env = t.home() / "shared-env";
         write_whole_file(env / "bin/python", "");
         write_whole_file(env / "manifest.json",
                          R"({"key":"k","target_triple":"t","python_version":"3.11","revision":"r","created_at":"c"})");
         state.env_path = env.string();
         state.python_path = (env / "bin/python").string();
         state.runtime_mode = std::string(kWorkspaceShared);
         state.shared_env_key = "k";
         write_whole_file(t.layout().active_path, state.serialize());
       }, "3.11"},
      {"the environment deleted", [](WorkspaceEnvTest& t) {
         auto state = *read_active_runtime_state(t.layout().active_path);
         // The recorded path is pointed at a directory that does not exist; the real environment
         // stays on disk.
         state.env_path = (t.home() / "gone").string();
         write_whole_file(t.layout().active_path, state.serialize());
       }, "3.11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    auto again = ensure(c.version);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "created");
    EXPECT_EQ(again->runtime_env_kind, kWorkspaceSystemPython);
    EXPECT_FALSE(again->shared_env_key);
    // The manifest has to follow the requested version, so after the first case it says 3.12 and
    // after the later ones 3.11 again.
    EXPECT_EQ(read_workspace_runtime_manifest(layout().manifest_path)->python_version, c.version);
    EXPECT_EQ(janitor_.take(), Names{"workspace_env_created"});
  }
}

TEST_F(WorkspaceEnvTest, FailuresWriteNothingAndStartNoJanitor) {
  write_whole_file(layout().manifest_path, "{");
  auto corrupt = ensure();
  ASSERT_FALSE(corrupt);
  // Compared with the parser's own error, so the test shows that the message is passed on
  // unchanged whatever its wording.
  EXPECT_EQ(corrupt.error(), WorkspaceRuntimeManifest::deserialize("{").error());
  EXPECT_FALSE(fs::exists(layout().active_path) || fs::exists(layout().requirements_in_path));
  // With the broken manifest gone, the next call can be refused only for its dependencies, and the
  // check below that no manifest exists means something.
  fs::remove(layout().manifest_path);

  // A valid name stands beside the refused one, to show that a single bad entry rejects the whole
  // request.
  auto refused = workspace_apply_sync({"numpy", "-r /etc/extra.txt"}, {}, resources(), workspace().string(), "3.11");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency '-r /etc/extra.txt' uses a nonstandard "
                             "source or package-manager option and cannot be resolved automatically");
  // Neither the workspace manifest nor the system runtime's state file exists, so the refusal came
  // before any record was written.
  EXPECT_FALSE(fs::exists(layout().manifest_path) || fs::exists(system_python_layout()->state_file));
  EXPECT_TRUE(janitor_.take().empty());
}

// Two syncs with different lists show that a later request adds to the recorded dependencies and
// does not replace them.
TEST_F(WorkspaceEnvTest, ApplyMergesTheRecordedListsIntoItsReceipt) {
  auto first = workspace_apply_sync({"Zeta"}, {}, resources(), workspace().string(), "3.11");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "applied");
  auto second = workspace_apply_sync({"alpha>=1"}, {"beta"}, resources(), workspace().string(), "3.11");
  ASSERT_TRUE(second) << second.error();
  // Names are lower-cased, lose their version bound and are sorted: "Zeta" from the first call and
  // "alpha>=1" and "beta" from the second give alpha, beta, zeta.
  EXPECT_EQ(second->combined_dependencies, (Names{"alpha", "beta", "zeta"}));
  EXPECT_EQ(second->runtime_mode, std::string(kWorkspaceSystemPython));
  EXPECT_EQ(read_active_runtime_state(layout().active_path)->revision, second->revision);
  const auto manifest = *read_workspace_runtime_manifest(layout().manifest_path);
  // The merge keeps the two sources apart: zeta joins alpha among the direct names, while beta is
  // listed only as a skill dependency.
  EXPECT_EQ(manifest.direct_dependencies, (Names{"alpha", "zeta"}));
  EXPECT_EQ(manifest.skill_dependencies, Names{"beta"});
  EXPECT_EQ(janitor_.take(), (Names{"workspace_apply_sync", "workspace_apply_sync"}));
}

// ---- Through the bundled stand-in ------------------------------------------------------------

#ifdef HALVET_BINARY_DIR
void write_test_wheel(const fs::path& dir, const std::string& name, const std::string& version,
                      const Names& requires_dist = {}) {
  // A wheel's file name and its dist-info folder must both carry the same name and version: alpha
  // 1.0 gives alpha-1.0-py3-none-any.whl and alpha-1.0.dist-info.
  const std::string info = name + "-" + version + ".dist-info";
  std::string metadata = "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n";
  for (const auto& r : requires_dist) metadata += "Requires-Dist: " + r + "\n";
  // The module's VALUE is its version, so importing it tells which wheel was installed. RECORD
  // lists the four files, itself included, with the hash and size fields left blank.
  testing::write_zip(dir / (name + "-" + version + "-py3-none-any.whl"),
                     {{name + ".py", "VALUE = '" + version + "'\n"},
                      {info + "/METADATA", metadata},
                      {info + "/WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"},
                      {info + "/RECORD", name + ".py,,\n" + info + "/METADATA,,\n" + info + "/WHEEL,,\n" + info + "/RECORD,,\n"}});
}

// Uses the resources laid out by the build in place of the fake tool, so packages are really
// installed and imported. The home and the janitor recorder work as in the fixture above.
class StandInWorkspaceTest : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so a build without the bundled tool
    // reports a skip and not a failure.
    if (!fs::exists(resources() / "runtime-bootstrap" / std::string(kRuntimeTarget) / "manifest.json")) {
      GTEST_SKIP() << "the build did not lay out the bundled package tool";
    }
  }
  static fs::path resources() { return fs::path(HALVET_BINARY_DIR) / "bin" / "resources"; }

  // The assets come from the source tree, while resources() points into the build directory.
  ScopedEnv asset_root_{std::string(kSystemPythonAssetRootEnv),
                        (fs::path(HALVET_SOURCE_DIR) / "resources/runtime-bootstrap/python").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (home_.path() / "xdg-cache").string()};
  ScopedEnv no_dev_{std::string(kDevSourceDirEnv), std::nullopt};
  JanitorStarts janitor_;
};

TEST_F(StandInWorkspaceTest, ANewSessionGetsTheSystemRuntimeAndASyncExtendsIt) {
  const fs::path session = home_.path() / "Documents/Halvet/sessions/s1";
  auto created = workspace_ensure_env(resources(), session.string(), kManagedPythonVersion);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->status, "created");
  const SystemPythonLayout system = *system_python_layout();
  // Kept as a copy, because the sync below must move this active entry to previous.
  const SystemPythonRuntimeState state = *read_system_python_state(system.state_file);
  ASSERT_TRUE(state.active);
  EXPECT_EQ(state.active->triple, kRuntimeTarget);
  EXPECT_TRUE(state.active->extension_packages.empty());
  EXPECT_EQ(whole_file(system.freeze_file), "");
  const WorkspaceRuntimeLayout layout = *workspace_runtime_layout(session);
  EXPECT_EQ(whole_file(layout.requirements_in_path), "");
  EXPECT_EQ(whole_file(layout.requirements_txt_path), "");
  EXPECT_EQ(read_active_runtime_state(layout.active_path)->runtime_mode, std::string(kWorkspaceSystemPython));
  auto ready = workspace_ensure_env(resources(), session.string(), kManagedPythonVersion);
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->status, "ready");
  EXPECT_EQ(janitor_.take(), (Names{"workspace_env_created", "workspace_env_ready"}));

  const fs::path wheels = home_.path() / "wheels";
  fs::create_directories(wheels);
  // alpha needs beta>=1, which both beta wheels satisfy, so the resolver has a real choice and
  // should take 2.0. No request names gamma, which is there as an unrelated package.
  write_test_wheel(wheels, "alpha", "1.0", {"beta>=1"});
  write_test_wheel(wheels, "beta", "1.0");
  write_test_wheel(wheels, "beta", "2.0");
  write_test_wheel(wheels, "gamma", "1.0");
  // Makes the wheel folder the package index, so it has to be set before the sync that resolves
  // alpha.
  ScopedEnv index("UV_DEFAULT_INDEX", "file://" + wheels.string());
  auto applied = workspace_apply_sync({"Alpha>=1"}, {}, resources(), session.string(), kManagedPythonVersion);
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(applied->status, "applied");
  EXPECT_EQ(applied->combined_dependencies, Names{"alpha"});
  // Only the requested name is listed, without its bound. beta is installed as a dependency of
  // alpha but does not appear.
  EXPECT_EQ(whole_file(system.freeze_file), "alpha\n");
  EXPECT_EQ(read_system_python_state(system.state_file)->previous, state.active);
  // Asks the interpreter of the active runtime itself, so the result does not rest on the records
  // alone; 2.0 proves that the newer beta was installed.
  platform::SpawnOptions import;
  import.argv = {(system.active / "bin/python").string(), "-c", "import alpha, beta; print(beta.VALUE)"};
  auto ran = platform::run(import);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->status.code, 0) << ran->stderr_text;
  EXPECT_EQ(ran->stdout_text, "2.0\n");

  // The same request a second time finds everything in place: the status is "ready" and the
  // revision does not move.
  auto again = workspace_apply_sync({"Alpha>=1"}, {}, resources(), session.string(), kManagedPythonVersion);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "ready");
  EXPECT_EQ(again->revision, applied->revision);
}
#endif

}  // namespace
}  // namespace halvet
