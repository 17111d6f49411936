// The logger's cost per call: a plain line through the whole writer (redaction, day and
// size checks against the file kept open, one append; the folder holds 50 archives, swept
// only at the first line of a day), redaction of 1 KiB of text, and a structured event
// with 10 fields.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "infra/environment.h"
#include "infra/logger.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// A temporary HOME holding a logs folder with 50 files, removed at exit.
class BenchHome {
 public:
  BenchHome() {
    std::string pattern = (fs::temp_directory_path() / "halvet-log-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    home_.emplace("HOME", root_.string());
    profile_.emplace("HALVET_LOG_PROFILE", std::nullopt);
    const fs::path logs = root_ / "Documents" / "Halvet" / "logs";
    fs::create_directories(logs);
    for (int i = 0; i < 50; ++i) {
      std::ofstream(logs / ("app-20250301-0000" + std::to_string(10 + i) + "-size-" + std::to_string(i) + ".log"))
          << "[2025-03-01 00:00:00] [WARN] archived line\n";
    }
    halvet::reset_log_state_for_tests();
  }
  ~BenchHome() {
    home_.reset();
    profile_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

 private:
  fs::path root_;
  std::optional<halvet::ScopedEnv> home_;
  std::optional<halvet::ScopedEnv> profile_;
};

BenchHome& bench_home() {
  static BenchHome home;
  return home;
}

void BM_LogWriteLine(benchmark::State& state) {
  bench_home();
  const std::string message = "[rate_limit] request admitted: provider=openai model=gpt-4o dur_ms=123 attempt=1";
  for (auto _ : state) halvet::write_log_line(halvet::kLogWarn, message);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWriteLine)->Unit(benchmark::kMicrosecond);

std::string one_kib_text() {
  const std::string pieces[] = {
      "request to https://api.example.com/v1/chat/completions failed with status 429; ",
      "Authorization: Bearer sk-live-abcdef0123456789 retry in 2 s; ",
      "reading C:\\Users\\me\\Documents\\report.docx and /home/me/notes/today.md; ",
      "Cookie: sid=abc; theme=dark\\ ",
      "token count 1532 of 128000 budget, api_key=sk-test-1 ",
      "ordinary words about the quarterly report, caf\u00e9 na\u00efve \u65e5\u672c\u8a9e, nothing secret here. ",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < 1024; ++i) text += pieces[i % std::size(pieces)];
  text.resize(1024);
  // Keep the cut on a character boundary.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  return text;
}

void BM_LogRedact1KiB(benchmark::State& state) {
  const std::string text = one_kib_text();
  for (auto _ : state) benchmark::DoNotOptimize(halvet::redact_log_text(text, 1024));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_LogRedact1KiB)->Unit(benchmark::kMicrosecond);

void BM_LogEmitEvent10Fields(benchmark::State& state) {
  bench_home();
  const nlohmann::json fields = {
      {"provider", "openai"},
      {"status", "ok"},
      {"status_code", 200},
      {"dur_ms", 1834},
      {"attempt", 1},
      {"request_id", "req-7f3a9c"},
      {"endpoint_group", "chat"},
      {"provider_input_tokens", 15231},
      {"provider_output_tokens", 412},
      {"saw_stream_payload", true},
  };
  for (auto _ : state) halvet::emit_log_event(halvet::kLogInfo, "api.response", fields);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEmitEvent10Fields)->Unit(benchmark::kMicrosecond);

// The same event with HOME pointing at a regular file: filtering, redaction of the
// values, serialisation and the line's redaction and time stamp run, then the line stops
// where the app data root cannot be created. Separates the event's own cost from the
// file-system work every line shares.
void BM_LogEmitEvent10FieldsWithoutFile(benchmark::State& state) {
  bench_home();
  const auto home = halvet::env_get("HOME");
  const fs::path blocker = fs::path(*home) / "not-a-folder";
  std::ofstream(blocker) << "x";
  halvet::ScopedEnv no_home("HOME", blocker.string());
  const nlohmann::json fields = {
      {"provider", "openai"},
      {"status", "ok"},
      {"status_code", 200},
      {"dur_ms", 1834},
      {"attempt", 1},
      {"request_id", "req-7f3a9c"},
      {"endpoint_group", "chat"},
      {"provider_input_tokens", 15231},
      {"provider_output_tokens", 412},
      {"saw_stream_payload", true},
  };
  for (auto _ : state) halvet::emit_log_event(halvet::kLogInfo, "api.response", fields);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogEmitEvent10FieldsWithoutFile)->Unit(benchmark::kMicrosecond);

}  // namespace
