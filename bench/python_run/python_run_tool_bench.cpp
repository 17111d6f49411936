// python.run of a trusted script on a ready runtime, through execute_python_tool: the
// script written with the files tool (so its provenance makes it trusted), a runtime
// manager whose workspace runtime is the host's Python, approval hooks that read the
// default permissions and record nothing. Prints the medians of 30 tool runs, of 30 bare
// runs of the same script, and their difference: what the tool adds to the interpreter.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/scoped_env.h"
#include "tools/approval/tool_mutation.h"
#include "tools/python/python_tool.h"
#include "tools/runtime/tool_runtime_support.h"
#include "tools/files/files_tool.h"
#include "tools/dispatch/tool_dispatch.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

constexpr const char* kBenchPython = "/usr/bin/python3";

// Only what a run on a ready workspace runtime asks; everything else fails.
class ReadyRuntimeManager final : public RuntimeManager {
 public:
  explicit ReadyRuntimeManager(fs::path root) : root_(std::move(root)) {}
  Result<fs::path> app_data_root() override { return root_; }
  Result<fs::path> runtime_root() override { return root_ / "runtime"; }
  Result<fs::path> runtime_bin_dir() override { return unused<fs::path>(); }
  Result<fs::path> runtime_cache_dir() override { return unused<fs::path>(); }
  Result<fs::path> managed_python_dir() override { return root_ / "runtime/python"; }
  Result<fs::path> shared_env_workspace_dir() override { return unused<fs::path>(); }
  Result<fs::path> shared_env_quarantine_dir() override { return unused<fs::path>(); }
  Result<fs::path> shared_env_locks_dir() override { return unused<fs::path>(); }
  Result<std::optional<fs::path>> find_python_in_dir(const fs::path&, std::string_view) override {
    return std::optional<fs::path>(kBenchPython);
  }
  Result<WorkspaceRuntimeLayout> workspace_runtime_layout(const fs::path& workspace) override {
    return WorkspaceRuntimeLayout{.workspace_id = "ws", .workspace_path = workspace};
  }
  Result<SkillRuntimeLayout> skill_runtime_layout(std::string_view) override { return unused<SkillRuntimeLayout>(); }
  Result<ActiveRuntimeCheck> validate_active_runtime(const WorkspaceRuntimeLayout&, const fs::path&,
                                                     const fs::path&) override {
    return unused<ActiveRuntimeCheck>();
  }
  Result<ActiveRuntimeCheck> validate_workspace_active_runtime(const WorkspaceRuntimeLayout&) override {
    ActiveRuntimeState state{
        .python_version = "3.12", .python_path = kBenchPython, .runtime_mode = "workspace_system_python"};
    return ActiveRuntimeCheck{.state = state, .healthy = state};
  }
  Result<SkillRuntimeEnvCheck> validate_skill_runtime_env(const SkillRuntimeLayout&) override {
    return unused<SkillRuntimeEnvCheck>();
  }
  Result<SkillRuntimeStatus> skill_runtime_status(std::string_view, std::string_view,
                                                  const std::vector<std::string>&) override {
    return unused<SkillRuntimeStatus>();
  }
  Result<bool> workspace_env_state(std::string_view, std::string_view, const std::vector<std::string>&) override {
    return unused<bool>();
  }
  Result<RuntimeStatus> probe_runtime_status(std::string_view) override { return unused<RuntimeStatus>(); }
  Result<Json> workspace_runtime_status(std::string_view) override { return unused<Json>(); }
  Result<SystemPythonBaseline> load_system_python_baseline(std::string_view) override {
    return unused<SystemPythonBaseline>();
  }
  Result<SystemPythonLayout> system_python_layout() override { return unused<SystemPythonLayout>(); }
  Result<SystemPythonRuntimeState> read_system_python_state(const fs::path&) override {
    return unused<SystemPythonRuntimeState>();
  }
  Status validate_system_python_env(const fs::path&, const SystemPythonRuntimeIdentity&, const SystemPythonBaseline&,
                                    const SystemPythonLayout&, const fs::path&, const fs::path&,
                                    const fs::path&) override {
    return fail(std::string("not in this benchmark"));
  }
  Result<ImportAliasRegistry> load_import_alias_registry() override { return unused<ImportAliasRegistry>(); }
  Result<RuntimeBootstrapStatus> ensure_runtime_bootstrap(const Result<fs::path>&) override {
    return unused<RuntimeBootstrapStatus>();
  }
  Result<ManagedPythonStatus> install_managed_python(const Result<fs::path>&, std::string_view,
                                                     std::stop_token) override {
    return unused<ManagedPythonStatus>();
  }
  Result<WorkspaceEnvReceipt> workspace_ensure_env(const Result<fs::path>&, std::string_view, std::string_view,
                                                   std::stop_token) override {
    return unused<WorkspaceEnvReceipt>();
  }
  Result<WorkspaceSyncPlan> plan_workspace_sync(const std::vector<std::string>&, const std::vector<std::string>&,
                                                const Result<fs::path>&, std::string_view, std::string_view,
                                                std::stop_token) override {
    return unused<WorkspaceSyncPlan>();
  }
  Result<WorkspaceSyncReceipt> workspace_apply_sync(const std::vector<std::string>&, const std::vector<std::string>&,
                                                    const Result<fs::path>&, std::string_view, std::string_view,
                                                    std::stop_token) override {
    return unused<WorkspaceSyncReceipt>();
  }
  Result<SkillSyncPlan> plan_skill_sync(const std::vector<std::string>&, const Result<fs::path>&, std::string_view,
                                        std::string_view, std::stop_token) override {
    return unused<SkillSyncPlan>();
  }
  Result<SkillSyncReceipt> skill_apply_sync(const std::vector<std::string>&, const Result<fs::path>&, std::string_view,
                                            std::string_view, std::string_view, std::stop_token) override {
    return unused<SkillSyncReceipt>();
  }
  Result<SystemPythonRuntimeInfo> ensure_base_runtime(const std::vector<std::string>&, const Result<fs::path>&,
                                                      const fs::path&, std::string_view, std::stop_token) override {
    return unused<SystemPythonRuntimeInfo>();
  }

 private:
  template <class T>
  static Result<T> unused() {
    return fail(std::string("not in this benchmark"));
  }
  fs::path root_;
};

double python_tool_median_ms(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void BM_PythonToolRunOverhead(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "halvet-python-tool-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path root = fs::canonical(pattern);
  ScopedEnv home("HOME", root.string());
  const fs::path session = root / "sessions/s1";
  fs::create_directories(session);

  set_session_workspace_resolver(
      [&](ChatManager*, const std::optional<std::string>&) -> Result<fs::path> { return session; });
  set_ensure_session_working_location([](ChatManager*, std::string_view, std::string_view, std::string_view,
                                         std::string_view, std::stop_token) { return ok(); });
  ApprovalHooks hooks;
  hooks.request_permission_mode = [](ChatManager*, std::string_view) -> Result<PermissionMode> {
    return PermissionMode::default_permissions;
  };
  hooks.record_approval_resolution = [](const shell::App*, ChatManager*, const ApprovalResolution&) {};
  set_approval_hooks(hooks);

  LiveSessionRuntime runtime;
  runtime.session_id = "s1";
  runtime.folder = session;
  const std::string script = "import json\nprint(json.dumps({'ok': True}))\n";
  if (!execute_files_tool(runtime,
                          Json{{"action", "write"}, {"path_ref", "@session/scripts/ok.py"}, {"content", script}})) {
    state.SkipWithError("the script could not be written");
  }
  ReadyRuntimeManager manager(root);
  const PythonToolCall call{.context = {.session_id = "s1", .request_id = "req", .tool_call_id = "call"},
                            .session_runtime = &runtime};
  const Json arguments{{"action", "run"}, {"script_ref", "@session/scripts/ok.py"}};

  constexpr int kRuns = 30;
  for (auto _ : state) {
    std::vector<double> tool, bare;
    for (int i = 0; i < kRuns; ++i) {
      const auto a = std::chrono::steady_clock::now();
      auto ran = execute_python_tool(arguments, call, {}, manager);
      const auto b = std::chrono::steady_clock::now();
      if (!ran || (*ran)["success"] != true) state.SkipWithError(ran ? "the run failed" : ran.error().c_str());
      platform::SpawnOptions direct;
      direct.argv = {kBenchPython, (session / "scripts/ok.py").string()};
      direct.cwd = session;
      (void)platform::run(direct);
      const auto c = std::chrono::steady_clock::now();
      tool.push_back(std::chrono::duration<double, std::milli>(b - a).count());
      bare.push_back(std::chrono::duration<double, std::milli>(c - b).count());
    }
    state.counters["tool_run_p50_ms"] = python_tool_median_ms(tool);
    state.counters["bare_run_p50_ms"] = python_tool_median_ms(bare);
    state.counters["overhead_p50_ms"] = python_tool_median_ms(tool) - python_tool_median_ms(bare);
  }
  set_approval_hooks({});
  set_ensure_session_working_location({});
  set_session_workspace_resolver({});
  std::error_code ec;
  fs::remove_all(root, ec);
}
BENCHMARK(BM_PythonToolRunOverhead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
