// Chat export on a long session: the export Markdown of a 500-message chat.md transcript of
// about 2 MB (long pasted user messages; 60 report replies with headings, tables and 300
// source lines in all; the other replies short chat), the document model parsed from it, and its HTML page.
#include <benchmark/benchmark.h>

#include <string>

#include "export/export_content.h"
#include "export/export_document.h"
#include "export/export_html.h"

namespace {

// Repeatable filler. As 13 % 12 is 1, successive words step through the list, and the seed sets
// the start: seed 1 begins at index 7, "customers". A full stop and newline follow every 17th
// word. The length can pass `bytes` by up to 10 characters, since the last word is kept whole.
std::string prose(std::size_t seed, std::size_t bytes) {
  static const char* const kWords[] = {"market", "growth", "demand", "region", "supply", "quarter", "margin",
                                       "customers", "pricing", "forecast", "risk", "channel"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[(seed * 7 + i * 13) % 12];
    out += (i % 17 == 16) ? ".\n" : " ";
  }
  return out;
}

// `n` varies the title, the prose and the source numbers. The text cites S1 to S3, while S4 and S5
// appear only in the source list.
std::string report_reply(std::size_t n) {
  std::string out = "Here is the report you asked for:\n\n# Report " + std::to_string(n) + "\n\n";
  out += "## Summary\n\n" + prose(n, 2500) + " [S1] [S2]\n\n";
  out += "| Region | Growth | Note |\n|---|---:|---|\n";
  for (int row = 0; row < 12; ++row) out += "| R" + std::to_string(row) + " | " + std::to_string(row * 3) + "% | **ok** |\n";
  out += "\n## Details\n\n";
  for (int item = 0; item < 20; ++item) out += "- point " + std::to_string(item) + ": " + prose(n + item, 120) + "\n";
  out += "\n```python\nprint('figures')\n```\n\n> [!NOTE]\n> Preliminary [S3].\n\n";
  out += "## Sources\n\n";
  // S1 is site 0 in all reports, and the rest are n * 5 + s: report 0 lists sites 2 to 5, report 1
  // lists 7 to 10. The 300 source lines of 60 reports thus name 241 different sites, with site 0
  // repeated 60 times. `s` must stay below 10 for the date to keep a two-digit day.
  for (int s = 1; s <= 5; ++s) {
    // Every third report cites a shared source, so merged entries gather several sections.
    const std::size_t site = s == 1 ? 0 : n * 5 + static_cast<std::size_t>(s);
    out += "- [S" + std::to_string(s) + "] Source " + std::to_string(site) + " study, locator: p. " + std::to_string(s) +
           ", retrieved_at: 2025-01-0" + std::to_string(s) + " https://site" + std::to_string(site) + ".example/doc/\n";
  }
  out += "\n## Verification notes\n\nChecked against the filings.\n";
  return out;
}

// Each of the 250 rounds adds one user and one assistant message. The user prose alone is about
// 1.5 MB of the total.
std::string long_transcript() {
  std::string out = "# Long session\n\nSession ID: s1\n\nCreated: 2025-01-01 00:00:00\nLast Updated: 2025-01-02 00:00:00\n\n---\n\n";
  std::size_t reports = 0;
  for (std::size_t i = 0; i < 250; ++i) {
    out += "## [USER]\n\n" + prose(i, 6000) + "\n\n";
    std::string reply;
    // i % 4 == 0 holds for 63 rounds, so the cap matters: the 60th report falls at i = 236, and
    // rounds 240, 244 and 248 get plain prose instead. That leaves 60 reports, 63 short replies
    // and 127 prose replies.
    if (i % 4 == 0 && reports < 60) {
      reply = report_reply(reports++);
    } else if (i % 4 == 1) {
      reply = "Sure, noted.";
    } else {
      reply = prose(i, 800);  // chat below the report threshold
    }
    out += "## [ASSISTANT]\n\n" + reply + "\n\n";
  }
  return out;
}

const std::string& transcript() {
  static const std::string text = long_transcript();
  return text;
}

// Converted once and shared by the parse and render benchmarks. If the conversion yields no value,
// the text is empty.
const std::string& export_markdown() {
  static const std::string markdown = halvet::build_export_markdown(transcript()).value_or(std::string());
  return markdown;
}

void BM_BuildExportMarkdown(benchmark::State& state) {
  for (auto _ : state) {
    auto markdown = halvet::build_export_markdown(transcript());
    benchmark::DoNotOptimize(markdown);
  }
  // Set after the loop, so the extra conversion that export_markdown() may run here is not timed.
  state.counters["transcript_bytes"] = static_cast<double>(transcript().size());
  state.counters["export_bytes"] = static_cast<double>(export_markdown().size());
}
BENCHMARK(BM_BuildExportMarkdown)->Unit(benchmark::kMillisecond);

void BM_ParseExportDocument(benchmark::State& state) {
  // Fetched before the loop, which keeps the building of the transcript and its conversion out of
  // the parse time.
  const std::string& markdown = export_markdown();
  for (auto _ : state) {
    auto document = halvet::parse_export_document(markdown);
    benchmark::DoNotOptimize(document);
  }
}
BENCHMARK(BM_ParseExportDocument)->Unit(benchmark::kMillisecond);

void BM_RenderExportHtmlPage(benchmark::State& state) {
  // As in the parse benchmark, the input is ready before timing starts.
  const std::string& markdown = export_markdown();
  for (auto _ : state) {
    auto page = halvet::render_export_html_page(markdown, std::nullopt);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_RenderExportHtmlPage)->Unit(benchmark::kMillisecond);

}  // namespace
