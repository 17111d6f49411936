// The files tool's hot paths: an exists call through the entry, transactional appends and
// the commit of their result, a Python write in a session full of handles and provenance
// records, tree and recursive find over a large folder, and a recursive copy and removal.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "infra/crypto.h"
#include "runtime/session/live_session.h"
#include "support/scoped_env.h"
#include "tools/files/files_tool.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// Every files call logs under the user's data folder: the run gets a private HOME of its
// own, removed at exit, so that it never writes into the real one.
void files_bench_private_home() {
  // A static initialiser runs once per process, so later calls reuse the same folder; the pid in
  // its name keeps two concurrent runs apart.
  static const fs::path home = [] {
    const fs::path p = fs::temp_directory_path() / ("halvet-bench-files-home-" + std::to_string(::getpid()));
    fs::create_directories(p);
    // std::atexit takes a plain function pointer, so the lambda can capture nothing and has to
    // build the path again from the pid.
    std::atexit([] {
      // The error_code overload reports a failed removal without throwing; an exception leaving an
      // exit handler would call std::terminate.
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("halvet-bench-files-home-" + std::to_string(::getpid())), ec);
    });
    return p;
  }();
  // Static, so the override lives on after this function returns; a local object would end here,
  // before the first tool call. It comes after home because it reads that path.
  static const ScopedEnv home_env("HOME", home.string());
}

// Gives a benchmark its own empty folder. HOME is redirected first, so whoever takes a root here
// has the private home in place before calling the tool. The library may run a benchmark function
// several times in one process, hence the removal of what an earlier run left under the same name.
fs::path files_bench_root(const char* what) {
  files_bench_private_home();
  const fs::path root =
      fs::temp_directory_path() / ("halvet-bench-files-" + std::string(what) + "-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  // Resolves symlinks in the temporary path (on macOS /tmp is one), so the session folder is a
  // real path; canonical needs an existing path, so it must follow the creation.
  return fs::canonical(root);
}

LiveSessionRuntime files_bench_session(const fs::path& root) {
  LiveSessionRuntime rt;
  rt.folder = root;
  return rt;
}

void BM_FilesExistsThroughEntry(benchmark::State& state) {
  const fs::path root = files_bench_root("exists");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // timing starts.
  std::ofstream(root / "a.txt") << "x";
  LiveSessionRuntime rt = files_bench_session(root);
  // Built once outside the loop, so the time covers the call and not the making of its arguments.
  const Json args = {{"action", "exists"}, {"path_ref", "@session/a.txt"}};
  for (auto _ : state) benchmark::DoNotOptimize(execute_files_tool(rt, args));
  fs::remove_all(root);
}
BENCHMARK(BM_FilesExistsThroughEntry)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// 1,000 appends of 8 KiB per iteration, then the finish_write of the 8 MiB result.
void BM_FilesTransactionalAppendsAndFinish(benchmark::State& state) {
  const fs::path root = files_bench_root("transactional");
  LiveSessionRuntime rt = files_bench_session(root);
  const std::string piece(8192, 'p');
  for (auto _ : state) {
    // The id returned here ties the appends and the finish_write to this write; each iteration
    // opens a new one on the same target.
    const Json begun = *execute_files_tool(rt, Json{{"action", "begin_write"}, {"path_ref", "@session/big.bin"}});
    const std::string id = begun["write_id"];
    const auto appends_start = std::chrono::steady_clock::now();
    // The sequence starts at 1 and rises by one per append; 1,000 pieces of 8,192 bytes make
    // 8,192,000 bytes.
    for (int i = 1; i <= 1000; ++i) {
      benchmark::DoNotOptimize(
          execute_files_tool(rt, Json{{"action", "append"}, {"write_id", id}, {"content", piece}, {"sequence", i}}));
    }
    // One reading ends the append phase and starts the finish phase, so no time falls between the
    // two counters.
    const auto finish_start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(execute_files_tool(rt, Json{{"action", "finish_write"}, {"write_id", id}}));
    const auto end = std::chrono::steady_clock::now();
    // Mean per append: 250 ms for the loop gives 250 us. Both counters are overwritten in each
    // iteration, so the last one is what gets reported.
    state.counters["append_us"] =
        std::chrono::duration<double, std::micro>(finish_start - appends_start).count() / 1000.0;
    state.counters["finish_ms"] = std::chrono::duration<double, std::milli>(end - finish_start).count();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_FilesTransactionalAppendsAndFinish)->Unit(benchmark::kMillisecond)->Iterations(3);

// A .py write in a session with 256 tool_output handles and 500 provenance records.
void BM_FilesPythonWriteInBusySession(benchmark::State& state) {
  const fs::path root = files_bench_root("provenance");
  LiveSessionRuntime rt = files_bench_session(root);
  fs::create_directories(root / "tool_results");
  for (int i = 0; i < 256; ++i) {
    const fs::path p = root / "tool_results" / ("out" + std::to_string(i) + ".json");
    std::ofstream(p) << std::string(2048, static_cast<char>('a' + i % 26));
    rt.path_handles["@tool_output:" + std::to_string(i)] =
        PathHandleEntry{.resolved_path = p, .kind = PathHandleKind::tool_output, .readable = true};
  }
  for (int i = 0; i < 500; ++i) {
    // The absolute path serves as map key and as the record's path. No such script is created, and
    // the hash is taken of the path text, just to fill the record.
    const std::string key = (root / ("s" + std::to_string(i) + ".py")).string();
    rt.script_provenance[key] = SessionScriptProvenanceRecord{.path = key,
                                                              .kind = ScriptProvenanceKind::agent_authored,
                                                              .content_sha256 = sha256_hex(key),
                                                              .updated_at = 1};
  }
  // Numbers the targets new0.py, new1.py and so on, so each iteration creates a file instead of
  // replacing the previous one.
  int n = 0;
  for (auto _ : state) {
    const Json args = {{"action", "write"},
                       {"path_ref", "@session/new" + std::to_string(n++) + ".py"},
                       {"content", "print('hello')\n"}};
    benchmark::DoNotOptimize(execute_files_tool(rt, args));
  }
  fs::remove_all(root);
}
BENCHMARK(BM_FilesPythonWriteInBusySession)->Unit(benchmark::kMillisecond)->Iterations(20);

// 100,000 entries: 100 folders of 999 files each.
struct FilesBenchBigTree {
  // Member initialisers run before the constructor body, so the root exists when the loops below
  // fill it.
  fs::path root = files_bench_root("tree");
  FilesBenchBigTree() {
    for (int d = 0; d < 100; ++d) {
      const fs::path dir = root / ("d" + std::to_string(d));
      fs::create_directories(dir);
      // Odd numbers become .txt and even ones .md: f runs from 0 to 998, which gives 499 .txt and
      // 500 .md files per folder.
      for (int f = 0; f < 999; ++f) std::ofstream(dir / ("f" + std::to_string(f) + (f % 2 ? ".txt" : ".md")));
    }
  }
  ~FilesBenchBigTree() { fs::remove_all(root); }
};

// Built on first use and shared by the tree and find benchmarks, which therefore must neither
// change nor remove it; the static's destructor deletes it at exit.
const fs::path& files_bench_big_tree() {
  static const FilesBenchBigTree tree;
  return tree.root;
}

void BM_FilesTree100k(benchmark::State& state) {
  LiveSessionRuntime rt = files_bench_session(files_bench_big_tree());
  // The fixture has two levels under the root, folder and file, so a depth of 5 reaches the files.
  const Json args = {{"action", "tree"}, {"path_ref", "@session"}, {"max_depth", 5}};
  for (auto _ : state) benchmark::DoNotOptimize(execute_files_tool(rt, args));
}
BENCHMARK(BM_FilesTree100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilesFindTxt100k(benchmark::State& state) {
  LiveSessionRuntime rt = files_bench_session(files_bench_big_tree());
  // The .txt files lie one folder down, so the search has to be recursive; 100 folders of 499 make
  // 49,900 matching names.
  const Json args = {{"action", "find"}, {"path_ref", "@session"}, {"pattern", "*.txt"}, {"recursive", true}};
  for (auto _ : state) benchmark::DoNotOptimize(execute_files_tool(rt, args));
}
BENCHMARK(BM_FilesFindTxt100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// Recursive cp of 10,000 files of 4 KiB, then rm of the copy.
void BM_FilesCopyAndRemove10k(benchmark::State& state) {
  const fs::path root = files_bench_root("copy");
  for (int d = 0; d < 10; ++d) {
    fs::create_directories(root / "src" / ("d" + std::to_string(d)));
    // The source tree comes to 10 x 1,000 x 4,096 bytes, about 39 MiB, written before timing.
    for (int f = 0; f < 1000; ++f) {
      std::ofstream(root / "src" / ("d" + std::to_string(d)) / ("f" + std::to_string(f))) << std::string(4096, 'x');
    }
  }
  LiveSessionRuntime rt = files_bench_session(root);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(execute_files_tool(
        rt, Json{{"action", "cp"}, {"path_ref", "@session/src"}, {"dest_ref", "@session/dst"}, {"recursive", true}}));
    const auto copied = std::chrono::steady_clock::now();
    // The removal is measured, and it also clears the destination so that the next iteration's cp
    // starts from the same state as the first.
    benchmark::DoNotOptimize(execute_files_tool(rt, Json{{"action", "rm"}, {"path_ref", "@session/dst"}, {"recursive", true}}));
    const auto removed = std::chrono::steady_clock::now();
    // The benchmark's own time is the sum of both steps; these counters split it and keep the last
    // iteration's values.
    state.counters["cp_ms"] = std::chrono::duration<double, std::milli>(copied - start).count();
    state.counters["rm_ms"] = std::chrono::duration<double, std::milli>(removed - copied).count();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_FilesCopyAndRemove10k)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
