#pragma once
// The last pass over the final answer: its citation markers normalised against the
// registered sources, the model's own source list tied to them, the issues raised in the
// answer's language and the system's sources appendix added where the answer needs one.
#include <string>
#include <string_view>
#include <vector>

#include "chat/evidence/evidence_card.h"
#include "chat/evidence/evidence_lanes.h"

namespace halvet {

struct VerifiedAnswer {
  std::string text;
  std::vector<EvidenceCard> cards;  // the appendix's, each under the label it is listed with
  std::vector<VerificationIssue> issues;
};

struct VerifyAnswerInput {
  const std::vector<std::string>& receipts;  // one line per tool result of the turn
  bool has_output_paths = false;
  const std::vector<EvidenceCard>& sources;  // registry order
  std::string_view evidence_mode;            // relaxed, balanced, strict, ...
  std::string_view verification_risk;        // low, medium or high
  bool mixed_evidence = false;
  std::string_view language_tag;
};

VerifiedAnswer verify_answer_evidence(std::string text, const VerifyAnswerInput& input);

// A sources, verification, search traceability or data source heading.
bool is_answer_section_heading(std::string_view line);

struct SourceAppendix {
  std::string text;
  std::vector<EvidenceCard> cards;
};

// The appendix of an answer body: the cited and further content cards, else the turn's
// tool runs or the provenance note; may add the untraced-output issue; ends with a notice
// entry repeating the answer's most important issue.
SourceAppendix build_answer_source_appendix(std::string_view body, const std::vector<const EvidenceCard*>& content,
                                            const std::vector<std::string>& receipts, bool has_output_paths,
                                            AnswerLanguage language, bool mixed,
                                            std::vector<VerificationIssue>& issues);

}  // namespace halvet
