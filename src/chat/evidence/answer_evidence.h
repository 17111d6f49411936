#pragma once
// The turn's evidence as the final answer sees it, and the evidence services that repair,
// verify and complete an answer against it. The capture of evidence from tool results and
// the verification of answers are not built yet: every default takes the "no evidence"
// path (an empty registry, no cited or verified source, the text passed through unchanged,
// no traceability section, no warning). Nothing is ever reported as verified.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/evidence/evidence_card.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// What the turn's search results showed of their `cited_count` field.
struct CitedCountObservation {
  std::uint64_t non_null_rows = 0;  // rows with a non-null `cited_count`, a saturating sum
  bool available = false;           // a search result showed the field is available

  // Adds rows, staying at the largest value once there.
  void add_rows(std::uint64_t rows);
  bool operator==(const CitedCountObservation&) const = default;
};

// The sources captured from the turn's tool results and the search runs it recorded (one
// record per search batch with its metrics).
struct TurnEvidenceState {
  std::vector<EvidenceCard> captured_sources;
  std::vector<Json> search_runs;
};

// One contract warning of the shaped answer.
struct CitationContractWarning {
  std::string code;
  std::string detail;
  bool operator==(const CitationContractWarning&) const = default;
};

// A rewrite pass over patent links or lines: the text, how many places it changed and
// what it could not resolve.
struct PatentRewrite {
  std::string text;
  std::uint64_t updated = 0;
  std::vector<std::string> unresolved;
};

struct AnswerVerification {
  std::string text;
  std::vector<EvidenceCard> verified_sources;
  std::vector<CitationContractWarning> issues;
};

struct AnswerVerificationInput {
  const std::vector<std::string>* receipts = nullptr;
  const std::vector<std::string>* produced_files = nullptr;
  const std::vector<EvidenceCard>* sources = nullptr;
  std::string_view evidence_mode;
  bool mixed_evidence = false;
  std::string_view verification_risk;  // "low", "medium" or "high"
  std::string_view language;
};

using SourceList = std::vector<EvidenceCard>;

// The services, each replaceable by its owner. Defaults as described above.
struct AnswerEvidenceServices {
  // The answer's registry labelled "S1", "S2", ...; default: empty.
  std::function<SourceList(const SourceList& request_sources, const TurnEvidenceState* evidence)>
      build_answer_source_registry = [](const SourceList&, const TurnEvidenceState*) { return SourceList{}; };
  // The registered sources the text cites; default: none.
  std::function<SourceList(std::string_view text, const SourceList& registry)> collect_cited_sources =
      [](std::string_view, const SourceList&) { return SourceList{}; };
  // The text after its markers were checked against the sources; default: unchanged.
  std::function<std::string(std::string text, const SourceList& sources)> check_citation_markers =
      [](std::string text, const SourceList&) { return text; };
  std::function<PatentRewrite(std::string text, const SourceList& sources)> rewrite_patent_table_links =
      [](std::string text, const SourceList&) { return PatentRewrite{std::move(text), 0, {}}; };
  std::function<PatentRewrite(std::string text, const SourceList& sources)> rewrite_patent_markdown_links =
      [](std::string text, const SourceList&) { return PatentRewrite{std::move(text), 0, {}}; };
  std::function<PatentRewrite(std::string text, const SourceList& sources)> reconcile_patent_citations =
      [](std::string text, const SourceList&) { return PatentRewrite{std::move(text), 0, {}}; };
  // Default: the text unchanged, no verified source, no issue.
  std::function<AnswerVerification(std::string text, const AnswerVerificationInput& input)> verify_answer_evidence =
      [](std::string text, const AnswerVerificationInput&) { return AnswerVerification{std::move(text), {}, {}}; };
  // Removes a traceability section the model wrote itself; default: unchanged.
  std::function<std::string(std::string text)> strip_model_traceability_section = [](std::string text) {
    return text;
  };
  // Default: never needed, so no section is appended.
  std::function<bool(const std::vector<Json>& search_runs, std::string_view text)> answer_needs_traceability =
      [](const std::vector<Json>&, std::string_view) { return false; };
  std::function<bool(std::string_view language, std::string_view text)> traceability_detail_mode =
      [](std::string_view, std::string_view) { return false; };
  std::function<std::optional<std::string>(const std::vector<Json>& search_runs, bool detailed)>
      append_search_traceability = [](const std::vector<Json>&, bool) { return std::optional<std::string>{}; };
  // The sources the final text cites; default: none.
  std::function<SourceList(std::string_view text, const SourceList& sources)> attach_cited_sources =
      [](std::string_view, const SourceList&) { return SourceList{}; };
  // Records the cited sources of the answer in the session's request-scoped source index.
  // Default: there is no source index yet; no cards is nothing to record, and any card
  // fails "append_evidence_cards is not available" (the turn logs it and goes on).
  std::function<Status(LiveSessionRuntime& session, std::string_view request_id, std::uint32_t step,
                       const SourceList& cards)>
      append_evidence_cards = [](LiveSessionRuntime&, std::string_view, std::uint32_t, const SourceList& cards) {
        return cards.empty() ? ok() : fail("append_evidence_cards is not available");
      };
};

}  // namespace halvet
