#pragma once
// The turn's evidence as the final answer sees it, and the evidence passes that repair,
// verify and complete an answer against it. Each pass defaults to its build in this
// folder; a test that watches their order replaces them.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/evidence/answer_verification.h"
#include "chat/evidence/artifact_lookup.h"
#include "chat/evidence/evidence_card.h"
#include "chat/evidence/evidence_lanes.h"
#include "chat/evidence/model_sources.h"
#include "chat/evidence/patent_passes.h"
#include "chat/evidence/search_traceability.h"
#include "chat/evidence/source_registry.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// What the turn's search results showed of their `cited_count` field.
struct CitedCountDiagnostics {
  std::uint64_t non_null_cited_count_rows = 0;  // rows carrying a `cited_count` value, a saturating sum
  bool cited_count_available = false;           // once true it stays true

  // Adds rows, staying at the largest value once there.
  void add_rows(std::uint64_t rows);
  bool operator==(const CitedCountDiagnostics&) const = default;
};

// The turn's evidence: the artifact lookup of its request and the cited-count diagnostics.
struct TurnEvidenceState {
  ArtifactLookup lookup;
  CitedCountDiagnostics diagnostics;
};

// The verified answer: its text, the cards of its sources appendix (empty without one) and
// the issues raised, in order.
struct AnswerVerification {
  std::string text;
  std::vector<EvidenceCard> cards;
  std::vector<VerificationIssue> issues;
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

// verify_answer_evidence over the input's lists (absent ones empty).
AnswerVerification verify_answer(std::string text, const AnswerVerificationInput& input);

// The passes, in the order the final answer runs them. Defaults as described above.
struct AnswerEvidenceServices {
  // The answer's registry labelled "S1", "S2", ..., from the turn's artifact lookup.
  std::function<SourceList(const SourceList& request_sources, const TurnEvidenceState* evidence)>
      build_answer_source_registry = [](const SourceList& sources, const TurnEvidenceState* evidence) {
        return halvet::build_answer_source_registry(sources, evidence ? &evidence->lookup : nullptr);
      };
  // The sources the answer's own sources section lists.
  std::function<SourceList(std::string_view text, const SourceList& registry)> collect_cited_sources =
      [](std::string_view text, const SourceList& registry) { return halvet::collect_cited_sources(text, registry); };
  // The text with markers of tool summaries and search aggregates removed.
  std::function<std::string(std::string text, const SourceList& sources)> check_citation_markers =
      [](std::string text, const SourceList& sources) { return halvet::check_citation_markers(std::move(text), sources); };
  std::function<PatentRewrite(std::string text, const SourceList& sources)> rewrite_patent_table_links =
      [](std::string text, const SourceList& sources) { return halvet::rewrite_patent_table_links(std::move(text), sources); };
  std::function<PatentRewrite(std::string text, const SourceList& sources)> rewrite_patent_markdown_links =
      [](std::string text, const SourceList& sources) {
        return halvet::rewrite_patent_markdown_links(std::move(text), sources);
      };
  std::function<PatentRewrite(std::string text, const SourceList& sources)> reconcile_patent_citations =
      [](std::string text, const SourceList& sources) { return halvet::reconcile_patent_citations(std::move(text), sources); };
  std::function<AnswerVerification(std::string text, const AnswerVerificationInput& input)> verify_answer_evidence =
      [](std::string text, const AnswerVerificationInput& input) { return verify_answer(std::move(text), input); };
  // Removes the model's own search statistics section and metric claims.
  std::function<std::string(std::string text)> strip_model_traceability_section = [](std::string text) {
    return halvet::strip_model_traceability_section(text);
  };
  // Whether the request's metric units and the answer call for the traceability section.
  std::function<bool(const std::vector<ArtifactMetricUnit>& metric_units, std::string_view text)>
      answer_needs_traceability = [](const std::vector<ArtifactMetricUnit>& units, std::string_view text) {
        return halvet::answer_needs_traceability(units, text);
      };
  // True: the section is written in Chinese.
  std::function<bool(std::string_view language, std::string_view text)> traceability_detail_mode =
      [](std::string_view language, std::string_view text) { return traceability_in_chinese(language, text); };
  std::function<std::optional<std::string>(const std::vector<ArtifactMetricUnit>& metric_units, bool chinese)>
      append_search_traceability = [](const std::vector<ArtifactMetricUnit>& units, bool chinese) {
        return halvet::append_search_traceability(units, chinese);
      };
  // The sources that go with the final answer into the request's evidence log.
  std::function<SourceList(std::string_view text, const SourceList& sources)> attach_cited_sources =
      [](std::string_view text, const SourceList& sources) { return select_cited_sources(text, sources); };
};

}  // namespace halvet
