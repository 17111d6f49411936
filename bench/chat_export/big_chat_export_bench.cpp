// A 50 MB chat exported in each format through the export command, as the page asks for it
// (a format given, so the reply-or-conversation road), the PDF refused at once as above the
// largest chat a PDF export takes; and a chat of 8 MB, near that size, as PDF. 120 turns of long report replies with
// headings, nested lists, tables, code fences and sources. Each format's time is one export;
// the counters give the process's peak resident set after it (run one format per process
// with --benchmark_filter for a peak of that format alone) and, for the PDF, the converter's.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "export/export_command.h"
#include "export/export_pdf.h"
#include "runtime/session/live_session.h"
#include "support/scoped_env.h"

namespace {

using namespace halvet;
namespace fs = std::filesystem;

constexpr std::size_t kChatBytes = 50u * 1000u * 1000u;
constexpr int kTurns = 120;

std::string big_export_prose(std::size_t seed, std::size_t bytes) {
  static const char* const kWords[] = {"revenue", "region", "growth", "supplier", "margin", "quarter",
                                       "forecast", "pricing", "demand", "channel", "risk", "cohort"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[(seed * 5 + i * 11) % 12];
    out += (i % 19 == 18) ? ".\n" : " ";
  }
  return out;
}

// One report reply of about `bytes`.
std::string big_export_reply(int n, std::size_t bytes) {
  std::string out = "# Review " + std::to_string(n) + "\n\n";
  int section = 0;
  while (out.size() < bytes) {
    ++section;
    out += "## Part " + std::to_string(section) + "\n\n" + big_export_prose(n * 31 + section, 3000) + " [S1].\n\n";
    out += "1. Load\n2. Group it\n   - by region\n   - by year\n3. Write the report\n\n";
    out += "Use `df.groupby(\"region\")` and `obj.__init__()` here.\n\n";
    out += "```python\n# compute totals\nrows = load()\n\n\nprint(rows[1])\n```\n\n";
    out += "| Region | Growth | Note |\n|---|---:|---|\n";
    for (int row = 0; row < 8; ++row) out += "| R" + std::to_string(row) + " | " + std::to_string(row * 3) + "% | ok |\n";
    out += "\n";
  }
  out += "## Sources\n\n- [S1] Annual filing https://filings.example/" + std::to_string(n) + "\n";
  return out;
}

struct BigChatExport {
  fs::path home;
  std::unique_ptr<ScopedEnv> home_env;
  SessionTable sessions;
  ExportReportRequest request;

  explicit BigChatExport(std::size_t chat_bytes) {
    home = fs::temp_directory_path() /
           ("halvet-bench-big-export-" + std::to_string(::getpid()) + "-" + std::to_string(chat_bytes));
    home_env = std::make_unique<ScopedEnv>("HOME", home.string());
    request.session_id = "s-big-export";
    request.session_title = "Big export";
    const std::size_t per_reply = chat_bytes / kTurns;
    for (int n = 0; n < kTurns; ++n) {
      request.messages.push_back({"user", "Review part " + std::to_string(n) + ", please."});
      request.messages.push_back({"assistant", big_export_reply(n, per_reply)});
    }
  }
  ~BigChatExport() {
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  std::size_t chat_bytes() const {
    std::size_t total = 0;
    for (const ExportMessageInput& message : request.messages) total += message.content.size();
    return total;
  }
};

BigChatExport& big_chat() {
  static BigChatExport fixture(kChatBytes);
  return fixture;
}

// A chat near the largest a PDF export takes, its export's headings and frame included.
BigChatExport& pdf_limit_chat() {
  static BigChatExport fixture(kPdfExportMaxChatBytes / 5 * 4);
  return fixture;
}

double peak_rss_mib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

void run_chat_export(benchmark::State& state, BigChatExport& chat, const char* format) {
  ExportReportRequest request = chat.request;
  request.format = format;
  std::string status;
  std::string reason;
  std::uintmax_t bytes = 0;
  for (auto _ : state) {
    ExportReportResult result = export_chat_document(chat.sessions, request);
    status = result.status;
    reason = result.reason.value_or("");
    if (result.file_path) {
      std::error_code ignored;
      bytes = fs::file_size(*result.file_path, ignored);
      fs::remove(*result.file_path, ignored);
    }
    if (result.markdown_file_path) {
      std::error_code ignored;
      fs::remove(*result.markdown_file_path, ignored);
    }
  }
  if (status != "exported") state.SkipWithError(("export " + status + ": " + reason).c_str());
  state.counters["chat_MB"] = static_cast<double>(chat.chat_bytes()) / 1e6;
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["peak_rss_MiB"] = peak_rss_mib(RUSAGE_SELF);
  state.counters["converter_peak_rss_MiB"] = peak_rss_mib(RUSAGE_CHILDREN);
}

void BM_ExportBigChat(benchmark::State& state, const char* format) { run_chat_export(state, big_chat(), format); }
void BM_ExportPdfLimitChat(benchmark::State& state) { run_chat_export(state, pdf_limit_chat(), "pdf"); }

BENCHMARK_CAPTURE(BM_ExportBigChat, md, "md")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ExportBigChat, html, "html")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_ExportBigChat, docx, "docx")->Unit(benchmark::kMillisecond)->Iterations(1);
// Fails at once: the chat is above the largest size a PDF export takes.
BENCHMARK_CAPTURE(BM_ExportBigChat, pdf, "pdf")->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ExportPdfLimitChat)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
