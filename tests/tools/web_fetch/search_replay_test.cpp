/*
 * Checks the folder that is saved for each search so that it can be replayed later. Both persist
 * functions take a session folder, make a bundle folder named from the current time and the tool
 * call id, write the rows to results.ndjson and describe them in search_trace.json. They return
 * the paths and reading hints, which merge_search_replay_keys then adds to the tool's result. The
 * clock is faked before each successful save because the time appears in both the folder name and
 * the trace. The final test covers empty input, ordering and failures.
 */
#include "tools/web_fetch/search_replay.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/time.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Written out as a literal, so the case with zero rows does not depend on sha256_hex, which the
// other tests use to build the digests they expect.
constexpr std::string_view kEmptyInputSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Shared by the tests so that the folder stamp and the generated_at text can both be spelled out
// in the expectations.
SystemTime replay_instant() { return from_epoch_ms(1741943702047);  }  // 2025-03-14T09:15:02.047Z

TEST(SearchReplay, WebTraceAndRows) {
  testing::TempDir dir;
  ScopedFakeClock clock(replay_instant());
  const std::vector<Json> rows = {Json{{"url", "https://a.example/"}, {"title", "A"}}, Json{{"b", 1}, {"a", "x"}}};
  // The id "call:42/a" becomes "call_42_a" in the folder name, since a slash there would start
  // another folder. The trace keeps the id unchanged.
  auto bundle = persist_web_search_bundle(dir.path(), "call:42/a", Json{{"query", "q"}}, "q", "web", rows, 7, 15);
  ASSERT_TRUE(bundle) << bundle.error();
  const fs::path folder = dir.path() / "downloads" / "web" / "search" / "20250314T091502.047Z_call_42_a";
  EXPECT_EQ(bundle->bundle_dir, folder.string());
  EXPECT_TRUE(is_replay_folder(folder));
  const std::string ndjson = testing::slurp(folder / "results.ndjson");
  // Each row is one line with its keys in sorted order and a newline after it, the last row
  // included. The second row was built as b, a and is written as a, b.
  EXPECT_EQ(ndjson, "{\"title\":\"A\",\"url\":\"https://a.example/\"}\n{\"a\":\"x\",\"b\":1}\n");

  const std::string trace_text = testing::slurp(folder / "search_trace.json");
  EXPECT_FALSE(trace_text.ends_with("\n"));
  const std::string results = (folder / "results.ndjson").string();
  const std::string trace_path = (folder / "search_trace.json").string();
  const json files{{"bundle_dir", folder.string()}, {"results_ndjson", results}, {"search_trace_json", trace_path}};
  const json quick{{"recommended_order", {"search_trace_json", "results_ndjson"}},
                   {"results_ndjson", results},
                   {"search_trace_json", trace_path},
                   {"tip", "Use tool result payload for answer; bundle is for replay and strict source URL resolution."}};
  // total_available is the 7 passed in, while returned_count and row_count are the 2 rows given.
  // The digest covers the exact bytes of results.ndjson, newlines included, so a change in how
  // rows are written changes it too.
  const json expected{
      {"generated_at", "2025-03-14T09:15:02.047+00:00"},
      {"tool_call_id", "call:42/a"},
      {"raw_input", {{"query", "q"}}},
      {"query", "q"},
      {"search_type", "web"},
      {"total_available", 7},
      {"returned_count", 2},
      {"latency_ms", 15},
      {"result_digest", {{"path", results}, {"sha256", sha256_hex(ndjson)}, {"row_count", 2}}},
      {"quick_access", quick},
      {"result_files", files},
  };
  // Compared as text, so the two-blank indentation and the sorted keys are checked as well. The
  // order in which the expected keys are listed above makes no difference.
  EXPECT_EQ(trace_text, expected.dump(2));
  EXPECT_EQ(bundle->result_files, files);
  EXPECT_EQ(bundle->quick_access, quick);
  ASSERT_EQ(bundle->read_guide.size(), 3u);
  EXPECT_EQ(bundle->read_guide[0], "Default answer path: use the tool result payload or later tool_result_v2 envelope directly.");

  // Starts from a result that already has a key of its own, as a tool's payload would, and adds
  // the bundle's keys to that same object.
  Json result = Json{{"results", Json::array()}};
  merge_search_replay_keys(result, *bundle);
  EXPECT_EQ(result.at("bundle_dir"), folder.string());
  EXPECT_EQ(result.at("read_guide").size(), 3u);
}

TEST(SearchReplay, StructuredTraceWithItsRouteDecision) {
  testing::TempDir dir;
  ScopedFakeClock clock(replay_instant());
  StructuredSearchOutcome outcome;
  // The counts differ on purpose of the check: 120 matched, 10 returned and one row stored. The
  // trace must keep them apart, with total_found and row_count following the single row and
  // returned_count staying 10.
  outcome.matched_total = 120;
  outcome.query = "battery";
  outcome.sources = {"all"};
  outcome.tool_name = "mcp_lumetra__patent_search";
  outcome.results = {Json{{"patent_id", "US1"}}};
  outcome.warnings = {"sparse"};
  outcome.executed_input = Json{{"query", "battery"}, {"topk", 10}};
  outcome.returned_count = 10;
  // An empty tool call id gives the folder the ending "item", while the trace records the id as
  // the empty text it was.
  auto bundle = persist_document_search_replay(dir.path(), "", Json{{"query", "battery"}}, outcome, 0);
  ASSERT_TRUE(bundle) << bundle.error();
  const fs::path folder = dir.path() / "downloads" / "document-search" / "20250314T091502.047Z_item";
  const std::string results = (folder / "results.ndjson").string();
  const std::string trace_path = (folder / "search_trace.json").string();
  const json files{{"bundle_dir", folder.string()}, {"results_ndjson", results}, {"search_trace_json", trace_path}};
  const json quick{{"recommended_order", {"search_trace_json", "results_ndjson"}},
                   {"results_ndjson", results},
                   {"search_trace_json", trace_path},
                   {"tip", "Primary answer path: use structured search results directly in model context. Bundle is "
                           "for replay/audit."}};
  // An unset topk_limit is written as null, and it is not filled in from the topk of 10 in
  // executed_input. The route decision repeats the tool and its sources and gives the number of
  // retries, here 0 for an empty retry_trace.
  const json expected{
      {"generated_at", "2025-03-14T09:15:02.047+00:00"},
      {"tool_call_id", ""},
      {"raw_input", {{"query", "battery"}}},
      {"executed_input", {{"query", "battery"}, {"topk", 10}}},
      {"route_decision", {{"tool_name", "mcp_lumetra__patent_search"}, {"sources", {"all"}}, {"retry_trace_count", 0}}},
      {"query", "battery"},
      {"sources", {"all"}},
      {"matched_total", 120},
      {"returned_count", 10},
      {"topk_limit", nullptr},
      {"tool_name", "mcp_lumetra__patent_search"},
      {"total_found", 1},
      {"warnings", {"sparse"}},
      {"retry_trace", json::array()},
      {"latency_ms", 0},
      {"result_summary", {{"matched_total", 120}, {"returned_count", 10}, {"row_count", 1}}},
      {"result_digest",
       {{"path", results}, {"sha256", sha256_hex("{\"patent_id\":\"US1\"}\n")}, {"row_count", 1}}},
      {"quick_access", quick},
      {"result_files", files},
  };
  // The whole file is compared, so a key added to the trace or dropped from it fails here.
  EXPECT_EQ(testing::slurp(folder / "search_trace.json"), expected.dump(2));
  EXPECT_EQ(bundle->read_guide.at(0),
            "Default answer path: use patent.search/paper.search results or the later tool_result_v2 envelope directly.");
}

TEST(SearchReplay, EdgesOfNamesRowsAndFailures) {
  testing::TempDir dir;
  ScopedFakeClock clock(replay_instant());
  // Zero rows: an empty file and the digest of empty input; an id without slug characters.
  auto empty = persist_web_search_bundle(dir.path(), "///", Json(nullptr), "", "web", {}, 0, 0);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->bundle_dir.ends_with("_item"));
  const fs::path rows = fs::path(empty->bundle_dir) / "results.ndjson";
  EXPECT_EQ(fs::file_size(rows), 0u);
  // Parsing the file shows that the trace is complete JSON even though raw_input is null and there
  // are no rows.
  const json trace = json::parse(testing::slurp(fs::path(empty->bundle_dir) / "search_trace.json"));
  EXPECT_EQ(trace.at("result_digest").at("sha256"), kEmptyInputSha256);
  EXPECT_EQ(trace.at("result_digest").at("row_count"), 0);

  // Later stamps sort after earlier ones.
  clock.advance(1ms);
  auto later = persist_web_search_bundle(dir.path(), "///", Json(nullptr), "", "web", {}, 0, 0);
  ASSERT_TRUE(later);
  // Plain text comparison is enough because the stamp comes first in the folder name and its parts
  // have a fixed width, largest unit first.
  EXPECT_LT(empty->bundle_dir, later->bundle_dir);

  // Neither the parent of the bundles nor a file inside one counts as a replay folder.
  EXPECT_FALSE(is_replay_folder(dir.path() / "downloads"));
  EXPECT_FALSE(is_replay_folder(rows));

  // A row that cannot be written as JSON leaves an empty folder and the writer's message.
  const std::vector<Json> bad = {Json{{"t", std::string("\xff")}}};
  clock.advance(1ms);
  auto failed = persist_web_search_bundle(dir.path(), "bad", Json(nullptr), "", "web", bad, 0, 0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("invalid UTF-8"), std::string::npos) << failed.error();

  // A session folder whose downloads is a file: the folder error.
  testing::TempDir other;
  // A plain file takes the name that has to be a folder, so creating the folders below it fails.
  // Both persist functions must report that.
  std::ofstream(other.path() / "downloads") << "x";
  EXPECT_FALSE(persist_web_search_bundle(other.path(), "a", Json(nullptr), "", "web", {}, 0, 0));
  EXPECT_FALSE(persist_document_search_replay(other.path(), "a", Json(nullptr), StructuredSearchOutcome{}, 0));
}

}  // namespace
}  // namespace halvet
