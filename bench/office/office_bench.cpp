// The office tool's costs: the package check of a large workbook, the import probe's round
// trip, an inspection of a 200-slide deck without LibreOffice, and the runner draining a
// large standard output. Printed, never asserted.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/scoped_env.h"
#include "support/zip_writer.h"
#include "tools/office/office_checks.h"
#include "tools/office/office_runtime.h"
#include "tools/office/office_tool.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

fs::path bench_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("halvet-office-bench-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void BM_OfficePackageCheckLargeWorkbook(benchmark::State& state) {
  const fs::path dir = bench_dir("package");
  const fs::path book = dir / "big.xlsx";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", "<Relationships/>"}, {"xl/workbook.xml", "<workbook/>"}};
  std::string sheet = "<worksheet><sheetData>";
  for (int row = 1; sheet.size() < (5u << 20); ++row)
    sheet += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>" +
             std::to_string(row * 7) + "</v></c></row>";
  sheet += "</sheetData></worksheet>";
  for (int i = 1; i <= 20; ++i) entries.emplace_back("xl/worksheets/sheet" + std::to_string(i) + ".xml", sheet);
  testing::write_zip(book, entries);
  const OfficeErrorContext ctx{"finalize", OfficeKind::spreadsheet, "@session/w"};
  for (auto _ : state) {
    auto ok = check_ooxml_package(book, ctx);
    if (!ok) state.SkipWithError(ok.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 20 * static_cast<std::int64_t>(sheet.size()));
  fs::remove_all(dir);
}
BENCHMARK(BM_OfficePackageCheckLargeWorkbook)->Unit(benchmark::kMillisecond);

void BM_OfficeXlsxProbeRoundTrip(benchmark::State& state) {
  const fs::path dir = bench_dir("probe");
  ScopedEnv runtime("HALVET_OFFICE_OSS_RUNTIME_DIR", std::string(HALVET_SOURCE_DIR) + "/resources/office-runtime-oss");
  ScopedEnv python("HALVET_OFFICE_OSS_PYTHON", "/usr/bin/python3");
  for (auto _ : state) {
    auto r = run_office_tool(std::nullopt, dir, {{"action", "check_runtime"}, {"artifact_type", "xlsx"}});
    if (!r) state.SkipWithError(r.error().c_str());
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OfficeXlsxProbeRoundTrip)->Unit(benchmark::kMillisecond);

void BM_OfficeInspect200SlidesWithoutSoffice(benchmark::State& state) {
  const fs::path dir = bench_dir("inspect");
  ScopedEnv runtime("HALVET_OFFICE_OSS_RUNTIME_DIR", std::string(HALVET_SOURCE_DIR) + "/resources/office-runtime-oss");
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/python3", bin / "python3");
  const fs::path wrapper = dir / "python";
  std::ofstream(wrapper) << "#!/bin/sh\nPATH='" << bin.string() << "' exec /usr/bin/python3 \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  ScopedEnv python("HALVET_OFFICE_OSS_PYTHON", wrapper.string());
  const fs::path session = dir / "session";
  auto plan = run_office_tool(std::nullopt, session, {{"action", "plan_workspace"}, {"artifact_type", "pptx"},
                                                      {"task_slug", "deck"}});
  const std::string ns = "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                         "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"";
  std::vector<std::pair<std::string, std::string>> entries = {
      {"[Content_Types].xml", "<Types/>"},
      {"_rels/.rels", "<Relationships/>"},
      {"ppt/presentation.xml", "<p:presentation " + ns + "><p:sldSz cx=\"9144000\" cy=\"6858000\"/></p:presentation>"}};
  for (int i = 1; i <= 200; ++i)
    entries.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml",
                         "<p:sld " + ns + "><p:cSld><p:spTree><p:sp><p:spPr><a:xfrm><a:off x=\"10\" y=\"10\"/>"
                         "<a:ext cx=\"100\" cy=\"100\"/></a:xfrm></p:spPr><p:txBody><a:p><a:r><a:t>Slide " +
                             std::to_string(i) + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>");
  testing::write_zip(session / "outputs/presentations/deck/final/deck.pptx", entries);
  const Json args = {{"action", "render_inspect"}, {"artifact_type", "pptx"},
                     {"workspace_ref", "@session/outputs/presentations/deck"},
                     {"final_ref", "@session/outputs/presentations/deck/final/deck.pptx"}};
  for (auto _ : state) {
    auto r = run_office_tool(std::nullopt, session, args);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  (void)plan;
  fs::remove_all(dir);
}
BENCHMARK(BM_OfficeInspect200SlidesWithoutSoffice)->Unit(benchmark::kMillisecond);

long max_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_OfficeRunnerDrains200MiB(benchmark::State& state) {
  const std::string script = "import sys\nb = b'x' * (1 << 20)\nfor _ in range(200): sys.stdout.buffer.write(b)\n";
  const OfficeErrorContext ctx{"run_builder", OfficeKind::document, std::nullopt};
  const long before = max_rss_kib();
  for (auto _ : state) {
    auto r = run_office_runtime({{"/usr/bin/python3", "-c", script}, std::nullopt, {}}, ctx, "/x", {});
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (200ll << 20));
  state.counters["rss_growth_mib"] = static_cast<double>(max_rss_kib() - before) / 1024.0;
}
BENCHMARK(BM_OfficeRunnerDrains200MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace halvet
