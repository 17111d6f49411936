// The turn diagnostics record: its JSON form, the strict reading rules, the jsonl log and
// the step value.
#include "chat/progress_pack/turn_diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/time.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Pins the JSON form of the turn diagnostics record and the functions that build, read and append
// it. The tests start from a minimal record, a hand-written JSON text or the inputs of the step
// and final builders, then compare exact text or parsed values. The constant below is the exact
// output of minimal_diagnostic(), so the two must change together: the first test compares them
// directly, and the log test uses the same text as a whole expected line. The read tests run the
// other way and fix which departures from the written form are accepted and which are errors.
constexpr std::string_view kNineMembers =
    R"({"request_id":"r","decision_source":"session_default","decision_confidence":0.0,"structural_signals":[],)"
    R"("policy_source":"session_default","phase_graph":["define"],"evidence_mode":"balanced","last_step":2,)"
    R"("updated_at":"t"})";

TurnDiagnosticRecord minimal_diagnostic() {
  TurnDiagnosticRecord d;
  d.request_id = "r";
  d.decision_source = "session_default";
  d.policy_source = "session_default";
  d.phase_graph = {"define"};
  d.evidence_mode = "balanced";
  d.last_step = 2;
  d.updated_at = "t";
  return d;
}

TEST(TurnDiagnostics, WritesTheLeadingMembersAndOnlyPresentSections) {
  // Text is compared rather than parsed JSON, so the member order and the number form 0.0 count
  // too.
  EXPECT_EQ(to_json_text(minimal_diagnostic().to_json()), kNineMembers);

  TurnDiagnosticRecord d = minimal_diagnostic();
  // A value without a JSON number is left out, and null (as older files hold) reads as 0.
  for (const double odd : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    // Infinity and NaN have no JSON form. The member disappears from the text and the reader falls
    // back to 0.0, so such a value does not survive a round trip.
    d.decision_confidence = odd;
    const std::string written = to_json_text(d.to_json());
    EXPECT_EQ(written.find("decision_confidence"), std::string::npos) << written;
    Result<TurnDiagnosticRecord> back = parse_json_as<TurnDiagnosticRecord>(written);
    ASSERT_TRUE(back) << written;
    EXPECT_EQ(back->decision_confidence, 0.0);
  }
  Result<TurnDiagnosticRecord> from_null = parse_json_as<TurnDiagnosticRecord>(R"({"decision_confidence":null})");
  ASSERT_TRUE(from_null);
  EXPECT_EQ(from_null->decision_confidence, 0.0);
  d.decision_confidence = 0.25;
  // A default-constructed section still counts as present. Whether the optional holds a value
  // decides if the section is written, not whether its content is empty.
  d.setup = TurnDiagSetup{};
  d.bindings = {{"cap", "tool"}};
  d.runtime_signals = TurnRuntimeSignals{};
  d.runtime_signals->evidence_boundary = EvidenceBoundary::mixed;
  const std::string text = to_json_text(d.to_json());
  EXPECT_NE(text.find(R"("decision_confidence":0.25)"), std::string::npos);
  // The expected text is one unbroken run from updated_at to evidence_boundary. It therefore also
  // proves the order setup, bindings, runtime_signals, and that the unset continuity, memory and
  // prompt leave neither a null nor an empty object between them.
  EXPECT_NE(text.find(R"("updated_at":"t","setup":{"task_kind":"","key_counts":{"patent":0,"paper":0,"url":0},)"
                      R"("intents":{"patent_paper":false,"public_web":false,"explicit_web_search":false,)"
                      R"("follow_up_reference":false},"active_problem_tag":""},"bindings":[{"capability":"cap",)"
                      R"("tool_name":"tool"}],"runtime_signals":{"working_set_relevance":"low","evidence_boundary":"mixed")"),
            std::string::npos)
      << text;
}

TEST(TurnDiagnostics, ReadsWithDefaultsAndRoundTrips) {
  // No member is required when reading: an empty object equals a default-constructed record.
  Result<TurnDiagnosticRecord> empty = parse_json_as<TurnDiagnosticRecord>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, TurnDiagnosticRecord{});

  // One text covers several rules: an empty object makes a section present with default levels,
  // null leaves it unset, and an unknown member is skipped together with its nested values.
  // 4294967295 is 2^32 - 1, the largest step a 32-bit unsigned value can hold.
  Result<TurnDiagnosticRecord> read = parse_json_as<TurnDiagnosticRecord>(
      R"({"runtime_signals":{},"setup":null,"memory":{},"unknown":[1,{"x":2}],"last_step":4294967295})");
  ASSERT_TRUE(read) << read.error();
  ASSERT_TRUE(read->runtime_signals);
  EXPECT_EQ(read->runtime_signals->evidence_boundary, EvidenceBoundary::open);
  EXPECT_EQ(read->runtime_signals->verification_risk, SignalLevel::low);
  EXPECT_FALSE(read->runtime_signals->mixed_evidence);
  EXPECT_FALSE(read->setup);
  ASSERT_TRUE(read->memory);
  EXPECT_EQ(read->last_step, 4294967295u);

  // An array is read by position in the order the members are written, so the third element, 1.5,
  // lands in decision_confidence. The members after the end of the array keep their defaults.
  Result<TurnDiagnosticRecord> positional = parse_json_as<TurnDiagnosticRecord>(R"(["r","s",1.5])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->decision_confidence, 1.5);

  // Equality after the round trip shows that writer and reader agree with each other, not that the
  // member names are right; the literal texts in the other tests pin those. Most values differ
  // from the defaults, because a lost member that held its default would go unnoticed.
  TurnDiagnosticRecord full = minimal_diagnostic();
  full.setup = TurnDiagSetup{"patent_search", {1, 2, 3}, {true, false, true, false}, "general"};
  full.continuity = TurnDiagContinuity{4, true, false, true, true};
  full.memory = TurnDiagMemory{true, "recalled", 2, 5};
  full.prompt = TurnDiagPrompt{"minimal", "tight", true, false, true, false, true};
  full.execution = TurnDiagExecution{{"files"}, {"file_system"}, {"repeat_guard"}, true, "completed"};
  // These initializers follow the declaration order of the struct. Several neighbours share the
  // type SignalLevel, so reordering the members would still compile and silently move the values.
  full.runtime_signals = TurnRuntimeSignals{SignalLevel::high, EvidenceBoundary::closed, SignalLevel::medium,
                                            SignalLevel::high,  SignalLevel::low,          true,
                                            SignalLevel::medium, false,                    SignalLevel::high,
                                            SignalLevel::medium};
  Result<TurnDiagnosticRecord> back = parse_json_as<TurnDiagnosticRecord>(to_json_text(full.to_json()));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, full);
}

TEST(TurnDiagnostics, ReadErrors) {
  // Near misses of accepted input: 4294967296 is one above the largest step, "Open" differs from
  // an accepted level only in case, and 1 is not taken for true. Null is refused for a list
  // although decision_confidence and setup accept it, a repeated member is an error instead of the
  // last one winning, and a bare string is refused although an object or an array is read.
  const char* cases[] = {
      R"({"last_step":-1})",
      R"({"last_step":4294967296})",
      R"({"runtime_signals":{"evidence_boundary":"Open"}})",
      R"({"request_id":"a","request_id":"b"})",
      R"({"setup":{"key_counts":{"url":-2}}})",
      R"({"continuity":{"has_key_paths":1}})",
      R"({"request_id":5})",
      R"({"structural_signals":null})",
      R"("text")",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_json_as<TurnDiagnosticRecord>(text)) << text;
  }
  Result<TurnDiagnosticRecord> unknown = parse_json_as<TurnDiagnosticRecord>(
      R"({"runtime_signals":{"answer_commitment":"extreme"}})");
  ASSERT_FALSE(unknown);
  // The message has to quote the refused word and also name "medium", which is not in the input
  // and so must come from the reader itself.
  EXPECT_NE(unknown.error().find("extreme"), std::string::npos);
  EXPECT_NE(unknown.error().find("medium"), std::string::npos);
}

TEST(TurnDiagnostics, AppendsOneLinePerTurn) {
  testing::TempDir dir;
  LiveSessionRuntime session;
  // Neither of the two nested folders exists yet, so the first append has to create them before it
  // can open the log.
  session.folder = dir.path() / "not" / "yet";
  ASSERT_TRUE(append_turn_diagnostics(session, minimal_diagnostic()));
  TurnDiagnosticRecord second = minimal_diagnostic();
  second.request_id = "r2";
  ASSERT_TRUE(append_turn_diagnostics(session, second));
  const std::string text = testing::slurp(session.folder / "turn_diagnostics.jsonl");
  // The second append keeps the first line, and each record ends with its own line feed.
  EXPECT_EQ(text, std::string(kNineMembers) + "\n" + to_json_text(second.to_json()) + "\n");

  // A last line without a line feed gets the new line straight after its last byte.
  LiveSessionRuntime partial;
  partial.folder = dir.path() / "partial";
  fs::create_directories(partial.folder);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the append opens it. Binary mode keeps the bytes exactly as given.
  std::ofstream(partial.folder / "turn_diagnostics.jsonl", std::ios::binary) << "{\"torn\":";
  ASSERT_TRUE(append_turn_diagnostics(partial, minimal_diagnostic()));
  EXPECT_EQ(testing::slurp(partial.folder / "turn_diagnostics.jsonl"), "{\"torn\":" + std::string(kNineMembers) + "\n");

  // A folder in the file's place is an error, and nothing is written.
  LiveSessionRuntime blocked;
  blocked.folder = dir.path() / "blocked";
  // Creates a directory that bears the log's own name, so opening it for writing fails whatever
  // rights the test runs with.
  fs::create_directories(blocked.folder / "turn_diagnostics.jsonl");
  Status failed = append_turn_diagnostics(blocked, minimal_diagnostic());
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

TEST(TurnDiagnostics, StepValueCarriesTheContextBudget) {
  TurnDiagnosticRecord d = minimal_diagnostic();
  d.runtime_signals = TurnRuntimeSignals{};
  const Json value = build_turn_diagnostic(d, json{{"pressure", "relaxed"}});
  ASSERT_TRUE(value.is_object());
  EXPECT_EQ(value["context_budget"], (json{{"pressure", "relaxed"}}));
  Json without = value;
  // Once the budget is taken out of a copy, the rest must equal the record's own JSON, so
  // context_budget is the only thing the step value adds.
  without.erase("context_budget");
  EXPECT_EQ(without, json::parse(to_json_text(d.to_json())));

  TurnDiagnosticRecord bad = minimal_diagnostic();
  // The byte 0xFF never occurs in valid UTF-8, so this record has no JSON text. The builder
  // answers with null instead of throwing, and a caller has to be ready for a value that is not an
  // object.
  bad.request_id = "\xff";
  EXPECT_TRUE(build_turn_diagnostic(bad, json::object()).is_null());
}

TEST(TurnDiagnostics, SemanticLabels) {
  struct Case {
    std::string_view tool;
    std::optional<std::string_view> call_class;
    std::string_view label;
  };
  // A given call class wins over the tool name: "files" alone is file_system, but with
  // structured_search it takes that label. A tool with neither a class nor a label of its own,
  // such as "exec", becomes "unknown".
  const Case cases[] = {
      {"files", std::nullopt, "file_system"},   {"ask", std::nullopt, "user_interaction"},
      {"user", std::nullopt, "user_profile"},   {"web_fetch", std::nullopt, "content_fetch"},
      {"exec", std::nullopt, "unknown"},        {"mcp_x__search", "web_search", "web_search"},
      {"files", "structured_search", "structured_search"}, {"tool_result_read", std::nullopt, "result_read"},
  };
  for (const Case& c : cases) EXPECT_EQ(semantic_tool_label(c.tool, c.call_class), c.label) << c.tool;
}

TEST(TurnDiagnostics, StepRecordCarriesOnlyTheSetupDecision) {
  const TurnRoutingDecision decision{{"sig_a", "sig_b"}, 0.5};
  // Neither source is passed in, so the "session_default" values checked below are supplied by the
  // builder; the decision contributes the signals and the confidence.
  const TurnDiagnosticRecord step =
      new_step_turn_diagnostic("req-1", 3, decision, {"define", "report"}, "strict", std::nullopt);
  const json value = json::parse(to_json_text(step.to_json()));
  EXPECT_EQ(value["request_id"], "req-1");
  EXPECT_EQ(value["decision_source"], "session_default");
  EXPECT_EQ(value["policy_source"], "session_default");
  EXPECT_EQ(value["decision_confidence"], 0.5);
  EXPECT_EQ(value["structural_signals"], json::array({"sig_a", "sig_b"}));
  EXPECT_EQ(value["phase_graph"], json::array({"define", "report"}));
  EXPECT_EQ(value["evidence_mode"], "strict");
  EXPECT_EQ(value["last_step"], 3);
  // The time is taken during the call, so only its form can be checked. The offset must be spelled
  // +00:00; a trailing Z would be valid RFC 3339 but fails here.
  const std::string updated_at = value["updated_at"].get<std::string>();
  EXPECT_TRUE(parse_rfc3339(updated_at).has_value()) << updated_at;
  EXPECT_TRUE(updated_at.ends_with("+00:00")) << updated_at;
  // The setup section is present although no argument describes it, with zero counts, false
  // intents and empty strings.
  EXPECT_EQ(value["setup"], json::parse(R"({"task_kind":"","key_counts":{"patent":0,"paper":0,"url":0},)"
                                        R"("intents":{"patent_paper":false,"public_web":false,)"
                                        R"("explicit_web_search":false,"follow_up_reference":false},)"
                                        R"("active_problem_tag":""})"));
  for (const char* absent : {"continuity", "memory", "prompt", "bindings", "execution", "runtime_signals"})
    EXPECT_FALSE(value.contains(absent)) << absent;

  // The signals are the one optional section a caller can add to a step record. An empty phase
  // graph and an empty evidence mode are accepted as well.
  const TurnDiagnosticRecord with_signals =
      new_step_turn_diagnostic("req-1", 1, decision, {}, "", TurnRuntimeSignals{});
  EXPECT_TRUE(with_signals.runtime_signals.has_value());
}

TEST(TurnDiagnostics, FinalRecordFillsEverySection) {
  const TurnRoutingDecision decision{{"sig"}, 0.0};
  DocumentScope routing;
  // The key counts come from list sizes: two patent numbers give 2, one URL gives 1, and the
  // untouched paper list gives 0.
  routing.task_kind = "research";
  routing.patent_numbers = {"US1", "US2"};
  routing.urls = {"https://a"};
  routing.public_web_intent = true;
  routing.follow_up_reference_intent = true;

  FinalTurnDiagnosticInputs in;
  in.request_id = "req-9";
  in.step = 2;
  // The inputs hold the addresses of decision and routing, so both locals must outlive the build
  // calls below.
  in.decision = &decision;
  in.phase_graph = {"define"};
  in.evidence_mode = "balanced";
  in.routing = &routing;
  in.active_problem_tag = "tag";
  in.continuity.user_turn_count = 4;
  in.continuity.has_key_paths = true;
  in.first_turn = true;
  in.working_context_rich = true;
  in.prompt_mode = "full";
  in.context_pressure = "relaxed";
  in.tool_sequence = {"files", "exec"};
  in.semantic_sequence = {"file_system", "unknown"};
  in.guard_hits = {"malformed_empty"};

  // Without an overlay the memory section says not queried, with the reason local_continuity. With
  // one it says queried and recalled, and carries the counts 2 and 5. The second outcome differs
  // only by its capital C: the text is passed through unchanged, but completed is true just for
  // the exact lower-case word.
  const struct {
    std::optional<MemoryRecallSummary> overlay;
    std::string outcome;
    json memory;
    bool completed;
  } cases[] = {
      {std::nullopt, "completed", json::parse(R"({"queried":false,"decision_reason":"local_continuity",)"
                                              R"("selected_sessions":0,"selected_fragments":0})"),
       true},
      {MemoryRecallSummary{"scope", std::nullopt, 2, 5}, "Completed",
       json::parse(R"({"queried":true,"decision_reason":"recalled","selected_sessions":2,"selected_fragments":5})"),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // The same inputs serve both cases and only these two members change, so the other sections
    // must come out the same each time.
    in.memory_overlay = c.overlay;
    in.outcome = c.outcome;
    const json value = json::parse(to_json_text(build_final_turn_diagnostic(in).to_json()));
    EXPECT_EQ(value["last_step"], 2);
    EXPECT_EQ(value["setup"], json::parse(R"({"task_kind":"research","key_counts":{"patent":2,"paper":0,"url":1},)"
                                          R"("intents":{"patent_paper":false,"public_web":true,)"
                                          R"("explicit_web_search":false,"follow_up_reference":true},)"
                                          R"("active_problem_tag":"tag"})"));
    EXPECT_EQ(value["continuity"], json::parse(R"({"user_turn_count":4,"has_skill_context":false,)"
                                               R"("has_problem_focus":false,"has_tool_history":false,)"
                                               R"("has_key_paths":true})"));
    EXPECT_EQ(value["memory"], c.memory);
    EXPECT_EQ(value["prompt"], json::parse(R"({"mode":"full","context_pressure":"relaxed","first_turn":true,)"
                                           R"("early_session":false,"complex_planning":false,)"
                                           R"("memory_heavy":false,"working_context_rich":true})"));
    EXPECT_EQ(value["execution"]["tool_sequence"], json::array({"files", "exec"}));
    EXPECT_EQ(value["execution"]["semantic_sequence"], json::array({"file_system", "unknown"}));
    EXPECT_EQ(value["execution"]["guard_hits"], json::array({"malformed_empty"}));
    EXPECT_EQ(value["execution"]["outcome"], c.outcome);
    EXPECT_EQ(value["execution"]["completed"], c.completed);
    // No bindings and no signals were given, so both members are left out instead of being written
    // empty.
    EXPECT_FALSE(value.contains("bindings"));
    EXPECT_FALSE(value.contains("runtime_signals"));
  }
}

}  // namespace
}  // namespace halvet
