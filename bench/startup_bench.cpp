// Time from process start to the ready event of the loop, with the interim services.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "infra/environment.h"
#include "platform/process.h"

namespace {

// A file that does not exist yet gives an empty string, so the caller can poll the log before the
// process has created it.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void BM_StartToRunReady(benchmark::State& state) {
  // The program is expected in the same folder as the running benchmark binary, whatever the
  // working directory is.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "halvet";
  std::vector<double> millis;
  for (auto _ : state) {
    // Each pass needs a new home: a log left by an earlier pass would already hold run_ready and
    // end the wait at once.
    const auto home = std::filesystem::temp_directory_path() / ("halvet-bench-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(home / "run");
    // Sets mode 0700, which the XDG base directory specification requires of the runtime
    // directory.
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    auto env = halvet::env_snapshot();
    env["HOME"] = home.string();
    env["XDG_RUNTIME_DIR"] = (home / "run").string();
    env["XDG_DATA_HOME"] = (home / "data").string();
    env["HALVET_SHELL_PORT"] = "0";
    env["HALVET_LOG_PROFILE"] = "debug";
    halvet::platform::SpawnOptions options;
    options.argv = {exe.string(), "--no-browser"};
    options.env = env;
    const auto log = home / "Documents" / "Halvet" / "logs" / "app.log";
    // Taken before the spawn, so creating the process counts as part of the start.
    const auto start = std::chrono::steady_clock::now();
    auto process = halvet::platform::Process::spawn(options);
    if (!process) {
      state.SkipWithError(process.error().c_str());
      break;
    }
    bool ready = false;
    // Polls about every millisecond for at most ten seconds, measured from the start.
    while (!ready && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
      ready = slurp(log).find("\"run_ready\"") != std::string::npos;
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Recorded before the shutdown. The benchmark's own time also covers the stop and the
    // clean-up, so the counters below are the startup figures.
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    (void)process->kill_group(SIGTERM);
    // The process should have ended before its home is deleted, or it could still be writing
    // there.
    process->wait_for(std::chrono::seconds(10));
    std::filesystem::remove_all(home);
    if (!ready) {
      state.SkipWithError("no run_ready line");
      break;
    }
  }
  if (!millis.empty()) {
    std::sort(millis.begin(), millis.end());
    // With seven samples this is index 3, the fourth smallest; an even count would give the upper
    // of the two middle values.
    state.counters["median_ms"] = millis[millis.size() / 2];
    state.counters["max_ms"] = millis.back();
  }
}
BENCHMARK(BM_StartToRunReady)->Iterations(7)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
