// The session record's save after every tool call, its restore when a session opens, and
// the copy a turn or command takes: a large record with 256 tool outputs, 128 persistent
// files, 500 provenance records, 200 image assets and 100 mounts.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "runtime/session/live_session.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// Fills one large session record and times saving it, building it again from its folder and
// copying it. The constructor makes the folders, builds an empty runtime on them and then writes
// straight into its maps and lists. The benchmarks share this one fixture: save and restore work
// on their own copy of the record, while the copy benchmark reads it in place. Restore saves
// first, so it does not depend on the save benchmark having run.
struct RuntimeFixture {
  fs::path root;
  fs::path session;
  LiveSessionRuntime runtime;

  RuntimeFixture() {
    root = fs::temp_directory_path() / ("halvet-bench-runtime-" + std::to_string(::getpid()));
    session = root / "session";
    fs::create_directories(session / "outputs");
    fs::create_directories(session / "files");
    fs::create_directories(root / "mounts");
    // Restore passes these same arguments, so that it opens the record saved for this session.
    runtime = build_live_session_runtime("bench", "session", session, std::string("Bench"));

    // Adding i gives the entries of one group increasing millisecond stamps: the first tool output
    // gets base, the last base + 255.
    const std::uint64_t base = 1767225600000ULL;
    // Creates a one-byte file, then enters the handle in two maps under the same name. The keys
    // must agree, as the name is all that ties the metadata to its handle.
    auto add_handle = [&](PathHandleKind kind, const std::string& name, const fs::path& file, std::uint64_t at) {
      std::ofstream(file) << "x";
      runtime.path_handles[name] = PathHandleEntry{file, kind, true, kind == PathHandleKind::persistent_file, false};
      PathHandleMetadata meta;
      meta.mime_type = "text/plain";
      meta.content_kind = "text";
      meta.registered_at_ms = at;
      runtime.path_handle_metadata[name] = meta;
    };
    for (int i = 0; i < 256; ++i) {
      add_handle(PathHandleKind::tool_output, "@tool_output:" + std::to_string(i),
                 session / "outputs" / ("out-" + std::to_string(i) + ".txt"), base + i);
    }
    // The stamps start again from base, but the "@file:" prefix keeps the names apart from the
    // tool outputs, so the two loops add 256 + 128 = 384 handles.
    for (int i = 0; i < 128; ++i) {
      add_handle(PathHandleKind::persistent_file, "@file:" + std::to_string(i),
                 session / "files" / ("file-" + std::to_string(i) + ".txt"), base + i);
    }
    for (int i = 0; i < 500; ++i) {
      const std::string path = (session / "scripts" / ("script_" + std::to_string(i) + ".py")).string();
      // The third field is 64 equal letters from a to f, all valid hex digits: i = 7 gives 64
      // times b. The path is the key and differs for each i, so the 500 records stay separate; the
      // fixture writes no script files behind them.
      runtime.script_provenance[path] = SessionScriptProvenanceRecord{
          path,    ScriptProvenanceKind::agent_authored, std::string(64, 'a' + i % 6), base + i,
          std::nullopt, PathHandleKind::session, false};
    }
    for (int i = 0; i < 200; ++i) {
      SessionImageAsset asset;
      asset.image_ref = "img_" + std::to_string(i);
      asset.source_type = "local_file";
      // Only the path is recorded, and the preview source below reuses it; the fixture creates no
      // image there.
      asset.original_source = (session / "images" / (asset.image_ref + ".png")).string();
      asset.origin_kind = "tool_output";
      asset.mime = "image/png";
      asset.image_ordinal = i;
      asset.preview_source = ImagePreviewSourceRecord{"local_file", asset.original_source, "image/png"};
      runtime.image_assets[asset.image_ref] = asset;
    }
    for (int i = 0; i < 100; ++i) {
      const fs::path dir = root / "mounts" / ("project_" + std::to_string(i));
      // Unlike the scripts and images, the mounted folders do exist; they lie beside the session
      // folder, not inside it.
      fs::create_directories(dir);
      runtime.folder_mounts.push_back(
          SessionFolderMount{"project_" + std::to_string(i), "project " + std::to_string(i), dir.string(), true,
                             base + i});
    }
  }
  ~RuntimeFixture() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(root, ec);
  }
};

RuntimeFixture& runtime_fixture() {
  static RuntimeFixture f;
  return f;
}

void BM_SessionRuntimeSave(benchmark::State& state) {
  RuntimeFixture& f = runtime_fixture();
  // Saving works on a copy, so the shared record stays as built for the other benchmarks whatever
  // the save does to its argument.
  LiveSessionRuntime runtime = f.runtime;
  for (auto _ : state) {
    Status s = save_session_runtime_state(runtime);
    if (!s) state.SkipWithError(s.error().c_str());
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(f.session / "session.runtime.json"));
}
BENCHMARK(BM_SessionRuntimeSave)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_SessionRuntimeRestore(benchmark::State& state) {
  RuntimeFixture& f = runtime_fixture();
  LiveSessionRuntime runtime = f.runtime;
  if (Status s = save_session_runtime_state(runtime); !s) state.SkipWithError(s.error().c_str());
  std::size_t handles = 0;
  for (auto _ : state) {
    LiveSessionRuntime restored = build_live_session_runtime("bench", "session", f.session, std::string("Bench"));
    // The count of the last restore is printed after the loop and shows that the handles were read
    // back, not just an empty record built.
    handles = restored.path_handles.size();
    benchmark::DoNotOptimize(restored);
  }
  state.counters["handles"] = static_cast<double>(handles);
}
BENCHMARK(BM_SessionRuntimeRestore)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_SessionRuntimeCopy(benchmark::State& state) {
  RuntimeFixture& f = runtime_fixture();
  for (auto _ : state) {
    // The copy dies at the end of the loop body, so its destruction is part of the measured time.
    LiveSessionRuntime copy = copy_live_session_runtime(f.runtime);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SessionRuntimeCopy)->Unit(benchmark::kMicrosecond);

}  // namespace
