/*
 * Keeps a row count that cannot overflow, and adapts the final answer's optional lists to the
 * evidence verifier, handing its result back in this folder's own record.
 */
#include "chat/evidence/answer_evidence.h"

#include <limits>

namespace halvet {

void CitedCountDiagnostics::add_rows(std::uint64_t rows) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares before adding, since the sum itself could wrap. With a maximum of 10 and a count of
  // 5, adding 8 exceeds the 5 left and gives 10.
  non_null_cited_count_rows = rows > kMax - non_null_cited_count_rows ? kMax : non_null_cited_count_rows + rows;
}

AnswerVerification verify_answer(std::string text, const AnswerVerificationInput& input) {
  static const std::vector<std::string> kNoTexts;
  static const std::vector<EvidenceCard> kNoSources;
  // Filled by position: verification_risk comes before mixed_evidence here, the reverse of the
  // input record. A null list of produced files counts as none produced.
  const VerifyAnswerInput verify{input.receipts ? *input.receipts : kNoTexts,
                                 input.produced_files && !input.produced_files->empty(),
                                 input.sources ? *input.sources : kNoSources,
                                 input.evidence_mode,
                                 input.verification_risk,
                                 input.mixed_evidence,
                                 input.language};
  VerifiedAnswer verified = verify_answer_evidence(std::move(text), verify);
  return {std::move(verified.text), std::move(verified.cards), std::move(verified.issues)};
}

}  // namespace halvet
