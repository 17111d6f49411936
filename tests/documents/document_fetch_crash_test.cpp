// A fetch killed at any moment leaves every cached document absent or whole: a child
// process materialises 200 documents and is killed with SIGKILL at random points of its run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "documents/document_fetch_runtime.h"
#include "infra/files.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

constexpr int kCrashRows = 200;

std::string crash_stem(int i) { return "US" + std::to_string(1000000 + i) + "B1"; }

std::string crash_document(int i) {
  return "## Document " + std::to_string(i) + "\n" + std::string(64 * 1024, static_cast<char>('a' + i % 26)) + "\nend\n";
}

std::vector<FetchResultRow> crash_rows() {
  std::vector<FetchResultRow> rows;
  for (int i = 0; i < kCrashRows; ++i) {
    FetchResultRow row;
    row.key = crash_stem(i);
    row.patent_number = crash_stem(i);
    row.source = "patent";
    row.markdown = crash_document(i);
    row.success = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Runs the fetch in a child; kills it after `delay` unless it is none. The child's exit.
int run_fetch_child(const fs::path& session, const std::vector<FetchResultRow>& rows,
                    std::optional<std::chrono::microseconds> delay) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    LiveSessionRuntime runtime;
    runtime.folder = session;
    const auto summary = materialize_document_fetch(runtime, "patent_fetch", "pn", {}, false, rows);
    ::_exit(summary ? 0 : 3);
  }
  EXPECT_GT(pid, 0);
  if (delay) {
    std::this_thread::sleep_for(*delay);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Every cached document that exists holds its whole text; the number that exist.
int count_whole_documents(const fs::path& cache) {
  int present = 0;
  for (int i = 0; i < kCrashRows; ++i) {
    const fs::path doc = cache / (crash_stem(i) + ".md");
    if (!fs::exists(doc)) continue;
    ++present;
    const auto text = read_file_bytes(doc);
    EXPECT_TRUE(text && *text == crash_document(i)) << doc << " is torn";
  }
  return present;
}

TEST(DocumentFetchCrash, KilledAtRandomMomentsLeavesCachedDocumentsAbsentOrWhole) {
  testing::IsolatedHome home;
  const fs::path cache = home.cache_dir() / "document-fetch" / "docs";
  const std::vector<FetchResultRow> rows = crash_rows();

  // One run to its end says how long a run takes; the kills are spread over that span.
  const auto started = std::chrono::steady_clock::now();
  const int whole_run = run_fetch_child(home.path() / "session-0", rows, std::nullopt);
  const auto span = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(WIFEXITED(whole_run) && WEXITSTATUS(whole_run) == 0);
  ASSERT_EQ(count_whole_documents(cache), kCrashRows);

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> moment(0, std::max<std::int64_t>(span.count(), 1000));
  for (int round = 1; round <= 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(cache);
    run_fetch_child(home.path() / ("session-" + std::to_string(round)), rows, std::chrono::microseconds(moment(random)));
    count_whole_documents(cache);
    // A later fetch completes what the killed one left, from whole documents only.
    ASSERT_EQ(run_fetch_child(home.path() / ("session-again-" + std::to_string(round)), rows, std::nullopt), 0);
    EXPECT_EQ(count_whole_documents(cache), kCrashRows);
  }
}

}  // namespace
}  // namespace halvet
