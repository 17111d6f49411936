// The outputs and document preview commands through the program's command table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "runtime/app_paths.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session_outputs/outputs_index.h"
#include "support/isolated_home.h"
#include "main/program_harness.h"

namespace halvet {
namespace {

using nlohmann::json;

// Calls the session output and preview commands by name with JSON arguments and checks the status
// and the exact body that come back. The fixture pairs a private home with the harness, so a test
// sees just the sessions it writes itself. The outputs cache and the rebuild delay outlive a
// single test: SetUp clears the one and stretches the other, and TearDown abandons a waiting
// rebuild before it puts the delay back and clears the cache again.
class OutputsCommandsTest : public ::testing::Test {
 protected:
  testing::IsolatedHome home_;
  testing::ProgramHarness h_;
  void SetUp() override {
    reset_session_outputs_cache_for_tests();
    // A summary schedules a background scan; here it waits until the test ends it.
    set_session_outputs_rebuild_delay_for_tests(std::chrono::hours(1));
  }
  void TearDown() override {
    abandon_session_outputs_rebuild_for_tests();
    set_session_outputs_rebuild_delay_for_tests(std::chrono::milliseconds(1500));
    reset_session_outputs_cache_for_tests();
  }
};

TEST_F(OutputsCommandsTest, NoOutputsAnywhereAndAForcedSummaryMatchesTheList) {
  // A missing force and a null force both count as not forced. The body is compared as raw text,
  // so key order matters too.
  for (const json& args : {json::object(), json{{"force", nullptr}}}) {
    auto summary = h_.call("get_session_outputs_summary", args);
    ASSERT_EQ(summary.status, 200) << summary.body;
    EXPECT_EQ(summary.body, R"({"count":0,"updatedAt":0,"cached":true})");
  }
  auto list = h_.call("list_session_output_files", json::object());
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, "[]");

  const auto dir = *sessions_dir() / "s-1";
  std::filesystem::create_directories(dir);
  // The file goes straight to disk with no output record, which is why its source is listed as
  // filesystem further down.
  std::ofstream(dir / "report.pdf") << "pdf";
  SessionIndexEntry entry;
  entry.id = "s-1";
  entry.title = "One";
  ASSERT_TRUE(write_sessions_index({entry}));
  auto forced = h_.call("get_session_outputs_summary", json{{"force", true}});
  ASSERT_EQ(forced.status, 200) << forced.body;
  const json parsed = json::parse(forced.body);
  EXPECT_EQ(parsed.at("cached"), false);
  auto listed = json::parse(h_.call("list_session_output_files", json::object()).body);
  // The count comes from the summary instead of a fixed 1, so the two commands have to agree with
  // each other.
  ASSERT_EQ(listed.size(), parsed.at("count"));
  EXPECT_EQ(listed.at(0).at("updatedAt"), parsed.at("updatedAt"));
  EXPECT_EQ(listed.at(0).at("source"), "filesystem");
  EXPECT_FALSE(listed.at(0).contains("previewPath"));
}

TEST_F(OutputsCommandsTest, ThumbnailAndPreviewCommandsAnswerTheirServicesTexts) {
  // An id of spaces is treated as absent. The error body is a JSON string, so parsing it gives the
  // plain text.
  auto blank = h_.call("read_session_output_thumbnail_preview", json{{"sessionId", "  "}, {"path", "a.docx"}});
  EXPECT_EQ(json::parse(blank.body), "Session id is required for output thumbnails");
  auto descriptor = h_.call("get_document_preview_descriptor", json{{"documentId", " x"}});
  EXPECT_EQ(json::parse(descriptor.body), "Document preview session not found");
  auto source = h_.call("open_preview_source_document", json{{"documentId", "x"}});
  EXPECT_EQ(json::parse(source.body), "Document preview session not found");
  auto remote = h_.call("open_remote_document_preview", json{{"url", "http://halvet.com/a.pdf"}});
  EXPECT_EQ(json::parse(remote.body), "Remote preview URL must use HTTPS");
}

}  // namespace
}  // namespace halvet
