// Local document text at its sizes: a 500-page PDF through the content-stream stage (pages
// per second, beside poppler's own pdftotext on the same file), the structural font check,
// a DOCX whose document part is 20 MB, a 200-slide presentation, a 5 MB cache hit with a
// full cache folder, and the document scope of a turn with a 10 MB text attachment.
// Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "peak_memory.h"
#include "documents/document_scope.h"
#include "documents/document_text.h"
#include "documents/docx_text.h"
#include "documents/pdf.h"
#include "documents/pptx_markdown.h"
#include "support/pdf_writer.h"
#include "support/scoped_env.h"
#include "support/zip_writer.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// The static initializer runs on the first call and later calls return the same path. The process
// id keeps parallel runs apart, and remove_all clears what an earlier process with the same id may
// have left; a path that does not exist is no error there.
fs::path text_bench_home() {
  static const fs::path home = [] {
    const fs::path p = fs::temp_directory_path() / ("halvet-bench-text-" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
  }();
  return home;
}

// Builds exactly the requested number of bytes from a fixed word list. The same seed gives the
// same text on each run, so figures stay comparable between runs. Seed 1, for example, steps to
// 1103527590, whose upper half is 16838; modulo 15 that is 8, so the text starts with "first".
std::string bench_words(std::size_t bytes, unsigned seed) {
  static const char* words[] = {"claim", "device", "wherein", "the", "a", "layer", "signal", "method",
                                "first", "second", "comprising", "substrate", "controller", "of", "and"};
  std::string out;
  unsigned x = seed;
  while (out.size() < bytes) {
    // A linear congruential step; unsigned arithmetic wraps modulo a power of two, so overflow is
    // well defined here.
    x = x * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so the index comes from the
    // upper ones. The 15 must match the length of the word list.
    out += words[(x >> 16) % 15];
    out += ' ';
  }
  // The loop overshoots by part of a word or a space; the cut restores the exact size and may
  // leave a partial last word.
  out.resize(bytes);
  return out;
}

// Both page benchmarks read this one file, which keeps their pages per second comparable. The
// static path means that it is written once per process, by whichever caller comes first.
const fs::path& bench_pdf() {
  static const fs::path path = [] {
    std::vector<testing::TestPdfPage> pages;
    // 500 pages of 2,000 bytes make 1,000,000 bytes of text. The page index is the seed, so pages
    // are not copies of one another.
    for (unsigned i = 0; i < 500; ++i) pages.push_back({.font = testing::TestPdfPage::standard, .text = bench_words(2000, i)});
    const fs::path p = text_bench_home() / "pages500.pdf";
    testing::write_test_pdf(p, pages);
    return p;
  }();
  return path;
}

void BM_PdfContentStreamPages(benchmark::State& state) {
  for (auto _ : state) {
    auto text = extract_pdf_text_direct(bench_pdf());
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  // The rate counter divides the total by elapsed time: 10 iterations in 2 seconds show as 2,500
  // pages per second. The 500 must follow the page count in bench_pdf.
  state.counters["pages_per_s"] = benchmark::Counter(500.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PdfContentStreamPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// poppler's pdftotext on the same file, as a whole process, for comparison.
void BM_PdftotextPages(benchmark::State& state) {
  // The single quotes keep a temporary path with spaces as one shell word. The dash sends the text
  // to standard output, where it is discarded, so no output file is written.
  const std::string command = "pdftotext -enc UTF-8 '" + bench_pdf().string() + "' - > /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("pdftotext failed");
  }
  state.counters["pages_per_s"] = benchmark::Counter(500.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
// The work happens in a child process, whose CPU time is not part of this process's own; only wall
// time gives a meaningful rate.
BENCHMARK(BM_PdftotextPages)->Unit(benchmark::kMillisecond)->UseRealTime();

// 200 pages of 100,000 bytes give 20,000,000 bytes of page text, so this file has fewer but much
// larger pages than the shared one. Only a load error counts as a failure; the loop accepts
// whatever the check reports about fonts.
void BM_PdfStructuralCheck(benchmark::State& state) {
  static const fs::path big = [] {
    std::vector<testing::TestPdfPage> pages;
    for (unsigned i = 0; i < 200; ++i) pages.push_back({.font = testing::TestPdfPage::standard, .text = bench_words(100'000, i)});
    const fs::path p = text_bench_home() / "big.pdf";
    testing::write_test_pdf(p, pages);
    return p;
  }();
  for (auto _ : state) {
    auto check = find_unsupported_type0_font(big);
    if (check.load_error) state.SkipWithError(check.load_error->c_str());
    benchmark::DoNotOptimize(check);
  }
  // Throughput refers to the size of the PDF on disk, not to the length of the generated text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(big)));
}
BENCHMARK(BM_PdfStructuralCheck)->Unit(benchmark::kMillisecond);

void BM_DocxText20MB(benchmark::State& state) {
  // The pair keeps the length of the XML beside the path, because throughput is reported over the
  // uncompressed document part and not over the size of the zip.
  static const std::pair<fs::path, std::size_t> docx = [] {
    std::string xml = R"(<?xml version="1.0"?><w:document xmlns:w="w"><w:body>)";
    unsigned i = 0;
    // The shift binds tighter than the comparison, so the limit is 20,971,520 bytes, passed by at
    // most one paragraph. Each paragraph carries a bold run and an escaped ampersand, so the input
    // has formatting and entities as well as plain text.
    while (xml.size() < 20u << 20) {
      xml += "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">" + bench_words(120, ++i) +
             " &amp; more</w:t></w:r></w:p>";
    }
    xml += "</w:body></w:document>";
    const fs::path p = text_bench_home() / "big.docx";
    testing::write_zip(p, {{"word/document.xml", xml}});
    return std::pair{p, xml.size()};
  }();
  // Must stay below the static fixture: building it holds the whole XML string in memory, and that
  // peak would otherwise hide the growth caused by extraction.
  const long rss_before = bench::reset_peak_rss_kib();
  for (auto _ : state) {
    auto text = extract_docx_text(docx.first);
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * docx.second));
  state.counters["peak_rss_growth_mib"] = static_cast<double>(bench::peak_rss_kib() - rss_before) / 1024;
}
BENCHMARK(BM_DocxText20MB)->Unit(benchmark::kMillisecond);

void BM_Pptx200Slides(benchmark::State& state) {
  static const fs::path deck = [] {
    std::vector<std::pair<std::string, std::string>> entries;
    entries.emplace_back("[Content_Types].xml",
                         R"(<Types><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/></Types>)");
    std::string list;
    std::string rels = "<Relationships>";
    // Slide i is reachable by a chain of matching names: the list entry refers to rId7, the
    // relationship rId7 targets slides/slide7.xml, and the part is stored under ppt/. The slide id
    // is the digit 2 followed by the number, so slide 7 gets 27 and slide 200 gets 2200, all
    // distinct.
    for (int i = 1; i <= 200; ++i) {
      const std::string n = std::to_string(i);
      list += R"(<p:sldId id="2)" + n + R"(" r:id="rId)" + n + R"("/>)";
      rels += R"(<Relationship Id="rId)" + n + R"(" Target="slides/slide)" + n + R"(.xml"/>)";
      std::string shapes;
      for (int s = 0; s < 6; ++s) {
        // Only the first of the six shapes is a title placeholder. The seeds i * 10 + s do not
        // overlap between slides, since s stays below 10: slide 1 uses 10 to 15 and slide 2 uses
        // 20 to 25.
        shapes += "<p:sp><p:nvSpPr><p:nvPr>" + std::string(s == 0 ? R"(<p:ph type="title"/>)" : "") +
                  "</p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:rPr b=\"1\"/><a:t>" +
                  bench_words(200, static_cast<unsigned>(i * 10 + s)) + "</a:t></a:r></a:p></p:txBody></p:sp>";
      }
      entries.emplace_back("ppt/slides/slide" + n + ".xml",
                           R"(<p:sld xmlns:p="p" xmlns:a="a" xmlns:r="r"><p:cSld><p:spTree>)" + shapes +
                               "</p:spTree></p:cSld></p:sld>");
      entries.emplace_back("ppt/notesSlides/notesSlide" + n + ".xml",
                           R"(<p:notes xmlns:p="p" xmlns:a="a"><a:p><a:r><a:t>note</a:t></a:r></a:p></p:notes>)");
    }
    entries.emplace_back("ppt/presentation.xml",
                         R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst>)" + list + "</p:sldIdLst></p:presentation>");
    entries.emplace_back("ppt/_rels/presentation.xml.rels", rels + "</Relationships>");
    const fs::path p = text_bench_home() / "deck200.pptx";
    testing::write_zip(p, entries);
    return p;
  }();
  for (auto _ : state) {
    auto text = extract_pptx_text(deck);
    if (!text) state.SkipWithError(text.error().c_str());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Pptx200Slides)->Unit(benchmark::kMillisecond);

// A cache hit of a 5 MB text; the folder holds 128 entries, so every call prunes a full one.
void BM_CacheHit5MBWithFullFolder(benchmark::State& state) {
  // HOME points into the benchmark folder until this function returns, and it must be set before
  // the first extraction so that the calls below all see the same home.
  ScopedEnv home("HOME", text_bench_home().string());
  const fs::path docx = text_bench_home() / "hit.docx";
  testing::write_zip(docx, {{"word/document.xml", "<w:document><w:t>" + bench_words(5u << 20, 3) + "</w:t></w:document>"}});
  // These 127 files and hit.docx, extracted after them, make up the 128 entries. Each small file
  // holds its own number, so no two have the same content.
  for (int i = 0; i < 127; ++i) {
    const fs::path other = text_bench_home() / ("other" + std::to_string(i) + ".docx");
    testing::write_zip(other, {{"word/document.xml", "<w:t>x" + std::to_string(i) + "</w:t>"}});
    (void)extract_document_text(other, std::nullopt, std::nullopt);
  }
  (void)extract_document_text(docx, std::nullopt, std::nullopt);
  for (auto _ : state) {
    auto hit = extract_document_text(docx, std::nullopt, std::nullopt);
    // A miss would time a full extraction under the name of a cache hit, so it is reported as an
    // error.
    if (!hit || !hit->cache_hit) state.SkipWithError("no cache hit");
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_CacheHit5MBWithFullFolder)->Unit(benchmark::kMillisecond);

void BM_ScopeWithTenMegabyteAttachment(benchmark::State& state) {
  const fs::path text = text_bench_home() / "attachment.txt";
  {
    std::string body = bench_words(10u << 20, 5);
    // The replacement is 13 characters long, like the range it overwrites, so the body keeps its
    // size. The spaces around the number separate it from the neighbouring words.
    body.replace(1000, 13, " US1234567B2 ");
    // The stream is a temporary and closes at the end of the statement, so the file is complete
    // before the scope reads it.
    std::ofstream(text, std::ios::binary) << body;
  }
  const std::vector<ChatMessageInput> messages = {
      {.role = "user", .content = "compare these", .attachments = {{.name = "a.txt", .path = text.string()}}}};
  for (auto _ : state) {
    DocumentScope scope = decide_document_scope(messages);
    // The message text itself has no patent number, so a non-empty list shows that the attachment
    // was really read.
    if (scope.patent_numbers.empty()) state.SkipWithError("no key found");
    benchmark::DoNotOptimize(scope);
  }
}
BENCHMARK(BM_ScopeWithTenMegabyteAttachment)->Unit(benchmark::kMillisecond);

}  // namespace
