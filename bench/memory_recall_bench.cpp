// Long-term memory at scale: 5,000 sessions of 20 fragments (100,000 memories, 768-value
// vectors, mixed Chinese and English texts). Recall of one query (the query's recall text
// and the database work; the embedding request excluded) over 50 queries, with its p50; the
// row replacement of one 20-fragment session beside a bare fsync of the same folder; the
// parse of a 1 MiB chat.md; and the status the sidebar and every turn ask for.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "chat/semantic_memory/chat_fragments.h"
#include "chat/semantic_memory/memory_db.h"
#include "chat/semantic_memory/memory_indexing.h"
#include "chat/semantic_memory/memory_state.h"
#include "chat/semantic_memory/recall.h"
#include "infra/llm/embedding.h"
#include "runtime/prefs.h"
#include "support/scoped_env.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

constexpr int kMemoryBenchSessions = 5000;
constexpr int kMemoryBenchFragments = 20;
// Fragment, summary and query vectors all take this length, so they can be compared with one
// another.
constexpr std::size_t kMemoryBenchDims = 768;

const char* const kMemoryBenchWords[] = {"battery", "anode",   "zinc", "kiln", "ceramic", "patent", "revenue", "电池", "负极材料",
                              "专利检索", "陶瓷窑", "温度", "report", "spreadsheet", "市场分析", "v2.1", "2024"};

// The values are independent normal draws and the vector is not scaled to unit length; with 768
// values its length comes out near 28, the square root of 768.
std::vector<float> memory_bench_vector(std::mt19937& rng) {
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<float> v(kMemoryBenchDims);
  for (float& x : v) x = value(rng);
  return v;
}

std::string memory_bench_text(std::mt19937& rng, int words) {
  // The distribution includes both its ends, hence the size minus one. Adding a word to the list
  // changes the texts drawn from a given seed.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kMemoryBenchWords) - 1);
  std::string text;
  for (int i = 0; i < words; ++i) text += std::string(i ? " " : "") + kMemoryBenchWords[pick(rng)];
  return text;
}

// The generator is shared with the caller and advances with each text and vector, so a session's
// content depends on the seed and on what was drawn before it, not on the index alone.
IndexedSessionSnapshot memory_bench_session(std::mt19937& rng, int index) {
  IndexedSessionSnapshot s;
  s.session_id = "session-" + std::to_string(index);
  s.chat_path = "/bench/" + s.session_id + "/chat.md";
  s.title = memory_bench_text(rng, 3);
  s.skill_context = "deck-maker";
  char stamp[40];
  // Days stop at 28, so each month gives a valid date: index 27 becomes 2026-04-28T03. The three
  // remainders repeat together after 168 sessions, so many sessions share a stamp.
  std::snprintf(stamp, sizeof stamp, "2026-%02d-%02dT%02d:00:00+00:00", 1 + index % 12, 1 + index % 28, index % 24);
  s.created_at = s.updated_at = stamp;
  s.content_hash = std::to_string(index);
  // Reuses the title drawn above, so the title has to be set first.
  s.summary_text = "title: " + s.title + "\nsignals: " + memory_bench_text(rng, 14);
  s.summary_embedding = memory_bench_vector(rng);
  for (int f = 0; f < kMemoryBenchFragments; ++f) {
    const std::string user = memory_bench_text(rng, 12);
    const std::string assistant = memory_bench_text(rng, 60);
    // The fields are filled by position, so their order here must follow the fragment type's
    // declaration. The id joins session and fragment number, such as session-7:3, which keeps it
    // unique across sessions.
    s.fragments.push_back({s.session_id + ":" + std::to_string(f), s.session_id, f, user, assistant,
                           "User:\n" + user + "\n\nAssistant:\n" + assistant, memory_bench_vector(rng), s.created_at,
                           s.updated_at});
  }
  s.turn_count = kMemoryBenchFragments;
  return s;
}

// One home with the filled database, built once for all benchmarks.
struct MemoryBenchHome {
  fs::path home = fs::temp_directory_path() / "halvet-memory-bench";
  // Optional so that HOME changes only in the constructor body, once the folder has been emptied
  // and created.
  std::optional<ScopedEnv> env;
  MemoryBenchHome() {
    // The folder name is fixed, so the leftovers of an interrupted run are cleared before the
    // database is filled.
    fs::remove_all(home);
    fs::create_directories(home);
    // Comes before the preference and database calls, so that whatever they resolve through HOME
    // lands in this folder.
    env.emplace("HOME", home.string());
    (void)update_user_preferences([](UserPreferences& p) -> Status {
      p.semantic_memory_enabled = true;
      return ok();
    });
    auto db = open_session_memory_db();
    if (!db) throw std::runtime_error(db.error());
    // The fixed seed repeats the same draws on each run, so timings are compared over the same
    // data.
    std::mt19937 rng(11);
    // The fixture's own connection skips the flushes; the row writer's cost with them is
    // measured below on a connection of its own.
    (void)db->execute_batch("PRAGMA synchronous=OFF");
    // Each snapshot is built, written and dropped in turn, so the vectors of all 100,000 fragments
    // are never held in memory together.
    for (int i = 0; i < kMemoryBenchSessions; ++i) {
      if (auto written = replace_session_memory_rows(*db, memory_bench_session(rng, i)); !written)
        throw std::runtime_error(written.error());
    }
    (void)update_memory_state("ready", static_cast<std::uint64_t>(kMemoryBenchSessions) * kMemoryBenchFragments, std::nullopt);
  }
  ~MemoryBenchHome() {
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  // The first call fills the database and later calls return the same instance, which is destroyed
  // at exit. If the constructor throws, the next call builds it again.
  static MemoryBenchHome& get() {
    static MemoryBenchHome instance;
    return instance;
  }
};

void BM_MemoryRecall(benchmark::State& state) {
  // Must precede the opening of the database, which takes no path and relies on the HOME set by
  // this instance.
  MemoryBenchHome::get();
  auto db = open_session_memory_db();
  std::mt19937 rng(5);
  std::vector<std::pair<std::string, std::vector<float>>> queries;
  // Query texts and vectors are drawn before the loop, so generating them does not count; the seed
  // differs from the fixture's.
  for (int i = 0; i < 50; ++i) queries.emplace_back(memory_bench_text(rng, 6), memory_bench_vector(rng));
  std::vector<double> ms;
  for (auto _ : state) {
    for (const auto& [text, vector] : queries) {
      // The clock starts before the match query is built, so each sample covers both the text work
      // and the database work.
      const auto start = std::chrono::steady_clock::now();
      const MemoryRecallQuery query = build_fts_match_query(std::string_view(text), std::string_view("deck-maker"));
      auto recalled = recall_session_memory(*db, query, vector, 3);
      benchmark::DoNotOptimize(recalled);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  std::sort(ms.begin(), ms.end());
  // The single iteration leaves 50 samples, so this reads index 25, the upper of the two middle
  // values.
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
}
// The time reported by the framework covers all 50 queries together; the counters hold the figures
// for one query.
BENCHMARK(BM_MemoryRecall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_MemoryInsertSession(benchmark::State& state) {
  MemoryBenchHome::get();
  auto db = open_session_memory_db();
  std::mt19937 rng(9);
  // The fixture uses indices 0 to 4999, so session-5001 touches none of its sessions. The same
  // snapshot is written each time: the first write adds it and later ones replace it, so the row
  // count stays steady.
  const IndexedSessionSnapshot session = memory_bench_session(rng, kMemoryBenchSessions + 1);
  for (auto _ : state) {
    if (auto written = replace_session_memory_rows(*db, session); !written) state.SkipWithError(written.error().c_str());
  }
}
BENCHMARK(BM_MemoryInsertSession)->Unit(benchmark::kMillisecond);

// What one commit's flush costs on this disk, for comparison with the insert.
void BM_BareFsync(benchmark::State& state) {
  // The probe file lies in the benchmark home, so the flush goes to the same file system as the
  // database.
  const fs::path file = MemoryBenchHome::get().home / "fsync-probe";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  // Rewriting the one byte at offset 0 gives each fsync something new to flush without making the
  // file grow.
  for (auto _ : state) {
    (void)::pwrite(fd, "x", 1, 0);
    ::fsync(fd);
  }
  ::close(fd);
}
BENCHMARK(BM_BareFsync)->Unit(benchmark::kMillisecond);

// Works on a string in memory and takes no database, so it does not build the shared home.
void BM_ChatParseOneMiB(benchmark::State& state) {
  std::mt19937 rng(3);
  std::string chat = "# Bench\n\nCreated: 2026-03-01T09:00:00+00:00\nLast Updated: 2026-03-01T10:00:00+00:00\n\n";
  // Whole turns are appended until the text reaches 1,048,576 bytes, so it ends slightly above
  // that and never in the middle of a turn.
  while (chat.size() < (1u << 20))
    chat += "## [USER]\n" + memory_bench_text(rng, 30) + "\n\n## [ASSISTANT]\n" + memory_bench_text(rng, 200) + "\n\n";
  for (auto _ : state) {
    auto parsed = parse_chat_markdown_fragments("s", "/bench/chat.md", chat, std::nullopt, std::nullopt);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ChatParseOneMiB)->Unit(benchmark::kMillisecond);

void BM_MemoryStatus(benchmark::State& state) {
  // Makes sure the status is asked of the filled database, with the memory preference switched on
  // and the state set to ready, even when this benchmark is run alone.
  MemoryBenchHome::get();
  for (auto _ : state) {
    auto status = semantic_memory_status();
    if (!status) state.SkipWithError(status.error().c_str());
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_MemoryStatus)->Unit(benchmark::kMillisecond);

}  // namespace
