// The files tool's reads at scale: recursive grep over 100,000 small files (a literal and a
// word pattern; beside `rg` when it is installed), grep of one 2 GiB file, head and tail of
// 1 GiB, cat of a 100,000 x 20 workbook as xlsx and ods, and cat of two small XLSX bombs
// (19,000 rows of 1,000 one-digit cells; 16,000 named columns over 1,000 rows). Inputs are generated once per
// process under the temporary folder; figures are printed, never asserted. Sizes shrink
// with HALVET_BENCH_READ_SCALE (a divisor, default 1).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "peak_memory.h"
#include "documents/spreadsheet.h"
#include "support/zip_writer.h"
#include "tools/files/files_grep.h"
#include "tools/files/files_text_read.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

std::uint64_t read_bench_scale() {
  const char* text = std::getenv("HALVET_BENCH_READ_SCALE");
  const long value = text ? std::atol(text) : 1;
  return value > 0 ? static_cast<std::uint64_t>(value) : 1;
}

const fs::path& read_bench_root() {
  static const fs::path root = [] {
    const fs::path p = fs::temp_directory_path() / ("halvet-bench-reads-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("halvet-bench-reads-" + std::to_string(::getpid()))); });
    return p;
  }();
  return root;
}

using bench::peak_rss_kib;
using bench::reset_peak_rss_kib;

// 100,000 files of about 4 KiB in 1,000 folders; one in a hundred holds "order_id = 42".
const fs::path& grep_tree() {
  static const fs::path tree = [] {
    const fs::path root = read_bench_root() / "tree";
    const std::uint64_t files = 100'000 / read_bench_scale();
    std::mt19937 random(7);
    std::string filler;
    for (int i = 0; i < 80; ++i) filler += "plain words in a line of text number " + std::to_string(i % 10) + " here\n";
    for (std::uint64_t i = 0; i < files; ++i) {
      const fs::path dir = root / ("d" + std::to_string(i % 1000));
      if (i < 1000) fs::create_directories(dir);
      std::ofstream out(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary);
      out.write(filler.data(), static_cast<std::streamsize>(filler.size() - (random() % 512)));
      if (i % 100 == 0) out << "order_id = 42\n";
    }
    return root;
  }();
  return tree;
}

fs::path big_text_file(const char* name, std::uint64_t bytes) {
  const fs::path path = read_bench_root() / name;
  if (fs::exists(path)) return path;
  std::ofstream out(path, std::ios::binary);
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) block += "a line of ordinary text with a counter " + std::to_string(i) + "\n";
  for (std::uint64_t written = 0; written < bytes; written += block.size()) out << block;
  return path;
}

void BM_FilesGrepTree(benchmark::State& state, const char* pattern) {
  const fs::path& tree = grep_tree();
  std::uint64_t total = 0;
  for (auto _ : state) {
    auto r = grep_files(GrepRequest{.target = tree, .pattern = pattern, .recursive = true});
    if (!r) state.SkipWithError(r.error().c_str());
    total = r ? (*r)["total_matches"].get<std::uint64_t>() : 0;
  }
  state.counters["matches"] = static_cast<double>(total);
}
BENCHMARK_CAPTURE(BM_FilesGrepTree, literal, "order_id")->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_FilesGrepTree, word_id, R"(\w+_id\b)")->Unit(benchmark::kMillisecond)->Iterations(3);
// A literal on every line that never matches: the worst case of the literal prefilter.
BENCHMARK_CAPTURE(BM_FilesGrepTree, dense_literal, R"(text number \d here\w)")->Unit(benchmark::kMillisecond)->Iterations(3);

// ripgrep on the same tree, when installed: the reference the tree search is held to.
void BM_RipgrepTree(benchmark::State& state) {
  const fs::path& tree = grep_tree();
  if (std::system("command -v rg >/dev/null 2>&1") != 0) {
    state.SkipWithError("rg is not installed");
    return;
  }
  const std::string command = "rg -j1 -a --hidden --no-ignore --no-follow --sort path -c '\\w+_id\\b' '" +
                              tree.string() + "' >/dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(command.c_str()));
}
BENCHMARK(BM_RipgrepTree)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FilesGrepLargeFile(benchmark::State& state) {
  const std::uint64_t bytes = (2ull << 30) / read_bench_scale();
  const fs::path path = big_text_file("big2g.txt", bytes);
  const long rss_before = reset_peak_rss_kib();
  for (auto _ : state) {
    auto r = grep_files(GrepRequest{.target = path, .pattern = "counter 99999\\b", .max_matches = 10});
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
}
BENCHMARK(BM_FilesGrepLargeFile)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FilesHeadTail(benchmark::State& state) {
  const std::uint64_t bytes = (1ull << 30) / read_bench_scale();
  const fs::path path = big_text_file("big1g.txt", bytes);
  const bool tail = state.range(0) != 0;
  for (auto _ : state) {
    auto r = tail ? read_tail_lines(path, 320) : read_head_lines(path, 320, 0);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_FilesHeadTail)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FilesCatWorkbook(benchmark::State& state) {
  const bool ods = state.range(0) != 0;
  const fs::path path = read_bench_root() / (ods ? "rows.ods" : "rows.xlsx");
  if (!fs::exists(path)) {
    testing::SheetRows rows;
    rows.emplace_back();
    for (int c = 0; c < 20; ++c) rows.back().push_back("s:col" + std::to_string(c));
    const std::uint64_t count = 100'000 / read_bench_scale();
    for (std::uint64_t r = 0; r < count; ++r) {
      rows.emplace_back();
      for (int c = 0; c < 20; ++c) rows.back().push_back(c % 2 ? "n:" + std::to_string(r * 20 + c) : "s:t" + std::to_string(c));
    }
    (ods ? testing::write_test_ods : testing::write_test_xlsx)(path, {{"Rows", rows}});
  }
  const long rss_before = reset_peak_rss_kib();
  for (auto _ : state) {
    auto r = read_spreadsheet_text(path, 0, 500);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
}
BENCHMARK(BM_FilesCatWorkbook)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

// Arg 0: a sheet of 19,000 rows x 1,000 `<c><v>1</v></c>` (285 MB inflated, about 0.6 MB on
// disk), refused while streaming. Arg 1: 16,000 named columns over 1,000 rows, one cell each,
// paged. Counters: the process's peak resident size, its growth during the reads, and the
// bytes of the result (what a read would store).
void BM_FilesCatXlsxBomb(benchmark::State& state) {
  const bool wide = state.range(0) != 0;
  const fs::path path = read_bench_root() / (wide ? "wide-bomb.xlsx" : "deep-bomb.xlsx");
  if (!fs::exists(path)) {
    testing::SheetRows rows;
    if (wide) {
      rows.emplace_back();
      for (int c = 0; c < 16'000; ++c) rows.back().push_back("s:column-" + std::to_string(c));
      for (int r = 0; r < 1'000; ++r) rows.push_back({"n:" + std::to_string(r)});
      testing::write_test_xlsx(path, {{"Wide", rows}});
    } else {
      testing::write_test_xlsx(path, {{"Deep", {{"s:N"}, {"n:1"}}}});
      auto entries = testing::read_zip(path);
      std::string cells;
      for (int c = 0; c < 1'000; ++c) cells += "<c><v>1</v></c>";
      std::string xml =
          R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
      xml.reserve(19'000 * (cells.size() + 11) + 64);
      for (int r = 0; r < 19'000; ++r) xml += "<row>" + cells + "</row>";
      xml += "</sheetData></worksheet>";
      for (auto& [name, bytes] : entries)
        if (name == "xl/worksheets/sheet1.xml") bytes = std::move(xml);
      testing::write_zip(path, entries);
    }
  }
  std::uint64_t result_bytes = 0;
  const long rss_before = reset_peak_rss_kib();
  for (auto _ : state) {
    auto r = read_spreadsheet_text(path, 0, 500);
    result_bytes = r ? r->dump().size() : r.error().size();
    if (wide && !r) state.SkipWithError(r.error().c_str());
  }
  state.counters["file_kib"] = static_cast<double>(fs::file_size(path)) / 1024;
  state.counters["peak_rss_mib"] = static_cast<double>(peak_rss_kib()) / 1024;
  state.counters["peak_rss_growth_mib"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024;
  state.counters["result_mib"] = static_cast<double>(result_bytes) / (1024 * 1024);
}
BENCHMARK(BM_FilesCatXlsxBomb)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
