// Command figures: taking the arguments of a five-argument command in process, reading a
// 5 MiB text file and a 20 MiB image through the program's commands over loopback, and the
// latency of the running-request listing while 200 output-summary calls are in flight.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/requests/running_registry.h"
#include "chat/requests/chat_manager.h"
#include "main/commands/command_catalogue.h"
#include "main/program_commands.h"
#include "platform/shell/app.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "../bench_shell_app.h"
#include "../loopback_answers.h"
#include "loopback_command_runs.h"

namespace halvet_commands_bench {

using namespace halvet;
using halvet::testing::RawConnection;
using halvet_bench::LoopbackAnswer;
using halvet_bench::read_loopback_answer;

// GCC 12 takes the payload's empty byte string for uninitialised on the path where a call in
// the invocation's initializer below throws.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// A five-argument row: the file-locating arguments, all of them sent.
void BM_CommandArgumentTaking(benchmark::State& state) {
  commands::CatalogueRow row{"bench_locate_file", commands::CommandKind::sync, "bench",
                             {commands::CommandParam{"path", commands::ParamKind::text, true},
                              commands::CommandParam{"baseDir", commands::ParamKind::text, false},
                              commands::CommandParam{"baseDirs", commands::ParamKind::text_list, false},
                              commands::CommandParam{"baseRefs", commands::ParamKind::text_list, false},
                              commands::CommandParam{"sessionId", commands::ParamKind::text, false}}};
  shell::CommandInvocation invocation{
      .name = "bench_locate_file",
      .payload = {.is_bytes = false,
                  .json = std::make_shared<const nlohmann::json>(nlohmann::json{
                      {"path", "out/report.md"},
                      {"baseDir", "/home/user/Documents/Halvet/sessions/s1"},
                      {"baseDirs", {"/home/user/a", "/home/user/b", "/home/user/c"}},
                      {"baseRefs", {"@session/out/a.md", "/home/user/b/c.txt"}},
                      {"sessionId", "s1"}})},
      .window_label = "main",
      .responder = shell::CommandResponder(nullptr),
      .core = nullptr,
      .stop = {}};
  const commands::CommandArgs args(invocation);
  for (auto _ : state) {
    Status taken = commands::take_declared_arguments(row, args);
    if (!taken) {
      state.SkipWithError(taken.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(taken);
  }
}
#pragma GCC diagnostic pop
BENCHMARK(BM_CommandArgumentTaking);

using CommandsBenchApp = halvet_bench::BenchShellApp;

void run_file_command(benchmark::State& state, const std::string& command, const std::string& file_name,
                      char fill) {
  CommandsBenchApp bench;
  const std::filesystem::path file = bench.home / "w" / file_name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(static_cast<size_t>(state.range(0)) << 20, fill);
  halvet_bench::run_loopback_command(state, bench.app->port(),
                                     bench.request(command, nlohmann::json{{"path", file.string()}}.dump()));
}

void BM_ReadFileContentOverLoopback(benchmark::State& state) {
  run_file_command(state, "read_file_content", "notes.txt", 'a');
}
BENCHMARK(BM_ReadFileContentOverLoopback)->ArgName("MiB")->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadLocalImagePreviewOverLoopback(benchmark::State& state) {
  run_file_command(state, "read_local_image_preview", "photo.png", '\x89');
}
BENCHMARK(BM_ReadLocalImagePreviewOverLoopback)
    ->ArgName("MiB")
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The listing's latency over its own connection, eight requests running, while 200 threads
// each keep one get_session_outputs_summary call in flight on a connection of their own.
// Timing starts once every one of the 200 has had an answer, so all of them are running.
void BM_GetRunningRequestsWhileSummariesRun(benchmark::State& state) {
  CommandsBenchApp bench;
  ScopedEnv limit("AGENT_MAX_CONCURRENT_TASKS", "8");
  for (int i = 0; i < 8; ++i) {
    if (!register_running_request(*bench.manager, "r" + std::to_string(i), "s" + std::to_string(i), {})) {
      state.SkipWithError("admission failed");
      return;
    }
  }
  constexpr int kLoad = 200;
  std::atomic<bool> done = false;
  std::atomic<std::uint64_t> summaries = 0;
  std::atomic<int> answered = 0;   // load threads with one answer behind them
  std::atomic<int> failed = 0;     // load threads whose connection ended
  std::vector<std::thread> load;
  for (int i = 0; i < kLoad; ++i) {
    load.emplace_back([&, i] {
      RawConnection calls(bench.app->port());
      const std::string summary =
          bench.request("get_session_outputs_summary", nlohmann::json{{"force", i % 2 == 0}}.dump());
      std::string buffer;
      bool first = true;
      while (!done) {
        if (!calls.send(summary) || !read_loopback_answer(calls.fd(), buffer)) {
          ++failed;
          return;
        }
        ++summaries;
        if (std::exchange(first, false)) ++answered;
      }
    });
  }
  while (answered.load() + failed.load() < kLoad) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (failed.load() > 0) {
    done = true;
    for (auto& thread : load) thread.join();
    state.SkipWithError("a summary connection ended");
    return;
  }
  const std::uint64_t summaries_before = summaries.load();
  RawConnection connection(bench.app->port());
  const std::string request = bench.request("get_running_requests", "{}");
  std::string buffer;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    LoopbackAnswer answer;
    if (!connection.send(request) || !read_loopback_answer(connection.fd(), buffer, &answer) || answer.status != 200) {
      state.SkipWithError("listing failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  const std::uint64_t summaries_during = summaries.load() - summaries_before;
  const int ended = failed.load();
  done = true;
  for (auto& thread : load) thread.join();
  if (ended > 0) state.SkipWithError("a summary connection ended while the listing was timed");
  std::ranges::sort(micros);
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
  // Summary calls answered while the listing was timed.
  state.counters["summary_calls"] = static_cast<double>(summaries_during);
}
BENCHMARK(BM_GetRunningRequestsWhileSummariesRun)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace halvet_commands_bench
