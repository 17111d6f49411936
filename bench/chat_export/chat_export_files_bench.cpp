// Chat export writers: the DOCX of a 30-page document (200 paragraphs, 10 tables of 20 rows,
// 5 pictures of 1200 × 800), its PDF through LibreOffice (the first conversion, which makes
// the profile, and later ones on the warm profile), and pictures fetched from loopback.
#include <benchmark/benchmark.h>
#include <stb_image_write.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "export/export_assets.h"
#include "export/export_docx.h"
#include "platform/docx_to_pdf.h"
#include "support/http_peer.h"

namespace {

using namespace halvet;

// A fresh folder under the system's temporary folder, removed with everything in it.
class BenchExportDir {
 public:
  // mkdtemp replaces the XXXXXX inside `pattern` itself, so the string holds the real name
  // afterwards. On failure path_ stays empty, which the destructor checks.
  BenchExportDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvet-export-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchExportDir() {
    // The error_code overload reports a failed removal through its argument instead of throwing
    // out of the destructor.
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  // A copy would name the same folder, and the first of the two to be destroyed would delete it
  // under the other. Declaring these also means no implicit move, so the first-conversion
  // benchmark holds its folder through a unique_ptr.
  BenchExportDir(const BenchExportDir&) = delete;
  BenchExportDir& operator=(const BenchExportDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Returns an encoded RGB picture in memory. The three channels of a pixel share i / 3 and so are
// equal, giving grey steps that repeat after 97 pixels. The cast wraps: shade 160 plus 96 is 256,
// stored as 0.
std::string bench_export_png(int width, int height, unsigned char shade) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(shade + (i / 3 % 97));
  std::string png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        // `context` is the &png passed below; appending keeps the result right however many pieces
        // the writer hands over.
        static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size));
      },
      &png, width, height, 3, pixels.data(), width * 3);
  return png;
}

// Built once, on first use, and shared by the DOCX and PDF benchmarks, so they all work on the
// same content.
const ExportDocument& thirty_page_document() {
  static const ExportDocument document = [] {
    ExportDocument d;
    d.title = "Quarterly Review";
    std::vector<std::string> pictures;
    for (int i = 0; i < 5; ++i) pictures.push_back(bench_export_png(1200, 800, static_cast<unsigned char>(i * 40)));
    for (int i = 0; i < 200; ++i) {
      // Headings fall at i = 0, 40, 80, 120 and 160, numbered Section 1 to 5.
      if (i % 40 == 0) d.blocks.push_back(ExportBlock{ExportHeading{"Section " + std::to_string(i / 40 + 1), 1}});
      d.blocks.push_back(ExportBlock{ExportParagraph{
          "Paragraph " + std::to_string(i) +
          ": revenue, margins and demand moved as the regional teams expected, with pricing holding "
          "steady and the channel mix shifting towards direct sales over the quarter."}});
      // True at i = 10, 30, and so on to 190: ten tables.
      if (i % 20 == 10) {
        ExportTable table;
        table.header = {"Region", "Revenue", "Margin", "Note"};
        for (int r = 0; r < 20; ++r)
          table.rows.push_back({"R" + std::to_string(r), std::to_string(r * 113), std::to_string(r % 9) + "%", "ok"});
        d.blocks.push_back(ExportBlock{std::move(table)});
      }
      // True at i = 20, 60, 100, 140 and 180, so i / 40 runs from 0 to 4 and matches the five
      // pictures. The two loop limits belong together: a longer document reaching i = 220 would
      // index pictures[5], past the end.
      if (i % 40 == 20)
        d.blocks.push_back(ExportBlock{ExportImage{"Chart", "chart" + std::to_string(i / 40) + ".png", pictures[i / 40]}});
    }
    return d;
  }();
  return document;
}

void BM_ExportDocx30Pages(benchmark::State& state) {
  const ExportDocument& document = thirty_page_document();
  std::size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> docx = render_docx_bytes(document);
    if (!docx) {
      state.SkipWithError(docx.error().c_str());
      return;
    }
    bytes = docx->size();
    benchmark::DoNotOptimize(docx);
  }
  state.counters["docx_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportDocx30Pages)->Unit(benchmark::kMillisecond);

// Each iteration a fresh root: LibreOffice makes its profile first.
void BM_ExportPdfFirstConversion(benchmark::State& state) {
  // Rendered once outside the loop, so the timing covers the conversion and not the making of the
  // DOCX.
  const Result<std::string> docx = render_docx_bytes(thirty_page_document());
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that the folder can be deleted below while the clock is stopped, rather
    // than at the end of the scope, when it runs again.
    auto root = std::make_unique<BenchExportDir>();
    platform::LibreOfficeOptions options;
    options.root = root->path() / "lo";
    platform::LibreOfficeConverter converter(options);
    state.ResumeTiming();
    Result<std::string> pdf = converter.convert(*docx, {});
    if (!pdf) {
      state.SkipWithError(pdf.error().c_str());
      return;
    }
    state.PauseTiming();
    root.reset();
    // The loop expects a running timer when an iteration ends, so each pause is matched by a
    // resume.
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExportPdfFirstConversion)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ExportPdfWarmProfile(benchmark::State& state) {
  const Result<std::string> docx = render_docx_bytes(thirty_page_document());
  // Declared before the converter and so destroyed after it: the profile folder outlives the
  // converter that uses it.
  BenchExportDir root;
  platform::LibreOfficeOptions options;
  options.root = root.path() / "lo";
  platform::LibreOfficeConverter converter(options);
  // An untimed conversion that leaves the profile in place for the timed ones, which reuse this
  // converter and root. If it fails, the benchmark stops before its loop.
  if (Result<std::string> warm = converter.convert(*docx, {}); !warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    Result<std::string> pdf = converter.convert(*docx, {});
    if (!pdf) {
      state.SkipWithError(pdf.error().c_str());
      return;
    }
    bytes = pdf->size();
  }
  state.counters["pdf_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExportPdfWarmProfile)->Unit(benchmark::kMillisecond)->Iterations(3);

// range(0) is the number of pictures and range(1) the limit on parallel fetches, so {20, 4} means
// 20 pictures, at most 4 at once.
void BM_ExportAssetsLoopback(benchmark::State& state) {
  halvet::testing::HttpPeer peer;
  const std::string png = bench_export_png(400, 300, 10);
  // One pattern answers all the numbered picture addresses with the same bytes.
  peer.route("GET", "/p/.*", halvet::testing::HttpPeer::text(200, png, "image/png"));
  peer.start();
  BenchExportDir folder;
  ExportAssetOptions options;
  // The peer listens on loopback, a private address, so its host has to be allowed by name.
  options.private_address_allowed_hosts = {"127.0.0.1"};
  options.max_parallel = static_cast<std::size_t>(state.range(1));
  std::vector<ExportBlock> blocks;
  for (int i = 0; i < state.range(0); ++i)
    blocks.push_back(ExportBlock{ExportImage{"", peer.url("/p/" + std::to_string(i) + ".png"), std::nullopt}});
  for (auto _ : state) {
    // A new copy per iteration starts from the original addresses, whatever the call changes in
    // the blocks. The copy is timed too, but is small beside the fetches. The folder, in contrast,
    // is shared by all iterations of a run.
    std::vector<ExportBlock> copy = blocks;
    if (Status done = prepare_export_assets(copy, folder.path(), options); !done) {
      state.SkipWithError(done.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(copy);
  }
}
// One picture, and the 20 of a picture-heavy report, at the export's 8 fetches at once and
// at 4: the loopback peer accepts a backlog of 5 connections, and a connection beyond it waits
// for the client's SYN retry.
BENCHMARK(BM_ExportAssetsLoopback)->Unit(benchmark::kMillisecond)->Args({1, 8})->Args({20, 8})->Args({20, 4});

}  // namespace
