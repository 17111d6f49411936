// The system Python runtime's build, reuse, promotion and fallback, with a fake package
// tool that lays out environments.
#include "runtime/system_python_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "infra/files.h"
#include "runtime/app_paths.h"
#include "support/fake_uv.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::FakeUv;
using testing::FakeUvScript;

// A missing file reads as an empty string, like an empty one.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Runs the builder against a fake tool that only lays out folders, with the baseline and its
// lockfile written by the test. The managed Python, cache and workspace all lie in the temporary
// home. Call use() before a build, since it supplies the tool path that request() passes on.
class SystemRuntimeTest : public testing::IsolatedHomeTest {
 protected:
  SystemRuntimeTest() {
    set_baseline("linux-1");
    write_text_file(assets() / "locks" / (std::string(kRuntimeTarget) + ".requirements.txt"), "six==1.16.0\n");
    write_text_file(assets() / "import-aliases.json", R"({"revision":"a1","aliases":{}})");
    write_text_file(assets() / "extras-compat.json", R"({"revision":"e1","profiles":{}})");
    write_text_file(home_.path() / "managed/bin/python3", "");
    fs::create_directories(workspace());
  }
  fs::path assets() const { return home_.path() / "assets"; }
  fs::path workspace() const { return home_.path() / "ws"; }
  // The raw string is split around the revision. Calling this again with another revision makes
  // the installed runtime outdated without changing its packages.
  void set_baseline(const std::string& revision) {
    write_text_file(assets() / "baseline.json",
                    R"({"revision":")" + revision + R"(","python_version":"3.11","packages":["Six"]})");
  }
  // A fresh fake tool for the next call.
  void use(FakeUvScript script = {}) {
    // Set here for every script, because a promoted runtime needs real folders and the tests
    // should only have to describe failures.
    script.lay_out_envs = true;
    // A new number gives each fake its own call log, so commands() lists only what ran since the
    // last use().
    fake_ = FakeUv(home_.path() / ("calls-" + std::to_string(++fakes_)), std::move(script));
    fake_.write_to(home_.path() / ("uv-" + std::to_string(fakes_)));
    uv_ = home_.path() / ("uv-" + std::to_string(fakes_));
  }
  SystemPythonBuildRequest request(std::vector<std::string> packages) const {
    // The trigger text comes back in the error messages that the failure tests compare.
    return SystemPythonBuildRequest{.workspace_path = workspace(),
                                    .packages = std::move(packages),
                                    .trigger = "workspace_apply_sync",
                                    .layout = *system_python_layout(),
                                    .uv_path = uv_,
                                    .cache_dir = home_.path() / "cache",
                                    .managed_python_path = home_.path() / "managed/bin/python3"};
  }
  // Reduces each call to its first two arguments, which is enough to tell the steps apart:
  // creating an environment shows up as "venv --python".
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& call : fake_.calls()) out.push_back(call.args.at(0) + " " + call.args.at(1));
    return out;
  }
  // Expects a readable state file, so call it only after a build has succeeded.
  SystemPythonRuntimeState state() const { return *read_system_python_state(system_python_layout()->state_file); }

  ScopedEnv asset_root_{std::string(kSystemPythonAssetRootEnv), (home_.path() / "assets").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (home_.path() / "xdg-cache").string()};
  int fakes_ = 0;
  FakeUv fake_{home_.path() / "calls-0"};
  fs::path uv_;
};

// One long story in which each step starts from the runtimes the step before left behind, so the
// steps cannot be reordered.
TEST_F(SystemRuntimeTest, BuildReuseExtendAndPromote) {
  const SystemPythonLayout layout = *system_python_layout();
  // A clean machine: venv and sync from the lockfile, no compile.
  use();
  auto first = ensure_system_python_runtime(request({}));
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "applied");
  EXPECT_EQ(first->env_path, layout.active);
  EXPECT_EQ(first->python_path, layout.active / "bin/python");
  EXPECT_FALSE(first->used_previous_runtime);
  // The candidate is checked, then the promoted runtime.
  EXPECT_EQ(commands(), (std::vector<std::string>{"venv --python", "pip sync", "pip check", "pip check"}));
  // With no extra packages the shipped lockfile itself is handed to the sync, which is why no
  // compile step is needed.
  EXPECT_EQ(fake_.calls()[1].args.back(), (assets() / "locks" / (std::string(kRuntimeTarget) + ".requirements.txt")).string());
  EXPECT_EQ(fake_.calls()[0].cwd, workspace().string());
  EXPECT_EQ(read_text(layout.freeze_file), "");
  EXPECT_EQ(state().active, first->identity);
  // A first build has nothing to keep as previous, and the candidate folder is gone because it was
  // renamed into place.
  EXPECT_FALSE(state().previous || fs::exists(layout.previous) || fs::exists(layout.candidate));

  // The same request, or one for a baseline package however written: exact reuse.
  for (const std::vector<std::string>& packages : {std::vector<std::string>{}, {"SIX>=1"}}) {
    use();
    auto again = ensure_system_python_runtime(request(packages));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, "ready");
    // Reuse costs a single check of the active runtime. SIX>=1 needs no build either, since it
    // normalizes to the baseline's six.
    EXPECT_EQ(commands(), std::vector<std::string>{"pip check"});
  }

  // A new distribution: compile against the lockfile, the former runtime kept as previous.
  use();
  auto extended = ensure_system_python_runtime(request({"Alpha>=1"}));
  ASSERT_TRUE(extended) << extended.error();
  EXPECT_EQ(extended->status, "applied");
  EXPECT_EQ(extended->identity.extension_packages, std::vector<std::string>{"alpha"});
  EXPECT_EQ(commands(), (std::vector<std::string>{"venv --python", "pip compile", "pip sync", "pip check", "pip check"}));
  // The freeze file lists the extension packages by bare name. It was empty after the first build,
  // as the baseline is not repeated in it.
  EXPECT_EQ(read_text(layout.freeze_file), "alpha\n");
  EXPECT_EQ(state().previous, first->identity);
  EXPECT_EQ(state().extension_packages, std::vector<std::string>{"alpha"});
  EXPECT_TRUE(fs::exists(layout.active / "lib/python3/site-packages/alpha-1.0.dist-info"));
  EXPECT_TRUE(fs::exists(layout.previous / "bin/python"));

  // A later request without it still builds identities with it: reuse.
  use();
  // The active runtime holds alpha, which is more than this request needs, so it is reused and not
  // shrunk.
  auto carried = ensure_system_python_runtime(request({}));
  ASSERT_TRUE(carried) << carried.error();
  EXPECT_EQ(carried->status, "ready");

  // A third promotion: the oldest runtime goes, nothing is left set aside.
  use();
  auto third = ensure_system_python_runtime(request({"beta"}));
  ASSERT_TRUE(third) << third.error();
  // Only one older runtime is kept: the alpha build takes the place of the very first one.
  EXPECT_EQ(state().previous, extended->identity);
  for (const auto& entry : fs::directory_iterator(layout.root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("previous-replaced-")) << entry.path();
  }

  // A new baseline revision rebuilds though the active runtime covers the request.
  set_baseline("linux-2");
  use();
  auto rebuilt = ensure_system_python_runtime(request({"alpha"}));
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ(rebuilt->status, "applied");
  EXPECT_EQ(rebuilt->identity.baseline_revision, "linux-2");
  // Only alpha was requested, but beta is carried over from the active runtime, so a rebuild does
  // not lose packages that others asked for.
  EXPECT_EQ(rebuilt->identity.extension_packages, (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(SystemRuntimeTest, AFailedBuildFallsBackToACoveringRuntimeOrReportsTheStep) {
  use();
  auto first = ensure_system_python_runtime(request({"alpha"}));
  ASSERT_TRUE(first) << first.error();
  const SystemPythonLayout layout = *system_python_layout();

  // A new baseline makes a build necessary; its sync fails; the active runtime covers alpha.
  set_baseline("linux-2");
  // Only the sync fails, so the environment has already been created and the candidate has to be
  // cleaned up afterwards.
  use({.exit_code = 1, .stderr_text = "sync broke", .fail_only = "pip sync"});
  auto degraded = ensure_system_python_runtime(request({"alpha"}));
  ASSERT_TRUE(degraded) << degraded.error();
  EXPECT_EQ(degraded->status, "ready");
  // The caller gets a usable runtime of the old revision with status ready. What tells this from
  // normal reuse is the counter kept in the state.
  EXPECT_EQ(degraded->identity, first->identity);
  EXPECT_EQ(state().degraded_reuse_count, 1u);
  EXPECT_FALSE(fs::exists(layout.candidate));

  // Nothing covers gamma: the step's text, cut at 2000 characters.
  const std::string long_error(2500, 'e');
  use({.exit_code = 1, .stderr_text = long_error, .fail_only = "pip sync"});
  auto failed = ensure_system_python_runtime(request({"gamma"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "RUNTIME_SYSTEM_PYTHON_SYNC_FAILED: workspace_apply_sync (" + long_error.substr(0, 2000) + "...)");
  // The count stays at 1, because a failure without a covering runtime is an error and not a
  // reuse.
  EXPECT_EQ(state().degraded_reuse_count, 1u);

  // An earlier step fails with another exit code. The error code names the step, and the text in
  // brackets is the tool's output without the exit code.
  use({.exit_code = 4, .stderr_text = "no python", .fail_only = "venv --python"});
  auto no_venv = ensure_system_python_runtime(request({"gamma"}));
  ASSERT_FALSE(no_venv);
  EXPECT_EQ(no_venv.error(), "RUNTIME_SYSTEM_PYTHON_CREATE_FAILED: workspace_apply_sync (no python)");
  EXPECT_FALSE(fs::exists(layout.candidate));
  // The staging folders of the builds are gone.
  const fs::path temp = home_.path() / "xdg-cache/com.halvet.desktop/tmp";
  if (fs::exists(temp)) {
    EXPECT_TRUE(fs::is_empty(temp));
  }
}

TEST_F(SystemRuntimeTest, AFailedPromotionPutsTheFoldersBackAndKeepsTheState) {
  use();
  ASSERT_TRUE(ensure_system_python_runtime(request({"alpha"})));
  // A second promotion is needed so that both folders exist: active with alpha and beta, previous
  // with alpha alone.
  use();
  ASSERT_TRUE(ensure_system_python_runtime(request({"beta"})));
  const SystemPythonLayout layout = *system_python_layout();
  const SystemPythonRuntimeState before = state();
  const std::string state_text = read_text(layout.state_file);
  // The markers travel with their folders through the renames and show later which runtime ended
  // up where.
  write_text_file(layout.active / "marker", "active");
  write_text_file(layout.previous / "marker", "previous");

  // Only the candidate's rename into active fails: everything is put back.
  int renames_to_active = 0;
  // The injector returns an errno value to make the operation fail, or 0 to let it run. The first
  // rename into active is the candidate's and fails with EXDEV, which is 18. The second brings the
  // former active runtime back and passes.
  FileFaultInjector previous = set_file_fault_injector([&](FileFault fault, const fs::path& path) {
    return fault == FileFault::rename && path == layout.active && ++renames_to_active == 1 ? EXDEV : 0;
  });
  use();
  auto failed = ensure_system_python_runtime(request({"gamma"}));
  // Restored before the first assertion, because a failing ASSERT leaves the test while the
  // injector still refers to local variables.
  set_file_fault_injector(std::move(previous));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "RUNTIME_SYSTEM_PYTHON_PROMOTE_FAILED: failed to promote candidate '" +
                                layout.candidate.string() + "' to '" + layout.active.string() +
                                "': Invalid cross-device link (os error 18)");
  EXPECT_EQ(read_text(layout.active / "marker"), "active");
  EXPECT_EQ(read_text(layout.previous / "marker"), "previous");
  // Unlike after a failed build step, the finished candidate stays in place when only the
  // promotion fails.
  EXPECT_TRUE(fs::exists(layout.candidate));
  EXPECT_EQ(read_text(layout.state_file), state_text);
  EXPECT_EQ(state(), before);
  // Lists the folders holding a runtime that was moved out of previous during a promotion. A
  // completed or fully undone promotion leaves none.
  auto set_aside = [&] {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(layout.root)) {
      if (entry.path().filename().string().starts_with("previous-replaced-")) out.push_back(entry.path());
    }
    return out;
  };
  EXPECT_TRUE(set_aside().empty());

  // The way back fails too: the former active runtime stays in previous, and the runtime
  // set aside is kept rather than written over it.
  previous = set_file_fault_injector([&](FileFault fault, const fs::path& path) {
    return fault == FileFault::rename && path == layout.active ? EXDEV : 0;
  });
  use();
  auto stuck = ensure_system_python_runtime(request({"gamma"}));
  set_file_fault_injector(std::move(previous));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(read_text(layout.previous / "marker"), "active");
  ASSERT_EQ(set_aside().size(), 1u);
  EXPECT_EQ(read_text(set_aside()[0] / "marker"), "previous");
  // The state is not rewritten even here, so it still describes the runtime that now sits in
  // previous.
  EXPECT_EQ(read_text(layout.state_file), state_text);
  // Repairs the layout by hand: the set-aside runtime is dropped, the former active one returns to
  // its place, and a new previous folder is made with just a marker.
  fs::remove_all(set_aside()[0]);
  fs::rename(layout.previous, layout.active);
  write_text_file(layout.previous / "marker", "previous");

  // The next build starts from an empty candidate and succeeds.
  use();
  auto next = ensure_system_python_runtime(request({"gamma"}));
  ASSERT_TRUE(next) << next.error();
  // Alpha and beta come from the repaired active runtime, which the unchanged state file still
  // describes.
  EXPECT_EQ(next->identity.extension_packages, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // The marker moved to previous together with the old runtime, so its absence here shows that
  // active is a new folder.
  EXPECT_FALSE(fs::exists(layout.active / "marker"));
  EXPECT_EQ(read_text(layout.previous / "marker"), "active");
}

TEST_F(SystemRuntimeTest, AnUnreadableStateStopsTheBuildAndAStopEndsTheWait) {
  const SystemPythonLayout layout = *system_python_layout();
  // A lone brace is not valid JSON. The build must stop before the tool is called and leave the
  // file as it is, since replacing it would lose the record of the installed runtimes.
  write_text_file(layout.state_file, "{");
  use();
  auto broken = ensure_system_python_runtime(request({}));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_EQ(read_text(layout.state_file), "{");

  std::stop_source stop;
  // The stop is requested before the call. The damaged state file is still there, yet the
  // cancellation is what gets reported, so the stop is noticed before the state is read.
  stop.request_stop();
  auto abandoned = ensure_system_python_runtime(request({}), stop.get_token());
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error(), "RUNTIME_SYSTEM_PYTHON_CANCELLED: the build was abandoned");
  // The lock was given back: the next call runs.
  fs::remove(layout.state_file);
  // With the state file removed, the call builds as on a clean machine. It would not get that far
  // if the abandoned call still held the lock.
  auto after = ensure_system_python_runtime(request({}));
  ASSERT_TRUE(after) << after.error();
}

}  // namespace
}  // namespace halvet
