#pragma once
// The final answer of a turn: the model's last text repaired against the turn's evidence,
// verified, corrected and completed (traceability appendix, unsourced-decision notice,
// heading spacing, image links, generated images), or, when nothing is left to show, the
// explained empty-answer error. Synchronous: no model call, no file written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/setup/turn_records.h"
#include "chat/evidence/answer_evidence.h"
#include "infra/llm/stream/empty_response.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// What the turn hands the shaping. Pointers are borrowed for the call; a null list is empty.
struct FinalResponseInput {
  std::string_view request_id;
  std::string_view session_id;  // only hashed into log events
  std::uint32_t step = 0;
  std::string_view answer;  // the model's final text as streamed
  std::optional<std::string> finish_reason;
  const std::vector<std::string>* receipts = nullptr;      // the turn's tool-result receipt lines
  const std::vector<std::string>* output_paths = nullptr;  // files the tool results reported, in order
  const std::vector<EvidenceCard>* request_sources = nullptr;
  const TurnEvidenceState* evidence = nullptr;
  CitedCountDiagnostics cited_count_diagnostics;
  std::string_view evidence_mode;
  bool appendix_visibility = false;  // the search traceability appendix is allowed
  std::string_view reply_language;   // "en", "ja" or "cn"
  std::optional<TurnRuntimeSignals> runtime_signals;
  const LiveSessionRuntime* session = nullptr;  // absent: image links are left as written
  const EmptyResponseReport* empty_response = nullptr;  // the last model call's diagnosis
  // Replaces the evidence passes in tests that watch their order; null: the passes themselves.
  const AnswerEvidenceServices* passes_for_tests = nullptr;
};

struct ShapedFinalResponse {
  std::string answer;
  std::vector<EvidenceCard> cited_sources;
  std::vector<VerificationIssue> contract_warnings;  // in the order collected
};

// The shaped answer, or the empty-answer message as the error.
Result<ShapedFinalResponse> shape_final_response(const FinalResponseInput& input);

}  // namespace halvet
