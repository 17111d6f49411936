// The control plane's costs: one broadcast build (no session, no hub request) over 100
// skills, 20 MCP servers of 15 tools, a process registry of 200 records beside 5 live
// background processes, 50 scheduled tasks and 10 waiting approvals, with the size of the
// document it emits; and the sidebar's list of 50 MCP servers. Printed, never asserted.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/control_plane/control_plane_snapshot.h"
#include "../bench_shell_app.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_servers/mcp_state_store.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_runtime_state.h"
#include "skills/skill_service.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/exec/exec_processes.h"
#include "tools/exec/exec_registry.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

void plane_bench_write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Servers server-00 ... with `tools` tool snapshots each, every fifth one disabled.
void plane_bench_servers(std::size_t servers, std::size_t tools) {
  // The target comes from mcp_state_path and not from an argument, so callers run this inside the
  // shell's setup callback. Without a path nothing is written.
  auto path = mcp_state_path();
  if (!path) return;
  McpServersStateStore store;
  for (std::size_t s = 0; s < servers; ++s) {
    McpServerEntry entry;
    // Adding 100 and dropping the first digit pads to two places: 7 gives 107, then "07". This
    // holds for up to 100 servers; index 100 would give "00" again and replace the first entry, as
    // the store is keyed by name.
    entry.name = "server-" + std::to_string(100 + s).substr(1);
    // Indexes 0, 5, 10 and so on are disabled: 4 of 20 servers, or 10 of 50.
    entry.enabled = s % 5 != 0;
    entry.transport = McpTransportConfig{McpTransportConfig::StreamableHttp{"https://mcp.test/" + entry.name}};
    entry.installed_at = entry.updated_at = "2026-01-01T00:00:00+00:00";
    for (std::size_t t = 0; t < tools; ++t) {
      entry.tool_snapshots.push_back({.alias_name = "mcp_" + entry.name + "__tool_" + std::to_string(t),
                                      .original_name = "tool_" + std::to_string(t),
                                      .description = "Does step " + std::to_string(t) + " of the work.",
                                      .input_schema = Json{{"type", "object"}}});
    }
    // The key is read before the entry's contents are moved, since std::move is only a cast and
    // the move happens in the assignment itself.
    store.servers[entry.name] = std::move(entry);
  }
  (void)save_mcp_state(*path, store);
}

// Built in two stages: what lives on disk is written in the shell's setup callback, and what needs
// the running app or its manager is added afterwards. The two runtime states are declared before
// the shell, so they exist when the callback hands them to the builder, and the world's own
// references to them outlast the shell.
struct ControlPlaneBenchWorld {
  std::shared_ptr<ExecRuntimeState> processes = std::make_shared<ExecRuntimeState>();
  std::shared_ptr<SchedulerRuntimeState> scheduler = std::make_shared<SchedulerRuntimeState>();
  std::unique_ptr<halvet_bench::BenchShellApp> shell;

  ControlPlaneBenchWorld() {
    shell = std::make_unique<halvet_bench::BenchShellApp>([this](const fs::path& home, shell::Builder& b) {
      const fs::path root = home / "Documents" / "Halvet";
      for (int i = 0; i < 100; ++i) {
        const std::string name = "skill-" + std::to_string(i);
        plane_bench_write(root / "skills" / name / "SKILL.md",
                          "---\nname: " + name + "\ndescription: Helps with task " + std::to_string(i) + "\n---\nbody\n");
      }
      plane_bench_servers(20, 15);
      PersistedExecRegistry registry;
      for (int i = 0; i < 200; ++i) {
        // 200 records spread over ten sessions, 20 each. The folder call does nothing once a
        // session's folder exists, so only the first ten passes create one.
        const std::string session = "s" + std::to_string(i % 10);
        fs::create_directories(root / "sessions" / session);
        PersistedExecRecord r;
        r.process_id = "old-" + std::to_string(i);
        r.session_id = session;
        r.command = "sleep";
        r.status = "exited";
        // Start times run from 1000 to 1199, so no two records tie.
        r.started_at_ms = 1000 + static_cast<std::uint64_t>(i);
        r.last_seen_at_ms = r.started_at_ms;
        registry.processes.push_back(std::move(r));
      }
      (void)write_exec_registry(registry);
      // Created after the 100 skill files are written, so the service starts with them in place.
      auto skills = SkillService::create();
      if (skills) b.manage(*skills);
      b.manage(processes);
      b.manage(scheduler);
    });
    const fs::path root = shell->home / "Documents" / "Halvet";
    for (int i = 0; i < 5; ++i) {
      LiveSessionRuntime runtime;
      runtime.session_id = "s0";
      // This folder was made by the registry loop above, whose first record belongs to s0. All
      // five live processes share this session.
      runtime.folder = root / "sessions" / "s0";
      ExecRunPlan plan;
      plan.command = "sleep";
      // Ten minutes of sleep keeps the processes alive while the builds are timed; the destructor
      // ends them.
      plan.args = {"600"};
      plan.background = true;
      plan.folder = {"@session", runtime.folder.native(), runtime.folder.native()};
      (void)start_background_exec_process(*processes, runtime, {"s0", "r", "c" + std::to_string(i)}, plan);
    }
    // Tasks with an even index are enabled, which makes 25 of the 50. They are saved through a
    // context taken from the app, so this step must follow the shell's construction.
    std::vector<SchedulerTask> tasks(50);
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      tasks[i].id = "task-" + std::to_string(i);
      tasks[i].name = "Task " + std::to_string(i);
      tasks[i].prompt = "Summarise the day.";
      tasks[i].enabled = i % 2 == 0;
      tasks[i].created_at = tasks[i].updated_at = "2026-01-01T00:00:00Z";
    }
    (void)save_scheduler_tasks(scheduler_context(*shell->app), tasks);
    ChatManager& manager = *shell->manager;
    for (int i = 0; i < 10; ++i) {
      const std::string request = "r" + std::to_string(i);
      // Indexing creates the request's entry. Requests 0, 3, 6 and 9 fall to s0, while s1 and s2
      // get three each.
      manager.registry.requests[request].session_id = "s" + std::to_string(i % 3);
      // The key pairs request and tool call. Each call id is "c", so the request id alone keeps
      // the ten approvals apart.
      manager.approval_payloads[{request, "c"}] = PendingApproval{
          .request_id = request, .tool_call_id = "c", .tool_name = i % 2 ? "exec" : "files", .question = "Allow?"};
    }
  }
  // The body runs before the members are destroyed, so the process state is still whole when the
  // sleeping children are stopped. Without this they could outlive the benchmark.
  ~ControlPlaneBenchWorld() { stop_all_exec_processes(*processes); }
};

// The world is set up once, outside the timed loop. Turning the snapshot into JSON and dumping it
// happens inside the loop, so the figure covers serialisation as well as the build.
void BM_ControlPlaneBroadcastBuild(benchmark::State& state) {
  ControlPlaneBenchWorld world;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto snapshot = build_control_plane_snapshot(*world.shell->app, *world.shell->manager, {});
    if (!snapshot) {
      state.SkipWithError(snapshot.error().c_str());
      return;
    }
    // Overwritten on each pass, so the counter reports the size of the last document and not a
    // sum.
    bytes = snapshot->to_json().dump().size();
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
// Each repetition calls the function again and so builds a new world; only the aggregates over the
// five are printed.
BENCHMARK(BM_ControlPlaneBroadcastBuild)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_SidebarListOf50McpServers(benchmark::State& state) {
  // The shell is not used again by name, but it stays in scope so that its setup lasts through the
  // loop. The store holds 50 servers with 750 tool snapshots in all.
  halvet_bench::BenchShellApp shell([](const fs::path&, shell::Builder&) { plane_bench_servers(50, 15); });
  for (auto _ : state) {
    auto views = list_sidebar_mcp_servers();
    benchmark::DoNotOptimize(views);
  }
}
BENCHMARK(BM_SidebarListOf50McpServers)->Unit(benchmark::kMillisecond);

}  // namespace
