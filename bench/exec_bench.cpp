// The exec tool's costs: a foreground /bin/true through the whole tool with a
// pre-approving wait, 1 GiB through a foreground stdout (throughput and peak memory
// growth), fifty background processes printing 5 MB/s each for ten seconds (CPU of
// the output pumps, in percent of one core), and one record persisted into a registry of
// 200 records (read, upsert, write with fsync).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/exec/exec_foreground.h"
#include "tools/exec/exec_processes.h"
#include "tools/exec/exec_registry.h"
#include "tools/exec/exec_tool.h"
#include "tools/approval/tool_mutation.h"
#include "tools/dispatch/tool_dispatch.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

struct ExecBenchHome {
  ExecBenchHome() {
    std::string pattern = (fs::temp_directory_path() / "halvet-exec-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
    home.emplace("HOME", path.string());
    session.session_id = "bench";
    session.folder = path / "Documents" / "Halvet" / "sessions" / "bench";
    fs::create_directories(session.folder);
    sessions.sessions.emplace("bench", copy_live_session_runtime(session));
    ApprovalHooks hooks;
    hooks.request_permission_mode = [](ChatManager*, std::string_view) -> Result<PermissionMode> {
      return PermissionMode::full_access;
    };
    set_approval_hooks(std::move(hooks));
  }
  ~ExecBenchHome() {
    set_approval_hooks({});
    home.reset();
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
  std::optional<ScopedEnv> home;
  LiveSessionRuntime session;
  SessionTable sessions;
};

long exec_bench_peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// The read and write calls of this process so far (/proc/self/io: syscr, syscw).
std::pair<double, double> exec_bench_io_calls() {
  std::ifstream io("/proc/self/io");
  double reads = 0, writes = 0;
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("syscr:")) reads = std::stod(line.substr(6));
    if (line.starts_with("syscw:")) writes = std::stod(line.substr(6));
  }
  return {reads, writes};
}

// The CPUs this process may not run on, as a taskset list ("" when it may run on all), so
// the writers of the pump benchmark stay off the pump's core.
std::string exec_bench_other_cpus() {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (::sched_getaffinity(0, sizeof own, &own) != 0) return "";
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::string list;
  for (long cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<int>(cpu), &own)) continue;
    if (!list.empty()) list += ",";
    list += std::to_string(cpu);
  }
  return list;
}

// CPU time of this process alone, every thread (the pumps' readers), never its children.
double exec_bench_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void BM_ExecForegroundTrue(benchmark::State& state) {
  ExecBenchHome bench;
  ExecRuntimeState table;
  ExecToolCall call;
  call.sessions = &bench.sessions;
  call.session_id = "bench";
  call.session = &bench.session;
  call.request_id = "r";
  call.tool_call_id = "c";
  call.arguments = {{"action", "run"}, {"command", "/bin/true"}};
  for (auto _ : state) {
    auto result = execute_exec_tool(call, table);
    if (!result) state.SkipWithError(result.error().c_str());
  }
}
BENCHMARK(BM_ExecForegroundTrue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ExecForegroundGigabyte(benchmark::State& state) {
  ExecBenchHome bench;
  ExecRunPlan plan;
  plan.command = "head";
  plan.args = {"-c", "1073741824", "/dev/zero"};
  plan.folder = {"@session", bench.session.folder.native(), bench.session.folder.native()};
  plan.timeout_sec = 600;
  const long before = exec_bench_peak_rss_kib();
  for (auto _ : state) {
    auto result = run_foreground_command(bench.session, "r", "c", plan, {});
    if (!result) state.SkipWithError(result.error().substr(0, 200).c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1LL << 30));
  state.counters["peak_rss_growth_mib"] = static_cast<double>(exec_bench_peak_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_ExecForegroundGigabyte)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ExecBackgroundPumps(benchmark::State& state) {
  ExecBenchHome bench;
  for (auto _ : state) {
    ExecRuntimeState table;
    ExecRunPlan plan;
    // One long-lived writer per process paced on an absolute 10 ms schedule (50,000 bytes
    // per tick), so a late tick catches up and no per-chunk fork slows the rate.
    // When this process is pinned, the writers run on the other CPUs (through taskset), so
    // the pumps' core carries the pumps alone.
    plan.command = "perl";
    plan.args = {"-MTime::HiRes=time,sleep", "-e",
                 "my $b = \"\\0\" x 50000; my $t = time; "
                 "while (1) { syswrite(STDOUT, $b) or exit 0; $t += 0.01; my $d = $t - time; sleep($d) if $d > 0 }"};
    if (const std::string others = exec_bench_other_cpus(); !others.empty()) {
      plan.args.insert(plan.args.begin(), {"-c", others, "perl"});
      plan.command = "taskset";
    }
    plan.background = true;
    plan.folder = {"@session", bench.session.folder.native(), bench.session.folder.native()};
    for (int i = 0; i < 50; ++i) {
      auto started = start_background_exec_process(table, bench.session, {"bench", "r", "c" + std::to_string(i)}, plan);
      if (!started) state.SkipWithError(started.error().c_str());
    }
    const double cpu_before = exec_bench_cpu_seconds();
    const auto io_before = exec_bench_io_calls();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double cpu = exec_bench_cpu_seconds() - cpu_before;
    const auto io_after = exec_bench_io_calls();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    std::uint64_t bytes = 0;
    {
      std::lock_guard lock(table.mutex);
      for (const auto& [id, p] : table.processes_by_id) bytes += p->stdout_capture->total_bytes.load();
    }
    state.counters["pump_cpu_percent_of_core"] = 100.0 * cpu / wall;
    state.counters["mb_per_s_per_process"] = static_cast<double>(bytes) / 50.0 / wall / 1e6;
    state.counters["reads_per_s"] = (io_after.first - io_before.first) / wall;
    state.counters["writes_per_s"] = (io_after.second - io_before.second) / wall;
    stop_all_exec_processes(table);
  }
}
BENCHMARK(BM_ExecBackgroundPumps)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ExecPersistInto200Records(benchmark::State& state) {
  ExecBenchHome bench;
  PersistedExecRegistry registry;
  for (int i = 0; i < 200; ++i) {
    PersistedExecRecord r;
    r.process_id = "exec-" + std::to_string(i);
    r.session_id = "bench";
    r.command = "sleep";
    r.args = {"30"};
    r.cwd_ref = "@session";
    r.cwd_path = bench.session.folder.native();
    r.started_at_ms = 1;
    r.last_seen_at_ms = static_cast<std::uint64_t>(i);
    r.status = "running";
    registry.processes.push_back(std::move(r));
  }
  if (!write_exec_registry(registry)) state.SkipWithError("registry write failed");
  PersistedExecRecord record = registry.processes.front();
  for (auto _ : state) {
    ++record.last_seen_at_ms;
    auto updated = update_exec_registry([&](PersistedExecRegistry& current) {
      upsert_exec_registry_record(current.processes, record);
      return true;
    });
    if (!updated) state.SkipWithError(updated.error().c_str());
  }
}
BENCHMARK(BM_ExecPersistInto200Records)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
