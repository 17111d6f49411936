// Telemetry costs: one track_event against a queue of 5,000 rows (the WAL commit of the
// insert, the count and the trim check included; p50 and p99 over single calls), one flush
// of 50 events to a loopback tracking stub, and the stat tool's range over 500 sessions of
// 400 usage events each.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <httplib.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "infra/sqlite.h"
#include "runtime/service_env.h"
#include "runtime/session/sessions_index.h"
#include "support/scoped_env.h"
#include "telemetry/queue.h"
#include "telemetry/session_usage.h"
#include "telemetry/sink.h"
#include "telemetry/stat_tool.h"
#include "telemetry/telemetry.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// A private HOME with telemetry started (no batcher: the benchmarks drive the flushes).
struct TelemetryHome {
  // Named after the benchmark and the process id, so benchmarks and parallel runs do not share a
  // folder.
  fs::path home;
  // Held through a pointer so that the destructor can end the override at a chosen point, before
  // the folder is removed.
  std::unique_ptr<ScopedEnv> home_env;

  // Clears leftovers at the same path, then points HOME at the folder, then resets the telemetry
  // state. Telemetry is not started here, which leaves a benchmark room to set up its environment
  // before it calls start().
  explicit TelemetryHome(const std::string& name) {
    home = fs::temp_directory_path() / ("halvet-bench-telemetry-" + name + "-" + std::to_string(::getpid()));
    fs::remove_all(home);
    home_env = std::make_unique<ScopedEnv>("HOME", home.string());
    reset_telemetry_for_tests();
  }
  // Resets telemetry while HOME still names the private folder, then drops the override, and
  // deletes the files last.
  ~TelemetryHome() {
    reset_telemetry_for_tests();
    home_env.reset();
    fs::remove_all(home);
  }
  // Without the batcher, queued events wait for an explicit flush. A failed start is only printed,
  // and the benchmark carries on.
  void start() {
    TelemetryInitOptions options;
    options.start_batcher = false;
    if (!init_telemetry(options)) std::fprintf(stderr, "telemetry did not start\n");
  }
  // Inserts straight into telemetry_queue without creating the table, so the caller runs start()
  // first. All rows hold the same event.
  void seed(int rows) {
    auto db = sqlite::Database::open(home / "Documents" / "Halvet" / kTelemetryQueueFile);
    // One transaction around all the inserts means one commit instead of one per row, which keeps
    // seeding 5,000 rows quick.
    auto tx = sqlite::Transaction::begin(*db);
    const TelemetryEvent event = build_telemetry_event("seed", "d", "r", std::nullopt, "us", Json{{"n", 1}});
    for (int i = 0; i < rows; ++i) (void)db->execute("INSERT INTO telemetry_queue (event_json) VALUES (?1)", *event.to_stored_json());
    (void)tx->commit();
  }
};

// Takes the samples by value because it sorts them. The index is p times the count, cut to a whole
// number and capped at the last element: 1,000 samples with p = 0.99 give index 990, and p = 1
// would give 1,000, capped to 999. No samples give 0.
double percentile_ms(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, static_cast<std::size_t>(p * static_cast<double>(samples.size())))];
}

void BM_TrackEventOn5000Rows(benchmark::State& state) {
  TelemetryHome home("track");
  home.start();
  home.seed(5000);
  std::vector<double> samples;
  for (auto _ : state) {
    // Each call is timed on its own because the framework's figure is an average, which cannot
    // yield percentiles. Building the Json argument falls inside the sample.
    const auto started = std::chrono::steady_clock::now();
    track_event("chat.completed", "session-1", Json{{"model_id", "m"}, {"step", 3}, {"dur_ms", 1200}});
    samples.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
  }
  state.counters["p50_ms"] = percentile_ms(samples, 0.50);
  state.counters["p99_ms"] = percentile_ms(samples, 0.99);
}
BENCHMARK(BM_TrackEventOn5000Rows)->Unit(benchmark::kMillisecond)->Iterations(1000);

void BM_FlushFiftyEventsToStub(benchmark::State& state) {
  TelemetryHome home("flush");
  httplib::Server server;
  server.Post("/halvet/tracking/add", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  // Binding before the thread starts makes the chosen port known here, where the service address
  // needs it. listen_after_bind blocks, hence the separate thread.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The variable must be set before the environments are reloaded, and the us environment selected
  // before telemetry starts. Declared after home, it is also undone before home is torn down.
  ScopedEnv domain("HALVET_ENV_US_HALVET_SERVICE_DOMAIN", "http://127.0.0.1:" + std::to_string(port));
  reload_service_environments_for_tests();
  select_environment(AuthEnv::us);
  home.start();
  const TelemetrySink sink{build_telemetry_http_client().value()};
  for (auto _ : state) {
    // Queueing is kept out of the measured time. Each pass queues 50 events, the same number as
    // the flush limit.
    state.PauseTiming();
    for (int i = 0; i < 50; ++i) track_event("ui.button_click", std::nullopt, Json{{"id", i}});
    state.ResumeTiming();
    if (!flush_telemetry_batch(sink, 50)) state.SkipWithError("nothing was flushed");
  }
  // Stopping the server lets listen_after_bind return. The join must follow, since destroying a
  // joinable std::thread ends the process.
  server.stop();
  serving.join();
}
BENCHMARK(BM_FlushFiftyEventsToStub)->Unit(benchmark::kMillisecond)->Iterations(20);

// Writes 500 folders of 400 lines, 200,000 events in all, before the timed loop. This benchmark
// never calls start(), as it works on session files and not on the queue.
void BM_StatRangeOver500Sessions(benchmark::State& state) {
  TelemetryHome home("stat");
  const fs::path root = home.home / "Documents" / "Halvet" / "sessions";
  std::vector<SessionIndexEntry> index;
  const std::uint64_t base_ms = 1'797'000'000'000ULL;  // December 2026
  for (int s = 0; s < 500; ++s) {
    const std::string id = "session-" + std::to_string(s);
    fs::create_directories(root / id);
    std::string lines;
    for (int e = 0; e < 400; ++e) {
      SessionUsageEvent event;
      event.type = e % 2 == 0 ? SessionUsageEvent::Type::payload_sent : SessionUsageEvent::Type::response_completed;
      event.session_id = id;
      // Two neighbouring events share a request: e = 6 is the payload_sent and e = 7 the
      // response_completed of r3, which gives 200 requests per session.
      event.request_id = "r" + std::to_string(e / 2);
      // Sessions start 1,000 ms apart and span 400 ms each, so they do not overlap: event 7 of
      // session 2 is at base_ms + 2007. The last event is under nine minutes after the base, well
      // inside the queried range.
      event.timestamp_ms = base_ms + static_cast<std::uint64_t>(s * 1000 + e);
      event.provider = "openai";
      event.model = "gpt";
      event.provider_input_tokens = 100;
      event.provider_output_tokens = 20;
      lines += *event.to_json_line() + "\n";
    }
    std::FILE* f = std::fopen((root / id / kSessionUsageEventsFile).c_str(), "wb");
    std::fwrite(lines.data(), 1, lines.size(), f);
    std::fclose(f);
    index.push_back(SessionIndexEntry{.id = id});
  }
  (void)write_sessions_index(index);
  const Json args{{"scope", "range"}, {"from_date", "2026-01-01"}, {"to_date", "2027-12-31"}};
  for (auto _ : state) {
    // The call is made as session-0, so a count of 500 shows that the range scope reached beyond
    // the calling session.
    auto result = run_stat_tool("session-0", args);
    if (!result || (*result)["sessions"] != 500) state.SkipWithError("stat failed");
  }
}
BENCHMARK(BM_StatRangeOver500Sessions)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
