// The runtime tools' costs paid on every run: handing a python run the session's ready
// interpreter (the stand-in's environment check included), and the runtime change gate
// settling a change without asking, with the preferences read.
#include <benchmark/benchmark.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "infra/file_hash.h"
#include "infra/version.h"
#include "runtime/app_paths.h"
#include "runtime/prefs.h"
#include "runtime/runtime_janitor.h"
#include "runtime/runtime_manager.h"
#include "runtime/system_python_runtime.h"
#include "support/scoped_env.h"
#include "tools/python/tool_python_runtime.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// A resource folder whose bundle holds the source tree's stand-in and its manifest.
fs::path stand_in_bundle(const fs::path& resources) {
  const fs::path dir = resources / "runtime-bootstrap" / std::string(kRuntimeTarget);
  fs::create_directories(dir);
  fs::copy_file(fs::path(HALVET_SOURCE_DIR) / "resources/runtime-bootstrap" / std::string(kRuntimeTarget) / "uv",
                dir / "uv", fs::copy_options::overwrite_existing);
  fs::permissions(dir / "uv", fs::perms(0755));
  nlohmann::ordered_json manifest = {{"uv_version", "bench"}, {"target_triple", std::string(kRuntimeTarget)},
                                     {"sha256", *sha256_file_hex(dir / "uv")}, {"source", "bench"},
                                     {"built_at", "2026-12-29T00:00:00+00:00"}};
  std::ofstream(dir / "manifest.json", std::ios::trunc) << manifest.dump(2);
  return resources;
}

// One home: the source tree's stand-in as the bundled tool, a session whose environment
// was prepared once.
struct SessionRuntimeFixture {
  fs::path home = fs::temp_directory_path() / ("halvet-runtime-tool-bench-" + std::to_string(::getpid()));
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv dev_env{std::string(kDevSourceDirEnv), std::nullopt};
  ScopedEnv assets{std::string(kSystemPythonAssetRootEnv),
                   (fs::path(HALVET_SOURCE_DIR) / "resources/runtime-bootstrap/python").string()};
  ScopedEnv cache{"XDG_CACHE_HOME", (home / "xdg-cache").string()};
  fs::path resources = stand_in_bundle(home / "resources");
  fs::path session = home / "Documents/Halvet/sessions/bench";
  std::function<void(std::string_view)> janitor = runtime_janitor_starter().exchange([](std::string_view) {});
  std::string error;

  SessionRuntimeFixture() {
    fs::create_directories(session);
    auto env = workspace_ensure_env(Result<fs::path>(resources), session.string(), kManagedPythonVersion);
    if (!env) error = env.error();
  }
  ~SessionRuntimeFixture() {
    runtime_janitor_starter().set(std::move(janitor));
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

SessionRuntimeFixture& session_fixture() {
  static SessionRuntimeFixture f;
  return f;
}

void BM_PrepareReadySessionRuntime(benchmark::State& state) {
  auto& f = session_fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  SessionRuntimeCall call{.context = {.request_id = "req", .tool_call_id = "call", .resource_dir = f.resources},
                          .workspace = f.session};
  for (auto _ : state) {
    auto prepared = prepare_session_python_runtime(call, std::nullopt, nullptr);
    if (!prepared || !std::holds_alternative<SessionPythonRuntime>(*prepared)) {
      return state.SkipWithError(prepared ? "not ready" : prepared.error().c_str());
    }
  }
}
BENCHMARK(BM_PrepareReadySessionRuntime)->Unit(benchmark::kMillisecond);

// A workspace outside the app data root, the interpreter not installed: the gate reads the
// preferences and finds the recorded trust.
void BM_ApproveRuntimeChangeUnasked(benchmark::State& state) {
  auto& f = session_fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const fs::path outside = f.home / "project";
  fs::create_directories(outside);
  (void)remember_managed_runtime_trust({});
  RuntimeApprovalRequest request{.title = "Allow?", .proposal = Json::object(), .workspace_path = outside,
                                 .request_id = "req", .approval_key = "call", .tool_name = "runtime",
                                 .action = "ensure_workspace_env"};
  for (auto _ : state) {
    auto gate = approve_runtime_change(request);
    if (!gate || *gate) return state.SkipWithError(gate ? "asked" : gate.error().c_str());
  }
}
BENCHMARK(BM_ApproveRuntimeChangeUnasked)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace halvet
