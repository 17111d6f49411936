// The readers of search envelopes, the statistics of the current request and the readiness
// verdict built on them.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "chat/transcript/search_readiness.h"
#include "chat/transcript/search_records.h"
#include "chat/transcript/search_statistics.h"
#include "infra/json.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Follows search envelopes from the readers to the verdict: the readers find search results,
// counts and rows, row_identity turns rows into keys, build_statistics_contract counts unique and
// repeated keys, and build_search_coverage adds readiness, reasons and an answer boundary. The
// rows pack is tested beside this, above all how project_search_rows shrinks it in stages to a
// budget, compared with a reference that rewrites and measures the whole pack at each stage.
// patent_rows numbers its patents from offset, so calls with overlapping ranges name the same
// patents and create duplicates between runs.
Json patent_rows(int n, int offset = 0) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) rows.push_back({{"patent_number", "US" + std::to_string(offset + i)}});
  return rows;
}

TEST(SearchRecords, Readers) {
  struct Row {
    const char* name;
    Json record;
    bool search;
  };
  // Only the part after the last "__" is examined, and "search" must stand there as a whole word
  // in any case: "web_search" and "patent-Search" match, "research" and "searches" do not. A query
  // that is not blank makes any tool a search.
  const Row rows[] = {
      {"web_search tool", {{"tool_name", "mcp__web_search"}}, true},
      {"search word after last __", {{"tool_name", "search__fetch"}}, false},
      {"research is no search", {{"tool_name", "research"}}, false},
      {"searches is no search", {{"tool_name", "searches"}}, false},
      {"name in result_summary", {{"result_summary", {{"tool_name", "patent-Search"}}}}, true},
      {"query", {{"tool_name", "fetch"}, {"query", " x "}}, true},
      {"blank query in summary", {{"result_summary", {{"query", " "}}}}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_search_result(row.record), row.search) << row.name;

  // A count written as text is read as a number, and it wins over the two rows that are present.
  EXPECT_EQ(search_returned_count(Json{{"returned_count", "12"}, {"rows", {1, 2}}}), 2u);
  EXPECT_EQ(search_returned_count(Json{{"result_summary", {{"returned_count", 7}}}}), 7u);
  // The record's own members come before result_summary, even under another name: total_count 9
  // beats the summary's matched_total 5.
  EXPECT_EQ(search_matched_total(Json{{"total_count", 9}, {"result_summary", {{"matched_total", 5}}}}), 9u);
  // A negative total is unusable, so the search moves on to the summary and finds 5.
  EXPECT_EQ(search_matched_total(Json{{"matched_total", -1}, {"result_summary", {{"total_available", 5}}}}), 5u);
  // The prompt view wins although it has one row and the payload has two: the source order
  // decides, not the row count.
  const Json prompt = {{"prompt_view", {{"rows", {1}}}}, {"raw_payload", {{"results", {1, 2}}}}};
  EXPECT_EQ(search_result_rows(prompt).source, SearchRowsSource::prompt_view);
  // An empty prompt view does not win. The payload is read instead, and its rows are found one
  // level deeper, under data.docs.
  const Json payload = {{"prompt_view", {{"rows", Json::array()}}}, {"raw_payload", {{"data", {{"docs", {1, 2}}}}}}};
  EXPECT_EQ(search_result_rows(payload).rows.size(), 2u);
  EXPECT_EQ(search_result_rows(payload).source, SearchRowsSource::payload);
  // A rows member that is no array gives no rows, and the source says so.
  EXPECT_EQ(search_result_rows(Json{{"rows", "x"}}).source, SearchRowsSource::none);
}

TEST(SearchRecords, PageSampleAndArtifact) {
  struct Row {
    const char* name;
    Json record;
    std::uint64_t returned;
    bool page;
  };
  // Zero returned rows are no page even with an offset of 5. In the fourth case the record's own
  // offset of 0 hides the 3 in tool_input, and a total of 10 equals the 10 returned, so neither
  // marks a page. A limit may come from raw_input, and a limit of 0 is ignored.
  const Row pages[] = {
      {"nothing returned", {{"offset", 5}}, 0, false},
      {"offset in tool input", {{"tool_input", {{"offset", 20}}}}, 10, true},
      {"total above returned", {{"matched_total", 500}}, 10, true},
      {"total reached, own offset 0", {{"matched_total", 10}, {"offset", 0}, {"tool_input", {{"offset", 3}}}}, 10, false},
      {"limit reached", {{"raw_input", {{"limit", 10}}}}, 10, true},
      {"limit 0", {{"limit", 0}}, 10, false},
      {"nothing known", Json::object(), 10, false},
  };
  for (const Row& row : pages) EXPECT_EQ(is_returned_page_sample(row.record, row.returned), row.page) << row.name;

  struct ArtifactRow {
    const char* name;
    Json record;
    bool expected;
  };
  // A read plan counts when its pointer is /data/results, not when it is /items. Any other sign is
  // enough beside such a plan: a handle that names results.ndjson, with case and outer blanks
  // ignored, a result file, an artifact label or an output path. The extension matters, since
  // results.json does not count.
  const ArtifactRow artifacts[] = {
      {"plan at /data/results", {{"exact_read_plan", {{"artifact_ref", "a"}, {"json_pointer", "/data/results"}}}}, true},
      {"plan elsewhere", {{"exact_read_plan", {{"artifact_ref", "a"}, {"json_pointer", "/items"}}}}, false},
      {"plan elsewhere, handle names results",
       {{"exact_read_plan", {{"artifact_ref", "a"}, {"json_pointer", "/items"}}},
        {"path_handles", {"@tool:x/Results.NDJSON "}}},
       true},
      {"result files in summary", {{"result_summary", {{"result_files", {{"results_ndjson", "f"}}}}}}, true},
      {"artifact label", {{"artifacts", {{{"label", "primary/results_ndjson"}}}}}, true},
      {"output path", {{"output_paths", {"a/results.ndjson"}}}, true},
      {"nothing", {{"output_paths", {"a/results.json"}}}, false},
  };
  for (const ArtifactRow& row : artifacts) EXPECT_EQ(has_results_artifact(row.record), row.expected) << row.name;
}

TEST(SearchRecords, StringListHelpers) {
  std::vector<std::string> list = {"a", "b", "a", "c", "b"};
  // The first occurrence of each text stays in place, so the order is kept, unlike in
  // collect_sorted_unique below.
  retain_first_strings(list);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b", "c"}));
  // std::less<> lets the set be searched with other string types without building a std::string
  // first.
  std::set<std::string, std::less<>> seen = {"b"};
  std::vector<std::string> later = {"b", "d", "d", "a"};
  // "b" goes because it is in seen, and the second "d" goes because it repeats within the list
  // itself.
  drop_seen_strings(later, seen);
  EXPECT_EQ(later, (std::vector<std::string>{"d", "a"}));
  EXPECT_EQ(collect_sorted_unique({"b", "a", "b"}), (std::vector<std::string>{"a", "b"}));
}

TEST(SearchStatistics, IdentityKeys) {
  // Separators are removed and letters raised, so different spellings of one number give the same
  // key. Duplicate counting relies on this.
  EXPECT_EQ(row_identity(Json{{"patent_number", "us-2020 123_4"}}), "patent:US20201234");
  EXPECT_EQ(row_identity(Json{{"publication_number", "US20201234"}}), "patent:US20201234");
  // Nothing is left of "--" once the separators are gone. The row then gets its url as key,
  // although publication_number holds US1.
  EXPECT_EQ(row_identity(Json{{"patent_number", "--"}, {"publication_number", "US1"}, {"url", "u"}}), "url:u");
  // DOIs and URLs are lowered instead of raised, and each kind has its own prefix, so equal texts
  // of two kinds cannot collide.
  EXPECT_EQ(row_identity(Json{{"doi", "10.1/ABC"}}), "paper:10.1/abc");
  EXPECT_EQ(row_identity(Json{{"url", "  HTTP://X.COM/A "}}), "url:http://x.com/a");
  // A title alone does not identify a row; such a row counts as unidentified.
  EXPECT_EQ(row_identity(Json{{"patent_number", " "}, {"title", "t"}}), std::nullopt);
  EXPECT_EQ(row_identity(Json("US1")), std::nullopt);
}

TEST(SearchStatistics, Scopes) {
  struct Row {
    const char* name;
    std::vector<Json> envelopes;
    const char* identity_scope;
    const char* visibility;
  };
  const Json artifact = {{"results_ndjson", "r"}};
  // The identity scope tells which rows the keys were read from, the visibility scope how much of
  // the result the prompt and an artifact hold. Three rows of ten are partial in both. An artifact
  // beside a bare count changes only the visibility. One run with rows and one with a bare count
  // are mixed.
  const Row rows[] = {
      {"partial prompt view",
       {{{"tool_name", "search"}, {"returned_count", 10}, {"prompt_view", {{"rows", patent_rows(3)}}}}},
       "partial_returned_rows", "partial_prompt_no_artifact"},
      {"counts only", {{{"tool_name", "search"}, {"returned_count", 20}}}, "counts_only", "counts_only"},
      {"counts with artifact",
       {{{"tool_name", "search"}, {"returned_count", 20}, {"result_files", artifact}}},
       "counts_only", "artifact_only"},
      {"mixed",
       {{{"tool_name", "search"}, {"rows", patent_rows(2)}}, {{"tool_name", "search"}, {"returned_count", 4}}},
       "mixed", "partial_prompt_no_artifact"},
      {"prompt view whole",
       {{{"tool_name", "search"}, {"prompt_view", {{"rows", patent_rows(2)}}}, {"result_files", artifact}}},
       "prompt_view_returned_rows", "full_prompt_full_artifact"},
      {"payload rows", {{{"query", "q"}, {"raw_payload", {{"results", patent_rows(2)}}}}}, "returned_rows",
       "full_prompt_no_artifact"},
      {"nothing returned", {{{"tool_name", "search"}, {"returned_count", 0}}}, "returned_rows", "no_returned_rows"},
  };
  for (const Row& row : rows) {
    const auto s = build_statistics_contract(row.envelopes, std::nullopt);
    ASSERT_TRUE(s) << row.name;
    EXPECT_EQ(s->basis.identity_basis_scope, row.identity_scope) << row.name;
    EXPECT_EQ(s->basis.visibility_scope, row.visibility) << row.name;
  }
  // Neither another tool's envelope nor a bare string is a search, so there is no contract at all
  // instead of one full of zeros.
  EXPECT_FALSE(build_statistics_contract({Json{{"tool_name", "files"}}, Json("x")}, std::nullopt));

  // The checks from here on pick table entries by position, so reordering the table changes what
  // they test. Here 10 rows were returned and 3 are visible, which leaves 7 unread.
  const auto partial = build_statistics_contract(rows[0].envelopes, std::nullopt);
  EXPECT_EQ(partial->basis.unread_returned_rows, 7u);
  EXPECT_EQ(partial->basis.prompt_visible_rows, 3u);
  // Given pack totals replace what the envelopes show: with both at 10 the same run counts as
  // fully visible and fully recoverable.
  const auto with_pack = build_statistics_contract(rows[0].envelopes, SearchRowTotals{10, 10});
  EXPECT_EQ(with_pack->basis.visibility_scope, "full_prompt_full_artifact");
  // No row is visible in this run, but its result file makes all 20 returned rows recoverable.
  const auto recovered = build_statistics_contract(rows[2].envelopes, std::nullopt);
  EXPECT_EQ(recovered->basis.returned_artifact_rows_sum, 20u);
}

TEST(SearchStatistics, DuplicatesAcrossRuns) {
  // The first run returned 5 rows but holds two, one of them without identity. The second run
  // repeats that patent in another spelling and adds a DOI.
  const std::vector<Json> envelopes = {
      {{"tool_name", "search"}, {"returned_count", 5}, {"rows", {{{"patent_number", "us-2020 123_4"}}, {{"x", 1}}}}},
      {{"tool_name", "search"}, {"rows", {{{"publication_number", "US20201234"}}, {{"doi", "d"}}}}},
  };
  const auto s = build_statistics_contract(envelopes, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->run_count, 2u);
  // 5 stated plus 2 counted rows make 7. Three rows have a key, one key occurs twice, and the
  // unidentified count is 7 - 3 = 4, so rows that were returned but are not present are included.
  EXPECT_EQ(s->returned_sum, 7u);
  EXPECT_EQ(s->identified_results, 3u);
  EXPECT_EQ(s->unique_results, 2u);
  EXPECT_EQ(s->duplicate_results, 1u);
  EXPECT_EQ(s->unidentified_results, 4u);
  // Runs are counted in order: the first run to show a patent gets it as unique, and the later run
  // gets the duplicate.
  EXPECT_EQ(s->runs[0].unique, 1u);
  EXPECT_EQ(s->runs[1].unique, 1u);
  EXPECT_EQ(s->runs[1].duplicates, 1u);
  const Json coverage = search_coverage_json(*s, Json::array());
  EXPECT_EQ(coverage["mode"], "working_set_search_coverage_v1");
  // An empty list of samples leaves the runs member out.
  EXPECT_FALSE(coverage.contains("runs"));
  EXPECT_EQ(coverage["statistics_contract"].size(), 8u);
  EXPECT_EQ(coverage["basis"]["identity_basis_scope"], "partial_returned_rows");
}

TEST(SearchRowsPack, RunsAndTotals) {
  // Only prompt view rows go into a pack. These two searches have rows in the payload and in the
  // record itself, so there is no pack.
  EXPECT_FALSE(build_search_rows_pack({Json{{"tool_name", "search"}, {"raw_payload", {{"results", patent_rows(3)}}}},
                                       Json{{"tool_name", "search"}, {"rows", patent_rows(2)}}}));
  // Just the first envelope qualifies: the second has a prompt view but is no search, the third is
  // a search by its query but has no prompt view.
  const std::vector<Json> envelopes = {
      {{"tool_name", " mcp__search "},
       {"tool_call_id", 5},
       {"semantic_query", " q "},
       {"returned_count", 50},
       {"result_summary", {{"artifact_ref", " a1 "}}},
       {"exact_read_plan", nullptr},
       {"result_files", {{"results_ndjson", "r"}}},
       {"prompt_view", {{"rows", patent_rows(10)}}}},
      {{"tool_name", "files"}, {"prompt_view", {{"rows", patent_rows(3)}}}},
      {{"query", "x"}, {"rows", patent_rows(4)}},
  };
  const auto pack = build_search_rows_pack(envelopes);
  ASSERT_TRUE(pack);
  ASSERT_EQ(pack->runs.size(), 1u);
  // The totals cover only the runs in the pack: 50 returned and 10 visible. The result file makes
  // all 50 recoverable, not just the 10 shown.
  EXPECT_EQ(pack->returned_rows, 50u);
  EXPECT_EQ(pack->prompt_visible_rows, 10u);
  EXPECT_EQ(pack->artifact_recoverable_rows, 50u);
  const SearchRowsRun& run = pack->runs[0];
  // An id that is no text, here the number 5, becomes an empty string instead of being converted.
  EXPECT_EQ(run.tool_call_id, "");
  EXPECT_EQ(run.tool_name, "mcp__search");
  EXPECT_EQ(run.query, "q");
  EXPECT_EQ(run.artifact_ref, "a1");
  // A plan that is present but null is kept as null, which differs from having no plan at all.
  ASSERT_TRUE(run.exact_read_plan);
  EXPECT_TRUE(run.exact_read_plan->is_null());

  // Built by hand so that the whole written text can be compared. The run has no query, artifact
  // or plan, and none of these appears in the text.
  SearchRowsPack one;
  one.runs.push_back({.tool_call_id = "c", .tool_name = "search", .returned_count = 1, .visible_rows = 1,
                      .rows = {Json{{"b", 1}, {"a", "x"}}}});
  one.returned_rows = 1;
  one.prompt_visible_rows = 1;
  // The pack's own members keep a fixed order, while those of a row are sorted: "a" is written
  // before "b" although it was given second.
  EXPECT_EQ(to_json_text(one.to_json()),
            R"({"mode":"working_set_search_rows_v1","schema_version":1,"scope":"current_request","run_count":1,)"
            R"("runs":[{"tool_call_id":"c","tool_name":"search","returned_count":1,"visible_rows":1,)"
            R"("projection":"compact_rows","rows":[{"a":"x","b":1}]}],"totals":{"returned_rows":1,)"
            R"("prompt_visible_rows":1,"artifact_recoverable_rows":0},"contract":["rows are current-request search )"
            R"(returned rows compacted for direct model reasoning","tool result envelopes may be receipt-projected )"
            R"(independently of this row visibility pack","deep_read_requires_artifact: this pack is compact; use )"
            R"(artifact_ref or exact_read_plan for full text, claims, statistics, charts, novelty judgments, or final )"
            R"(evidence synthesis"]})");
  // The text is plain ASCII, so its byte length equals its character count and can stand in for it
  // here.
  EXPECT_EQ(search_rows_pack_size(one), to_json_text(one.to_json()).size());
}

TEST(SearchRowsPack, SizeIsTheScalarCountOfTheWrittenPack) {
  auto run_of = [](std::vector<Json> rows) {
    // The accented and Chinese letters take two and three bytes each, so a size counted in bytes
    // would differ from the scalar count.
    SearchRowsRun run{.tool_call_id = "c\u00e9", .tool_name = "search", .query = "\u4e2d\u6587"};
    // The count has to be read before the next line moves rows away.
    run.visible_rows = rows.size();
    run.rows = std::move(rows);
    return run;
  };
  // The runs hold zero, one and four rows, which exercises the separators between rows, and the
  // texts contain a quote and a line break that grow when escaped. The plan, the completeness and
  // the omitted fields add text around the rows.
  SearchRowsPack pack;
  pack.runs.push_back(run_of({}));
  pack.runs.push_back(run_of({Json{{"title", "\u00fcber \"q\"\n"}, {"n", 1.5}}}));
  pack.runs.push_back(run_of({Json("US1"), Json{{"id", 2}}, Json::array({nullptr, true}), Json{{"t", "\U0001F600"}}}));
  pack.runs.back().exact_read_plan = Json{{"path", "r\u00e9sultats.ndjson"}};
  pack.completeness = "identity_rows";
  pack.omitted_fields = {"abstract"};
  const auto text = checked_json_text(pack.to_json());
  ASSERT_TRUE(text);
  EXPECT_EQ(search_rows_pack_size(pack), scalar_count(*text));

  // Text the writer refuses measures 0, in a row or around the rows.
  SearchRowsPack bad_row = pack;
  // The byte 0xFF cannot occur in UTF-8, so the writer refuses the pack.
  bad_row.runs[2].rows[1] = Json{{"id", "\xFF"}};
  EXPECT_EQ(search_rows_pack_size(bad_row), 0u);
  SearchRowsPack bad_name = pack;
  bad_name.runs[1].tool_name = "\xC0";
  EXPECT_EQ(search_rows_pack_size(bad_name), 0u);
}

TEST(SearchRowsPack, FittingStages) {
  // At 300 characters this is above the 200 that the reference below allows for a compact text.
  const std::string long_text(300, 'l');
  // Each call builds a fresh pack, because fitting changes the pack in place.
  auto fitting_pack = [&] {
    SearchRowsPack pack;
    SearchRowsRun run;
    for (int i = 0; i < 20; ++i)
      run.rows.push_back({{"abstract", long_text},
                          {"ipc", {"H01M", long_text}},
                          {"title", "t" + std::to_string(i)},
                          {"patent_number", "US" + std::to_string(i)},
                          {"year", 2020}});
    run.visible_rows = run.returned_count = 20;
    pack.runs.push_back(run);
    pack.returned_rows = pack.prompt_visible_rows = pack.artifact_recoverable_rows = 20;
    return pack;
  };
  const std::uint64_t full = search_rows_pack_size(fitting_pack());
  SearchRowsPack unchanged = fitting_pack();
  // The budget equals the size, so the limit is inclusive: nothing is rewritten and completeness
  // stays unset.
  project_search_rows(unchanged, full);
  EXPECT_FALSE(unchanged.completeness);

  // A budget just below the size the previous stage reached selects the next stage.
  std::vector<std::uint64_t> sizes;
  // The stages must be listed in the order the fitting takes them, since each budget is one less
  // than the size the stage before it reached.
  for (const char* stage : {"analysis_rows", "identity_rows", "minimal_identity_rows", "row_ids_only", "artifact_only"}) {
    SearchRowsPack p = fitting_pack();
    project_search_rows(p, sizes.empty() ? full - 1 : sizes.back() - 1);
    EXPECT_EQ(p.completeness, stage);
    // The row counts still describe the original 20 rows, even when the last stage has removed
    // every row.
    EXPECT_EQ(p.returned_rows, 20u);
    EXPECT_EQ(p.prompt_visible_rows, 20u);
    sizes.push_back(search_rows_pack_size(p));
    if (std::string(stage) == "analysis_rows") {
      // The long abstract is dropped, while ipc stays for its name although it is a list. The next
      // stage drops it too.
      EXPECT_EQ(p.omitted_fields, (std::vector<std::string>{"abstract"}));
      EXPECT_TRUE(p.runs[0].rows[0].contains("ipc"));
    } else if (std::string(stage) == "identity_rows") {
      EXPECT_EQ(p.omitted_fields, (std::vector<std::string>{"abstract", "ipc"}));
    } else if (std::string(stage) == "minimal_identity_rows") {
      // patent_number is chosen over title and year as the one member left in the row.
      EXPECT_EQ(p.runs[0].rows[0], (Json{{"patent_number", "US0"}}));
    } else if (std::string(stage) == "row_ids_only") {
      // The object itself is replaced by its identity value.
      EXPECT_EQ(p.runs[0].rows[0], Json("US0"));
    } else {
      EXPECT_TRUE(p.runs[0].rows.empty());
    }
  }
  // With no known identity name in the row, the first plain value in member order is taken, even a
  // number.
  EXPECT_EQ(pick_row_identity_field(Json{{"a", 1}, {"b", "x"}}), (std::pair<std::string, Json>{"a", 1}));
  // A list cannot serve as identity, so "a" is passed over. A row with nothing else, or one that
  // is no object, gives no field.
  EXPECT_EQ(pick_row_identity_field(Json{{"a", Json::array()}, {"doc_id", "d"}}), (std::pair<std::string, Json>{"doc_id", "d"}));
  EXPECT_EQ(pick_row_identity_field(Json{{"a", Json::array()}}), std::nullopt);
  EXPECT_EQ(pick_row_identity_field(Json("x")), std::nullopt);
}

// The fitting as first written: each stage rewrites the rows and measures the whole pack.
// `measured` collects the sizes it measures.
void fit_rows_by_rewriting(SearchRowsPack& pack, std::uint64_t budget, std::vector<std::uint64_t>& measured) {
  const bool any_rows = std::ranges::any_of(pack.runs, [](const SearchRowsRun& r) { return !r.rows.empty(); });
  // The size is recorded before the test for rows, so measured has an entry even when the function
  // returns at once. A pack without rows is left alone whatever the budget.
  measured.push_back(search_rows_pack_size(pack));
  if (!any_rows || measured.back() <= budget) return;
  // The limit is 200 characters, not bytes. Null, lists, objects and longer texts are not compact.
  auto compact = [](const Json& v) {
    return v.is_boolean() || v.is_number() || (v.is_string() && scalar_count(v.get_ref<const std::string&>()) <= 200);
  };
  // Shared by both drop passes, so the second stage reports the names from the first as well. The
  // set keeps them sorted and free of repeats.
  std::set<std::string> omitted;
  auto drop = [&](auto keep) {
    bool dropped = false;
    for (SearchRowsRun& run : pack.runs)
      for (Json& row : run.rows) {
        if (!row.is_object()) continue;
        for (auto it = row.begin(); it != row.end();) {
          if (keep(it.key(), it.value())) {
            ++it;
          } else {
            // The name must be saved before the erase invalidates the iterator, and erase returns
            // the next member, so the loop advances only when it keeps one.
            omitted.insert(it.key());
            it = row.erase(it);
            dropped = true;
          }
        }
      }
    return dropped;
  };
  // Returns true when the pack fits and the fitting can stop. A stage that dropped nothing is not
  // measured and gives false, so the next stage follows and replaces its label.
  auto finish = [&](const char* stage, bool changed = true) {
    pack.completeness = stage;
    pack.omitted_fields.assign(omitted.begin(), omitted.end());
    if (!changed) return false;
    // Measured after the label and the omitted names are set, so text they add counts against the
    // budget.
    measured.push_back(search_rows_pack_size(pack));
    return measured.back() <= budget;
  };
  // These four names survive the first stage whatever their value; the second stage keeps them
  // only if the value is compact.
  const std::set<std::string> analysis = {"ipc", "priority_date", "assignees", "inventors"};
  // The drop runs while the argument is evaluated, before finish copies the omitted names into the
  // pack.
  if (finish("analysis_rows", drop([&](const std::string& k, const Json& v) { return compact(v) || analysis.contains(k); })))
    return;
  if (finish("identity_rows", drop([&](const std::string&, const Json& v) { return compact(v); }))) return;
  // Rows without an identity field stay as they are. Members lost here are not added to omitted,
  // which only the drop passes fill.
  for (SearchRowsRun& run : pack.runs)
    for (Json& row : run.rows)
      if (auto field = pick_row_identity_field(row)) row = Json{{field->first, field->second}};
  if (finish("minimal_identity_rows")) return;
  // A row now has one member, and its value takes the row's place. A bare row gives no field and
  // is unchanged.
  for (SearchRowsRun& run : pack.runs)
    for (Json& row : run.rows)
      if (auto field = pick_row_identity_field(row)) row = field->second;
  if (finish("row_ids_only")) return;
  // The runs themselves and their counts stay; only the rows go. This is the last stage, so it
  // stands even if the pack is still above the budget.
  for (SearchRowsRun& run : pack.runs) run.rows.clear();
  finish("artifact_only");
}

TEST(SearchRowsPack, FittingMatchesRewritingOnGeneratedPacks) {
  std::mt19937 random(34);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // The mix covers names kept by the first stage, names that can identify a row, an upper-case one
  // and one with a letter outside ASCII.
  const std::vector<std::string> names = {"abstract", "ipc", "inventors", "title", "patent_number", "year", "score",
                                          "Doc_Key", "notes", "\u00e9tat", "assignees", "zeta"};
  auto value = [&]() -> Json {
    switch (pick(9)) {
      case 0: return std::string(150 + pick(100), 'x');  // on either side of 200 characters
      // The inner text has 0, 120 or 240 characters, but a list is not compact at any length, so
      // it survives only under the names the first stage keeps.
      case 1: return Json::array({"H01M", std::string(pick(3) * 120, 'y')});
      case 2: return pick(1000);
      case 3: return pick(2) == 0;
      case 4: return 1.25 * pick(10);
      // A lone 0xC3 opens a two-byte sequence that never ends. A pack holding it measures 0, which
      // is within every budget, so the reference stops before the first stage.
      case 5: return std::string(pick(20), 'a') + "\xC3";  // invalid UTF-8
      case 6: return Json{{"nested", pick(5)}};
      case 7: return "\u4e2d\u6587 " + std::to_string(pick(50));
      default: return nullptr;
    }
  };
  for (int trial = 0; trial < 40; ++trial) {
    SearchRowsPack pack;
    const int runs = 1 + pick(3);
    for (int r = 0; r < runs; ++r) {
      SearchRowsRun run{.tool_call_id = "call" + std::to_string(r), .tool_name = "patent_search"};
      const int rows = pick(6);
      for (int i = 0; i < rows; ++i) {
        // About one row in eight is a bare text or a list, which the stages that drop members must
        // pass over.
        if (pick(8) == 0) {
          run.rows.push_back(pick(2) ? Json("bare") : Json::array({1, 2}));
          continue;
        }
        Json row = Json::object();
        // Up to five members are drawn. A name drawn twice overwrites its value, so a row may have
        // fewer, or none.
        for (int m = pick(6); m > 0; --m) row[names[pick(static_cast<int>(names.size()))]] = value();
        // Mostly valid text: an invalid member in one trial of four.
        if (trial % 4 != 0)
          for (auto& [k, v] : row.items())
            if (v.is_string() && !is_valid_utf8(v.get_ref<const std::string&>())) v = "ok";
        run.rows.push_back(std::move(row));
      }
      // The count is taken before the run is moved into the pack.
      run.visible_rows = run.returned_count = run.rows.size();
      pack.runs.push_back(std::move(run));
    }
    // One trial in five starts with a label already set, so that text is part of the first
    // measurement.
    if (trial % 5 == 1) pack.completeness = "identity_rows";
    // Budgets around every size the rewriting passes through, and the extremes.
    std::set<std::uint64_t> budgets = {0, 1, std::numeric_limits<std::uint64_t>::max()};
    std::vector<std::uint64_t> sizes;
    SearchRowsPack probe = pack;
    // With a budget of 0 the reference goes through all its stages and records a size for each one
    // it measures, unless the pack has no rows or measures 0. It works on a copy, so pack stays
    // whole for the comparisons.
    fit_rows_by_rewriting(probe, 0, sizes);
    // Each size is tried as it is and less one, the two sides of the inclusive limit. The minimum
    // keeps a size of 0 from wrapping round to the largest number.
    for (std::uint64_t size : sizes)
      for (std::uint64_t d : {0, 1}) budgets.insert(size - std::min<std::uint64_t>(size, d));
    for (std::uint64_t budget : budgets) {
      SearchRowsPack expected = pack;
      SearchRowsPack actual = pack;
      // sizes only takes in the measurements here; the budgets were fixed before this loop.
      fit_rows_by_rewriting(expected, budget, sizes);
      project_search_rows(actual, budget);
      ASSERT_EQ(actual.completeness, expected.completeness) << "trial " << trial << " budget " << budget;
      ASSERT_EQ(actual.omitted_fields, expected.omitted_fields) << "trial " << trial << " budget " << budget;
      // The run counts are checked first, because the loop below indexes both packs by the same
      // number.
      ASSERT_EQ(actual.runs.size(), expected.runs.size());
      for (std::size_t r = 0; r < actual.runs.size(); ++r)
        ASSERT_EQ(Json(actual.runs[r].rows), Json(expected.runs[r].rows)) << "trial " << trial << " budget " << budget;
    }
  }
}

TEST(SearchReadiness, Verdicts) {
  // All 20 rows are in the prompt and each has a patent number, so nothing lowers the verdict. The
  // cases below change one thing at a time.
  const Json whole = {{"tool_name", "search"}, {"prompt_view", {{"rows", patent_rows(20)}}}};
  struct Row {
    const char* name;
    std::vector<Json> envelopes;
    const char* readiness;
    const char* boundary;
    Json reasons;  // null when the member is left out
  };
  Json paged = whole;
  paged["tool_input"] = {{"offset", 20}};
  // 30 rows were returned and 20 are visible, so 10 can only be read from the result file.
  Json unread = {{"tool_name", "search"}, {"returned_count", 30}, {"prompt_view", {{"rows", patent_rows(20)}}},
                 {"result_files", {{"results_ndjson", "r"}}}};
  // One row of two has an identity, which leads to caution; the next record has none at all and is
  // limited.
  Json unidentified = {{"tool_name", "search"}, {"rows", {{{"patent_number", "US1"}}, {{"title", "t"}}}}};
  Json nothing_identified = {{"tool_name", "search"}, {"rows", {{{"title", "t"}}}}};
  Json dated_rows = Json::array();
  for (int i = 0; i < 3; ++i)
    dated_rows.push_back({{"patent_number", "CN" + std::to_string(i)}, {"publication_date", "2020-01-0" + std::to_string(i + 1)}});
  // The rows are dated January 2020, but the filter asks for 2030 or later, so every row
  // contradicts it.
  const Json filtered = {
      {"tool_name", "search"}, {"filters", {{"date_from", "2030-01-01"}}}, {"prompt_view", {{"rows", dated_rows}}}};
  // Reasons are compared as a list, so their order counts as well. In the empty second run the
  // filters value 1 is no object, and the verdict must still be that of the first run alone.
  const Row rows[] = {
      {"ready", {whole}, "ready", "ready_for_evidence_handling", nullptr},
      {"page sample", {paged}, "caution", "qualify_or_compute_before_strong_synthesis", {"returned_page_sample"}},
      {"unread rows with artifact", {unread}, "limited", "read_result_artifact_before_quantitative_synthesis",
       {"partial_identity_basis", "artifact_rows_not_in_prompt"}},
      {"unidentified", {unidentified}, "caution", "qualify_identity_and_coverage_limits", {"partial_identity_basis"}},
      {"nothing identified", {nothing_identified}, "limited", "qualify_identity_and_coverage_limits",
       {"partial_identity_basis"}},
      {"an empty second run changes nothing",
       {whole, Json{{"tool_name", "search"}, {"returned_count", 0}, {"filters", 1}}},
       "ready", "ready_for_evidence_handling", nullptr},
      {"rows contradict filters", {filtered}, "caution", "qualify_or_compute_before_strong_synthesis",
       {"filter_result_alignment_warning"}},
  };
  for (const Row& row : rows) {
    const auto r = build_search_coverage(row.envelopes);
    ASSERT_TRUE(r) << row.name;
    EXPECT_EQ((*r)["evidence_readiness"], row.readiness) << row.name;
    EXPECT_EQ((*r)["answer_boundary"], row.boundary) << row.name;
    // A missing member is read as null here, which is how the table marks a verdict without
    // reasons.
    EXPECT_EQ(r->value("readiness_reasons", Json(nullptr)), row.reasons) << row.name;
  }
  EXPECT_FALSE(build_search_coverage({Json{{"tool_name", "files"}}}));

  const auto ready = build_search_coverage({whole});
  // One run alone is flagged as a single angle, even when the verdict is ready.
  EXPECT_EQ((*ready)["coverage_flags"], Json({"single_search_angle"}));
  // All 20 identified rows are unique, so the overlap is 0 and the identity basis is complete at
  // 1.
  EXPECT_EQ((*ready)["overlap_rate"], 0.0);
  EXPECT_EQ((*ready)["identity_basis_completeness"], 1.0);
  EXPECT_EQ((*ready)["statistics_contract"].size(), 8u);
  const auto none = build_search_coverage({nothing_identified});
  // With no identified row there is nothing to divide by, so the rates are null, which keeps them
  // apart from a measured 0.
  EXPECT_TRUE((*none)["overlap_rate"].is_null());
  EXPECT_TRUE((*none)["marginal_novelty_rate"].is_null());
  // The latest run identified 8 rows, 2 of them new.
  const Json second = {{"tool_name", "search"}, {"rows", [] {
                         Json rows = patent_rows(6);
                         // Numbering from 100 keeps these two patents clear of US0 to US5, which
                         // both runs share.
                         for (const Json& r : patent_rows(2, 100)) rows.push_back(r);
                         return rows;
                       }()}};
  const auto two = build_search_coverage({Json{{"tool_name", "search"}, {"rows", patent_rows(6)}}, second});
  // 2 / 8 = 0.25, a value that a double holds exactly, so comparing for equality works.
  EXPECT_EQ((*two)["marginal_novelty_rate"], 0.25);
  // With a second run the single-angle flag is gone, and the six shared patents raise the overlap
  // flag.
  EXPECT_EQ((*two)["coverage_flags"], Json({"overlap_detected"}));
}

}  // namespace
}  // namespace halvet
