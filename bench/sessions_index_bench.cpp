// The session list on a large sessions root: 10,000 session folders, each with a stored
// chat of 20 short messages. The fast list (one index read), the full rebuild and the
// reconcile of an up-to-date index (every chat read), one save of a chat, and the search
// of a session tree of 50,000 files for the one file with a given path tail.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "runtime/local_files/local_path_resolution.h"
#include "runtime/session/chat_store.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session/stored_chat.h"
#include "support/scoped_env.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

constexpr int kSessions = 10000;
constexpr int kMessages = 20;

StoredChatSession bench_chat(int n, std::uint64_t updated) {
  StoredChatSession s;
  s.id = "session-" + std::to_string(n);
  s.title = "Session " + std::to_string(n);
  s.created_at = 1767225600000ULL + static_cast<std::uint64_t>(n);
  s.updated_at = updated;
  for (int i = 0; i < kMessages; ++i) {
    s.messages.push_back(Json{{"id", "m" + std::to_string(i)},
                              {"role", i % 2 == 0 ? "user" : "assistant"},
                              {"content", "A short message number " + std::to_string(i) + "."}});
  }
  return s;
}

// A private HOME holding the sessions root, made once and removed at exit.
struct IndexFixture {
  fs::path home;
  std::unique_ptr<ScopedEnv> home_env;
  SessionTable table;

  IndexFixture() {
    home = fs::temp_directory_path() / ("halvet-bench-sessions-" + std::to_string(::getpid()));
    home_env = std::make_unique<ScopedEnv>("HOME", home.string());
    const fs::path root = home / "Documents" / "Halvet" / "sessions";
    for (int n = 0; n < kSessions; ++n) {
      const StoredChatSession s = bench_chat(n, s_updated(n));
      const fs::path folder = root / ("2026_" + s.id);
      fs::create_directories(folder);
      std::ofstream(folder / kStoredChatFileName, std::ios::binary) << serialize_stored_chat_session(s);
    }
    if (auto rows = rebuild_sessions_index(); !rows || rows->size() != kSessions) {
      std::fprintf(stderr, "sessions index fixture failed\n");
      std::abort();
    }
  }
  ~IndexFixture() {
    home_env.reset();
    std::error_code ec;
    fs::remove_all(home, ec);
  }
  static std::uint64_t s_updated(int n) { return 1767225600000ULL + 1000ULL * static_cast<std::uint64_t>(n); }
};

IndexFixture& index_fixture() {
  static IndexFixture f;
  return f;
}

void BM_ListSessionsFast(benchmark::State& state) {
  index_fixture();
  for (auto _ : state) {
    auto rows = list_sessions_fast();
    if (!rows || rows->size() != kSessions) state.SkipWithError("fast list failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListSessionsFast)->Unit(benchmark::kMillisecond);

void BM_RebuildSessionsIndex(benchmark::State& state) {
  index_fixture();
  for (auto _ : state) {
    auto rows = rebuild_sessions_index();
    if (!rows || rows->size() != kSessions) state.SkipWithError("rebuild failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RebuildSessionsIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReconcileUpToDateIndex(benchmark::State& state) {
  index_fixture();
  for (auto _ : state) {
    auto rows = reconcile_sessions_index();
    if (!rows || rows->size() != kSessions) state.SkipWithError("reconcile failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReconcileUpToDateIndex)->Unit(benchmark::kMillisecond)->Iterations(3);

// One save of an existing session: folder lookup, chat file, index read-modify-write.
void BM_SaveChatSession(benchmark::State& state) {
  IndexFixture& f = index_fixture();
  std::uint64_t updated = IndexFixture::s_updated(kSessions);
  for (auto _ : state) {
    auto entry = save_chat_session_files(f.table, bench_chat(kSessions / 2, ++updated));
    if (!entry) state.SkipWithError("save failed");
    benchmark::DoNotOptimize(entry);
  }
}
BENCHMARK(BM_SaveChatSession)->Unit(benchmark::kMillisecond);

// A session folder of 50 folders with 1,000 files each, and one file whose tail is
// searched for.
struct FileTree {
  fs::path root;
  FileTree() {
    root = fs::temp_directory_path() / ("halvet-bench-tree-" + std::to_string(::getpid()));
    for (int d = 0; d < 50; ++d) {
      const fs::path dir = root / ("dir-" + std::to_string(d)) / "nested";
      fs::create_directories(dir);
      for (int f = 0; f < 1000; ++f) std::ofstream(dir / ("file-" + std::to_string(f) + ".txt")) << "x";
    }
    fs::create_directories(root / "dir-25" / "reports" / "q4");
    std::ofstream(root / "dir-25" / "reports" / "q4" / "summary.csv") << "x";
  }
  ~FileTree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_FindUniqueFileBySuffix(benchmark::State& state) {
  static FileTree tree;
  for (auto _ : state) {
    auto found = find_unique_file_by_suffix(tree.root, fs::path("reports") / "q4" / "summary.csv");
    if (!found) state.SkipWithError("suffix search found nothing");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_FindUniqueFileBySuffix)->Unit(benchmark::kMillisecond);

}  // namespace
