// The verification of a final answer against its registered sources, and its appendix.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/evidence/answer_verification.h"
#include "infra/time.h"

namespace halvet {
namespace {

// These tests run final answers through verify_answer_evidence against hand-built source cards and
// pin the returned text, issue codes and extra cards. The helpers build the cards, fill in
// defaults so that a test names just the inputs it varies, and reduce the issues to their ordered
// codes. The order runs from an answer that passes untouched, through the issue rules, to marker
// rewriting and the appended source list.
const std::vector<std::string> kNoReceipts;

// The source id and title are built from card.id, not from id, because id has already been moved
// from. An empty artifact argument leaves artifact_ref unset instead of storing an empty string.
EvidenceCard card_of(std::string id, std::string type, std::string url, std::string artifact = "") {
  EvidenceCard card;
  card.id = std::move(id);
  card.source_type = std::move(type);
  card.source_id = "src:" + card.id;
  card.source_title = "Title " + card.id;
  card.url_or_path = std::move(url);
  card.locator = "document";
  card.retrieved_at = "t0";
  if (!artifact.empty()) card.artifact_ref = std::move(artifact);
  return card;
}

std::vector<EvidenceCard> web_cards(int count) {
  std::vector<EvidenceCard> cards;
  for (int i = 1; i <= count; ++i)
    cards.push_back(card_of("S" + std::to_string(i), "web", "https://e.com/" + std::to_string(i), "tr_" + std::to_string(i)));
  return cards;
}

// The option fields are filled by position, in a different order from this helper's own
// parameters. Mode, risk and language are all string views, so swapping two of them would still
// compile.
VerifiedAnswer verify(std::string text, const std::vector<EvidenceCard>& sources, std::string_view mode = "balanced",
                      bool mixed = false, std::string_view language = "en", std::string_view risk = "low",
                      const std::vector<std::string>& receipts = kNoReceipts, bool outputs = false) {
  return verify_answer_evidence(std::move(text), {receipts, outputs, sources, mode, risk, mixed, language});
}

// Order and repeats are kept, so comparing with a list also checks the sequence and the number of
// issues.
std::vector<std::string> codes(const VerifiedAnswer& answer) {
  std::vector<std::string> out;
  for (const VerificationIssue& issue : answer.issues) out.push_back(issue.code);
  return out;
}

TEST(AnswerVerification, ShortPlainAnswersLeaveAfterNormalisation) {
  // Two cards are supplied, so the empty issue list comes from the answer itself and not from a
  // lack of sources.
  const std::string answer(200, 'a');
  const VerifiedAnswer got = verify(answer + "  \r\n", web_cards(2));
  EXPECT_EQ(got.text, answer + "  ");  // as normalisation gives it
  EXPECT_TRUE(got.cards.empty());
  EXPECT_TRUE(got.issues.empty());
}

TEST(AnswerVerification, IssuesInTheirOrder) {
  // The last field holds the expected issue codes in the order they are raised; an empty list
  // means that the answer passes.
  struct Row {
    const char* name;
    std::string answer;
    std::string mode;
    std::string risk;
    bool mixed;
    std::vector<std::string> codes;
  };
  // Strict mode is matched without regard to case but must be the whole value: a leading blank or
  // a suffix turns it off. With two cards, [S9] is unknown and gives the invalid code in place of
  // the missing one. One valid [S1] silences the strict and the high-risk codes together. The last
  // three rows settle where a marker counts: not in a search metrics remark or a data sources
  // list, but again in the paragraph after that list.
  const Row rows[] = {
      {"report without markers", "A short report.", "balanced", "low", false, {"missing_source_markers"}},
      {"strict", "A short report.", "Strict", "low", false, {"missing_source_markers", "strict_mode_requires_markers"}},
      {"strict with a blank is not strict", "A short report.", " strict", "low", false, {"missing_source_markers"}},
      {"strict-mode is not strict", "A short report.", "strict-mode", "low", false, {"missing_source_markers"}},
      {"high risk and mixed", "A short report [S9].", "strict", "high", true,
       {"invalid_source_markers", "strict_mode_requires_markers", "high_verification_risk", "mixed_evidence_lane",
        "mixed_evidence_cross_lane"}},
      {"marked report", "A short report [S1].", "strict", "high", false, {}},
      {"search metrics remark is no marker", "A short report.\nThis analysis uses search metrics [S1].", "balanced",
       "low", false, {"missing_source_markers"}},
      {"data sources list is no marker", "A short report.\n## Data sources\n- see [S1]", "balanced", "low", false,
       {"missing_source_markers"}},
      {"paragraph after the list counts", "A short report.\n## Data sources\n- see [S1]\nPlain [S1] here.", "balanced",
       "low", false, {}},
  };
  for (const Row& row : rows)
    EXPECT_EQ(codes(verify(row.answer, web_cards(2), row.mode, row.mixed, "en", row.risk)), row.codes) << row.name;
}

TEST(AnswerVerification, SingleLocalDocumentExemptionOutsideStrictMode) {
  // Both cards have the same type and path, so two labels still count as one local document.
  std::vector<EvidenceCard> docs{card_of("S1", "internal_doc", "/docs/plan.md"), card_of("S2", "internal_doc", "/docs/plan.md")};
  EXPECT_TRUE(codes(verify("A short report.", docs)).empty());
  EXPECT_EQ(codes(verify("A short report.", docs, "strict")),
            (std::vector<std::string>{"missing_source_markers", "strict_mode_requires_markers"}));
}

TEST(AnswerVerification, MixedLanesWithoutTheSignal) {
  // The mixed flag is false here, yet one web and one patent card raise both mixed codes. In the
  // table above, the flag raised them with web cards alone, so either input is enough.
  std::vector<EvidenceCard> cards{card_of("S1", "web", "https://a"), card_of("S2", "patent", "")};
  EXPECT_EQ(codes(verify("A short report.", cards, "strict", false, "en", "high")),
            (std::vector<std::string>{"missing_source_markers", "strict_mode_requires_markers", "high_verification_risk",
                                      "mixed_evidence_lane", "mixed_evidence_cross_lane"}));
}

TEST(AnswerVerification, UnknownMarkersWithoutContentRaiseNothing) {
  // The only registered card is a search summary, which does not count as content, so the unknown
  // [S9] is not reported.
  EvidenceCard summary = card_of("S1", "web", "https://a");
  summary.evidence_kind = "search_summary";
  EXPECT_TRUE(codes(verify("A short report [S9].", {summary})).empty());
}

TEST(AnswerVerification, ModelLabelsRemapToRegisteredSources) {
  std::vector<EvidenceCard> cards = web_cards(7);
  const std::string list = "\n\n## Sources\n- [1] web https://e.com/4\n- [2] web https://e.com/7\n- [S2] web https://e.com/5";
  const VerifiedAnswer got = verify("The report: a [1], b [1, 2], c [1/2], d [S2], [note] and [ ] and [x](y)." + list, cards);
  EXPECT_EQ(got.text.substr(0, got.text.find("\n")),
            "The report: a [S4], b [S4,S7], c [S4,S7], d [S2], [note] and [ ] and [x](y).");
}

TEST(AnswerVerification, AModelLabelPointingAtTwoCardsIsRefused) {
  std::vector<EvidenceCard> cards = web_cards(3);
  // Label 1 is listed with the addresses of S1 and S2, so it cannot be resolved and is dropped
  // together with the blank before it. Label 2 has one target and becomes S3.
  const std::string list = "\n## Sources\n- [1] web https://e.com/1\n- [1] web https://e.com/2\n- [2] web https://e.com/3";
  const VerifiedAnswer got = verify("The report [1] and [2].\nMore [1]." + list, cards);
  // The body contains a line break of its own, so the cut is made at the rule that opens the
  // appendix.
  EXPECT_EQ(got.text.substr(0, got.text.find("\n\n---")), "The report and [S3].\nMore.");
}

TEST(AnswerVerification, AppendixReservesCitedLabels) {
  std::vector<EvidenceCard> cards = web_cards(4);
  const VerifiedAnswer got = verify("A short report [S2] and [S5].", cards);
  // S5 is unknown and removed, then S2 is listed first and the others follow.
  std::vector<std::string> ids;
  for (const EvidenceCard& card : got.cards) ids.push_back(card.id);
  // The notice comes last and takes the next free number after the four cards. That is S5, which
  // the text no longer cites once the unknown marker has been removed.
  EXPECT_EQ(ids, (std::vector<std::string>{"S2", "S1", "S3", "S4", "S5"}));
  EXPECT_EQ(got.cards.back().source_type, "notice");
  EXPECT_EQ(got.cards.back().claim,
            "Some inline source markers could not be validated against captured evidence and were removed; review "
            "affected conclusions against the remaining source list.");
}

TEST(AnswerVerification, AppendixOfToolRunsWithoutContent) {
  // A fixed clock lets the notice's retrieved_at be compared exactly with now() at the end. The
  // date itself does not matter.
  ScopedFakeClock clock(SystemTime{} + std::chrono::hours(24 * 365 * 56));
  // This makes twelve lines. The first ten are the two equal python lines, the blank one and run 0
  // to run 6; without the repeat and the blank, eight remain as S1 to S8, which leaves S9 for the
  // notice.
  std::vector<std::string> receipts{"python run ok", "python run ok", ""};
  for (int i = 0; i < 9; ++i) receipts.push_back("run " + std::to_string(i));
  const VerifiedAnswer got = verify("A report [S1].", {}, "balanced", false, "en", "low", receipts, true);
  EXPECT_EQ(codes(got), (std::vector<std::string>{"untraced_artifact_output"}));
  const std::string expected_list =
      "## Sources\n\n- [S1] Tool run summary: python run ok\n- [S2] Tool run summary: run 0\n- [S3] Tool run summary: "
      "run 1\n- [S4] Tool run summary: run 2\n- [S5] Tool run summary: run 3\n- [S6] Tool run summary: run 4\n- [S7] "
      "Tool run summary: run 5\n- [S8] Tool run summary: run 6\n";
  const std::string notice =
      "Source verification notice: some artifacts only have output paths and no verifiable upstream source record; "
      "review the generating script or input artifact before relying on the data boundary.";
  // The marker cites no content card, so it goes; only the first ten receipt lines count.
  EXPECT_EQ(got.text, "A report.\n\n---\n\n" + expected_list +
                          "- [S9] notice citation_warning, \"Source verification notice\", summary: " + notice +
                          ", locator: citation_warning\n");
  // The eight tool runs appear as text only; the notice is the one entry that also comes back as a
  // card.
  ASSERT_EQ(got.cards.size(), 1u);
  EXPECT_EQ(got.cards[0].id, "S9");
  EXPECT_EQ(got.cards[0].snippet_hash.substr(0, 7), "sha256:");
  EXPECT_EQ(got.cards[0].retrieved_at, rfc3339_utc_offset(now()));
}

}  // namespace
}  // namespace halvet
