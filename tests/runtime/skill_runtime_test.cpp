// A skill's isolated runtime: its status against a request, its records, and the sync over
// the system Python runtime, with a fake package tool.
#include "runtime/skill_runtime.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "infra/version.h"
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
using SkillNames = std::vector<std::string>;

void write_skill_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file exists.
std::string skill_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets up a home with a fake package tool, a minimal set of baseline assets and a recorder for
// janitor starts. Members are public because the lambdas in the status cases reach them through a
// SkillRuntimeTest reference, which protected access from a TEST_F class would not allow.
class SkillRuntimeTest : public testing::IsolatedHomeTest {
 public:
  SkillRuntimeTest() {
    // Whatever is requested, the fake compile step prints alpha==1.0, and that text is what later
    // shows up in requirements.txt.
    FakeUv(home_.path() / "calls", FakeUvScript{.install_version = std::string(kManagedPythonVersion),
                                                 .compile_output = "alpha==1.0\n",
                                                 .lay_out_envs = true})
        .write_bundle(resources());
    // The baseline has no packages, so the dependencies seen in the tests come from the requests
    // alone.
    write_skill_file(assets() / "baseline.json", R"({"revision":"r1","python_version":"3.11","packages":[]})");
    write_skill_file(assets() / "locks" / (std::string(kRuntimeTarget) + ".requirements.txt"), "");
    write_skill_file(assets() / "import-aliases.json", R"({"revision":"a1","aliases":{}})");
    write_skill_file(assets() / "extras-compat.json", R"({"revision":"e1","profiles":{}})");
    // Records the reasons instead of starting a real janitor. The lock covers calls arriving from
    // another thread.
    previous_starter_ = runtime_janitor_starter().exchange([this](std::string_view reason) {
      std::lock_guard lock(mutex_);
      reasons_.emplace_back(reason);
    });
  }
  // The recorder holds a pointer to this fixture, so the former starter must be back before the
  // members are destroyed.
  ~SkillRuntimeTest() override { runtime_janitor_starter().set(std::move(previous_starter_)); }
  fs::path home() const { return home_.path(); }
  fs::path resources() const { return home_.path() / "resources"; }
  fs::path assets() const { return home_.path() / "assets"; }
  SkillRuntimeLayout layout() const { return *skill_runtime_layout("report-kit"); }
  Result<SkillSyncReceipt> sync(const SkillNames& deps, std::string_view version = "3.11") {
    return skill_apply_sync(deps, resources(), (home_.path() / "ws").string(), "report-kit", version);
  }
  // Hands over the recorded reasons and empties the list, so each check sees only what happened
  // since the one before.
  SkillNames reasons() {
    std::lock_guard lock(mutex_);
    return std::exchange(reasons_, {});
  }

  // The environment is set by member initializers, which run after the base class has made home_
  // and before the constructor body. The former values return when the fixture goes.
  ScopedEnv asset_root_{std::string(kSystemPythonAssetRootEnv), (home_.path() / "assets").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (home_.path() / "xdg-cache").string()};
  ScopedEnv no_dev_{std::string(kDevSourceDirEnv), std::nullopt};
  std::function<void(std::string_view)> previous_starter_;
  std::mutex mutex_;
  SkillNames reasons_;
};

TEST_F(SkillRuntimeTest, StatusesOfTheIsolatedRuntime) {
  auto missing = skill_runtime_status("report-kit", "3.11", {"Alpha>=1"});
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->status, "missing");
  EXPECT_FALSE(missing->env_ready || missing->env_healthy || missing->up_to_date);
  // Requests are reduced to normalized names: Alpha>=1 becomes alpha, without its version bound.
  EXPECT_EQ(missing->dependencies, SkillNames{"alpha"});
  std::vector<std::string> keys;
  // The object needs a name of its own, because items() only refers to it and a temporary would be
  // gone while the loop runs.
  const Json missing_json = missing->to_json();
  for (const auto& [key, value] : missing_json.items()) keys.push_back(key);
  // The list is complete, so it also shows that keys such as manifest_path are left out while
  // nothing has been synced.
  EXPECT_EQ(keys, (SkillNames{"dependencies", "env_healthy", "env_ready", "python_version", "skill_name", "state_root",
                              "status", "up_to_date", "workspace_id", "workspace_path"}));

  auto synced = sync({"Alpha>=1"});
  ASSERT_TRUE(synced) << synced.error();
  struct Case {
    const char* name;
    std::function<void(SkillRuntimeTest&)> change;
    std::string version;
    SkillNames deps;
    std::string status;
  };
  // All cases share the one sync above and run in order. The last one damages the active record
  // for good, so cases that need a healthy runtime belong before it.
  const Case cases[] = {
      {"the same request", [](SkillRuntimeTest&) {}, "3.11", {"alpha"}, "ready"},
      {"a version compared as text", [](SkillRuntimeTest&) {}, "3.11.0", {"alpha"}, "stale"},
      {"another list", [](SkillRuntimeTest&) {}, "3.11", {"alpha", "beta"}, "stale"},
      {"the interpreter gone", [](SkillRuntimeTest& t) {
         auto state = *SkillRuntimeState::deserialize(skill_file(t.layout().active_path));
         state.python_path = (t.home() / "gone/bin/python").string();
         write_skill_file(t.layout().active_path, state.serialize());
       }, "3.11", {"alpha"}, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    auto status = skill_runtime_status("report-kit", c.version, c.deps);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->status, c.status);
    EXPECT_EQ(status->up_to_date, c.status == "ready");
    EXPECT_EQ(status->manifest_path, layout().manifest_path.string());
  }
  // The record still names the missing interpreter from the last case. The error quotes both
  // paths, although only the python path is gone.
  auto broken = skill_runtime_status("report-kit", "3.11", {"alpha"});
  EXPECT_EQ(broken->env_error, "SKILL_RUNTIME_ENV_INVALID: active isolated runtime points to missing paths (env='" +
                                   system_python_layout()->active.string() + "', python='" +
                                   (home() / "gone/bin/python").string() + "')");

  // An array of the eight required values reads like the object form; a key twice fails.
  write_skill_file(layout().active_path, R"(["skill-report-kit","/p","report-kit","3.11","r","/e","/e/bin/python","t"])");
  auto positional = SkillRuntimeState::deserialize(skill_file(layout().active_path));
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_TRUE(positional->synced_dependencies.empty());
  // A damaged record is reported as an error and not as a missing runtime.
  write_skill_file(layout().active_path, R"({"workspace_id":"a","workspace_id":"b"})");
  EXPECT_FALSE(skill_runtime_status("report-kit", "3.11", {}));
  auto invalid = skill_runtime_status("Report-Kit", "3.11", {});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), skill_runtime_layout("Report-Kit").error());
}

TEST_F(SkillRuntimeTest, SyncWritesItsRecordsOnceAndThenAnswersReady) {
  auto first = sync({"Alpha>=1"});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "applied");
  EXPECT_EQ(first->dependencies, SkillNames{"alpha"});
  EXPECT_EQ(first->env_path, system_python_layout()->active.string());
  // A sync starts the janitor once, with a reason that tells an applied sync from one that found
  // everything ready.
  EXPECT_EQ(reasons(), SkillNames{"skill_apply_sync"});
  // The input file holds the normalized request and the second file the pinned output of the
  // compile step.
  EXPECT_EQ(skill_file(layout().requirements_in_path), "alpha\n");
  EXPECT_EQ(skill_file(layout().requirements_txt_path), "alpha==1.0\n");
  const SkillRuntimeState state = *SkillRuntimeState::deserialize(skill_file(layout().active_path));
  EXPECT_EQ(state.revision, first->revision);
  EXPECT_EQ(state.synced_dependencies, SkillNames{"alpha"});
  const std::string manifest = skill_file(layout().manifest_path);
  EXPECT_TRUE(manifest.starts_with("{\n  \"workspace_id\": \"skill-report-kit\",\n")) << manifest;

  // Spelled differently from the first request but equal after normalizing, so nothing is built
  // and the revision stays.
  auto again = sync({"alpha"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "ready");
  EXPECT_EQ(again->revision, first->revision);
  EXPECT_EQ(again->manifest_path, layout().manifest_path.string());
  EXPECT_EQ(reasons(), SkillNames{"skill_sync_ready"});
  // A ready answer must leave the active record byte for byte as it was.
  EXPECT_EQ(skill_file(layout().active_path), state.serialize());

  // One direct source refuses the whole request, although alpha alone would pass. The refusal
  // comes before the janitor or the record is touched.
  auto refused = sync({"alpha", "git+https://h/r"});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency 'git+https://h/r'"));
  EXPECT_TRUE(reasons().empty());
  EXPECT_EQ(skill_file(layout().active_path), state.serialize());

  // A receipt names the three files whether or not they exist.
  const SkillRuntimeLayout other = *skill_runtime_layout("other");
  const SkillSyncReceipt receipt = skill_runtime_sync_receipt(other, "3.11", {}, SystemPythonRuntimeInfo{}, 7);
  EXPECT_EQ(receipt.requirements_txt_path, other.requirements_txt_path.string());
  EXPECT_EQ(receipt.to_json().size(), 13u);
}

TEST_F(SkillRuntimeTest, AWorkspaceServesASkillOnlyFromTheSystemRuntimeWithItsSet) {
  const fs::path ws = home() / "ws";
  auto none = workspace_env_state(ws.string(), "3.11", {});
  ASSERT_TRUE(none) << none.error();
  // No runtime yet is an ordinary answer of false, not an error.
  EXPECT_FALSE(*none);
  auto applied = workspace_apply_sync({}, {"alpha"}, resources(), ws.string(), "3.11");
  ASSERT_TRUE(applied) << applied.error();
  // The installed set is alpha. An empty request is covered by it, Alpha matches after
  // normalizing, and beta is not in it.
  const std::pair<SkillNames, bool> cases[] = {{{}, true}, {{"Alpha"}, true}, {{"beta"}, false}};
  for (const auto& [deps, expected] : cases) {
    auto served = workspace_env_state(ws.string(), "3.11", deps);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(*served, expected) << deps.size();
  }
  // Even an empty dependency list is not served when the Python version differs.
  EXPECT_FALSE(*workspace_env_state(ws.string(), "3.12", {}));
}

}  // namespace
}  // namespace halvet
