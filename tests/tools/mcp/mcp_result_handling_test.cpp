// What becomes of an MCP tool's result after the server answered: the fingerprint on object
// results, failures left alone, the keys and key type of a fetch handed to the real document
// fetch (into a private home and session folder), and a search's result object with the
// search persistence at its default and filled.
#include "tools/mcp/mcp_result_handling.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

// The schemas below are parsed at file level, so a malformed literal there throws before the first
// test starts.
Json JH(std::string_view text) { return Json::parse(text); }

// finish gives each tool the same names and no role, so the shape of the schema is what marks a
// result as coming from a search, a fetch or some other tool. The maximum of 50 on topk turns up
// again as the limit in the search trace.
const Json kSearchSchema = JH(R"({"type":"object","properties":{"query":{"type":"string"},
                                  "topk":{"type":"integer","maximum":50},"sources":{"type":"array"}}})");
const Json kFetchSchema = JH(R"({"type":"object","properties":{"keys":{"type":"array"},"key_type":{"type":"string"}}})");
const Json kOtherSchema = JH(R"({"type":"object","properties":{"name":{"type":"string"}}})");

class McpResultHandling : public testing::IsolatedHomeTest {
 protected:
  McpResultHandling() {
    runtime_.session_id = "s1";
    // The session folder lies inside the private home, so what the fetch and the search write
    // stays there.
    runtime_.folder = home_.path() / "session";
    std::filesystem::create_directories(runtime_.folder);
  }
  // The writer is set through a free function and outlives the fixture. One test installs a lambda
  // that refers to its own local variables, so a writer left in place could be called after those
  // are gone, above all when an ASSERT ends the test early.
  ~McpResultHandling() override { set_document_search_bundle_writer(nullptr); }

  // Runs one result through the handling. sent is what went to the server and model_arguments what
  // the model wrote; they are kept apart because the two can differ, as with topk 10 and "10". The
  // context takes the runtime, the tool and the model's arguments by address, so these live in
  // members.
  Result<Json> finish(const Json& schema, const Json& sent, Json result, const Json& model_arguments = Json::object()) {
    tool_.server_name = "srv";
    tool_.original_name = "tool";
    tool_.input_schema = schema;
    model_arguments_ = model_arguments;
    McpCallResultContext context{&runtime_, &tool_, "call_1", "mcp_srv__tool", &model_arguments_, sent,
                                 std::string("0123456789abcdef")};
    return finish_mcp_tool_result(context, std::move(result));
  }

  LiveSessionRuntime runtime_;
  McpTurnTool tool_;
  Json model_arguments_;
};

// Makes rows of which the first `titled` have a title, the one core field used here:
// patent_rows(10, 1) gives a title to row 0 alone. The source is padded and capitalised on
// purpose, so rows are counted as patents only if it is trimmed and compared without case.
Json patent_rows(std::size_t count, std::size_t titled) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < count; ++i) {
    Json row = {{"id", "doc-" + std::to_string(i)}, {"source", " Patent "}, {"abstract", "text"}};
    if (i < titled) row["title"] = "Title " + std::to_string(i);
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST_F(McpResultHandling, FingerprintsAndFailuresLeftAlone) {
  struct Case {
    const char* name;
    const Json* schema;
    Json result;
    Json expected;
  };
  // The value finish puts into the context. The first row shows that it replaces a fingerprint the
  // server sent itself.
  const Json fp = "0123456789abcdef";
  const Case cases[] = {
      {"object of another tool", &kOtherSchema, {{"a", 1}, {"schema_fingerprint", "old"}},
       {{"a", 1}, {"schema_fingerprint", fp}}},
      {"array unchanged", &kOtherSchema, JH("[1,2]"), JH("[1,2]")},
      {"search reporting an error text", &kSearchSchema, {{"error", " boom "}, {"results", patent_rows(2, 2)}},
       {{"error", " boom "}, {"results", patent_rows(2, 2)}, {"schema_fingerprint", fp}}},
      {"search with a non-text error", &kSearchSchema, {{"error", nullptr}, {"results", patent_rows(2, 2)}},
       {{"error", nullptr}, {"results", patent_rows(2, 2)}, {"schema_fingerprint", fp}}},
      {"search flagged isError", &kSearchSchema, {{"isError", true}, {"results", patent_rows(2, 2)}},
       {{"isError", true}, {"results", patent_rows(2, 2)}, {"schema_fingerprint", fp}}},
      {"search without rows", &kSearchSchema, {{"results", JH("[]")}}, {{"results", JH("[]")}, {"schema_fingerprint", fp}}},
      {"fetch without rows and odd input", &kFetchSchema, {{"results", JH(R"([{"nothing":1}])")}},
       {{"results", JH(R"([{"nothing":1}])")}, {"schema_fingerprint", fp}}},
  };
  // The rows with a search schema would reach this writer if they were treated as a successful
  // search, so a call to it is itself the failure. ADD_FAILURE is used because an ASSERT cannot
  // stand in a lambda that returns a value.
  set_document_search_bundle_writer([](LiveSessionRuntime&, std::string_view, const Json&, const DocumentSearchTrace&,
                                       std::uint64_t) -> Result<DocumentSearchBundle> {
    ADD_FAILURE() << "no bundle for a result that is not rewritten";
    return fail("unexpected");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sent arguments are an array in each case. A fetch with usable rows would be refused for
    // that, so the last row also shows that the rows are looked at before the arguments.
    const auto finished = finish(*c.schema, JH("[1]"), c.result);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(*finished, c.expected);
  }
}

TEST_F(McpResultHandling, FetchKeysAndTheirType) {
  auto row = [](std::optional<std::string> type) {
    FetchResultRow r;
    r.key_type = std::move(type);
    return r;
  };
  // Neither row offers a usable type: one has none and "doi" is not a known one. In the next list
  // the two types agree once case is ignored and the row without a type does not spoil it; in the
  // third they contradict each other.
  const std::vector<FetchResultRow> untyped = {row(std::nullopt), row(" doi ")};
  const std::vector<FetchResultRow> all_url = {row("URL"), row(std::nullopt), row("url")};
  const std::vector<FetchResultRow> mixed = {row("pn"), row("url")};
  const Json url_default = JH(R"({"properties":{"key_type":{"default":"url"}}})");
  struct Case {
    const char* name;
    const char* input;
    const std::vector<FetchResultRow>* rows;
    const Json* schema;
    std::optional<FetchKeys> keys;  // none: the reason below
    const char* reason = "";
  };
  // patent_numbers and publication_numbers imply "pn" and urls implies "url". Plain keys take a
  // valid key_type, else a type the rows agree on or the schema's default. In the first row keys
  // holds a blank and a number, so the search moves on to patent_numbers, where " US1 " is trimmed
  // and 7 dropped. Once keys holds a usable entry without a type, the call is refused even though
  // urls is filled.
  const Case cases[] = {
      {"patent_numbers after useless keys", R"({"keys":["  ",3],"patent_numbers":[" US1 ",7]})", &untyped, &kFetchSchema,
       FetchKeys{"pn", {"US1"}}},
      {"publication_numbers", R"({"publication_numbers":["EP2"]})", &untyped, &kFetchSchema, FetchKeys{"pn", {"EP2"}}},
      {"urls", R"({"urls":["https://a","",null]})", &untyped, &kFetchSchema, FetchKeys{"url", {"https://a"}}},
      {"padded key type", R"({"keys":["k"],"key_type":" PN "})", &untyped, &kFetchSchema, FetchKeys{"pn", {"k"}}},
      {"invalid key type, rows agree", R"({"keys":["k"],"key_type":"doi"})", &all_url, &kFetchSchema,
       FetchKeys{"url", {"k"}}},
      {"rows disagree, schema default", R"({"keys":["k"]})", &mixed, &url_default, FetchKeys{"url", {"k"}}},
      {"rows disagree, no default", R"({"keys":["k"],"urls":["u"]})", &mixed, &kFetchSchema, std::nullopt,
       "fetch input with 'keys' must contain key_type='pn' or key_type='url', or omit it only when the MCP "
       "schema/default/result rows make the type inferable"},
      {"no key at all", R"({"keys":[],"ids":["x"]})", &untyped, &kFetchSchema, std::nullopt,
       "fetch input must contain a non-empty supported key array"},
      {"not an object", R"(["US1"])", &untyped, &kFetchSchema, std::nullopt, "fetch input must be a JSON object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keys = resolve_fetch_keys(JH(c.input), *c.rows, *c.schema);
    if (c.keys) {
      ASSERT_TRUE(keys) << keys.error();
      EXPECT_EQ(*keys, *c.keys);
    } else {
      ASSERT_FALSE(keys);
      const Json error = JH(keys.error());
      EXPECT_EQ(error.at("error_code"), kDocumentFetchArgumentErrorCode);
      EXPECT_EQ(error.at("reason"), c.reason);
      // The five members are the ones spelled out in the full text below.
      EXPECT_EQ(error.size(), 5u);
    }
  }
  // Members in byte order of their names.
  const auto refused = resolve_fetch_keys(JH("[]"), untyped, kFetchSchema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            R"({"error":"DOCUMENT_FETCH_ARGUMENT_ERROR","error_code":"DOCUMENT_FETCH_ARGUMENT_ERROR",)"
            R"("hint":"Retry with object arguments that match the MCP tool schema.",)"
            R"("reason":"fetch input must be a JSON object","retryable":false})");
}

TEST_F(McpResultHandling, FetchGoesToTheDocumentFetch) {
  // One successful row is enough to send the result down the fetch path, where a fetch without
  // usable rows merely gets its fingerprint.
  const Json rows = JH(R"({"results":[{"key":"US1","url":"https://p.example/US1","markdown":"# US1","success":true}]})");
  struct Case {
    const char* name;
    const char* sent;
    bool images_requested;
  };
  const Case cases[] = {
      {"images as a boolean", R"({"keys":["US1"],"key_type":"pn","include_images":true})", true},
      {"images as text are no request", R"({"keys":["US1"],"key_type":"pn","include_images":"true"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto finished = finish(kFetchSchema, JH(c.sent), rows);
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->at("key_type"), "pn");
    EXPECT_EQ(finished->at("requested_keys"), JH(R"(["US1"])"));
    EXPECT_EQ(finished->at("images_requested"), c.images_requested);
    EXPECT_EQ(finished->at("schema_fingerprint"), "0123456789abcdef");
    EXPECT_EQ(finished->at("tool_name"), "mcp_srv__tool");
    // The index file proves that the real document fetch ran and wrote below the session folder.
    EXPECT_TRUE(std::filesystem::exists(runtime_.folder / "downloads" / "document-fetch" / "index.json"));
  }
  // Rows present but arguments no object: the argument error. The fetch's own error text is
  // the call's, unchanged.
  const auto odd = finish(kFetchSchema, JH(R"(["US1"])"), rows);
  ASSERT_FALSE(odd);
  EXPECT_EQ(JH(odd.error()).at("reason"), "fetch input must be a JSON object");
  // With compress set the markdown is expected to be base64, and exclamation marks are not in that
  // alphabet, so decoding must fail.
  const Json undecodable = JH(R"({"compress":true,"results":[{"key":"US9","markdown":"!!","success":true}]})");
  const auto broken = finish(kFetchSchema, JH(R"({"keys":["US9"],"key_type":"pn"})"), undecodable);
  ASSERT_FALSE(broken);
  // This error is plain text and not a JSON object, so it is compared as text, and by its
  // beginning alone.
  EXPECT_TRUE(broken.error().starts_with("base64 decode failed")) << broken.error();
}

TEST_F(McpResultHandling, SparsePatentMetadata) {
  EXPECT_EQ(sparse_patent_metadata_warning(patent_rows(10, 1)),
            "Search returned sparse patent metadata: 1/10 rows include core fields "
            "(patent_number/title/ipc/assignees/date/status). Consider refining assignees/date filters or fetching "
            "selected rows for enrichment.");
  // These three lines fix the borders: at least 8 patent rows are needed, as 7 rows without a
  // single title give no warning. The share must also be low, since 1 of 8 (12.5%) warns and 2 of
  // 8 (25%) does not.
  EXPECT_TRUE(sparse_patent_metadata_warning(patent_rows(8, 1)));
  EXPECT_FALSE(sparse_patent_metadata_warning(patent_rows(8, 2)));
  EXPECT_FALSE(sparse_patent_metadata_warning(patent_rows(7, 0)));
  Json blank_title = patent_rows(8, 0);
  blank_title[0]["title"] = "   ";
  EXPECT_TRUE(sparse_patent_metadata_warning(blank_title));  // 1 of 8 has core fields
  // A second title of blanks lifts the count to 2 of 8 and the warning goes away, so a text of
  // blanks counts as a value here.
  blank_title[1]["title"] = "   ";
  EXPECT_FALSE(sparse_patent_metadata_warning(blank_title));
  // Empty lists, null and empty text do not count as values. The inventors entry makes row 0 the
  // one that counts, although the wording of the warning does not mention inventors, so the
  // expected share is 1/8.
  Json empty_lists = patent_rows(8, 0);
  for (Json& row : empty_lists) row.update(JH(R"({"ipc":[],"assignees":[],"title":null,"patent_number":""})"));
  empty_lists[0]["inventors"] = JH(R"(["a"])");
  EXPECT_TRUE(contains_text(sparse_patent_metadata_warning(empty_lists).value_or(""), ": 1/8 rows"));
  // The same bare rows as papers raise no warning, because the core fields are asked of patents.
  Json papers = patent_rows(8, 0);
  for (Json& row : papers) row["source"] = "paper";
  EXPECT_FALSE(sparse_patent_metadata_warning(papers));
}

TEST_F(McpResultHandling, QueryAndSourcesOfTheInput) {
  // A query that is text settles the matter even when blank, so " " gives an empty query and not
  // "s". When query is a number, the keywords are trimmed, stripped of blanks and non-text and
  // joined: " a ", "", 3, "b" becomes "a b", ahead of semantic_query.
  const std::pair<const char*, const char*> queries[] = {
      {R"({"query":"  q  ","semantic_query":"s"})", "q"},
      {R"({"semantic_query":" s "})", "s"},
      {R"({"query":5,"semantic_query":"s","keywords":[" a ","",3,"b"]})", "a b"},
      {R"({"query":" ","semantic_query":"s"})", ""},
      {R"(["x"])", ""},
  };
  for (const auto& [input, query] : queries) EXPECT_EQ(search_query_of_input(JH(input)), query) << input;
  // An empty list of sources means "all", while blank entries in a filled list are dropped.
  EXPECT_EQ(search_sources_of_input(JH(R"({"sources":[]})")), std::vector<std::string>{"all"});
  EXPECT_EQ(search_sources_of_input(JH(R"({"sources":[" patent ",""," paper"]})")),
            (std::vector<std::string>{"patent", "paper"}));
  EXPECT_EQ(topk_limit_of_schema(kSearchSchema), 50u);
  // A negative maximum is treated as no limit, and the next line shows that the name topk has to
  // match in case.
  EXPECT_EQ(topk_limit_of_schema(JH(R"({"properties":{"topk":{"maximum":-1}}})")), std::nullopt);
  EXPECT_EQ(topk_limit_of_schema(JH(R"({"properties":{"topK":{"maximum":5}}})")), std::nullopt);
}

TEST_F(McpResultHandling, SearchResultObject) {
  const Json sent = JH(R"({"query":" widgets ","sources":["patent"],"topk":10})");
  // The rows lie one level down, beside a total of 120. The model is told total_found 10, the
  // number of rows at hand, while the trace given to the writer keeps 120 as matched_total.
  const Json result = {{"structuredContent", {{"results", patent_rows(10, 1)}, {"total", 120}}}};
  const Json expected_next = JH(R"(["Use search `results` directly for ranking/filtering inside the model.",
                                    "Use patent.fetch/paper.fetch with selected keys for full markdown retrieval."])");

  // With no writer installed the bundle is the structured replay in the session folder.
  const auto plain = finish(kSearchSchema, sent, result, JH(R"({"query":"widgets","topk":"10"})"));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->at("success"), true);
  EXPECT_EQ(plain->at("sources"), JH(R"(["patent"])"));
  EXPECT_EQ(plain->at("tool_name"), "mcp_srv__tool");
  EXPECT_EQ(plain->at("schema_fingerprint"), "0123456789abcdef");
  EXPECT_EQ(plain->at("total_found"), 10);
  EXPECT_EQ(plain->at("hint"), "Search completed with 10 results.");
  // One title in ten rows is below the share that patents need, so exactly one warning is due.
  ASSERT_EQ(plain->at("warnings").size(), 1u);
  EXPECT_NE(plain->at("warnings")[0].get<std::string>().find("1/10"), std::string::npos);
  EXPECT_EQ(plain->at("retry_trace"), Json::array());
  EXPECT_EQ(plain->at("next_actions"), expected_next);
  EXPECT_EQ(plain->at("results").size(), 10u);
  EXPECT_EQ(plain->at("query"), "widgets");
  // The result is a new object built from the rows; the server's envelope does not come along.
  EXPECT_FALSE(plain->contains("structuredContent"));
  for (const char* member : {"result_files", "quick_access", "read_guide", "bundle_dir"}) {
    EXPECT_TRUE(plain->contains(member)) << member;
  }
  // The folder may be given as an absolute path or relative to the session folder, and the check
  // accepts both.
  const std::filesystem::path bundle_dir = plain->value("bundle_dir", std::string());
  EXPECT_TRUE(is_replay_folder(bundle_dir.is_absolute() ? bundle_dir : runtime_.folder / bundle_dir)) << bundle_dir;

  // A writer gets the trace and its bundle reaches the result.
  std::optional<DocumentSearchTrace> seen;
  // The writer receives references and a string_view, so it copies them into these variables to be
  // examined after the call.
  std::string seen_call;
  Json seen_raw;
  // Starts at 99 so that the 0 expected below can only have come from the writer being called.
  std::uint64_t seen_latency = 99;
  set_document_search_bundle_writer([&](LiveSessionRuntime& runtime, std::string_view call, const Json& raw,
                                        const DocumentSearchTrace& trace,
                                        std::uint64_t latency) -> Result<DocumentSearchBundle> {
    EXPECT_EQ(&runtime, &runtime_);
    seen = trace;
    seen_call = call;
    seen_raw = raw;
    seen_latency = latency;
    // Each of the four parts must surface under its own member: read_guide, bundle_dir,
    // result_files and quick_access, in this order. The values are made up, so they cannot be
    // mistaken for those of the structured replay.
    return DocumentSearchBundle{{"read results.ndjson"}, "/bundle", Json{{"results", "results.ndjson"}}, Json{{"n", 1}}};
  });
  const auto bundled = finish(kSearchSchema, sent, result, JH(R"({"query":"widgets","topk":"10"})"));
  ASSERT_TRUE(bundled) << bundled.error();
  EXPECT_EQ(bundled->at("bundle_dir"), "/bundle");
  EXPECT_EQ(bundled->at("read_guide"), JH(R"(["read results.ndjson"])"));
  EXPECT_EQ(bundled->at("result_files"), JH(R"({"results":"results.ndjson"})"));
  EXPECT_EQ(bundled->at("quick_access"), JH(R"({"n":1})"));
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen_call, "call_1");
  // The writer gets the model's arguments with topk still the text "10", while executed_input in
  // the trace holds what was sent, with the number 10 and the query still padded.
  EXPECT_EQ(seen_raw, JH(R"({"query":"widgets","topk":"10"})"));
  EXPECT_EQ(seen_latency, 0u);
  EXPECT_EQ(seen->matched_total, 120u);
  EXPECT_EQ(seen->topk_limit, 50u);
  EXPECT_EQ(seen->query, "widgets");
  EXPECT_EQ(seen->sources, std::vector<std::string>{"patent"});
  EXPECT_EQ(seen->tool_name, "mcp_srv__tool");
  EXPECT_EQ(seen->results.size(), 10u);
  EXPECT_EQ(seen->warnings.size(), 1u);
  EXPECT_TRUE(seen->retry_trace.empty());
  EXPECT_EQ(seen->executed_input, sent);
  EXPECT_EQ(seen->returned_count, 10u);

  // A writer that fails is dropped: the call still succeeds without the bundle.
  set_document_search_bundle_writer([](LiveSessionRuntime&, std::string_view, const Json&, const DocumentSearchTrace&,
                                       std::uint64_t) -> Result<DocumentSearchBundle> { return fail("disk full"); });
  const auto unbundled = finish(kSearchSchema, sent, result);
  ASSERT_TRUE(unbundled) << unbundled.error();
  EXPECT_FALSE(unbundled->contains("bundle_dir"));
  // Called directly, the persistence does report the writer's error. It is finish_mcp_tool_result
  // that drops it, so that a full disk does not cost the model its search results.
  EXPECT_EQ(persist_document_search_bundle(runtime_, "c", Json(), DocumentSearchTrace{}, 0).error(), "disk full");

  // With no writer and no session folder the call succeeds without the bundle, and nothing
  // is written relative to the working folder.
  set_document_search_bundle_writer(nullptr);
  // An empty folder becomes the working folder for this call. Joining a name to the cleared
  // session folder would give a relative path, so a stray write would land here and show up in the
  // is_empty check.
  const std::filesystem::path work = home_.path() / "work";
  std::filesystem::create_directories(work);
  const std::filesystem::path old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(work);
  runtime_.folder.clear();
  const auto folderless = finish(kSearchSchema, sent, result);
  // Restored before the ASSERT, which could leave the test early: the working folder belongs to
  // the whole process and later tests would inherit it.
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(folderless) << folderless.error();
  EXPECT_FALSE(folderless->contains("bundle_dir"));
  EXPECT_TRUE(std::filesystem::is_empty(work));
}

}  // namespace
}  // namespace halvet
