#include "tools/results/search_payload_summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet::summary {
namespace {

TEST(SearchPayloadSummary, CountsTable) {
  struct Case {
    const char* name;
    const char* payload;
    std::uint64_t matched;
    std::uint64_t returned;
  };
  const Case cases[] = {
      {"total as text, returned as number", R"({"total": "1200", "returned": 20, "rows": [{}]})", 1200, 20},
      {"neither: the rows", R"({"results": [1, 2, 3, 4, 5, 6, 7]})", 0, 7},
      {"a bare array", R"([{"patent_number": "US1"}, {}, {}, {}, {}])", 0, 5},
      {"a root total wins over data.matched_total", R"({"total": 9, "data": {"matched_total": 50}})", 9, 0},
      {"data.meta only when nothing earlier reads", R"({"total": "x", "data": {"meta": {"total": 4}}})", 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = summarize_search_payload(Json::parse(c.payload));
    EXPECT_EQ(got["matched_total"], c.matched);
    EXPECT_EQ(got["returned_count"], c.returned);
  }
}

TEST(SearchPayloadSummary, IdentitiesAssigneesAndFiles) {
  Json rows = Json::array();
  const char* assignees[][2] = {{"Acme", "beta"}, {"ACME", "Gamma"}, {"Delta", "Eps"}, {"Zeta", "Eta"}};
  for (int i = 0; i < 30; ++i) {
    Json row{{"patent_number", "US" + std::to_string(i)}};
    if (i < 4) row["assignees"] = {assignees[i][0], assignees[i][1], " ", 3};
    rows.push_back(std::move(row));
  }
  rows[1]["patent_number"] = 12;        // not a text: the identity falls to the next key
  rows[1]["doc_uid"] = "uid-1";
  rows[2]["patent_number"] = "  ";      // blank: no identity, later keys not consulted
  rows[2]["doc_uid"] = "uid-2";
  const Json got = summarize_search_payload(
      Json{{"results", rows}, {"result_files", {{"results_ndjson", "r.ndjson"}, {"search_trace_json", nullptr}}},
           {"bundle_dir", "/b"}});
  EXPECT_EQ(got["top_patent_numbers"], Json::parse(R"(["US0", "US3", "US4", "US5", "US6"])"));
  ASSERT_EQ(got["doc_identities"].size(), 24u);
  EXPECT_EQ(got["doc_identities"][0], "US0");
  EXPECT_EQ(got["doc_identities"][1], "uid-1");
  EXPECT_EQ(got["doc_identities"][2], "US3");
  EXPECT_EQ(got["top_assignees"], Json::parse(R"(["Acme", "beta", "Gamma", "Delta", "Eps"])"));
  EXPECT_EQ(got["result_files"], Json::parse(R"({"results_ndjson": "r.ndjson", "bundle_dir": "/b"})"));

  // Only nulls and no bundle_dir: result_files is null.
  EXPECT_EQ(summarize_search_payload(Json::parse(R"({"result_files": {"results_ndjson": null}})"))["result_files"],
            nullptr);
}

TEST(SearchPayloadSummary, FetchWithoutRowsKeepsEveryKey) {
  EXPECT_EQ(summarize_fetch_result(Json::object(), Json::parse(R"({"results": [], "manifest_path": "  "})")),
            Json::parse(R"({"path_handles_count": 0, "path_handles_sample": [], "session_file_paths_count": 0,
                "image_refs_sample": [], "preview_rows": [], "images_requested": false,
                "image_request_state": "not_requested", "rows_with_images": 0, "rows_requested_but_empty": 0,
                "total_image_count": 0, "first_image_url": null, "first_image_ref": null, "manifest_path": null,
                "key_type": "auto", "total": 0, "success_count": 0, "failed_count": 0})"));
  // The key type is the call's text unchanged; six handles are sampled; image refs stop at six.
  Json rows = Json::array();
  for (int i = 0; i < 4; ++i) rows.push_back(Json{{"image_refs", {"r" + std::to_string(i) + "a", "r" + std::to_string(i) + "b"}}});
  Json handles = Json::array();
  for (int i = 0; i < 8; ++i) handles.push_back(Json{{"handle", "@tool:h" + std::to_string(i)}});
  const Json got = summarize_fetch_result(Json{{"key_type", " PN "}}, Json{{"results", rows}, {"path_handles", handles}});
  EXPECT_EQ(got["key_type"], " PN ");
  EXPECT_EQ(got["path_handles_count"], 8);
  EXPECT_EQ(got["path_handles_sample"].size(), 6u);
  EXPECT_EQ(got["image_refs_sample"], Json::parse(R"(["r0a", "r0b", "r1a", "r1b", "r2a", "r2b"])"));
}

}  // namespace
}  // namespace halvet::summary
