// The turn's runtime signals from keyword lists, the document scope, attachments and the
// recent turns of small turn context index fixtures, and their text and JSON forms.
#include "chat/setup/runtime_signals.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Copies a fixture to the file name that load_turn_context_index looks for in a session folder, so
// the tests go through the real loader and not a hand-built view.
TurnIndexView load_index_fixture(std::string_view name) {
  testing::TempDir dir;
  LiveSessionRuntime runtime;
  runtime.session_id = "sess-1";
  runtime.folder = dir.path() / "session";
  fs::create_directories(runtime.folder);
  fs::copy_file(fs::path(HALVET_SOURCE_DIR) / "tests" / "chat" / "setup" / "fixtures" / name,
                runtime.folder / "turn_context_index.json");
  const auto index = load_turn_context_index(runtime);
  EXPECT_TRUE(index.has_value()) << name;
  // A failed load is recorded above, and the caller then goes on with an empty view instead of
  // dereferencing an empty optional.
  return index ? turn_index_view(*index) : TurnIndexView{};
}

std::vector<ChatMessageInput> user_turn(std::string text, std::vector<ChatAttachmentInput> attachments = {}) {
  return {ChatMessageInput{"user", std::move(text), std::move(attachments)}};
}

// Owns the messages and the scope that the inputs refer to, so those stay valid during the
// computation. Tests brace-initialise it with messages first and routing second, so the order of
// these members matters.
struct SignalRun {
  std::vector<ChatMessageInput> messages;
  DocumentScope routing;
  TurnSignalInputs inputs;
  // Connects the inputs on every call, which lets a test change routing or inputs after
  // construction. A null index stands for a session without earlier turns.
  TurnRuntimeSignals run(const TurnIndexView* index = nullptr) {
    inputs.messages = messages;
    inputs.routing = &routing;
    inputs.index = index;
    // The latest text is that of the last message; with no messages the field keeps its default.
    if (!messages.empty()) inputs.latest_user_text = messages.back().content;
    return compute_turn_runtime_signals(inputs);
  }
};

TEST(RuntimeSignals, NoIndexGivesLowContinuationAndNoReuse) {
  // With no earlier turn to compare against, the relevance, reuse and continuation signals all
  // stay at their lowest value. Nothing in the text or scope names a source, so the evidence stays
  // open.
  SignalRun run{user_turn("what changed in the draft")};
  const TurnRuntimeSignals s = run.run();
  EXPECT_EQ(s.working_set_relevance, SignalLevel::low);
  EXPECT_FALSE(s.artifact_reuse_ready);
  EXPECT_EQ(s.continuation_strength, SignalLevel::low);
  EXPECT_EQ(s.evidence_boundary, EvidenceBoundary::open);
}

TEST(RuntimeSignals, DeicticFollowUpOnAnUploadReusesIt) {
  const TurnIndexView index = load_index_fixture("local_upload_index.json");
  // The words name no document, so "this section" can only be tied to the upload recorded in the
  // index. That link raises relevance and continuation to high and closes the evidence to what is
  // already there.
  SignalRun run{user_turn("explain this section")};
  const TurnRuntimeSignals s = run.run(&index);
  EXPECT_EQ(format_turn_runtime_signals(s),
            "working_set_relevance=high evidence_boundary=closed answer_commitment=low verification_risk=low "
            "deep_read_pressure=medium artifact_reuse_ready=true continuation_strength=high mixed_evidence=false "
            "comparison_pressure=low output_commitment=low");
  // Comparing the dumped text checks the key order too. It matches the order of the text form,
  // which a plain nlohmann::json would not keep because it sorts its keys. artifact_reuse_ready
  // and mixed_evidence must be JSON booleans, not strings.
  EXPECT_EQ(s.to_json().dump(),
            R"({"working_set_relevance":"high","evidence_boundary":"closed","answer_commitment":"low",)"
            R"("verification_risk":"low","deep_read_pressure":"medium","artifact_reuse_ready":true,)"
            R"("continuation_strength":"high","mixed_evidence":false,"comparison_pressure":"low",)"
            R"("output_commitment":"low"})");
}

TEST(RuntimeSignals, AttachedDocumentClosesTheEvidenceAndEndsContinuation) {
  const TurnIndexView index = load_index_fixture("local_upload_index.json");
  // Repeats the wording and index of the reuse test above, but now a new PDF comes with the turn.
  // "This section" then refers to the new file, so the indexed upload is neither continued nor
  // reused.
  SignalRun run{user_turn("explain this section", {{"paper.pdf", "/tmp/paper.pdf", "application/pdf", 10}})};
  run.routing.patent_numbers = {"US1234567B2"};
  run.routing.public_web_intent = true;
  const TurnRuntimeSignals s = run.run(&index);
  EXPECT_EQ(s.evidence_boundary, EvidenceBoundary::closed);  // not mixed: the attachment rule comes first
  EXPECT_EQ(s.continuation_strength, SignalLevel::low);
  EXPECT_FALSE(s.artifact_reuse_ready);
}

TEST(RuntimeSignals, DocumentAttachmentTest) {
  struct Case {
    ChatAttachmentInput attachment;
    bool expected;
  };
  // A file counts as a document unless something speaks against it, so "notes" with neither
  // extension nor MIME type passes. Packages and images are ruled out by extension in either case.
  // An image is also recognised by its MIME type, which is trimmed and case-folded first, and a
  // blank path is no document.
  const Case cases[] = {
      {{"a.pdf", "/x/a.pdf", std::nullopt, {}}, true},
      {{"notes", "/x/notes", std::nullopt, {}}, true},
      {{"pkg.skill", "/x/pkg.skill", std::nullopt, {}}, false},
      {{"a.ZIP", "C:\\x\\a.ZIP", std::nullopt, {}}, false},
      {{"a.png", "/x/a.png", std::nullopt, {}}, false},
      {{"scan", "/x/scan", " IMAGE/PNG ", {}}, false},
      {{"blank", "  ", std::nullopt, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_document_attachment(c.attachment), c.expected) << c.attachment.path;
}

TEST(RuntimeSignals, ScopeAndWordingCases) {
  struct Case {
    std::string name;
    std::string text;
    DocumentScope routing;
    bool skill_task;
    std::string expected;
  };
  DocumentScope compare_two;
  compare_two.task_kind = "compare";
  compare_two.patent_numbers = {"US1234567B2", "EP7654321A1"};
  DocumentScope patent_and_web;
  // The two intents are enough for mixed evidence; no patent number has to be listed.
  patent_and_web.patent_paper_intent = true;
  patent_and_web.public_web_intent = true;
  DocumentScope patents_only;
  patents_only.patent_numbers = {"US1234567B2"};
  // In these rows verification_risk is low where the evidence is closed, high where it is not
  // closed and answer_commitment is high, and medium otherwise. Years are found as substrings, so
  // "20233" counts as 2023, while 1899 has no effect. The same patents_only scope closes the
  // evidence in the full-text row and leaves it open in the skill row, where skill_task is set.
  const Case cases[] = {
      {"compare two listed patents", "Compare these two patents", compare_two, false,
       "working_set_relevance=low evidence_boundary=closed answer_commitment=medium verification_risk=low "
       "deep_read_pressure=low artifact_reuse_ready=false continuation_strength=low mixed_evidence=false "
       "comparison_pressure=high output_commitment=medium"},
      {"counting in a year", "How many patents were filed in 2023?", {}, false,
       "working_set_relevance=low evidence_boundary=open answer_commitment=high verification_risk=high "
       "deep_read_pressure=low artifact_reuse_ready=false continuation_strength=low mixed_evidence=false "
       "comparison_pressure=low output_commitment=high"},
      {"1899 is no year window", "tell me about 1899", {}, false,
       "working_set_relevance=low evidence_boundary=open answer_commitment=low verification_risk=medium "
       "deep_read_pressure=low artifact_reuse_ready=false continuation_strength=low mixed_evidence=false "
       "comparison_pressure=low output_commitment=low"},
      {"20233 holds 2023", "tell me about 20233", {}, false,
       "working_set_relevance=low evidence_boundary=open answer_commitment=high verification_risk=high "
       "deep_read_pressure=low artifact_reuse_ready=false continuation_strength=low mixed_evidence=false "
       "comparison_pressure=low output_commitment=high"},
      {"patents and the web are mixed", "tell me about it", patent_and_web, false,
       "working_set_relevance=low evidence_boundary=mixed answer_commitment=low verification_risk=medium "
       "deep_read_pressure=low artifact_reuse_ready=false continuation_strength=low mixed_evidence=true "
       "comparison_pressure=low output_commitment=low"},
      {"a skill task stays open", "tell me about it", patents_only, true,
       "working_set_relevance=low evidence_boundary=open answer_commitment=low verification_risk=medium "
       "deep_read_pressure=low artifact_reuse_ready=false continuation_strength=low mixed_evidence=false "
       "comparison_pressure=low output_commitment=low"},
      {"full text reading", "read full text of claim 1", patents_only, false,
       "working_set_relevance=low evidence_boundary=closed answer_commitment=low verification_risk=low "
       "deep_read_pressure=high artifact_reuse_ready=false continuation_strength=low mixed_evidence=false "
       "comparison_pressure=low output_commitment=low"},
      {"empty text", "", {}, false,
       "working_set_relevance=low evidence_boundary=open answer_commitment=low verification_risk=medium "
       "deep_read_pressure=low artifact_reuse_ready=false continuation_strength=low mixed_evidence=false "
       "comparison_pressure=low output_commitment=low"},
  };
  for (const Case& c : cases) {
    SignalRun run{user_turn(c.text), c.routing};
    run.inputs.skill_or_mcp_task = c.skill_task;
    // No index is passed, which is why relevance, reuse and continuation are at their lowest in
    // every row. The whole line is compared, so a rule that changes a second signal by accident
    // shows up too.
    EXPECT_EQ(format_turn_runtime_signals(run.run()), c.expected) << c.name;
  }
}

TEST(RuntimeSignals, ContinuationPointsNeedANearTurnAndThreePoints) {
  // The recent turn shares only the default tag "general" with this one: a near-turn
  // score just above 0.2, so the points decide.
  const TurnIndexView index = load_index_fixture("tag_only_index.json");
  struct Case {
    bool skill_context;
    std::uint64_t user_turns;
    SignalLevel expected;
  };
  // The first row has both skill context and three user turns and reaches medium. Taking away
  // either one drops the result to low, so neither is enough by itself.
  const Case cases[] = {{true, 3, SignalLevel::medium}, {false, 3, SignalLevel::low}, {true, 1, SignalLevel::low}};
  for (const Case& c : cases) {
    SignalRun run{user_turn("ok go on")};
    run.inputs.continuity.has_skill_context = c.skill_context;
    run.inputs.continuity.user_turn_count = c.user_turns;
    EXPECT_EQ(run.run(&index).continuation_strength, c.expected) << c.skill_context << " " << c.user_turns;
  }
  // Without the shared "general" token the near-turn score stays below 0.2.
  SignalRun other_tag{user_turn("ok go on")};
  other_tag.inputs.problem_tag = "anodes";
  other_tag.inputs.continuity.has_skill_context = true;
  other_tag.inputs.continuity.user_turn_count = 3;
  EXPECT_EQ(other_tag.run(&index).continuation_strength, SignalLevel::low);
}

TEST(RuntimeSignals, RecentTurnRanksAndTheTwoProfileBonus) {
  // The turn names the listed patent; every profile with a tool record touched it. Rank 1
  // (task kind compare) scores 0.68; a general-kind profile scores 0.78 times its recency
  // weight; a profile without tool records stays below 0.2.
  struct Case {
    const char* fixture;
    SignalLevel expected;
  };
  // 0.585 is 0.78 times a recency weight of 0.75, and 0.43 is about 0.78 times 0.55. A score of
  // 0.68 is medium on its own, and the bonus lifts it to 0.76, which is high. In the last fixture,
  // repeats of an id must not use up ranks, or the later profiles would get other weights.
  const Case cases[] = {
      {"bonus_pair_index.json", SignalLevel::high},       // 0.68 and 0.585 both reach 0.4: 0.68 + 0.08
      {"bonus_gap_index.json", SignalLevel::medium},      // 0.68, 0.13, 0.43: a third high score earns nothing
      {"repeated_ids_index.json", SignalLevel::medium},   // eight entries, three ids: r-old is rank 3 (0.43)
  };
  for (const Case& c : cases) {
    const TurnIndexView index = load_index_fixture(c.fixture);
    SignalRun run{user_turn("tell me about US1234567B2")};
    // The scope is an input to the computation, so the test fills in the number that the text
    // names.
    run.routing.patent_numbers = {"US1234567B2"};
    const TurnRuntimeSignals s = run.run(&index);
    // The text has no follow-up wording, and both signals are expected at the level that the
    // recent-turn score gives.
    EXPECT_EQ(s.working_set_relevance, c.expected) << c.fixture;
    EXPECT_EQ(s.continuation_strength, c.expected) << c.fixture;
  }
}

TEST(RuntimeSignals, ABareDiagnosticGivesAGeneralTurnOfItsIdentitiesAlone) {
  // Five focus tokens and task kind list. The recent turn's tokens are its one identity
  // (overlap 0.04) and its kind is general (0.05 against list): 0.69, medium. A "general"
  // tag token or any other kind would lift it to high.
  const TurnIndexView index = load_index_fixture("bare_diagnostic_index.json");
  // The margin is small. The overlap of 0.04 and the kind's 0.05 leave 0.60 for the rest of the
  // 0.69, while the 0.76 of the bonus case above is already high. A small change to a weight can
  // therefore move this result.
  SignalRun run{user_turn("list the US1234567B2 items")};
  run.routing.patent_numbers = {"US1234567B2"};
  EXPECT_EQ(run.run(&index).working_set_relevance, SignalLevel::medium);
}

TEST(RuntimeSignals, KeywordMatchingIsAsciiCaseFoldedSubstring) {
  // There are no word boundaries: "count" is found inside "Account", so a short keyword also hits
  // longer words that contain it. Case folding covers ASCII letters, and the Chinese keyword has
  // to match as written.
  constexpr std::string_view kWords[] = {"count", "清单"};
  EXPECT_TRUE(contains_any_keyword("Account", kWords));
  EXPECT_TRUE(contains_any_keyword("这是清单", kWords));
  EXPECT_FALSE(contains_any_keyword("", kWords));
  // An empty keyword list matches nothing, even when the text is not empty.
  EXPECT_FALSE(contains_any_keyword("count", std::span<const std::string_view>{}));
}

}  // namespace
}  // namespace halvet
