/*
 * Exercises tool_result_read, which reads a stored tool result back by its artifact reference. A
 * call may be led on by the plan of a stored earlier read, and gets the wire result or the primary
 * payload, narrowed by a pointer, an array window or a character limit. Failures come on two
 * levels: bad arguments, or an artifact that cannot be loaded to choose a default source, fail the
 * call itself, while other problems come back as an error member inside a normal response. The
 * tests store their artifacts in the session folder before reading them.
 */
#include "tools/results/tool_result_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/results/artifact_store.h"
#include "tools/results/stored_artifact_fixture.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives the tests two ways in: call() for checks on a failed call, and response() for calls that
// must succeed, including those whose response holds an error member.
class ToolResultRead : public testing::StoredArtifactTest {
 protected:
  // The call as the dispatcher makes it, without a default plan builder.
  Result<Json> call(const json& arguments) { return parse_tool_result_read_args(session, arguments, {}); }
  // A successful call's response object.
  json response(const json& arguments) {
    // The streamed message is evaluated just when the check fails, so error() is not read from a
    // successful result. A failed call then yields a null value instead of dereferencing an empty
    // result.
    auto r = call(arguments);
    EXPECT_TRUE(r) << arguments.dump() << ": " << r.error();
    return r ? *r : json();
  }
};

// Arguments that fail the whole call, with the exact message for each. The artifact tr_a is stored
// so that in the count rows the count is the one thing wrong.
TEST_F(ToolResultRead, CallFailures) {
  store_wire("tr_a", json{{"results", {1, 2, 3}}});
  // Starts with the quote that closes the field name in the messages below. Zero is accepted, as
  // CountArgumentsAndWindows shows.
  const std::string count_error = "' must be a positive integer";
  struct Case {
    json arguments;
    std::string error;
  };
  // Text is trimmed before it is judged, U+3000 included, and source names are case-sensitive. A
  // source that is not a string is taken as absent, so "../x" with source 7 fails like a missing
  // artifact whose default source cannot be looked up. Counts reject 1e3 because it is held as a
  // floating-point number, null because it is not the same as leaving the member out, and
  // 18446744073709551616 because it is 2^64, one past the largest unsigned 64-bit value.
  const Case cases[] = {
      {json::object(), "tool_result_read requires a non-empty artifact_ref"},
      {{{"artifact_ref", " \t\u3000"}}, "tool_result_read requires a non-empty artifact_ref"},
      {{{"artifact_ref", 5}}, "tool_result_read requires a non-empty artifact_ref"},
      {json::array({"tr_a"}), "tool_result_read requires a non-empty artifact_ref"},
      {{{"artifact_ref", "tr_a"}, {"source", " raw "}},
       "tool_result_read source must be 'wire_result' or 'primary_payload', got 'raw'"},
      {{{"artifact_ref", "tr_a"}, {"source", "Wire_Result"}},
       "tool_result_read source must be 'wire_result' or 'primary_payload', got 'Wire_Result'"},
      {{{"artifact_ref", "tr_missing"}}, "tool_result_read failed to load artifact: No such file or directory (os error 2)"},
      {{{"artifact_ref", "../x"}, {"source", 7}}, "tool_result_read failed to load artifact: No such file or directory (os error 2)"},
      {{{"artifact_ref", "tr_a"}, {"array_limit", -1}}, "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_limit", 2.5}}, "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_limit", 1e3}}, "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_limit", "5x"}}, "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_limit", "+"}}, "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_limit", "-"}}, "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_limit", "-1"}}, "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_limit", "18446744073709551616"}},
       "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_limit", true}}, "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_limit", nullptr}}, "tool_result_read field 'array_limit" + count_error},
      {{{"artifact_ref", "tr_a"}, {"array_offset", json::array({1})}}, "tool_result_read field 'array_offset" + count_error},
      {{{"artifact_ref", "tr_a"}, {"char_limit", "++1"}}, "tool_result_read field 'char_limit" + count_error},
      // The offset is read first.
      {{{"artifact_ref", "tr_a"}, {"char_limit", -1}, {"array_offset", -1}},
       "tool_result_read field 'array_offset" + count_error},
  };
  for (const auto& c : cases) {
    auto r = call(c.arguments);
    // Stops here on an unexpected success, as the next line needs an error to read.
    ASSERT_FALSE(r) << c.arguments.dump();
    EXPECT_EQ(r.error(), c.error) << c.arguments.dump();
  }
}

// Reads one seven-item array with varying counts. A count may be an integer or text with spaces or
// a plus sign, and an empty text means not given. The window changes payload and returned_items,
// while total_items stays 7 and truncated stays false, since that flag reports a character cut and
// not a window.
TEST_F(ToolResultRead, CountArgumentsAndWindows) {
  store_wire("tr_a", json{{"results", {0, 1, 2, 3, 4, 5, 6}}, {"name", "n"}});
  struct Case {
    json arguments;  // merged over {"artifact_ref": "tr_a", "json_pointer": "/results"}
    json payload;
    std::uint64_t returned;
  };
  // With limit " 2 " and offset 5 the window is items 5 and 6. Offset 7 is the end of the array
  // and gives an empty list, not an error. In the row with both counts at 2^64-1 their sum would
  // wrap to 2^64-2 in 64 bits, so the window must be bounded by the array without relying on that
  // sum. An array_limit of 0 returns no items, but a char_limit of 0 means no limit.
  const Case cases[] = {
      {json::object(), {0, 1, 2, 3, 4, 5, 6}, 7},
      {{{"array_limit", "+5"}}, {0, 1, 2, 3, 4}, 5},
      {{{"array_limit", " 2 "}, {"array_offset", 5}}, {5, 6}, 2},
      {{{"array_limit", ""}}, {0, 1, 2, 3, 4, 5, 6}, 7},
      {{{"array_limit", 0}}, json::array(), 0},
      {{{"array_offset", 6}}, {6}, 1},
      {{{"array_offset", 7}}, json::array(), 0},
      {{{"array_offset", "18446744073709551615"}, {"array_limit", "18446744073709551615"}}, json::array(), 0},
      {{{"char_limit", 0}}, {0, 1, 2, 3, 4, 5, 6}, 7},
  };
  for (const auto& c : cases) {
    // The pointer is passed with spaces around it and must come back trimmed in
    // json_pointer_applied.
    json arguments = {{"artifact_ref", "tr_a"}, {"json_pointer", " /results "}};
    arguments.update(c.arguments);
    const json r = response(arguments);
    EXPECT_EQ(r["payload"], c.payload) << arguments.dump();
    EXPECT_EQ(r["returned_items"], c.returned) << arguments.dump();
    EXPECT_EQ(r["total_items"], 7) << arguments.dump();
    EXPECT_EQ(r["truncated"], false);
    EXPECT_EQ(r["json_pointer_applied"], "/results");
    // Counts the compact JSON of the window, not of the whole array: for [5,6] that is 5.
    EXPECT_EQ(r["total_chars"], c.payload.dump().size());
  }
  // Not an array: whole, without item counts.
  const json whole = response({{"artifact_ref", "tr_a"}, {"json_pointer", "/name"}, {"array_limit", 1}});
  EXPECT_EQ(whole["payload"], "n");
  EXPECT_FALSE(whole.contains("total_items"));
  EXPECT_FALSE(whole.contains("returned_items"));
  EXPECT_EQ(whole["total_chars"], 3);  // the JSON text, quotes included
}

// A stored string shows where payload gives way to excerpt. Ten characters under a limit of 10 fit
// and come back whole as payload; a limit of 9 gives the first nine as excerpt, and the two
// members do not appear together.
TEST_F(ToolResultRead, CharLimitOnAStoredString) {
  store_wire("tr_s", json("0123456789"));
  const json ten = response({{"artifact_ref", "tr_s"}, {"char_limit", 10}});
  EXPECT_EQ(ten["payload"], "0123456789");
  EXPECT_FALSE(ten.contains("excerpt"));
  EXPECT_EQ(ten["truncated"], false);
  // With a limit the string's own characters are counted, without the quotes of its JSON text;
  // compare the 12 at the end of this test.
  EXPECT_EQ(ten["total_chars"], 10);

  const json nine = response({{"artifact_ref", "tr_s"}, {"char_limit", "9"}});
  EXPECT_EQ(nine["excerpt"], "012345678");
  EXPECT_FALSE(nine.contains("payload"));
  EXPECT_EQ(nine["truncated"], true);
  // The size before the cut, so a caller can tell how much was left out.
  EXPECT_EQ(nine["total_chars"], 10);
  // A bare string is a text blob, which rules out pointers, and the advice below repeats the
  // source and shape names found here.
  EXPECT_EQ(nine["source_shape"], "text_blob");
  EXPECT_EQ(nine["source_quality"], "exact_text");
  EXPECT_EQ(nine["json_pointer_supported"], false);
  EXPECT_EQ(nine["preferred_followup"],
            "This wire_result source is text-like (text_blob). Omit json_pointer and use char_limit for exact excerpts.");
  // The plan of a text result is an excerpt read.
  EXPECT_EQ(nine["exact_read_plan"], json({{"artifact_ref", "tr_s"}, {"source", "wire_result"}, {"char_limit", 16000}}));

  const json none = response({{"artifact_ref", "tr_s"}});
  EXPECT_EQ(none["total_chars"], 12);  // without a limit the JSON text counts, quotes included
}

// Problems that leave the call itself successful, with the response saying what went wrong. Naming
// the source matters for the missing artifact, since without one the same reference fails the
// whole call.
TEST_F(ToolResultRead, ErrorsInsideTheResponse) {
  store_wire("tr_obj", json{{"results", {1}}});
  store_wire("tr_str", json("text only"));
  store_primary("tr_text_primary", json("plain"), "text");
  struct Case {
    json arguments;
    std::string error;
    std::optional<bool> pointer_supported;  // none: the member is absent
    std::string quality;
  };
  // The last four pointers cannot resolve under the JSON Pointer rules: no leading slash, an index
  // with a leading zero, the position after the last element, and an unknown escape. They share
  // one error. Pointer support is absent where no value was read, false for text and true for
  // structured values, so a caller can tell a wrong pointer from a source that takes none.
  const Case cases[] = {
      {{{"artifact_ref", "tr_missing"}, {"source", "wire_result"}}, "No such file or directory (os error 2)",
       std::nullopt, "unknown"},
      {{{"artifact_ref", "tr_obj"}, {"source", "primary_payload"}}, "PRIMARY_PAYLOAD_NOT_AVAILABLE", std::nullopt,
       "unknown"},
      {{{"artifact_ref", "tr_text_primary"}, {"json_pointer", "/a"}}, "PRIMARY_PAYLOAD_NOT_STRUCTURED", false,
       "exact_text"},
      {{{"artifact_ref", "tr_str"}, {"json_pointer", "/a"}}, "JSON_POINTER_UNSUPPORTED_FOR_SOURCE_SHAPE", false,
       "exact_text"},
      {{{"artifact_ref", "tr_obj"}, {"json_pointer", "results"}}, "JSON_POINTER_NOT_FOUND", true, "exact_structured"},
      {{{"artifact_ref", "tr_obj"}, {"json_pointer", "/results/01"}}, "JSON_POINTER_NOT_FOUND", true,
       "exact_structured"},
      {{{"artifact_ref", "tr_obj"}, {"json_pointer", "/results/-"}}, "JSON_POINTER_NOT_FOUND", true,
       "exact_structured"},
      {{{"artifact_ref", "tr_obj"}, {"json_pointer", "/~2"}}, "JSON_POINTER_NOT_FOUND", true, "exact_structured"},
  };
  for (const auto& c : cases) {
    const json r = response(c.arguments);
    EXPECT_EQ(r["error"], c.error) << c.arguments.dump();
    EXPECT_EQ(r["source_quality"], c.quality) << c.arguments.dump();
    EXPECT_EQ(r.contains("json_pointer_supported"), c.pointer_supported.has_value()) << c.arguments.dump();
    if (c.pointer_supported) {
      EXPECT_EQ(r["json_pointer_supported"], *c.pointer_supported) << c.arguments.dump();
    }
    // An error response carries no content and no counts, but truncated and summary_only are still
    // there as false.
    for (const char* absent : {"payload", "excerpt", "total_items", "returned_items", "total_chars"}) {
      EXPECT_FALSE(r.contains(absent)) << absent << " in " << r.dump();
    }
    EXPECT_EQ(r["truncated"], false);
    EXPECT_EQ(r["summary_only"], false);
  }
  // A missing primary payload still names the artifact's plan.
  const json missing_primary = response({{"artifact_ref", "tr_obj"}, {"source", "primary_payload"}});
  EXPECT_FALSE(missing_primary.contains("exact_read_plan"));  // a structured value has no default plan here
  const json missing_primary_text = response({{"artifact_ref", "tr_str"}, {"source", "primary_payload"}});
  // The artifact has a text wire result, so its plan is the same 16000 character excerpt as in
  // CharLimitOnAStoredString.
  EXPECT_EQ(missing_primary_text["exact_read_plan"]["char_limit"], 16000);
  // No value was read from the requested source, so there is no shape to report.
  EXPECT_FALSE(missing_primary_text.contains("source_shape"));
  // Load failures carry the pointer as passed.
  EXPECT_EQ(response({{"artifact_ref", "tr_missing"}, {"source", "wire_result"}, {"json_pointer", "/a"}})
                ["json_pointer_applied"],
            "/a");
}

// Covers how the source is chosen when the caller names none, and how a derived summary is
// reported.
TEST_F(ToolResultRead, DefaultSourceAndDerivedSummaries) {
  // The structuredContent member becomes the primary payload, so the pointer below starts at /rows
  // and not at /structuredContent. Index 1 of [1, 2] is the value 2.
  const json mcp_result{{"structuredContent", {{"rows", {1, 2}}}}};
  const auto mcp = persist_tool_result_artifact(session, "req", 2, "call", "mcp_s__t", "mcp", mcp_result, false, {});
  ASSERT_TRUE(mcp) << mcp.error();
  const json from_manifest = response({{"artifact_ref", mcp->artifact_ref}, {"json_pointer", "/rows/1"}});
  EXPECT_EQ(from_manifest["source"], "primary_payload");
  EXPECT_EQ(from_manifest["payload"], 2);
  EXPECT_EQ(from_manifest["preferred_followup"],
            "Use json_pointer against primary_payload for exact nested fields; add char_limit when you want a bounded "
            "excerpt.");
  // A named source is trimmed and wins over the manifest's choice. The payload is then the full
  // result, with structuredContent still around the rows.
  const json explicit_wire = response({{"artifact_ref", mcp->artifact_ref}, {"source", " wire_result "}});
  EXPECT_EQ(explicit_wire["source"], "wire_result");
  EXPECT_EQ(explicit_wire["payload"], mcp_result);

  // A manifest naming the primary payload as its preferred source, without the flag.
  store_primary("tr_pref", json{{"a", 1}}, "structured", {{"primary_payload_present", false}});
  EXPECT_EQ(response({{"artifact_ref", "tr_pref"}})["source"], "primary_payload");

  // The kind text_preview makes the payload count as a derived summary. The read still succeeds
  // and returns it whole; the caller learns of it through summary_only, the quality and the
  // advice, not through an error.
  store_primary("tr_summary", json{{"text_preview", "short"}, {"count", 3}}, "text_preview");
  const json summary = response({{"artifact_ref", "tr_summary"}});
  EXPECT_EQ(summary["summary_only"], true);
  EXPECT_EQ(summary["source_quality"], "derived_summary");
  EXPECT_EQ(summary["source_shape"], "mixed");
  EXPECT_EQ(summary["payload"], json({{"text_preview", "short"}, {"count", 3}}));
  EXPECT_EQ(summary["preferred_followup"],
            "This primary_payload source is only a derived summary. Follow the exact_read_plan to rehydrate an exact "
            "source before drawing full-content conclusions.");
  EXPECT_FALSE(summary.contains("error"));
}

// An artifact may itself hold the response of an earlier read. Reading it leads on to the artifact
// named there, with the plan's pointer and limits, so the caller gets the content and not a record
// of a read.
TEST_F(ToolResultRead, RedirectsAStoredReadToTheArtifactItRead) {
  // Longer than the 500 character limit used below, so that read is sure to be cut.
  std::string long_text(600, 'x');
  store_wire("tr_b", json{{"results", {long_text, "y"}}});
  // tr_a stores an earlier read of tr_b, whose plan names tr_b's rows.
  const json earlier = {{"artifact_ref", "tr_b"},
                        {"source", "wire_result"},
                        {"exact_read_plan",
                         {{"artifact_ref", "tr_b"}, {"source", "wire_result"}, {"json_pointer", "/results"},
                          {"array_limit", 1}}}};
  // The manifest names tool_result_read as the tool, as do the manifests of the other redirecting
  // artifacts in these tests.
  store_wire("tr_a", earlier, {{"tool_name", "tool_result_read"}});

  // The caller's pointer gives way to the plan's /results, while its char_limit is kept and cuts
  // the rows to 500 characters.
  const json r = response({{"artifact_ref", "tr_a"}, {"char_limit", 500}, {"json_pointer", "/ignored"}});
  EXPECT_EQ(r["artifact_ref"], "tr_b");
  EXPECT_EQ(r["json_pointer_applied"], "/results");
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["excerpt"].get<std::string>().size(), 500u);
  EXPECT_EQ(r["total_items"], 2);
  EXPECT_EQ(r["returned_items"], 2);  // the caller's char_limit drops the plan's array_limit

  // Without limits of its own the caller gets the plan's.
  const json planned = response({{"artifact_ref", "tr_a"}});
  EXPECT_EQ(planned["artifact_ref"], "tr_b");
  // The plan's array_limit of 1 keeps just the first row, which is uncut because no character
  // limit applies.
  EXPECT_EQ(planned["payload"], json::array({long_text}));

  // An array_limit of the caller replaces the plan's.
  EXPECT_EQ(response({{"artifact_ref", "tr_a"}, {"array_limit", 2}})["returned_items"], 2);
}

// Redirects have to end whatever the stored plans say. Two stops are checked: one on returning to
// an artifact already visited, one on the number of redirects.
TEST_F(ToolResultRead, RedirectCyclesEndAtOnce) {
  // Builds a small stored read whose plan leads on to the target.
  auto stored_read_of = [](const std::string& target) {
    return json{{"artifact_ref", target},
                {"exact_read_plan", {{"artifact_ref", target}, {"source", "wire_result"}}}};
  };
  store_wire("tr_a", stored_read_of("tr_b"), {{"tool_name", "tool_result_read"}});
  store_wire("tr_b", stored_read_of("tr_a"), {{"tool_name", "tool_result_read"}});
  const json r = response({{"artifact_ref", "tr_a"}});
  // tr_a leads to tr_b, whose plan leads back: tr_b is read itself.
  EXPECT_EQ(r["artifact_ref"], "tr_b");
  // The payload is tr_b's own stored value, which shows that the loop ended by reading it as plain
  // data.
  EXPECT_EQ(r["payload"], stored_read_of("tr_a"));

  // A chain longer than the bound stops after kToolResultReadMaxRedirects redirects.
  const std::size_t links = kToolResultReadMaxRedirects + 3;
  // Artifact i points to i + 1, so the index reached equals the number of redirects. The artifact
  // at the bound and two after it are stored, so the stop comes from the bound and not from a
  // missing target.
  for (std::size_t i = 0; i < links; ++i) {
    store_wire("tr_chain_" + std::to_string(i), stored_read_of("tr_chain_" + std::to_string(i + 1)),
               {{"tool_name", "tool_result_read"}});
  }
  const json chain = response({{"artifact_ref", "tr_chain_0"}});
  EXPECT_EQ(chain["artifact_ref"], "tr_chain_" + std::to_string(kToolResultReadMaxRedirects));
}

// References and manifest paths that lead out of the artifact folder must give an error and no
// content. Readable files are planted at places such paths could reach, and the responses are
// searched for their text.
TEST_F(ToolResultRead, NothingOutsideToolResultsIsRead) {
  const std::string secret = "SECRET-BYTES-42";
  // The planted files hold valid JSON strings, so a read that reached one would succeed and show
  // the text in its response.
  std::ofstream(session.folder / "secret.json") << "\"" << secret << "\"";
  std::ofstream(session.folder.parent_path() / "x") << "\"" << secret << "\"";
  fs::create_directories(session.folder / "tool_results" / "sub");
  std::ofstream(session.folder / "tool_results" / "sub" / "x.json") << "\"" << secret << "\"";

  for (const char* ref : {"..", "../x", "a/b", "a\\b", "/etc", ".", "../secret.json"}) {
    for (const char* source : {"wire_result", "primary_payload"}) {
      const json r = response({{"artifact_ref", ref}, {"source", source}});
      // The same text as for an artifact that does not exist, so the response does not tell the
      // two apart.
      EXPECT_EQ(r["error"], "No such file or directory (os error 2)") << ref;
      EXPECT_EQ(r["source_quality"], "unknown") << ref;
      EXPECT_FALSE(r.contains("payload")) << ref;
    }
    // With no source named, the same reference fails the whole call instead.
    auto failed = call({{"artifact_ref", ref}});
    ASSERT_FALSE(failed) << ref;
    EXPECT_EQ(failed.error(), "tool_result_read failed to load artifact: No such file or directory (os error 2)");
  }

  struct Crafted {
    const char* field;
    const char* path;
  };
  // Relative paths start at the artifact folder, so ../../secret.json is the planted file in the
  // session folder. The path sub/x.json stays inside the artifact folder and names an existing
  // file, yet it is refused too: a stored file has to sit directly in the folder.
  const Crafted crafted[] = {
      {"wire_result_path", "/etc/passwd"},
      {"wire_result_path", "../../x"},
      {"wire_result_path", "../../secret.json"},
      {"wire_result_path", "../sub/x.json"},
      {"wire_result_path", "sub/x.json"},
      {"primary_payload_path", "/etc/passwd"},
      {"primary_payload_path", "../../x"},
      {"primary_payload_path", "sub/x.json"},
  };
  for (const auto& c : crafted) {
    const std::string ref = "tr_crafted";
    // The rows share one reference, so the files of the row before are removed first.
    fs::remove_all(session.folder / "tool_results" / ref);
    const fs::path folder = store(ref, manifest_for(ref, {{c.field, c.path}, {"primary_payload_present", true}}),
                                  {{"wire_result.json", "{}"}});
    fs::create_directories(folder / "sub");
    std::ofstream(folder / "sub" / "x.json") << "\"" << secret << "\"";
    // Reads the source whose path the row changed; the other source would not touch that path.
    const std::string source = std::string(c.field) == "wire_result_path" ? "wire_result" : "primary_payload";
    auto r = call({{"artifact_ref", ref}, {"source", source}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["error"], "stored file path '" + std::string(c.path) + "' is not a file inside the artifact folder")
        << c.path;
    EXPECT_FALSE(r->contains("payload")) << c.path;
    // Searches the whole response, so the text is found in whatever member it might turn up, the
    // error included.
    EXPECT_EQ(r->dump().find(secret), std::string::npos) << c.path;
    // On Unix systems /etc/passwd normally has an entry for root, so this text would give away its
    // content.
    EXPECT_EQ(r->dump().find("root:"), std::string::npos) << c.path;
  }

  // A stored file that is a link leading out of the folder.
  const fs::path linked = store("tr_link", manifest_for("tr_link"), {});
  // The link has the ordinary stored file name, so the path text alone gives no reason to refuse
  // it. The check has to look at where the link leads.
  fs::create_symlink(session.folder / "secret.json", linked / "wire_result.json");
  const json link = response({{"artifact_ref", "tr_link"}});
  EXPECT_EQ(link["error"], "stored file path 'wire_result.json' is not a file inside the artifact folder");
  EXPECT_EQ(link.dump().find(secret), std::string::npos);
}

// Fixes the full member set of a plain read. With no pointer passed there is no
// json_pointer_applied, and since the value is an object and not an array there are no item
// counts.
TEST_F(ToolResultRead, ResponseMembersOnSuccess) {
  store_wire("tr_a", json{{"results", {1}}});
  const json r = response({{"artifact_ref", " tr_a "}});
  std::set<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.insert(it.key());
  EXPECT_EQ(keys, (std::set<std::string>{"artifact_ref", "json_pointer_supported", "payload", "preferred_followup",
                                         "source", "source_quality", "source_shape", "summary_only", "total_chars",
                                         "truncated"}));
  EXPECT_EQ(r["artifact_ref"], "tr_a");
  EXPECT_EQ(r["payload"], json({{"results", {1}}}));
  // The compact text {"results":[1]} is 15 characters long.
  EXPECT_EQ(r["total_chars"], json({{"results", {1}}}).dump().size());
}

// Runs the tool through execute_tool_call, to show that its name leads to the same reader and that
// both results and failures come back through the dispatcher.
TEST_F(ToolResultRead, TheDispatcherRoutesCallsHere) {
  store_wire("tr_a", json{{"results", {1, 2}}});
  const std::set<std::string> enabled = {"tool_result_read"};
  ToolDispatchRequest request;
  // The request points to the session and the enabled set without owning them, so both must live
  // until the last call.
  request.session_runtime = &session;
  request.enabled_tools = &enabled;
  request.tool_call = {"call_1", "tool_result_read", json{{"artifact_ref", "tr_a"}, {"json_pointer", "/results/1"}}};
  auto outcome = execute_tool_call(request);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome)["payload"], 2);
  // The same request is reused with new arguments, and the reader's message comes back unchanged.
  request.tool_call.arguments = json{{"artifact_ref", ""}};
  EXPECT_EQ(execute_tool_call(request).error(), "tool_result_read requires a non-empty artifact_ref");
}

}  // namespace
}  // namespace halvet
