// The session's turn context index: recording steps and diagnostics, loading, the caps,
// the display ref choice and the safety of its writes in a folder the model can write to.
#include "chat/progress_pack/turn_context_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/time.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A session with its own temporary folder. The constructor only names the session folder and
// doesn't create it, so a first write has to do that itself, while tests that plant files there
// must create it first.
struct IndexSession {
  testing::TempDir dir;
  LiveSessionRuntime runtime;
  IndexSession() {
    runtime.session_id = "sess-1";
    // The parent is resolved and the child appended afterwards, because fs::canonical throws for a
    // path that does not exist. Resolving it keeps a link in the temporary path from making equal
    // paths look different.
    runtime.folder = fs::canonical(dir.path()) / "session";
  }
  fs::path index_path() const { return runtime.folder / "turn_context_index.json"; }
  // Binary mode keeps odd bytes as given. The stream is a temporary, closed at the end of its
  // statement, so the text is on disk when this returns.
  void write_index(std::string_view text) const {
    fs::create_directories(runtime.folder);
    std::ofstream(index_path(), std::ios::binary) << text;
  }
};

// A plain record for tests to vary. The digest is an empty object, not null, because a display ref
// is only ever added to an object. The input names no path, so by default none is added. Callers
// that want separate records must pass different call ids.
ToolContinuityRecord tool_step(std::string request_id, std::string call_id, std::uint32_t step = 1) {
  ToolContinuityRecord r;
  r.request_id = std::move(request_id);
  r.step = step;
  r.tool_call_id = std::move(call_id);
  r.tool_name = "files";
  r.status = "completed";
  r.input = json{{"action", "cat"}};
  r.result_digest = json::object();
  return r;
}

// The folder does not exist yet, so loading gives nothing and the first step must create both
// folder and file.
TEST(TurnContextIndex, FirstStepCreatesVersionFourWithCleanedKeyRefs) {
  IndexSession s;
  EXPECT_FALSE(load_turn_context_index(s.runtime));
  ToolContinuityRecord r = tool_step("req-1", "call-1");
  // The line break becomes a blank and the ends are trimmed, giving "a b". The ref of 300
  // characters is cut to 220 plus three dots, and the blank one is dropped.
  r.key_refs = {"  a\nb  ", std::string(300, 'k'), "   "};
  r.input = json{{"path", "notes.md"}, {"file_path", (s.runtime.folder / "notes.md").string()}};
  ASSERT_TRUE(record_turn_context_step(s.runtime, r));

  // The file is parsed directly instead of through the loader, so a key renamed in both writer and
  // reader would still be noticed.
  const json file = json::parse(testing::slurp(s.index_path()));
  EXPECT_EQ(file["schema_version"], 4);
  EXPECT_EQ(file["session_id"], "sess-1");
  ASSERT_EQ(file["records"].size(), 1u);
  EXPECT_EQ(file["key_refs"], json::array({"a b", std::string(220, 'k') + "..."}));
  // The input's path inside the session folder becomes the model-facing handle.
  EXPECT_EQ(file["records"][0]["result_digest"]["display_ref"], "@session/notes.md");

  std::optional<TurnContextIndex> loaded = load_turn_context_index(s.runtime);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records[0].request_id, "req-1");
}

// Damage to the file as a whole makes it load as none, and the next step then starts a new index
// instead of failing.
TEST(TurnContextIndex, UnreadableFilesLoadAsNoneAndAreReplacedWhole) {
  // This record is readable by itself, so its absence after the write shows that nothing was
  // rescued from a rejected file.
  const std::string old_record = R"({"request_id":"old","tool_call_id":"c0"})";
  // Besides damaged JSON, a file is refused for an older version, a version given as a string, a
  // key that occurs twice, a byte that is not UTF-8, text after the closing brace, and a list that
  // is an object or null. A wrong list type spoils the whole file, unlike a wrong entry inside a
  // list.
  const std::string cases[] = {
      R"({"schema_version":3,"records":[)" + old_record + "]}",
      R"({"schema_version":4,"records":[)" + old_record,  // truncated
      "",
      R"({"schema_version":4,"session_id":"a","session_id":"b"})",
      R"({"schema_version":"4"})",
      R"({"records":{"step":1}})",
      R"({"turn_diagnostics":null})",
      "{\"session_id\":\"\xff\"}",
      R"({"schema_version":4} x)",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    IndexSession s;
    s.write_index(text);
    EXPECT_FALSE(load_turn_context_index(s.runtime));
    ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("req", "c1")));
    std::optional<TurnContextIndex> loaded = load_turn_context_index(s.runtime);
    ASSERT_TRUE(loaded);
    // Exactly one record, the new one: the old call c0 must not come back.
    ASSERT_EQ(loaded->records.size(), 1u);
    EXPECT_EQ(loaded->records[0].tool_call_id, "c1");
  }
}

// One entry that does not read costs only itself: the other records, diagnostics and key
// refs load, and the next write keeps them.
TEST(TurnContextIndex, AnUnreadableEntryLeavesTheRestOfTheIndex) {
  const std::string good_record = R"({"request_id":"old","tool_call_id":"c0"})";
  const std::string good_diag = R"({"request_id":"r0","last_step":2})";
  struct Case {
    const char* name;
    // The insides of the two JSON lists, without brackets; they are spliced into the index text
    // below.
    std::string records, diagnostics;
  };
  // The bad entry stands before the good one in some rows and after it in others, so reading must
  // go on past it as well as keep what came earlier. The value 4294967296 is 2 to the power of 32,
  // one more than an unsigned 32-bit step can hold.
  const Case cases[] = {
      {"negative step", good_record + R"(,{"step":-1})", good_diag},
      {"record that is no object", "7," + good_record, good_diag},
      {"step beyond 32 bits", good_record, good_diag + R"(,{"last_step":4294967296})"},
      {"unknown boundary", good_record, R"({"runtime_signals":{"evidence_boundary":"Open"}},)" + good_diag},
      {"confidence of the wrong type", good_record, good_diag + R"(,{"decision_confidence":"high"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexSession s;
    s.write_index(R"({"schema_version":4,"session_id":"sess-1","records":[)" + c.records +
                  R"(],"key_refs":["k0"],"turn_diagnostics":[)" + c.diagnostics + "]}");
    std::optional<TurnContextIndex> loaded = load_turn_context_index(s.runtime);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->records.size(), 1u);
    EXPECT_EQ(loaded->records[0].tool_call_id, "c0");
    ASSERT_EQ(loaded->turn_diagnostics.size(), 1u);
    EXPECT_EQ(loaded->turn_diagnostics[0].request_id, "r0");
    // This write loads the index, adds to it and saves the result. The count of two afterwards is
    // c0 plus c1, and k0 stays because the new step brings no key refs.
    ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("req", "c1")));
    loaded = load_turn_context_index(s.runtime);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->records.size(), 2u);
    EXPECT_EQ(loaded->key_refs, std::vector<std::string>{"k0"});
    EXPECT_EQ(loaded->turn_diagnostics.size(), 1u);
  }
}

// A diagnostic whose confidence is not finite is stored, and the index's history survives it.
TEST(TurnContextIndex, ANonFiniteConfidenceKeepsTheIndex) {
  IndexSession s;
  ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("req-1", "c1")));
  TurnDiagnosticRecord d;
  d.request_id = "req-1";
  // JSON has no number for NaN, so the value cannot be written as it is. It reads back as 0.0.
  d.decision_confidence = std::numeric_limits<double>::quiet_NaN();
  ASSERT_TRUE(upsert_turn_diagnostic(s.runtime, d));
  std::optional<TurnContextIndex> loaded = load_turn_context_index(s.runtime);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->turn_diagnostics.size(), 1u);
  EXPECT_EQ(loaded->turn_diagnostics[0].decision_confidence, 0.0);
  // Writing once more makes the index pass through load and save with the odd diagnostic in it.
  // Had that entry made the file unreadable, the first step would be gone here.
  ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("req-1", "c2")));
  loaded = load_turn_context_index(s.runtime);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->records.size(), 2u);
  EXPECT_EQ(loaded->turn_diagnostics.size(), 1u);
}

TEST(TurnContextIndex, MissingKeysAndThePositionalFormRead) {
  IndexSession s;
  // No version, records or diagnostics are given: the version is then taken as 4 and the lists as
  // empty. The unknown key is ignored.
  s.write_index(R"({"session_id":"x","extra":{"any":1}})");
  std::optional<TurnContextIndex> loaded = load_turn_context_index(s.runtime);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->schema_version, 4u);
  EXPECT_TRUE(loaded->records.empty());
  EXPECT_TRUE(loaded->turn_diagnostics.empty());

  // The index and its record are arrays here, read by position. In the record the step comes
  // second and the digest seventh. The outer array ends after the key refs, so trailing fields may
  // be left off.
  s.write_index(R"([4,"x","t",[["req",2,"c","exec","failed",null,{"status":"running"},["k"],"t0"]],["k"]])");
  loaded = load_turn_context_index(s.runtime);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->records.size(), 1u);
  EXPECT_EQ(loaded->records[0].step, 2u);
  EXPECT_EQ(loaded->records[0].result_digest["status"], "running");
  EXPECT_EQ(loaded->key_refs, std::vector<std::string>{"k"});
}

// The list holds 24 records. The 25 steps c0 to c24 push out the oldest, and c1 becomes the first.
TEST(TurnContextIndex, RecordsAreCappedAndReplacedByCallId) {
  IndexSession s;
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("r", "c" + std::to_string(i))));
  std::optional<TurnContextIndex> index = load_turn_context_index(s.runtime);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->records.size(), 24u);
  EXPECT_EQ(index->records.front().tool_call_id, "c1");

  // The same request and call with another step number: the stored c5 is removed and the new one
  // goes to the end, so the size stays 24 and no other record is pushed out.
  ToolContinuityRecord again = tool_step("r", "c5", 9);
  ASSERT_TRUE(record_turn_context_step(s.runtime, again));
  index = load_turn_context_index(s.runtime);
  ASSERT_EQ(index->records.size(), 24u);
  EXPECT_EQ(index->records.back().tool_call_id, "c5");
  EXPECT_EQ(index->records.back().step, 9u);
  EXPECT_EQ(std::count_if(index->records.begin(), index->records.end(),
                          [](const ToolContinuityRecord& r) { return r.tool_call_id == "c5"; }),
            1);

  // A blank call id identifies nothing, so two such steps must not replace each other.
  IndexSession blank;
  ASSERT_TRUE(record_turn_context_step(blank.runtime, tool_step("r", " ")));
  ASSERT_TRUE(record_turn_context_step(blank.runtime, tool_step("r", " ")));
  EXPECT_EQ(load_turn_context_index(blank.runtime)->records.size(), 2u);
}

// Twelve refs fill the list by step 11. The last step adds ref12, which drops ref0, and then moves
// ref5 to the end, leaving ref1 to ref4, ref6 to ref11, ref12 and ref5.
TEST(TurnContextIndex, KeyRefsKeepTheTwelveMostRecent) {
  IndexSession s;
  for (int i = 0; i < 13; ++i) {
    ToolContinuityRecord r = tool_step("r", "c" + std::to_string(i));
    r.key_refs = {"ref" + std::to_string(i)};
    if (i == 12) r.key_refs.push_back("ref5");  // a repeat moves to the newest end
    ASSERT_TRUE(record_turn_context_step(s.runtime, r));
  }
  // This has to be a copy: the loaded index is a temporary that is gone after this statement, and
  // a reference into it would dangle.
  const std::vector<std::string> refs = load_turn_context_index(s.runtime)->key_refs;
  ASSERT_EQ(refs.size(), 12u);
  EXPECT_EQ(refs.front(), "ref1");  // ref0 dropped by the 13th distinct ref
  EXPECT_EQ(refs[refs.size() - 2], "ref12");
  EXPECT_EQ(refs.back(), "ref5");
}

// Diagnostics are kept one per request, up to 16. The 17 requests drop req0, and writing req3
// again replaces its entry and moves it to the end without dropping another.
TEST(TurnContextIndex, DiagnosticsAreUpsertedPerRequest) {
  IndexSession s;
  // The held clock makes the expected time exact: five hours and 250 milliseconds into the day is
  // written as 05:00:00.250.
  ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{5} +
                        std::chrono::milliseconds{250});
  for (int i = 0; i < 17; ++i) {
    TurnDiagnosticRecord d;
    d.request_id = "req" + std::to_string(i);
    // A time supplied by the caller is kept. The later entry for req3 leaves it empty and gets the
    // clock's time instead.
    d.updated_at = "given";
    ASSERT_TRUE(upsert_turn_diagnostic(s.runtime, d));
  }
  TurnDiagnosticRecord again;
  again.request_id = "req3";
  again.last_step = 7;
  ASSERT_TRUE(upsert_turn_diagnostic(s.runtime, again));
  std::optional<TurnContextIndex> index = load_turn_context_index(s.runtime);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->turn_diagnostics.size(), 16u);
  EXPECT_EQ(index->turn_diagnostics.front().request_id, "req1");  // req0 dropped by the 17th
  EXPECT_EQ(index->turn_diagnostics.back().request_id, "req3");
  EXPECT_EQ(index->turn_diagnostics.back().last_step, 7u);
  EXPECT_EQ(index->turn_diagnostics.back().updated_at, "2025-03-04T05:00:00.250+00:00");
  EXPECT_EQ(index->updated_at, "2025-03-04T05:00:00.250+00:00");
  EXPECT_EQ(index->turn_diagnostics.front().updated_at, "given");
}

TEST(TurnContextIndex, AWrittenFileReadsBackToTheSameBytes) {
  IndexSession s;
  // Holding the clock still keeps the passing of time out of the byte comparison.
  ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4});
  ToolContinuityRecord r = tool_step("req", "c1");
  // Keys out of order, a non-ASCII letter, an escaped line break and a null are the values most
  // likely to change between reading and writing.
  r.input = json{{"z", 1}, {"a", {{"y", "é\n"}, {"b", nullptr}}}};
  r.result_digest = json{{"count", 2}, {"display_ref", "@session/x"}};
  r.key_refs = {"@session/x"};
  ASSERT_TRUE(record_turn_context_step(s.runtime, r));
  TurnDiagnosticRecord d;
  d.request_id = "req";
  // Set explicitly, so that the nested signals object takes part in the round trip instead of
  // being absent.
  d.runtime_signals = TurnRuntimeSignals{};
  ASSERT_TRUE(upsert_turn_diagnostic(s.runtime, d));
  const std::string first = testing::slurp(s.index_path());
  // The file ends without a line break, is indented by two blanks, and has the input's keys
  // sorted, a before z.
  EXPECT_NE(first.back(), '\n');
  EXPECT_NE(first.find("\n  \"schema_version\": 4,\n  \"session_id\""), std::string::npos);
  EXPECT_LT(first.find("\"a\""), first.find("\"z\""));

  std::optional<TurnContextIndex> loaded = load_turn_context_index(s.runtime);
  ASSERT_TRUE(loaded);
  // Saving the loaded index directly adds no step or diagnostic, so any difference would come from
  // reading or writing alone.
  ASSERT_TRUE(save_turn_context_index(s.index_path(), *loaded));
  EXPECT_EQ(testing::slurp(s.index_path()), first);
}

// A tool call's step and diagnostic written at once leave the bytes that the two writes
// leave one after the other: a replaced record, a display ref found in the input, a
// digest value JSON cannot hold, a non-finite confidence; and a call without a record.
TEST(TurnContextIndex, AStepAndItsDiagnosticInOneWriteLeaveTheFileOfTwoWrites) {
  // Both sessions are written at different moments, so their time stamps agree only while the
  // clock is held.
  ScopedFakeClock clock(std::chrono::sys_days{std::chrono::year{2025} / 3 / 4} + std::chrono::hours{7});
  // Gives both sessions the same history. The step under test reuses call id c0 from it.
  // ASSERT_TRUE returns from this lambda alone, which is why the lambda returns nothing.
  const auto earlier = [](const IndexSession& s) {
    ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("req-0", "c0")));
    ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("req-0", "c1")));
    TurnDiagnosticRecord d;
    d.request_id = "req-0";
    ASSERT_TRUE(upsert_turn_diagnostic(s.runtime, d));
  };
  // Built anew for each session, because the input path must lie inside that session's own folder
  // to become a display ref.
  const auto step = [](const IndexSession& s) {
    ToolContinuityRecord r = tool_step("req-1", "c0", 2);
    r.input = json{{"file_path", (s.runtime.folder / "notes.md").string()}};
    r.result_digest = json{{"score", std::numeric_limits<double>::quiet_NaN()}, {"count", 3}};
    r.key_refs = {" @session/notes.md "};
    return r;
  };
  TurnDiagnosticRecord diagnostic;
  diagnostic.request_id = "req-1";
  diagnostic.last_step = 2;
  diagnostic.decision_confidence = std::numeric_limits<double>::infinity();

  // Without a record, the one-write path has only the diagnostic to store and must match a single
  // diagnostic write.
  for (const bool with_record : {true, false}) {
    SCOPED_TRACE(with_record ? "with a record" : "without a record");
    IndexSession two;
    IndexSession one;
    earlier(two);
    earlier(one);
    if (with_record) {
      ASSERT_TRUE(record_turn_context_step(two.runtime, step(two)));
    }
    ASSERT_TRUE(upsert_turn_diagnostic(two.runtime, diagnostic));
    // The optional type is spelled out because a bare record and nullopt have no common type for
    // the conditional.
    const std::optional<ToolContinuityRecord> record =
        with_record ? std::optional<ToolContinuityRecord>(step(one)) : std::nullopt;
    const TurnIndexUpdate update = record_turn_step_and_diagnostic(one.runtime, record, diagnostic);
    ASSERT_TRUE(update.record);
    // Even when no record was passed, the record half of the update has to report success, as
    // checked just above.
    ASSERT_TRUE(update.diagnostic);
    // The two files differ only in the session folder the input names.
    std::string expected = testing::slurp(two.index_path());
    const std::string two_folder = two.runtime.folder.string();
    // Each search starts from the beginning again, so the loop ends only because the new folder's
    // path does not contain the old one. Finding the path in raw JSON also relies on it having no
    // characters that JSON escapes.
    for (std::size_t at; (at = expected.find(two_folder)) != std::string::npos;)
      expected.replace(at, two_folder.size(), one.runtime.folder.string());
    EXPECT_EQ(testing::slurp(one.index_path()), expected);
  }
}

// When the one write fails, each of the two writes is tried and reports its own failure.
TEST(TurnContextIndex, AFailedOneWriteReportsBothWrites) {
  IndexSession s;
  ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("req", "c1")));
  const std::string before = testing::slurp(s.index_path());
  int renames = 0;
  // The injector returns 0 to let an operation through or an error number to fail it. It counts
  // only renames, and it holds a reference to the local counter.
  set_file_fault_injector([&renames](FileFault point, const fs::path&) {
    if (point != FileFault::rename) return 0;
    ++renames;
    return EIO;
  });
  TurnDiagnosticRecord d;
  d.request_id = "req";
  const TurnIndexUpdate update = record_turn_step_and_diagnostic(s.runtime, tool_step("req", "c2"), d);
  // Cleared before any ASSERT can leave the test, since the injector would otherwise stay set for
  // later tests and refer to a counter that no longer exists.
  set_file_fault_injector({});
  // Three attempts: the combined write, then the record by itself, then the diagnostic by itself.
  EXPECT_EQ(renames, 3);
  ASSERT_FALSE(update.record);
  ASSERT_FALSE(update.diagnostic);
  EXPECT_EQ(update.record.error(), "Input/output error (os error 5)");
  EXPECT_EQ(update.diagnostic.error(), "Input/output error (os error 5)");
  EXPECT_EQ(testing::slurp(s.index_path()), before);
}

TEST(TurnContextIndex, AFailedWriteKeepsThePreviousFile) {
  IndexSession s;
  ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("req", "c1")));
  const std::string before = testing::slurp(s.index_path());
  // Only the rename that puts the new content in place fails, so the earlier file must still be
  // whole afterwards.
  set_file_fault_injector([](FileFault point, const fs::path&) { return point == FileFault::rename ? EIO : 0; });
  Status failed = record_turn_context_step(s.runtime, tool_step("req", "c2"));
  set_file_fault_injector({});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("os error"), std::string::npos) << failed.error();
  EXPECT_EQ(testing::slurp(s.index_path()), before);
  // The index must be the only entry left in the folder, so a failed write has to clear away its
  // temporary file.
  for (const auto& entry : fs::directory_iterator(s.runtime.folder)) {
    EXPECT_EQ(entry.path().filename(), "turn_context_index.json");
  }
}

// The folder may hold links put there under names the writer could use. The index write must
// succeed without passing through one, and the diagnostics append must fail instead of following
// its link.
TEST(TurnContextIndex, PlantedLinksNeverRedirectWrites) {
  IndexSession s;
  const fs::path outside = s.dir.path() / "outside.txt";
  std::ofstream(outside) << "keep me";
  fs::create_directories(s.runtime.folder);
  fs::create_symlink(outside, s.runtime.folder / "turn_context_index.json.tmp");
  fs::create_symlink(outside, s.runtime.folder / "turn_diagnostics.jsonl");

  ASSERT_TRUE(record_turn_context_step(s.runtime, tool_step("req", "c1")));
  TurnDiagnosticRecord d;
  d.request_id = "req";
  Status appended = append_turn_diagnostics(s.runtime, d);
  EXPECT_FALSE(appended);
  EXPECT_EQ(testing::slurp(outside), "keep me");
  // Checks the link itself, not its target: the write neither replaced nor removed it.
  EXPECT_TRUE(fs::is_symlink(s.runtime.folder / "turn_context_index.json.tmp"));
}

TEST(TurnContextIndex, DisplayRefChoice) {
  IndexSession s;
  fs::create_directories(s.runtime.folder);
  const std::string inside = (s.runtime.folder / "a.txt").string();
  const std::string other = (s.runtime.folder / "b.txt").string();
  // Beside the session folder, not in it, so no session handle can be made for this path.
  const std::string outside = (s.dir.path() / "elsewhere.txt").string();
  struct Case {
    const char* name;
    json input;
    json digest;
    std::vector<std::string> key_refs;
    json expected;  // display_ref after the choice, null for none
  };
  // A path outside the session is skipped and the next candidate tried. Result files are taken in
  // key order, since a JSON object sorts its keys, so a wins although b is written first. In the
  // repeated row the handle occurs again among the key refs, and its later place counts, which
  // lets path_ref go first.
  const Case cases[] = {
      {"a session handle stays", json::object(), {{"display_ref", "@session/kept"}}, {}, "@session/kept"},
      {"outside every root, the next candidate", json::object(), {{"path_ref", outside}, {"file_path", inside}}, {},
       "@session/a.txt"},
      {"input path", {{"dest_ref", other}}, json::object(), {}, "@session/b.txt"},
      {"result files in key order", json::object(), {{"result_files", {{"b", other}, {"a", inside}}}}, {},
       "@session/a.txt"},
      {"a repeated candidate loses its rank", json::object(), {{"display_ref", "@session/kept"}, {"path_ref", inside}},
       {"@session/kept"}, "@session/a.txt"},
      {"only paths outside give none", json::object(), {{"path_ref", outside}}, {outside}, nullptr},
      {"a non-object digest never gets one", {{"path_ref", inside}}, nullptr, {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolContinuityRecord r = tool_step("req", "c");
    r.input = c.input;
    r.result_digest = c.digest;
    r.key_refs = c.key_refs;
    const ToolContinuityRecord out = ensure_display_ref(s.runtime, r);
    // Points into the returned record, which therefore has to outlive the checks below.
    const Json* ref = json_member(out.result_digest, "display_ref");
    if (c.expected.is_null()) {
      // With no ref to add, the digest must come back unchanged, which is stricter than lacking a
      // display ref. A null digest has to stay null and not turn into an object.
      if (out.result_digest.is_object()) {
        EXPECT_EQ(out.result_digest, c.digest);
      } else {
        EXPECT_TRUE(out.result_digest.is_null());
      }
    } else {
      ASSERT_NE(ref, nullptr);
      EXPECT_EQ(*ref, c.expected);
    }
  }
  // A handle of another kind than @session passes through as well, with only its outer blanks
  // removed.
  EXPECT_EQ(display_ref_for(s.runtime, " @folder:x/y "), "@folder:x/y");
  EXPECT_FALSE(display_ref_for(s.runtime, "  "));
}

TEST(TurnContextIndex, RecordReaders) {
  const json input = {{"path_ref", "  "}, {"path", "x"}, {"n", 5}};
  // The first key that holds a string decides, even if that string is blank, so path is not tried
  // here. A number does not count as a string, which is why the next check goes past n and finds
  // x.
  EXPECT_FALSE(first_input_string(input, {"path_ref", "path"}));
  EXPECT_EQ(first_input_string(input, {"n", "path"}), "x");
  EXPECT_FALSE(first_input_string(json::array({"x"}), {"path"}));

  struct SearchCase {
    json digest;
    bool expected;
  };
  // A record needs both a usable count and an array of results. A fractional total beside a whole
  // count passes with an empty array, but a negative count, a count in a string, or identities
  // that are no array do not.
  const SearchCase searches[] = {
      {{{"matched_total", 3.5}, {"returned_count", 2}, {"doc_identities", json::array()}}, true},
      {{{"matched_total", -1}, {"top_patent_numbers", json::array()}}, false},
      {{{"returned_count", "2"}, {"doc_identities", json::array()}}, false},
      {{{"matched_total", 0}, {"doc_identities", "x"}}, false},
  };
  for (const SearchCase& c : searches) {
    ToolContinuityRecord r;
    r.result_digest = c.digest;
    EXPECT_EQ(is_document_search_record(r), c.expected) << c.digest.dump();
  }

  ToolContinuityRecord r;
  r.input = {{"path", "in.txt"}};
  r.result_digest = {{"display_ref", "@session/d"}, {"file_path", "f.txt"}, {"result_files", {{"x", " r.ndjson "}}}};
  r.key_refs = {"in.txt", " k "};
  // Digest entries come first, then the input path, then the key refs, each trimmed. The name
  // in.txt occurs in both input and key refs and is kept once, at its earlier place.
  EXPECT_EQ(record_key_local_files(r), (std::vector<std::string>{"@session/d", "f.txt", "r.ndjson", "in.txt", "k"}));
  EXPECT_TRUE(record_touches_refs(r, {"k"}));
  EXPECT_FALSE(record_touches_refs(r, {}));
  // The record's own refs are trimmed but the ones asked for are compared as given, so a caller
  // must pass them without outer blanks.
  EXPECT_FALSE(record_touches_refs(r, {" k "}));
}

}  // namespace
}  // namespace halvet
