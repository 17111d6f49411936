/*
 * Checks how one tool result becomes an envelope record: its status and error, the bounded raw
 * payload, counts and coverage, confidence, and which stored payload to read from. The fixture
 * gives each test its own session folder, and build() fills in fixed request and call ids around
 * the result under test. Some tests go on to turn the record into JSON and fit it to a budget.
 * Tests about stored results pass a stored_artifact(), whose manifest steers the choice of source.
 */
#include "tools/results/tool_result_envelope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/llm/tool_result_fit.h"
#include "support/test_support.h"
#include "tools/results/tool_result_forms.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

Json env_json(const char* text) { return Json::parse(text); }

// GoogleTest makes a new fixture object for each test, so neither the folder nor the session
// carries over from one to the next.
class ToolResultEnvelope : public ::testing::Test {
 protected:
  testing::TempDir dir;
  LiveSessionRuntime session;
  // canonical() resolves links and throws if the folder does not exist. The tests build their
  // paths from session.folder, so both the inputs and the expected values use the resolved form.
  void SetUp() override { session.folder = fs::canonical(dir.path()); }

  // With the defaults the arguments are null, nothing is stored and the raw limit is the default
  // one. The ids are fixed, so an envelope without a stored artifact gets the ref tr_req1_2_call1.
  ToolResultEnvelopeV2 build(const std::string& tool, const Json& result, Json arguments = Json(),
                             const std::optional<StoredToolResultArtifact>& stored = std::nullopt,
                             std::uint64_t limit = kDefaultRawContextMaxChars) {
    return build_envelope_record_with_limit(session, "req1", 2, LlmToolCall{"call1", tool, std::move(arguments)},
                                            result, stored, limit);
  }
};

// Builds a stored result whose manifest can disagree with its payloads on purpose, so that a test
// can see which of them the envelope follows.
StoredToolResultArtifact stored_artifact(Json wire, std::optional<Json> primary, ToolResultRawSource source,
                                         McpPrimaryPayloadKind kind, ToolResultSourceQuality quality) {
  StoredToolResultArtifact s;
  // Differs from the ref derived from the call ids, so a test can tell which one was used.
  s.artifact_ref = "tr_stored";
  s.wire_result = std::move(wire);
  s.primary_payload = std::move(primary);
  // Derived from the payload itself, so the flag and the optional cannot contradict each other.
  s.manifest.primary_payload_present = s.primary_payload.has_value();
  s.manifest.preferred_read_source = source;
  s.manifest.primary_payload_kind = kind;
  s.manifest.preferred_read_quality = quality;
  return s;
}

// A value below 1200 is not raised to the minimum: 1199 falls back to the default of 32000, as do
// unreadable and missing values. The top of the range is 2^64 - 1, and one more also gives the
// default.
TEST(RawContextLimit, ParseTable) {
  const std::pair<std::optional<std::string_view>, std::uint64_t> cases[] = {
      {"1200", 1200}, {"+5000", 5000}, {" 40000 ", 40000}, {"1199", 32000}, {"5k", 32000}, {"-1", 32000},
      {"", 32000},   {"+", 32000},    {std::nullopt, 32000}, {"18446744073709551616", 32000},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const auto& [value, limit] : cases) EXPECT_EQ(parse_raw_context_max_chars(value), limit) << value.value_or("<none>");
}

// An error that is neither null nor blank sets the status to error, even the value false. Without
// one, the result's own status is trimmed and lowered, "FAILED" is mapped to error, and isError
// does the same; these two leave the error text empty.
TEST_F(ToolResultEnvelope, ErrorAndStatusTable) {
  struct Case {
    const char* result;
    std::optional<std::string> error;
    const char* status;
  };
  const Case cases[] = {
      {R"({"error": false})", "false", "error"},
      {R"({"error": "   "})", std::nullopt, "ok"},
      {R"({"error": null})", std::nullopt, "ok"},
      {R"({"error": {"code": 1}})", R"({"code":1})", "error"},
      {R"({"status": " Partial "})", std::nullopt, "partial"},
      {R"({"status": "FAILED"})", std::nullopt, "error"},
      {R"({"isError": true})", std::nullopt, "error"},
  };
  for (const auto& c : cases) {
    const auto e = build("report", env_json(c.result));
    EXPECT_EQ(e.error, c.error) << c.result;
    EXPECT_EQ(e.status, c.status) << c.result;
  }
  const auto long_error = build("report", Json{{"error", std::string(300, 'e')}});
  // The envelope keeps 220 characters of an error before the dots.
  EXPECT_EQ(long_error.error, std::string(220, 'e') + "...");
}

TEST_F(ToolResultEnvelope, RawPayloadBound) {
  const auto text = build("report", Json(std::string(40000, 'a')));
  // The excerpt is a plain prefix with no dots, so its length is exactly the default limit.
  EXPECT_EQ(text.raw_excerpt, std::string(32000, 'a'));
  // A cut payload is given only as an excerpt; the whole and the excerpt are not both filled.
  EXPECT_FALSE(text.raw_payload);
  EXPECT_TRUE(text.raw_truncated);
  // The size is that of the full text before the cut, and the quotes of its JSON form are not
  // counted.
  EXPECT_EQ(text.raw_size_chars, 40000u);
  EXPECT_EQ(text.raw_shape, ToolResultRawShape::text_blob);
  EXPECT_EQ(text.raw_source_quality, ToolResultSourceQuality::exact_text);
  EXPECT_FALSE(text.json_pointer_supported);
  EXPECT_EQ(text.preferred_read_mode, ToolResultReadMode::char_excerpt);
  // Cutting the raw text lowers the coverage to "summary".
  EXPECT_EQ(text.coverage, "summary");

  // Characters, not bytes: a limit of 1200 keeps 1200 scalar values of a multi-byte text.
  std::string wide;
  for (int i = 0; i < 1300; ++i) wide += "\xc3\xa9";
  const auto cut = build("report", Json(wide), Json(), std::nullopt, 1200);
  // Each character takes two bytes here, so 1200 characters are 2400 bytes, and the cut never
  // splits a character.
  EXPECT_EQ(cut.raw_excerpt, wide.substr(0, 2400));

  const auto null_result = build("report", Json());
  // A null result is a present payload that holds null, not a missing one. The assertion protects
  // the dereference below.
  ASSERT_TRUE(null_result.raw_payload);
  EXPECT_TRUE(null_result.raw_payload->is_null());
  // Counted as the JSON text "null", four characters.
  EXPECT_EQ(null_result.raw_size_chars, 4u);
  EXPECT_FALSE(null_result.raw_truncated);
  EXPECT_EQ(to_json_text(envelope_to_json_value(null_result).value()).find("\"raw_payload\":null") != std::string::npos,
            true);
}

// A run that lists part of its outputs: the count and its warning go into the summary, and
// stay there when the envelope is fitted to a small budget (which drops the derived view and
// cuts the raw payload before them); the envelope itself lists the first 64 paths.
TEST_F(ToolResultEnvelope, AnOmittedCountSurvivesEveryFit) {
  Json result = {{"success", true}, {"output_paths", Json::array()}, {"output_paths_omitted", 4000},
                 {"warnings", {"4000 more output file(s) were written than one run lists (1000)"}}};
  fs::create_directories(session.folder / "many");
  result["output_roots"] = Json::array({(session.folder / "many").string()});
  for (int i = 0; i < 100; ++i) {
    const fs::path file = session.folder / "many" / ("f" + std::to_string(i) + ".txt");
    // The temporary stream closes at the end of the statement, so each file is complete on disk
    // before build() runs.
    std::ofstream(file) << "x";
    result["output_paths"].push_back(file.string());
  }
  const ToolResultEnvelopeV2 e = build("python", result);
  ASSERT_TRUE(e.result_summary && e.result_summary->is_object());
  // Reading with a default of 0 makes a missing key show up as a failed comparison instead of an
  // exception.
  EXPECT_EQ(e.result_summary->value("output_paths_omitted", 0), 4000);
  EXPECT_EQ(e.result_summary->at("warnings")[0], "4000 more output file(s) were written than one run lists (1000)");

  const Json value = envelope_to_json_value(e).value();
  const Json fitted = fit_tool_result_to_budget(value, 4000);
  const std::string text = json_value_text(fitted);
  // Searched in the printed text, so the check holds wherever the fitting step leaves the summary.
  EXPECT_NE(text.find("\"output_paths_omitted\":4000"), std::string::npos) << text.substr(0, 2000);
  EXPECT_NE(text.find("one run lists (1000)"), std::string::npos);

  // The envelope lists the first paths and says where the rest are.
  ASSERT_EQ(e.output_paths.size(), kEnvelopeListedOutputs);
  EXPECT_EQ(e.output_paths.front(), (session.folder / "many" / "f0.txt").string());
  EXPECT_LE(e.artifacts.size(), kEnvelopeListedOutputs);
  // This is the full length of the list, 100, not the number of paths left out.
  EXPECT_EQ(e.result_summary->at("envelope_lists_cut").value("output_paths", 0), 100);
  // The reader is sent to the stored artifact by its ref for the paths not listed here.
  EXPECT_EQ(e.result_summary->at("envelope_lists_cut").value("full_lists_in", ""), e.artifact_ref);

  // A whole result adds nothing to the summary.
  const ToolResultEnvelopeV2 whole = build("python", Json{{"success", true}, {"warnings", {"w"}}});
  // Also passes when there is no summary at all; the check on the left keeps contains() from
  // running on an empty optional.
  EXPECT_FALSE(whole.result_summary && whole.result_summary->contains("warnings"));
  EXPECT_FALSE(whole.result_summary && whole.result_summary->contains("envelope_lists_cut"));
}

// Coverage is "page" when fewer items came back than the total names, as with 10 of 250. If no
// total is given, the returned count stands in for it and the coverage is "full"; with no counts
// at all it is "full" too.
TEST_F(ToolResultEnvelope, CountsAndCoverageTable) {
  struct Case {
    const char* name;
    const char* tool;
    const char* result;
    std::optional<std::uint64_t> returned;
    std::optional<std::uint64_t> total;
    const char* coverage;
  };
  // In the "fetch" row the stated total of 5 is not used: the total is 3 successes + 4 failures =
  // 7, and the coverage is "full" although only 3 succeeded, since each key was tried. A top-level
  // array counts its own elements.
  const Case cases[] = {
      {"search page", "search", R"({"returned_count": 10, "matched_total": 250, "results": [{"paper_id": "P", "text": "t"}]})",
       10, 250, "page"},
      {"search whole", "search", R"({"returned_count": 10, "results": [{"paper_id": "P", "text": "t"}]})", 10, 10, "full"},
      {"fetch", "x", R"({"total": 5, "success_count": 3, "failed_count": 4, "results": [{"key": "k", "success": true}]})",
       3, 7, "full"},
      {"array of 12", "x", "[1,2,3,4,5,6,7,8,9,10,11,12]", 12, 12, "full"},
      {"total_tools", "x", R"({"count": 2, "total_tools": 9})", 2, 9, "page"},
      {"nothing", "x", R"({"a": 1})", std::nullopt, std::nullopt, "full"},
  };
  for (const auto& c : cases) {
    const auto e = build(c.tool, env_json(c.result));
    EXPECT_EQ(e.returned_count, c.returned) << c.name;
    EXPECT_EQ(e.total_count, c.total) << c.name;
    EXPECT_EQ(e.coverage, c.coverage) << c.name;
  }
}

TEST_F(ToolResultEnvelope, ConfidenceTable) {
  // The text alone is longer than the limit of 1200 used below, so the raw payload is cut in those
  // calls. The confidence then depends on the tool: high for "files", low for an MCP tool, medium
  // for "report".
  const Json big = Json{{"a", std::string(2000, 'x')}};
  EXPECT_EQ(build("files", big, Json(), std::nullopt, 1200).derived_confidence, "high");
  const auto mcp_cut = build("mcp_x__y", big, Json(), std::nullopt, 1200);
  EXPECT_EQ(mcp_cut.derived_confidence, "low");
  EXPECT_TRUE(mcp_cut.unknown_fields_possible);
  EXPECT_EQ(build("report", big, Json(), std::nullopt, 1200).derived_confidence, "medium");
  // An uncut MCP result has high confidence, yet unknown fields remain possible until some
  // capability is recognised, as the rows do below.
  const auto mcp_whole = build("mcp_x__y", env_json(R"({"a": 1})"));
  EXPECT_EQ(mcp_whole.derived_confidence, "high");
  EXPECT_TRUE(mcp_whole.unknown_fields_possible);  // no capability
  const auto mcp_rows = build("mcp_x__y", env_json(R"({"rows": [{"a": 1}]})"));
  EXPECT_EQ(mcp_rows.available_capabilities, std::vector<std::string>{"structured_rows_readable"});
  EXPECT_FALSE(mcp_rows.unknown_fields_possible);
  EXPECT_FALSE(build("report", env_json(R"({"a": 1})")).unknown_fields_possible);
}

TEST_F(ToolResultEnvelope, StoredSourceChoice) {
  using K = McpPrimaryPayloadKind;
  using Q = ToolResultSourceQuality;
  using S = ToolResultRawSource;
  // The wire form wraps the primary payload, so the two sources hold the same rows at different
  // depths.
  const Json wire = env_json(R"({"structuredContent": {"rows": [1]}})");
  const Json primary = env_json(R"({"rows": [1]})");
  const auto structured = build("mcp_s__t", wire, Json(), stored_artifact(wire, primary, S::wire_result, K::structured, Q::exact_structured));
  // The manifest asks for the wire result, but a structured primary payload takes precedence over
  // it.
  EXPECT_EQ(structured.raw_source, S::primary_payload);
  EXPECT_EQ(structured.primary_payload_kind, K::structured);
  EXPECT_EQ(structured.artifact_ref, "tr_stored");
  const auto preview = build("mcp_s__t", wire, Json(), stored_artifact(wire, primary, S::wire_result, K::text_preview, Q::exact_structured));
  // A text preview does not take precedence, so the manifest's choice stands and the payload kind
  // is reported as none.
  EXPECT_EQ(preview.raw_source, S::wire_result);
  EXPECT_EQ(preview.primary_payload_kind, K::none);
  // A summary-quality manifest whose primary payload is a text preview reads the wire result.
  const auto summary_quality = build("mcp_s__t", wire, Json(), stored_artifact(wire, primary, S::primary_payload, K::text_preview, Q::unknown));
  EXPECT_EQ(summary_quality.raw_source, S::wire_result);
  // A stored primary payload of kind none reads as text or structured by its shape.
  const auto none_text = build("mcp_s__t", wire, Json(), stored_artifact(wire, Json("t"), S::primary_payload, K::none, Q::exact_text));
  EXPECT_EQ(none_text.primary_payload_kind, K::text);
  EXPECT_EQ(none_text.raw_source_quality, Q::exact_text);
  // The plan names the stored ref and the chosen source; the two optional parts stay unset for
  // plain text.
  EXPECT_EQ(none_text.exact_read_plan, (ToolResultPreferredReadRequest{"tr_stored", S::primary_payload, std::nullopt, std::nullopt, 16000}));
  const auto primary_preview = build("mcp_s__t", wire, Json(), stored_artifact(wire, primary, S::primary_payload, K::text_preview, Q::exact_structured));
  // Same preview as in the summary-quality case, but the manifest calls its quality exact, so the
  // primary payload is kept. It is then marked as a derived summary, which turns off JSON pointers
  // and lowers the confidence.
  EXPECT_EQ(primary_preview.raw_source, S::primary_payload);
  EXPECT_EQ(primary_preview.raw_source_quality, Q::derived_summary);
  EXPECT_FALSE(primary_preview.json_pointer_supported);
  EXPECT_EQ(primary_preview.derived_confidence, "low");
}

TEST_F(ToolResultEnvelope, MinimalEnvelopeAndPrintedOrder) {
  ToolResultEnvelopeV2 e;
  e.artifact_ref = "tr_a";
  e.tool_name = "x";
  e.tool_call_id = "c";
  e.status = "ok";
  e.coverage = "full";
  e.derived_confidence = "high";
  const Json value = envelope_to_json_value(e).value();
  // Pins how many keys a record without optional data writes; a new key that is always written has
  // to change this number.
  EXPECT_EQ(value.size(), 21u);
  EXPECT_TRUE(to_json_text(value).starts_with(R"({"artifact_ref":)"));
  // The record's own text starts with "mode" and the JSON value's with "artifact_ref", so the two
  // texts are not equal byte for byte.
  EXPECT_TRUE(e.to_json_text().value().starts_with(R"({"mode":)"));

  // Every envelope of the builder says the raw data is available.
  const auto built = build("report", env_json(R"({"a": 1})"));
  EXPECT_TRUE(built.raw_available);
  EXPECT_FALSE(built.exact_read_plan);  // no stored artifact
  // Made of the request id, the call's index and the call id: req1, 2, call1.
  EXPECT_EQ(built.artifact_ref, "tr_req1_2_call1");
  EXPECT_FALSE(built.preferred_followup_path_ref || built.rehydration_hint || built.preferred_read_request);
}

TEST_F(ToolResultEnvelope, DisplayRefIsTheLeastCandidate) {
  // No file is created at this path; only its position under the session folder matters for the
  // ref.
  const std::string inside = (session.folder / "out" / "b.txt").string();
  const Json result = {{"path_handles", {"@session/z.txt", Json{{"handle", "@tool:t"}, {"path", inside}}, "@cwd", "word"}}};
  const auto e = build("report", result);
  EXPECT_EQ(e.path_handles, (std::vector<std::string>{"@session/z.txt", "@tool:t", "@cwd", "word"}));
  // The path inside the session becomes @session/out/b.txt, which sorts before @session/z.txt. The
  // bare @cwd would sort before both but is not a candidate.
  EXPECT_EQ(e.display_ref, "@session/out/b.txt");
  EXPECT_EQ(e.recovery_entry_ref, e.display_ref);

  auto stored = stored_artifact(result, std::nullopt, ToolResultRawSource::wire_result, McpPrimaryPayloadKind::none,
                                ToolResultSourceQuality::exact_structured);
  stored.manifest.display_ref = "@session/kept";
  stored.manifest.path_handles = {"@session/m"};
  const auto s = build("report", result, Json(), stored);
  EXPECT_EQ(s.display_ref, "@session/kept");
  // The handles in the manifest replace those found in the result; the lists are not merged.
  EXPECT_EQ(s.path_handles, std::vector<std::string>{"@session/m"});
}

// Building an envelope must give the same object when many threads share one session, call and
// result.
TEST_F(ToolResultEnvelope, SameObjectsFromEightThreads) {
  const Json search = Json::parse(testing::slurp(fs::path(HALVET_SOURCE_DIR) / "tests" / "tools" / "results" /
                                                 "fixtures" / "envelopes" / "mcp_patent_search.json"));
  const LlmToolCall call{"c1", "mcp_lumetra__search_patents", search.at("arguments")};
  const Json result = search.at("result");
  std::vector<Json> expected;
  // Built on one thread first, one per index, because the index is part of what the envelope is
  // made from.
  for (int i = 0; i < 8; ++i) expected.push_back(build_tool_result_envelope(session, "r", i, call, result, std::nullopt));
  // Sized up front: each thread writes only its own element and the vector never grows, so no lock
  // is needed.
  std::vector<Json> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, since the loop changes its variable while the threads run.
    threads.emplace_back([&, i] {
      for (int round = 0; round < 5; ++round) got[i] = build_tool_result_envelope(session, "r", i, call, result, std::nullopt);
    });
  }
  // All threads must end before the results are compared, and a std::thread destroyed while still
  // joinable ends the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace halvet
