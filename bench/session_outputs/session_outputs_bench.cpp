// The session outputs index at scale: collecting 200 sessions of 50 files each (a fifth of
// them in pruned folders) with a warm file cache, a summary served from memory, the list
// written from 10,000 entries, and a first 200 KB Office thumbnail. Figures are printed,
// never asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "runtime/app_paths.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session/stored_chat.h"
#include "runtime/session_outputs/output_thumbnails.h"
#include "runtime/session_outputs/outputs_index.h"
#include "runtime/session_outputs/session_outputs.h"
#include "support/scoped_env.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// A private home with 200 sessions of 50 files: 40 deliverables and 10 under tool_results.
struct OutputsHome {
  fs::path root = fs::temp_directory_path() / ("halvet-bench-outputs-" + std::to_string(::getpid()));
  std::unique_ptr<ScopedEnv> home;
  OutputsHome() {
    fs::remove_all(root);
    fs::create_directories(root);
    // HOME must change before sessions_dir() is called below, so that the sessions and the index
    // land under root and not in the user's own home.
    home = std::make_unique<ScopedEnv>("HOME", root.string());
    std::vector<SessionIndexEntry> index;
    const fs::path sessions = *sessions_dir();
    for (int s = 0; s < 200; ++s) {
      const std::string id = "bench-" + std::to_string(s);
      const fs::path dir = sessions / id;
      fs::create_directories(dir / "outputs" / "documents");
      fs::create_directories(dir / "tool_results");
      StoredChatSession chat;
      chat.id = id;
      chat.title = "Session " + std::to_string(s);
      (void)write_stored_chat_session(dir / "chat.session.json", chat);
      // Each file holds only the digits of its number, one or two bytes. The 200 sessions get 200
      // * 40 = 8,000 of these and 200 * 10 = 2,000 tool results, so the cost is in the number of
      // files, not in their content.
      for (int f = 0; f < 40; ++f) std::ofstream(dir / "outputs" / "documents" / ("doc" + std::to_string(f) + ".pdf")) << f;
      for (int f = 0; f < 10; ++f) std::ofstream(dir / "tool_results" / ("r" + std::to_string(f) + ".txt")) << f;
      SessionIndexEntry entry;
      entry.id = id;
      entry.title = chat.title;
      index.push_back(entry);
    }
    (void)write_sessions_index(index);
    // The deck lies directly in the folder of bench-0, outside outputs. Its thumbnail part is 200
    // * 1024 = 204,800 bytes of the letter j: it has the size of an image but not the format of
    // one.
    testing::write_zip(sessions / "bench-0" / "deck.pptx",
                       {{"ppt/presentation.xml", "<p/>"}, {"docProps/thumbnail.jpeg", std::string(200 * 1024, 'j')}});
  }
};

// Made once per process and removed at exit.
OutputsHome& outputs_home() {
  // The pointer is not deleted, so the ScopedEnv inside it lives on and HOME stays redirected for
  // all later benchmarks of the process.
  static OutputsHome* home = [] {
    auto* made = new OutputsHome();
    // The handler captures nothing, as std::atexit takes a plain function pointer, so it builds
    // the path again from the process id. The expression must match the one that sets root, or the
    // folder stays behind.
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("halvet-bench-outputs-" + std::to_string(::getpid()))); });
    return made;
  }();
  return *home;
}

void BM_CollectSessionOutputsWarm(benchmark::State& state) {
  // Called for its effect alone: the first call builds the tree and redirects HOME, which must
  // happen before anything is collected.
  outputs_home();
  (void)collect_session_outputs();  // warms the file cache
  std::size_t entries = 0;
  for (auto _ : state) {
    auto collected = collect_session_outputs();
    // A failed collection counts as 0, so the counter printed after the loop shows whether the
    // last pass found the files.
    entries = collected ? collected->entries.size() : 0;
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_CollectSessionOutputsWarm)->Unit(benchmark::kMillisecond);

void BM_SummaryFromMemory(benchmark::State& state) {
  outputs_home();
  (void)load_or_rebuild_session_outputs_index(true);
  // The rebuild ran before the loop, so the timed part is fetching the listing and serializing its
  // summary.
  for (auto _ : state) {
    auto listing = load_session_outputs_index_or_schedule_rebuild(false);
    benchmark::DoNotOptimize(serialize_outputs_summary(*listing));
  }
}
BENCHMARK(BM_SummaryFromMemory)->Unit(benchmark::kMicrosecond);

void BM_ListFrom10000Entries(benchmark::State& state) {
  SessionOutputsListing listing;
  for (int i = 0; i < 10'000; ++i) {
    // These entries exist in memory only. The session ids repeat every 200 entries, 50 entries to
    // an id: i = 0 and i = 200 both give s0.
    listing.index.entries.push_back({"s" + std::to_string(i % 200), "Session", "doc.pdf", "outputs/documents/doc.pdf",
                                     "/home/u/Documents/Halvet/sessions/s/outputs/documents/doc.pdf", 1234, "pdf",
                                     static_cast<std::uint64_t>(i), std::string("filesystem"), std::nullopt});
  }
  for (auto _ : state) {
    std::string out = "[";
    for (const auto& entry : listing.index.entries) {
      // The string starts as "[" with size 1, so the comma is left out before the first entry
      // only.
      if (out.size() > 1) out += ',';
      out += serialize_session_output_file(entry, false);
    }
    out += ']';
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ListFrom10000Entries)->Unit(benchmark::kMillisecond);

void BM_FirstThumbnail200KB(benchmark::State& state) {
  // The fixture has to exist before the next line, since sessions_dir() follows the HOME it sets.
  OutputsHome& home = outputs_home();
  const fs::path cache = *sessions_dir() / "bench-0" / ".output_thumbnails";
  (void)home;
  for (auto _ : state) {
    state.PauseTiming();
    // The cache is removed with the timer stopped, so each timed call has to build the preview and
    // cannot find that of the call before.
    fs::remove_all(cache);
    state.ResumeTiming();
    auto preview = build_output_thumbnail_preview("bench-0", "deck.pptx");
    benchmark::DoNotOptimize(preview);
  }
}
BENCHMARK(BM_FirstThumbnail200KB)->Unit(benchmark::kMillisecond);

}  // namespace
