/*
 * Checks that a report export writes a Markdown file and an HTML page as a pair under one shared
 * stem. The fixture fixes the time zone and the clock, so the timestamps in the names can be
 * compared literally. The tests go from name building, through names already taken and twelve
 * threads racing for one name, to a write that fails halfway. In each of them the pair has to stay
 * together: both files move to a new suffix, or neither is left behind.
 */
#include "export/export_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <set>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "infra/files.h"
#include "infra/time.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

constexpr std::int64_t kReportClockMs = 1741944605000;  // 2025-03-14 09:30:05 UTC

// The time zone and the fake clock are both needed: names carry local time, so a fixed instant
// alone would give different names on machines in different zones.
class ExportReportTest : public ::testing::Test {
 protected:
  ScopedTimeZone tz_{"UTC0"};
  ScopedFakeClock clock_{from_epoch_ms(kReportClockMs)};
  testing::TempDir dir_;
  fs::path session() const { return dir_.path() / "s1"; }
  // Lists every entry in the folder, so leftover temporary files would show up too. It throws if
  // the folder does not exist.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(session())) out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ExportReportTest, NamesAtAFixedClock) {
  struct Case {
    std::optional<std::string> preferred;
    std::optional<std::string> hint;
    std::string scope;
    std::string base;
  };
  // A preferred name wins over the hint, and a blank one counts as absent. "Q3 report.html" loses
  // its extension, gets an underscore for the blank and then the timestamp. With neither given,
  // the default name already holds a timestamp, so the time appears twice. An unknown scope is
  // named like last_reply.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "full_session", "halvet_export_full_session_20250314_093005_20250314_093005"},
      {std::nullopt, std::nullopt, "last_reply", "halvet_export_last_reply_20250314_093005_20250314_093005"},
      {std::nullopt, std::nullopt, "anything", "halvet_export_last_reply_20250314_093005_20250314_093005"},
      {"Q3 report.html", "ignored", "last_reply", "Q3_report_20250314_093005"},
      {"  ", "Board deck", "last_reply", "Board_deck_20250314_093005"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // A folder of its own per case: the same second and base name would take "_1".
    const fs::path folder = session() / std::to_string(i);
    // The views point into the case table, which outlives the call.
    const auto preferred = c.preferred ? std::optional<std::string_view>(*c.preferred) : std::nullopt;
    const auto hint = c.hint ? std::optional<std::string_view>(*c.hint) : std::nullopt;
    auto files = write_report_export(folder, preferred, hint, c.scope, "Report body");
    ASSERT_TRUE(files) << files.error();
    EXPECT_EQ(files->markdown.file_name, c.base + ".md");
    EXPECT_EQ(files->html.file_name, c.base + ".html");
    EXPECT_EQ(files->markdown.path, folder / (c.base + ".md"));
    // The body had no final line break; the Markdown file gets one.
    EXPECT_EQ(slurp(files->markdown.path), "Report body\n");
  }
}

TEST_F(ExportReportTest, EitherNameTakenMovesBothAndTheHintTitlesThePage) {
  fs::create_directories(session());
  // Only the HTML name is taken. The Markdown name is still free, yet it has to move to "_1" too,
  // or the two stems would differ.
  std::ofstream(session() / "Board_deck_20250314_093005.html") << "old";
  auto files = write_report_export(session(), std::nullopt, "Board deck", "last_reply", "No heading here.");
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(files->markdown.file_name, "Board_deck_20250314_093005_1.md");
  EXPECT_EQ(files->html.file_name, "Board_deck_20250314_093005_1.html");
  EXPECT_EQ(slurp(session() / "Board_deck_20250314_093005.html"), "old");
  // The body has no heading, so the page title comes from the hint, with its blank intact and
  // without the timestamp.
  EXPECT_NE(slurp(files->html.path).find("<title>Board deck</title>"), std::string::npos);

  // The same second again: _2; the next second: a new time and no suffix.
  auto again = write_report_export(session(), std::nullopt, "Board deck", "last_reply", "x");
  ASSERT_TRUE(again) << again.error();
  // The first export above already holds "_1".
  EXPECT_EQ(again->markdown.file_name, "Board_deck_20250314_093005_2.md");
  clock_.advance(std::chrono::seconds(1));
  auto later = write_report_export(session(), std::nullopt, "Board deck", "last_reply", "x");
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(later->markdown.file_name, "Board_deck_20250314_093006.md");

  auto plain = write_report_export(session(), std::nullopt, std::nullopt, "full_session", "Body only.");
  ASSERT_TRUE(plain) << plain.error();
  // With no heading, name or hint, the title is the default name with blanks for underscores. It
  // carries the time once, unlike the file name.
  EXPECT_NE(slurp(plain->html.path).find("<title>halvet export full session 20250314 093006</title>"), std::string::npos);
}

// Report exports of one name in one second, at once: each pair gets names of its own, and
// each pair's two files carry the same report.
TEST_F(ExportReportTest, RacingPairsMoveBothNamesTogether) {
  constexpr int kWriters = 12;
  std::vector<std::thread> threads;
  // Each slot starts as an error, so a writer that never stored its result fails the check below.
  // Each thread writes only its own slot, so the vector needs no lock.
  std::vector<Result<ExportedReportFiles>> results(kWriters, std::unexpected(std::string("not run")));
  std::atomic<int> ready{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Start gate: each thread reports in and then spins until all twelve have, so the exports
      // overlap instead of running one after another.
      ready.fetch_add(1);
      while (ready.load() < kWriters) std::this_thread::yield();
      results[static_cast<std::size_t>(i)] =
          write_report_export(session(), "Board", std::nullopt, "last_reply", "Report " + std::to_string(i));
    });
  }
  // The results may be read only after the joins, which make the threads' writes visible here.
  for (auto& thread : threads) thread.join();
  std::set<std::string> stems;
  for (int i = 0; i < kWriters; ++i) {
    const auto& files = results[static_cast<std::size_t>(i)];
    ASSERT_TRUE(files) << files.error();
    const std::string stem = files->markdown.path.stem().string();
    EXPECT_EQ(files->html.path.stem().string(), stem);
    stems.insert(stem);
    EXPECT_EQ(slurp(files->markdown.path), "Report " + std::to_string(i) + "\n");
    // The closing tag matters: without it, "Report 1" would also be found in the page of "Report
    // 11".
    EXPECT_NE(slurp(files->html.path).find("<p>Report " + std::to_string(i) + "</p>"), std::string::npos);
  }
  // A set drops duplicates, so twelve stems mean that no two writers shared a name.
  EXPECT_EQ(stems.size(), static_cast<std::size_t>(kWriters));
  // Two files for each writer, 24 in all, and nothing else in the folder.
  EXPECT_EQ(names().size(), static_cast<std::size_t>(2 * kWriters));
}

TEST_F(ExportReportTest, AFailedPageWriteLeavesNeitherFile) {
  // Fails only the rename of the HTML page with EIO. Returning 0 lets other file operations go
  // ahead, including those for the Markdown file.
  FileFaultInjector previous = set_file_fault_injector([](FileFault point, const fs::path& path) {
    return point == FileFault::rename && path.extension() == ".html" ? EIO : 0;
  });
  auto files = write_report_export(session(), "Q3", std::nullopt, "last_reply", "# Q3\n\nbody");
  // Put back before the first ASSERT, which may leave the test early and would keep the fault
  // installed.
  set_file_fault_injector(previous);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "Input/output error (os error 5)");
  // The message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(names().empty()) << names().front();
  // An empty fence leaves no content once unwrapped, so the export is refused and the folder stays
  // empty.
  EXPECT_EQ(write_report_export(session(), "Q3", std::nullopt, "last_reply", "```\n```"),
            std::unexpected(std::string("Export content is empty")));
  EXPECT_TRUE(names().empty());
}

}  // namespace
}  // namespace halvet
