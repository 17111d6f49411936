/*
 * Tests what is reported about a workspace's runtime: the probe, the control-plane summary, the
 * raw snapshot, the receipts and the package check for shared environments. Most cases lay files
 * into an isolated home, call the function and compare the status or JSON with paths built from
 * that same home. The fixture's fake uv supplies the exit code and error text of the package check
 * and keeps a record of its calls, so a test can also tell whether uv was reached at all. Files
 * must be in place before each call, since the results follow the state of the disk at that
 * moment. The closing part, built only when HALVET_BINARY_DIR is defined, repeats the healthy and
 * broken cases with a bundled tool, an installed Python and a synced environment.
 */
#include "runtime/runtime_status.h"

#include <gtest/gtest.h>

#include <fstream>

#include "infra/version.h"
#include "runtime/runtime_manager.h"
#include "support/fake_uv.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::FakeUv;
using testing::FakeUvScript;

// Creates missing parent folders and replaces earlier content, so a test can write the same path
// again to change the state between two probes.
void write_text(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Neither env nor its interpreter has to exist; some cases record a missing folder on purpose. The
// extra text must be bare JSON members, without a leading comma.
std::string active_json(const fs::path& env, const std::string& extra = "") {
  Json value = {{"workspace_id", "w"},    {"workspace_path", "/w"},
                {"python_version", "3.11"}, {"revision", "rev-1"},
                {"env_path", env.string()}, {"python_path", (env / "bin/python").string()},
                {"synced_at", "2026-12-19T00:00:00+00:00"}};
  std::string text = value.dump();
  // Drops the closing brace, appends the members and closes again: {"a":1} with the extra "b":2
  // becomes {"a":1,"b":2}.
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
  return text;
}

// A fresh home whose runtime bin folder holds a fake uv (and uvx), and one workspace.
class ProbeTest : public testing::IsolatedHomeTest {
 public:
  // These helpers are public because the case tables call them from lambdas through a ProbeTest&.
  // A test body is a member of a derived class, and protected access would not reach through a
  // base reference.
  fs::path home() const { return home_.path(); }
  // Spelled out by hand instead of asked from the code under test, so a change of the runtime root
  // shows up as a failure.
  fs::path runtime() const { return home_.path() / "Documents/Halvet/runtime"; }
  fs::path bin() const { return runtime() / "bin" / std::string(kRuntimeTarget); }
  fs::path workspace() const { return home_.path() / "project"; }
  // Asking for the layout also creates the workspace's state folder, which the folder counts
  // further down depend on.
  WorkspaceRuntimeLayout layout() const { return *workspace_runtime_layout(workspace()); }

  void install_fake_uv(FakeUvScript script = {}) {
    // Every install gets a fresh record path (calls-1, calls-2 and so on), so fake_.calls() covers
    // only the calls made since the latest install.
    fake_ = FakeUv(home_.path() / ("calls-" + std::to_string(++fakes_)), std::move(script));
    fake_.write_to(bin() / "uv");
    // A uv without uvx beside it does not count as bootstrapped, so both files are needed.
    write_text(bin() / "uvx", uvx_script_text());
  }
  // An environment folder with its interpreter file.
  fs::path make_env(const std::string& name) {
    const fs::path env = home_.path() / "envs" / name;
    // Writing the interpreter also creates the environment folder. The file only has to exist,
    // because the fake uv answers the package check without running it.
    write_text(env / "bin/python", "#!/bin/sh\n");
    return env;
  }
  // A failed probe is recorded as a test failure and yields an empty status, so the caller can go
  // on comparing without dereferencing an error.
  RuntimeStatus probe() {
    auto status = probe_runtime_status(workspace().string());
    EXPECT_TRUE(status) << status.error();
    return status ? *status : RuntimeStatus{};
  }

  // home_ belongs to the base class and is therefore built before this initializer uses it. The
  // zero matches fakes_, which is raised before each install.
  FakeUv fake_{home_.path() / "calls-0"};
  int fakes_ = 0;
};

TEST_F(ProbeTest, AFreshMachineHasOnlyTheEightKeys) {
  const RuntimeStatus status = probe();
  EXPECT_FALSE(status.bootstrap_ready || status.managed_python_installed || status.workspace_env_ready ||
               status.workspace_env_healthy);
  const OrderedJson json = status.to_json();
  std::vector<std::string> keys;
  // OrderedJson keeps insertion order, so the comparison fixes the order of the keys as well as
  // the set. Values that are unknown on a fresh machine are left out, not written as null.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"target_triple", "runtime_root", "workspace_id", "workspace_path",
                                            "bootstrap_ready", "managed_python_installed", "workspace_env_ready",
                                            "workspace_env_healthy"}));
  EXPECT_EQ(status.target_triple, kRuntimeTarget);
  EXPECT_EQ(status.runtime_root, runtime().string());
  EXPECT_EQ(status.workspace_id, layout().workspace_id);
  // canonical() resolves links, so the comparison also holds when the temporary home lies behind
  // one. It throws if the folder does not exist.
  EXPECT_EQ(status.workspace_path, fs::canonical(workspace()).string());
}

TEST_F(ProbeTest, ToolchainFlagsTestExistenceOnly) {
  install_fake_uv();
  EXPECT_TRUE(probe().bootstrap_ready);
  // The content is never looked at: a replaced uv still counts as long as the file is there.
  write_text(bin() / "uv", "altered");
  EXPECT_TRUE(probe().bootstrap_ready);
  fs::remove(bin() / "uvx");
  EXPECT_FALSE(probe().bootstrap_ready);

  // An interpreter of another minor version does not count, even though its file exists.
  write_text(runtime() / "python/cpython-3.99.1-linux-x86_64-gnu/bin/python3", "");
  EXPECT_FALSE(probe().managed_python_installed);
  // Any patch level will do: the folder name carries the managed version followed by ".3". The
  // folder of the other version is still present and does no harm.
  write_text(runtime() / ("python/cpython-" + std::string(kManagedPythonVersion) + ".3-linux-x86_64-gnu/bin/python3"), "");
  EXPECT_TRUE(probe().managed_python_installed);
}

TEST_F(ProbeTest, RecordedEnvironmentsAreReportedAsTheirChecksFindThem) {
  // Longer than the 2000 characters an error keeps, so the expected text is 2000 of them followed
  // by "...".
  const std::string long_error(3000, 'x');
  struct Case {
    const char* name;
    // Functions rather than plain values, because they need the fixture's paths, and this one also
    // creates the row's environment files. They run when the row is reached, not when the table is
    // built.
    std::function<std::string(ProbeTest& t)> active;  // the active.json text
    FakeUvScript uv;
    bool bootstrapped = true;
    bool healthy = false;
    std::function<std::optional<std::string>(ProbeTest& t)> error;
    // mode is the recorded text as it stands, kind the normalized name. They differ for "shared",
    // whose kind is workspace_shared, and for "Shared", whose kind is workspace_local.
    std::optional<std::string> mode = std::string("workspace_local");
    std::optional<std::string> kind = std::string("workspace_local");
    std::function<std::optional<std::string>(ProbeTest& t)> shared_path = [](ProbeTest&) { return std::nullopt; };
    // One package check is the normal case. A row whose environment folder is missing sets zero,
    // because the probe stops before it gets to uv.
    std::size_t uv_calls = 1;
  };
  // Failures of a recorded environment end up inside the status; the probe itself still succeeds.
  // A shared state without shared_env_path reports its environment folder instead, and a local one
  // reports no shared path even if one is recorded. The row with the missing package still expects
  // one uv call: the shared environment passes the package check and fails on its manifest, which
  // names numpy while only pandas metadata is installed.
  const Case cases[] = {
      {"healthy local environment", [](ProbeTest& t) { return active_json(t.make_env("ok")); }, {}, true, true,
       [](ProbeTest&) { return std::nullopt; }},
      {"environment folder deleted", [](ProbeTest& t) {
         return active_json(t.home() / "gone");
       }, {}, true, false,
       [](ProbeTest& t) -> std::optional<std::string> {
         const fs::path env = t.home() / "gone";
         return "RUNTIME_ENV_INVALID: active runtime points to missing paths (env='" + env.string() + "', python='" +
                (env / "bin/python").string() + "')";
       }, std::string("workspace_local"), std::string("workspace_local"), [](ProbeTest&) { return std::nullopt; }, 0},
      {"pip check fails with a long error", [](ProbeTest& t) { return active_json(t.make_env("broken")); },
       {.exit_code = 1, .stderr_text = long_error}, true, false,
       [&](ProbeTest&) -> std::optional<std::string> {
         return "RUNTIME_UV_PIP_CHECK_FAILED: " + long_error.substr(0, 2000) + "...";
       }},
      {"uv never bootstrapped", [](ProbeTest& t) { return active_json(t.make_env("nouv")); }, {}, false, false,
       [](ProbeTest& t) -> std::optional<std::string> {
         return "RUNTIME_BOOTSTRAP_MISSING: managed runtime bootstrap uv not found at " + (t.bin() / "uv").string();
       }, std::string("workspace_local"), std::string("workspace_local"), [](ProbeTest&) { return std::nullopt; }, 0},
      {"shared mode without shared_env_path", [](ProbeTest& t) {
         const fs::path env = t.make_env("shared");
         write_text(env / "manifest.json", R"({"key":"k","target_triple":"t","python_version":"3.11","revision":"r","created_at":"c"})");
         return active_json(env, R"("runtime_mode":"shared")");
       }, {}, true, true, [](ProbeTest&) { return std::nullopt; }, std::string("shared"),
       std::string("workspace_shared"), [](ProbeTest& t) -> std::optional<std::string> {
         return (t.home() / "envs/shared").string();
       }},
      {"shared environment missing a package", [](ProbeTest& t) {
         const fs::path env = t.make_env("lost");
         write_text(env / "manifest.json",
             R"({"key":"k","target_triple":"t","python_version":"3.11","revision":"r","package_names":["numpy"],"created_at":"c"})");
         fs::create_directories(env / "lib/python3.11/site-packages/pandas-2.0.dist-info");
         return active_json(env, R"("runtime_mode":"workspace_shared","shared_env_key":"k","shared_env_path":"/s")");
       }, {}, true, false, [](ProbeTest& t) -> std::optional<std::string> {
         return "RUNTIME_ENV_INVALID: env '" + (t.home() / "envs/lost").string() +
                "' is missing installed package metadata for expected packages: numpy";
       }, std::string("workspace_shared"), std::string("workspace_shared"),
       [](ProbeTest&) -> std::optional<std::string> { return "/s"; }},
      {"local mode ignores recorded shared keys", [](ProbeTest& t) {
         return active_json(t.make_env("local"), R"("runtime_mode":"Shared","shared_env_key":"k","shared_env_path":"/s")");
       }, {}, true, true, [](ProbeTest&) { return std::nullopt; }, std::string("Shared"), std::string("workspace_local")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the fake left by the previous row, otherwise the row without a bootstrap would still
    // find a uv.
    fs::remove_all(bin());
    if (c.bootstrapped) install_fake_uv(c.uv);
    // Evaluating c.active creates the environment files as a side effect, so this has to come
    // before the probe.
    write_text(layout().active_path, c.active(*this));
    const RuntimeStatus status = probe();
    EXPECT_EQ(status.workspace_env_ready, c.healthy);
    EXPECT_EQ(status.workspace_env_healthy, c.healthy);
    EXPECT_EQ(status.workspace_env_error, c.error(*this));
    // The revision is reported for broken environments too, since it comes from the record and not
    // from the checks.
    EXPECT_EQ(status.active_revision, std::string("rev-1"));
    EXPECT_EQ(status.runtime_mode, c.mode);
    EXPECT_EQ(status.runtime_env_kind, c.kind);
    EXPECT_EQ(status.shared_env_path, c.shared_path(*this));
    // Without an install in this row, fake_ still refers to the previous row's record, so its
    // calls say nothing here.
    if (c.bootstrapped) {
      const auto calls = fake_.calls();
      ASSERT_EQ(calls.size(), c.uv_calls);
      // Rows that expect no call have no first element to look at.
      if (!calls.empty()) {
        EXPECT_EQ(calls[0].args, (std::vector<std::string>{"pip", "check", "--python", *status.active_python_path}));
        // The package check runs in the workspace folder, given with links resolved.
        EXPECT_EQ(calls[0].cwd, fs::canonical(workspace()).string());
      }
    }
  }
}

TEST_F(ProbeTest, LockFilesAreListedWhenPresentAndABrokenStateFailsTheProbe) {
  // No active state has been recorded yet; a lock file is listed simply because it exists.
  write_text(layout().requirements_in_path, "numpy\n");
  RuntimeStatus status = probe();
  EXPECT_EQ(status.requirements_in_path, layout().requirements_in_path.string());
  EXPECT_FALSE(status.requirements_txt_path || status.manifest_path);

  // Text that breaks off mid-object fails the whole probe. This differs from a readable record
  // that points to a broken environment, which is reported within the status.
  write_text(layout().active_path, "{\"workspace_id\":");
  auto broken = probe_runtime_status(workspace().string());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().find("line 1"), std::string::npos) << broken.error();
  // An empty path is refused with a bare code, before any layout could be derived from it.
  auto empty = probe_runtime_status("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "WORKSPACE_ROOT_REQUIRED");
}

TEST_F(ProbeTest, ControlPlaneSummaryCountsFoldersAndEmbedsTheWorkspaceProbe) {
  // Without a workspace the summary has neither current_workspace nor an error for it, so the key
  // list ends with the counts.
  auto bare = build_runtime_section(std::nullopt);
  ASSERT_TRUE(bare) << bare.error();
  const OrderedJson bare_json = bare->to_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : bare_json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"target_triple", "runtime_root", "bootstrap_ready", "managed_python_version",
                                            "managed_python_installed", "uv_path", "uvx_path", "workspace_runtime_count",
                                            "shared_workspace_env_count", "isolated_skill_runtime_count"}));
  EXPECT_EQ(bare->managed_python_version, kManagedPythonVersion);
  EXPECT_EQ(bare->uv_path, (bin() / "uv").string());
  EXPECT_EQ(bare->uvx_path, (bin() / "uvx").string());
  EXPECT_FALSE(bare->bootstrap_ready);
  EXPECT_EQ(bare->isolated_skill_runtime_count, 0u);  // no isolated folder at all

  // Two workspace runtimes and a link to one of them (not counted), a file, two skills.
  install_fake_uv();
  (void)layout();
  (void)*workspace_runtime_layout(home() / "second");
  // The layout calls above have already made runtime/workspaces, which must exist before a link
  // can be placed in it.
  fs::create_directory_symlink(layout().state_root, runtime() / "workspaces/link");
  write_text(runtime() / "workspaces/stray.txt", "");
  // Shared environments are counted one level down, below shared-envs/workspace, whereas isolated
  // skills sit directly below isolated.
  fs::create_directories(runtime() / "shared-envs/workspace/env-a");
  fs::create_directories(runtime() / "isolated/skill-a");
  fs::create_directories(runtime() / "isolated/skill-b");
  auto summary = build_runtime_section(workspace().string());
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->bootstrap_ready);
  // The two are project and second; the link and the stray file are left out.
  EXPECT_EQ(summary->workspace_runtime_count, 2u);
  EXPECT_EQ(summary->shared_workspace_env_count, 1u);
  EXPECT_EQ(summary->isolated_skill_runtime_count, 2u);
  ASSERT_TRUE(summary->current_workspace);
  EXPECT_FALSE(summary->current_workspace_error);
  // The embedded object must equal a separate probe. Nothing on disk changes between the two, so
  // any difference would come from the summary.
  EXPECT_EQ(summary->to_json()["current_workspace"], probe().to_json());

  // A session folder that cannot be made: the probe's error, the rest still there.
  write_text(home() / "plain-file", "");
  // plain-file is a regular file, so no folder can be created below it, whatever rights the test
  // runs with.
  const std::string unusable = (home() / "plain-file/session").string();
  auto failed = build_runtime_section(unusable);
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_FALSE(failed->current_workspace);
  // The workspace's failure moves into current_workspace_error while the summary as a whole still
  // succeeds, so one bad session folder does not hide the machine-wide values.
  EXPECT_EQ(failed->current_workspace_error, probe_runtime_status(unusable).error());
  EXPECT_TRUE(failed->to_json().contains("isolated_skill_runtime_count"));
}

TEST_F(ProbeTest, SnapshotShowsTheRecordedFilesWhateverTheirHealth) {
  auto empty = workspace_runtime_status(workspace().string());
  ASSERT_TRUE(empty) << empty.error();
  // Unlike the probe, the snapshot keeps every key and sets it to null when nothing is recorded,
  // so a consumer can count on a fixed shape.
  EXPECT_EQ(*empty, (Json{{"workspace_id", layout().workspace_id},
                          {"workspace_path", fs::canonical(workspace()).string()},
                          {"active", nullptr},
                          {"runtime_mode", nullptr},
                          {"runtime_env_kind", nullptr},
                          {"shared_env_key", nullptr},
                          {"shared_env_path", nullptr},
                          {"manifest", nullptr},
                          {"requirements_in", nullptr},
                          {"requirements_txt", nullptr}}));

  // A shared state whose environment is gone: shown all the same, texts whole.
  install_fake_uv();
  // The state has a key but no shared_env_path, so the snapshot has to fall back to env_path even
  // though that folder does not exist.
  const std::string active = active_json(home() / "gone", R"("runtime_mode":"shared","shared_env_key":"k")");
  write_text(layout().active_path, active);
  const std::string manifest =
      R"({"workspace_id":"w","workspace_path":"/w","python_version":"3.11","direct_dependencies":["numpy"],"updated_at":"u"})";
  write_text(layout().manifest_path, manifest);
  // Far longer than the limit on error texts, to show that requirements are passed on uncut.
  const std::string long_requirements(100000, 'r');
  write_text(layout().requirements_in_path, long_requirements);
  auto snapshot = workspace_runtime_status(workspace().string());
  ASSERT_TRUE(snapshot) << snapshot.error();
  // The expected value goes through the same reader and JSON writer, so defaults for absent fields
  // are filled in on both sides.
  EXPECT_EQ((*snapshot)["active"], active_runtime_state_json(*ActiveRuntimeState::deserialize(active)));
  EXPECT_EQ((*snapshot)["runtime_mode"], "shared");
  EXPECT_EQ((*snapshot)["runtime_env_kind"], "workspace_shared");
  EXPECT_EQ((*snapshot)["shared_env_key"], "k");
  EXPECT_EQ((*snapshot)["shared_env_path"], (home() / "gone").string());
  EXPECT_EQ((*snapshot)["manifest"], workspace_runtime_manifest_json(*WorkspaceRuntimeManifest::deserialize(manifest)));
  // The manifest text has no skill_dependencies; the snapshot shows an empty list rather than null
  // or a missing key.
  EXPECT_EQ((*snapshot)["manifest"]["skill_dependencies"], Json::array());
  EXPECT_EQ((*snapshot)["requirements_in"], long_requirements);
  EXPECT_TRUE((*snapshot)["requirements_txt"].is_null());
  EXPECT_TRUE(fake_.calls().empty());  // the missing folder ends the check before uv

  // The active state is still valid here, so the failure can only come from the manifest. Its
  // parse error is passed on unchanged and no partial snapshot is returned.
  write_text(layout().manifest_path, "[");
  auto broken = workspace_runtime_status(workspace().string());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), WorkspaceRuntimeManifest::deserialize("[").error());
}

TEST(RuntimeReceipts, EnvAndSyncReceiptsCarryTheirRecords) {
  testing::IsolatedHome home;
  auto layout = workspace_runtime_layout(home.path() / "ws");
  ASSERT_TRUE(layout) << layout.error();
  // The workspace id and path differ from the layout's on purpose: the receipts must take both
  // from the layout. runtime_mode is left unset because the loop fills it in.
  ActiveRuntimeState state{.workspace_id = "ignored",
                           .workspace_path = "/ignored",
                           .python_version = "3.11",
                           .revision = "rev",
                           .env_path = "/env",
                           .python_path = "/env/bin/python",
                           .synced_at = "t",
                           .shared_env_key = std::string("k"),
                           .shared_env_path = std::string("/s")};
  struct Case {
    std::optional<std::string> mode;
    std::string kind;
    std::optional<std::string> key, path;
  };
  // The same state, with its shared key and path filled in, serves every row, yet only the shared
  // row may report them.
  const Case cases[] = {
      {std::nullopt, "workspace_local", std::nullopt, std::nullopt},
      {"workspace_shared", "workspace_shared", "k", "/s"},
      {"system_python", "workspace_system_python", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    state.runtime_mode = c.mode;
    const WorkspaceEnvReceipt receipt = workspace_env_receipt("created", *layout, state);
    Json expected{{"status", "created"},
                  {"workspace_id", layout->workspace_id},
                  {"workspace_path", layout->workspace_path.string()},
                  {"revision", "rev"},
                  {"env_path", "/env"},
                  {"python_path", "/env/bin/python"},
                  {"python_version", "3.11"},
                  {"runtime_mode", c.mode.value_or("workspace_local")},
                  {"runtime_env_kind", c.kind}};
    // Added only where the row names a value, so the equality below also fails if a receipt
    // carries a shared key it should not have.
    if (c.key) expected["shared_env_key"] = *c.key;
    if (c.path) expected["shared_env_path"] = *c.path;
    EXPECT_EQ(receipt.to_json(), expected) << c.kind;
  }
  // A shared state without its own path names its environment folder.
  state.runtime_mode = "shared";
  // The mode is now "shared" and env_path is "/env", so "/env" takes the place of the recorded
  // path.
  state.shared_env_path.reset();
  EXPECT_EQ(workspace_env_receipt("ready", *layout, state).shared_env_path, std::string("/env"));

  WorkspaceSyncPlan plan;
  plan.combined_dependencies = {"alpha", "beta>=1"};
  SystemPythonRuntimeInfo runtime{.status = "applied", .python_path = "/sys/bin/python", .env_path = "/sys"};
  runtime.identity.triple = std::string(kRuntimeTarget);
  const WorkspaceSyncReceipt sync = system_python_sync_receipt(*layout, "3.11", plan, runtime, 42);
  // Status and paths come from the system runtime, the duration is passed through, and there are
  // no shared keys. The two dependency strings form a JSON array: the library builds an object
  // only when each element is itself a pair starting with a string.
  EXPECT_EQ(sync.to_json(), (Json{{"status", "applied"},
                                  {"workspace_id", layout->workspace_id},
                                  {"workspace_path", layout->workspace_path.string()},
                                  {"python_version", "3.11"},
                                  {"revision", system_runtime_revision(runtime)},
                                  {"env_path", "/sys"},
                                  {"python_path", "/sys/bin/python"},
                                  {"manifest_path", layout->manifest_path.string()},
                                  {"requirements_in_path", layout->requirements_in_path.string()},
                                  {"requirements_txt_path", layout->requirements_txt_path.string()},
                                  {"combined_dependencies", {"alpha", "beta>=1"}},
                                  {"duration_ms", 42},
                                  {"runtime_mode", "workspace_system_python"},
                                  {"runtime_env_kind", "workspace_system_python"}}));
}

TEST(SharedEnvChecks, ManifestNamesAgainstInstalledMetadata) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string manifest;
    std::vector<std::string> entries;  // below lib/python3.11/site-packages; "-" for no site-packages
    std::string error;                 // empty: passes
  };
  // Holds the five fields that make a manifest readable, so a row only states what it is about.
  // The last row avoids this helper because it needs created_at to be missing.
  const auto m = [](const std::string& fields) {
    return R"({"key":"k","target_triple":"t","python_version":"3.11","revision":"r","created_at":"c")" +
           (fields.empty() ? "" : "," + fields) + "}";
  };
  // Expected names come from package_names, or from the requested requirements if there are none:
  // "pandas>=2.0" asks for pandas, while option lines and "name @ url" entries ask for nothing.
  // Names are folded before comparing, so Foo_Bar and foo-bar are one package. With nothing
  // expected, even a missing site-packages folder passes.
  const Case cases[] = {
      {"nothing expected, nothing looked at", m(R"("requested_dependencies":["-r x.txt","pkg @ https://x"])"), {"-"}, ""},
      {"names folded to one", m(R"("package_names":["Foo_Bar","foo-bar"])"), {"Foo_Bar-1.2.0.dist-info"}, ""},
      {"requirements when there are no names", m(R"("requested_dependencies":["pandas>=2.0","x @ file:///y"])"),
       {"pandas.dist-info"}, ""},
      {"numpy-dev-1.0 is not numpy-dev", m(R"("package_names":["numpy-dev"])"), {"numpy-dev-1.0.dist-info"},
       "is missing installed package metadata for expected packages: numpy-dev"},
      {"missing in expected order", m(R"("package_names":["b","a"])"), {"c-1.dist-info"},
       "is missing installed package metadata for expected packages: a, b"},
      {"no site-packages", m(R"("package_names":["a"])"), {"-"},
       "is missing site-packages directories for expected packages: a"},
      {"manifest without created_at", R"({"key":"k","target_triple":"t","python_version":"3.11","revision":"r"})", {"-"},
       "created_at"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder of its own for each row, so entries from an earlier row cannot satisfy a later one.
    const fs::path env = dir.path() / std::to_string(n++);
    write_text(env / "manifest.json", c.manifest);
    for (const auto& entry : c.entries) {
      // Skipping "-" leaves the environment without any site-packages, which has its own error,
      // distinct from missing metadata.
      if (entry != "-") fs::create_directories(env / "lib/python3.11/site-packages" / entry);
    }
    Status result = shared_env_package_names(env);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
    }
  }
  // "a" sorts before "b" once canonical; find_site_packages itself keeps the caller's order.
  fs::create_directories(dir.path() / "plain/lib/python3.11/site-packages");
  Status ordered = find_site_packages(dir.path() / "plain", {"b", "a"});
  ASSERT_FALSE(ordered);
  EXPECT_TRUE(ordered.error().ends_with("expected packages: b, a")) << ordered.error();
  // The manifest is looked for first; the error names both the environment and the exact file
  // expected.
  Status missing_manifest = shared_env_package_names(dir.path() / "plain");
  EXPECT_EQ(missing_manifest.error(), "shared env '" + (dir.path() / "plain").string() + "' is missing manifest '" +
                                          (dir.path() / "plain/manifest.json").string() + "'");
}

// ---- Through the bundled stand-in ------------------------------------------------------------

#ifdef HALVET_BINARY_DIR
fs::path stand_in_resources() { return fs::path(HALVET_BINARY_DIR) / "bin" / "resources"; }

void write_wheel(const fs::path& dir, const std::string& name, const std::string& version,
                 const std::vector<std::string>& requires_dist = {}) {
  const std::string info = name + "-" + version + ".dist-info";
  std::string metadata = "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n";
  // These headers give the package check something to find once a dependency is gone.
  for (const auto& r : requires_dist) metadata += "Requires-Dist: " + r + "\n";
  testing::write_zip(dir / (name + "-" + version + "-py3-none-any.whl"),
                     {{name + ".py", "VALUE = 1\n"},
                      {info + "/METADATA", metadata},
                      {info + "/WHEEL", "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"},
                      {info + "/RECORD", name + ".py,,\n" + info + "/METADATA,,\n" + info + "/WHEEL,,\n" + info + "/RECORD,,\n"}});
}

class StandInTest : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    // Skips instead of failing when the build has no bundled tool; a skip in SetUp also keeps the
    // test body from running.
    if (!fs::exists(stand_in_resources() / "runtime-bootstrap" / std::string(kRuntimeTarget) / "manifest.json")) {
      GTEST_SKIP() << "the build did not lay out the bundled package tool";
    }
  }
  // Runs the installed uv with the package-tool environment, as the runtime does.
  platform::ProcessOutput uv(std::vector<std::string> args) {
    platform::SpawnOptions command;
    // Taken from the runtime's bin folder, so ensure_runtime_bootstrap has to succeed before this
    // helper is used. The exit code is left to the callers, which check status.code.
    command.argv = {(bin_dir() / "uv").string()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    EXPECT_TRUE(apply_uv_env(command, *runtime_cache_dir()));
    auto ran = platform::run(command);
    EXPECT_TRUE(ran) << ran.error();
    return ran ? *ran : platform::ProcessOutput{};
  }
  fs::path bin_dir() const { return *runtime_bin_dir(); }
  // A member rather than a local, so the setting lasts for the whole test body.
  ScopedEnv no_dev_{std::string(kDevSourceDirEnv), std::nullopt};
};

// The steps build on each other: the bootstrap provides uv, the installed Python is the base of
// the environment, and the probe needs both besides the recorded state. Hence the ASSERTs between
// them.
TEST_F(StandInTest, BootstrapInstallAndAHealthyThenBrokenEnvironment) {
  const Result<fs::path> resources(stand_in_resources());
  auto first = ensure_runtime_bootstrap(resources);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "installed");
  EXPECT_TRUE(first->uv_version.starts_with("halvet-uv ")) << first->uv_version;
  // The second call finds the first one's installation and reports "ready" without installing
  // again.
  EXPECT_EQ(ensure_runtime_bootstrap(resources)->status, "ready");

  auto python = install_managed_python(resources, kManagedPythonVersion);
  ASSERT_TRUE(python) << python.error();
  EXPECT_EQ(python->status, "installed");
  EXPECT_TRUE(python->python_path.ends_with("/bin/python3")) << python->python_path;
  platform::SpawnOptions version;
  // Prints only major and minor, the form of kManagedPythonVersion; print adds the line break that
  // is expected below.
  version.argv = {python->python_path, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"};
  auto ran = platform::run(version);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->stdout_text, std::string(kManagedPythonVersion) + "\n");
  auto again = install_managed_python(resources, kManagedPythonVersion);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->status, "ready");

  // An environment synced from a wheel folder, recorded as the workspace's.
  const fs::path wheels = home_.path() / "wheels";
  fs::create_directories(wheels);
  // alpha needs beta 2 or newer and the wheel beside it is 2.1, so the environment starts out
  // consistent.
  write_wheel(wheels, "alpha", "1.0", {"beta>=2"});
  write_wheel(wheels, "beta", "2.1");
  // Set before any sync so that packages are taken from the wheel folder; it lasts until the end
  // of the test.
  ScopedEnv index("UV_DEFAULT_INDEX", wheels.string());
  const fs::path env = home_.path() / "env";
  ASSERT_EQ(uv({"venv", "--python", python->python_path, env.string()}).status.code, 0);
  write_text(home_.path() / "lock.txt", "alpha==1.0\nbeta==2.1\n");
  auto synced = uv({"pip", "sync", "--python", (env / "bin/python").string(), (home_.path() / "lock.txt").string()});
  ASSERT_EQ(synced.status.code, 0) << synced.stderr_text;

  const fs::path workspace = home_.path() / "project";
  auto layout = workspace_runtime_layout(workspace);
  ASSERT_TRUE(layout) << layout.error();
  // No runtime_mode is recorded, so the environment counts as local and no shared manifest is
  // needed.
  write_text(layout->active_path, active_json(env));
  auto healthy = probe_runtime_status(workspace.string());
  ASSERT_TRUE(healthy) << healthy.error();
  EXPECT_TRUE(healthy->bootstrap_ready && healthy->managed_python_installed);
  EXPECT_TRUE(healthy->workspace_env_ready && healthy->workspace_env_healthy) << healthy->workspace_env_error.value_or("");

  // Loops over lib because its subfolder is named after the Python version, which then need not be
  // repeated here.
  for (const auto& entry : fs::directory_iterator(env / "lib")) {
    // Only beta's metadata goes and beta.py stays: the check relies on installed metadata, not on
    // whether the module could be imported.
    fs::remove_all(entry.path() / "site-packages" / "beta-2.1.dist-info");
  }
  auto broken = probe_runtime_status(workspace.string());
  ASSERT_TRUE(broken) << broken.error();
  EXPECT_FALSE(broken->workspace_env_ready || broken->workspace_env_healthy);
  // The tool's own message follows the code, with its final line break kept.
  EXPECT_EQ(broken->workspace_env_error, "RUNTIME_UV_PIP_CHECK_FAILED: alpha 1.0 requires beta, which is not installed.\n");
}
#endif

}  // namespace
}  // namespace halvet
