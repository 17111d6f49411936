// python.run of a trusted script on a ready runtime, through execute_python_tool: the
// script written with the files tool (so its provenance makes it trusted), a runtime
// manager whose workspace runtime is the host's Python, approval hooks that read the
// default permissions and record nothing. Prints the medians of 30 tool runs, of 30 bare
// runs of the same script, and their difference: what the tool adds to the interpreter.
// Then a script writing 50,000 files into its output folder (approved), and what
// follows its end as a turn does it: discovery and the result, the handles published, the
// result stored with its envelope and session.runtime.json saved.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_payloads.h"
#include "platform/process.h"
#include "infra/text.h"
#include "runtime/session/live_session.h"
#include "support/scoped_env.h"
#include "tools/approval/tool_mutation.h"
#include "tools/results/artifact_store.h"
#include "tools/results/tool_result_forms.h"
#include "tools/results/output_fields.h"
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

// A scratch home holding the session folder of s1, and the session table the calls carry:
// s1 lies in that folder. The home is removed when the benchmark ends.
struct ScratchSession {
  explicit ScratchSession(const std::string& prefix)
      : root(make_root(prefix)), home("HOME", root.string()), folder(root / "sessions/s1") {
    fs::create_directories(folder);
    sessions.sessions.emplace("s1", build_live_session_runtime("s1", "s1", folder, std::nullopt));
  }
  ~ScratchSession() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  static fs::path make_root(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::canonical(pattern);
  }
  fs::path root;
  ScopedEnv home;
  fs::path folder;
  SessionTable sessions;
};

void BM_PythonToolRunOverhead(benchmark::State& state) {
  ScratchSession scratch("halvet-python-tool-bench");
  const fs::path& root = scratch.root;
  const fs::path& session = scratch.folder;
  SessionTable& sessions = scratch.sessions;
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
  const PythonToolCall call{.context = {.sessions = &sessions, .session_id = "s1", .request_id = "req", .tool_call_id = "call"},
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
}
BENCHMARK(BM_PythonToolRunOverhead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

constexpr int kManyOutputs = 50000;

double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void BM_FiftyThousandOutputsPublishedAndPersisted(benchmark::State& state) {
  ScratchSession scratch("halvet-python-outputs-bench");
  const fs::path& root = scratch.root;
  const fs::path& session = scratch.folder;
  SessionTable& sessions = scratch.sessions;
  ApprovalHooks hooks;
  hooks.request_permission_mode = [](ChatManager*, std::string_view) -> Result<PermissionMode> {
    return PermissionMode::full_access;
  };
  // The run asks (it writes through a folder it reads from its environment): the user says yes.
  hooks.await_user_approval = [](const ToolApprovalRequest&, bool, std::stop_token) -> Result<ApprovalVerdict> {
    return ApprovalVerdict::approved;
  };
  hooks.record_approval_resolution = [](const shell::App*, ChatManager*, const ApprovalResolution&) {};
  set_approval_hooks(hooks);

  ReadyRuntimeManager manager(root);
  const std::string script = concat("import os\nout = os.environ['HALVET_PYTHON_OUTPUT_DIR']\nfor i in range(",
                                    kManyOutputs, "):\n    open(os.path.join(out, 'f%05d.txt' % i), 'w').write('x')\n");
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++run;
    LiveSessionRuntime runtime;
    runtime.session_id = "s1";
    runtime.folder = session;
    const std::string script_ref = concat("@session/scripts/many", run, ".py");
    if (!execute_files_tool(runtime, Json{{"action", "write"}, {"path_ref", script_ref}, {"content", script}}))
      state.SkipWithError("the script could not be written");
    const std::string call_id = concat("call_", run);
    const PythonToolCall call{.context = {.sessions = &sessions, .session_id = "s1", .request_id = "req", .tool_call_id = call_id},
                              .session_runtime = &runtime};
    const Json arguments{
        {"action", "run"}, {"script_ref", script_ref}, {"output_dir_ref", concat("@session/many", run)}};
    state.ResumeTiming();

    const auto started = std::chrono::steady_clock::now();
    auto ran = execute_python_tool(arguments, call, {}, manager);
    const double tool_ms = elapsed_ms(started);
    if (!ran || (*ran)["success"] != true) {
      state.SkipWithError(ran ? ran->dump().substr(0, 400).c_str() : ran.error().c_str());
      break;
    }
    Json& result = *ran;
    const double script_ms = result.value("duration_ms", 0.0);

    auto step = std::chrono::steady_clock::now();
    const std::size_t published = publish_tool_output_handles(result, call_id, "python", runtime);
    const double publish_ms = elapsed_ms(step);

    step = std::chrono::steady_clock::now();
    ToolResultArtifactInputs inputs;
    inputs.output_paths = json_string_list(json_member(result, "output_paths"));
    std::optional<PersistedToolResultArtifact> stored;
    if (auto persisted =
            persist_tool_result_artifact(runtime, "req", 1, call_id, "python", "builtin", result, false, inputs)) {
      stored = std::move(*persisted);
    } else {
      state.SkipWithError(persisted.error().c_str());
      break;
    }
    const LlmToolCall model_call{call_id, "python", arguments};
    const Json envelope = build_tool_result_envelope(runtime, "req", 1, model_call, result, stored);
    benchmark::DoNotOptimize(envelope);
    if (Status saved = save_session_runtime_state(runtime); !saved) state.SkipWithError(saved.error().c_str());
    const double persist_ms = elapsed_ms(step);

    state.counters["outputs"] = kManyOutputs;
    state.counters["listed"] = static_cast<double>(result.at("output_paths").size());
    state.counters["omitted"] = result.value("output_paths_omitted", 0);
    state.counters["handles"] = static_cast<double>(published);
    state.counters["script_ms"] = script_ms;
    state.counters["after_script_ms"] = tool_ms - script_ms;
    state.counters["publish_ms"] = publish_ms;
    state.counters["persist_ms"] = persist_ms;
    // From the script's end to the saved session: the figure held to 2 s.
    state.counters["published_and_persisted_ms"] = tool_ms - script_ms + publish_ms + persist_ms;
  }
  set_approval_hooks({});
}
BENCHMARK(BM_FiftyThousandOutputsPublishedAndPersisted)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
