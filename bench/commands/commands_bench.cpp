// Command figures: taking the arguments of a five-argument command in process, and reading a
// 5 MiB text file and a 20 MiB image through the program's commands over loopback.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/chat_manager.h"
#include "main/commands/command_catalogue.h"
#include "main/program_commands.h"
#include "platform/shell/app.h"
#include "support/raw_http.h"
#include "support/scoped_env.h"
#include "../bench_shell_app.h"
#include "../loopback_answers.h"

namespace halvet_commands_bench {

using namespace halvet;
using halvet::testing::RawConnection;
using halvet_bench::LoopbackAnswer;
using halvet_bench::read_loopback_answer;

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
BENCHMARK(BM_CommandArgumentTaking);

using CommandsBenchApp = halvet_bench::BenchShellApp;

void run_file_command(benchmark::State& state, const std::string& command, const std::string& file_name,
                      char fill) {
  CommandsBenchApp bench;
  const std::filesystem::path file = bench.home / "w" / file_name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << std::string(static_cast<size_t>(state.range(0)) << 20, fill);
  const std::string request = bench.request(command, nlohmann::json{{"path", file.string()}}.dump());
  RawConnection connection(bench.app->port());
  std::string buffer;
  for (auto _ : state) {
    LoopbackAnswer answer;
    if (!connection.send(request) || !read_loopback_answer(connection.fd(), buffer, &answer) || answer.status != 200) {
      state.SkipWithError("command failed");
      break;
    }
    state.counters["answer_bytes"] = static_cast<double>(answer.body_size);
  }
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

}  // namespace halvet_commands_bench
