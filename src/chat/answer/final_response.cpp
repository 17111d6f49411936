#include "chat/answer/final_response.h"

#include <utility>

#include "chat/answer/answer_images.h"
#include "chat/answer/answer_notices.h"
#include "chat/answer/empty_answer.h"
#include "infra/answer_prose.h"
#include "chat/transcript/block_text.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

namespace {

const std::vector<std::string> kNoShapingTexts;
const std::vector<EvidenceCard> kNoShapingSources;
const TurnEvidenceState kNoTurnEvidence;

// The INFO lines of one patent rewrite: "<updated_head>n<updated_tail>" when it changed
// something, "<unresolved_head>n<unresolved_tail>" when something stayed unresolved.
struct RewriteLines {
  std::string_view updated_head, updated_tail, unresolved_head, unresolved_tail;
};

std::string log_patent_rewrite(PatentRewrite rewrite, const RewriteLines& lines) {
  if (rewrite.updated > 0) write_log_line(kLogInfo, concat(lines.updated_head, rewrite.updated, lines.updated_tail));
  if (!rewrite.unresolved.empty())
    write_log_line(kLogInfo, concat(lines.unresolved_head, rewrite.unresolved.size(), lines.unresolved_tail));
  return std::move(rewrite.text);
}

std::string_view signal_level_name(SignalLevel level) {
  return JsonEnumNames<SignalLevel>::names[static_cast<std::size_t>(level)];
}

}  // namespace

Result<ShapedFinalResponse> shape_final_response(const FinalResponseInput& input) {
  static const AnswerEvidenceServices kDefaultServices;
  const AnswerEvidenceServices& services = input.passes_for_tests ? *input.passes_for_tests : kDefaultServices;
  const std::vector<std::string>& receipts = input.receipts ? *input.receipts : kNoShapingTexts;
  const std::vector<std::string>& produced = input.output_paths ? *input.output_paths : kNoShapingTexts;
  const std::vector<EvidenceCard>& request_sources = input.request_sources ? *input.request_sources : kNoShapingSources;
  const TurnEvidenceState& evidence = input.evidence ? *input.evidence : kNoTurnEvidence;

  // 1-3. The registry, the working sources (those the raw text cites, else all) and the
  // raw length.
  const SourceList registry = services.build_answer_source_registry(request_sources, input.evidence);
  SourceList working = services.collect_cited_sources(input.answer, registry);
  if (working.empty()) working = registry;
  const std::uint64_t raw_chars = scalar_count(input.answer);

  // 4-5. Markers, then the internal blocks the model echoed. From here to the image links
  // every pass sees the answer's code (fenced blocks, inline code) as placeholders, so none
  // rewrites what the model wrote as code.
  ProseText prose(input.answer);
  std::string text = services.check_citation_markers(prose.take(), working);
  text = std::string(trim(normalize_block_text(std::move(text))));  // a blank text comes back from it untrimmed

  // 6-8. Patent links and lines; unresolved metadata-table patents open the warnings.
  std::vector<VerificationIssue> warnings;
  PatentRewrite table = services.rewrite_patent_table_links(std::move(text), working);
  for (const std::string& patent : table.unresolved) warnings.push_back({"patent_metadata_unresolved", patent});
  text = log_patent_rewrite(std::move(table), {"[citation] Patent metadata table link rewrite updated ", " cell(s)",
                                               "[citation] Patent metadata table link rewrite unresolved ",
                                               " patent(s)"});
  text = log_patent_rewrite(services.rewrite_patent_markdown_links(std::move(text), working),
                            {"[citation] Patent markdown link rewrite updated ", " link(s)",
                             "[citation] Patent markdown link rewrite unresolved ", " patent(s)"});
  text = log_patent_rewrite(services.reconcile_patent_citations(std::move(text), working),
                            {"[citation] Patent citation reconcile repaired ", " line(s)",
                             "[citation] Patent citation unresolved ",
                             " line(s) after reconcile; leaving those lines without forced source markers."});

  // 9. Verification.
  const TurnRuntimeSignals signals = input.runtime_signals.value_or(TurnRuntimeSignals{});
  AnswerVerificationInput verify;
  verify.receipts = &receipts;
  verify.produced_files = &produced;
  verify.sources = &working;
  verify.evidence_mode = input.evidence_mode;
  verify.mixed_evidence = signals.mixed_evidence;
  verify.verification_risk = signal_level_name(signals.verification_risk);
  verify.language = input.reply_language;
  AnswerVerification verified = services.verify_answer_evidence(std::move(text), verify);
  text = std::move(verified.text);
  for (VerificationIssue& issue : verified.issues) warnings.push_back(std::move(issue));

  // 10-11. Corrections.
  text = correct_cited_count_claims(std::move(text), input.cited_count_diagnostics);
  text = services.strip_model_traceability_section(std::move(text));

  // 12. The search traceability appendix, only where the policy allows it.
  if (input.appendix_visibility && services.answer_needs_traceability(evidence.lookup.metric_units, text)) {
    const bool detailed = services.traceability_detail_mode(input.reply_language, text);
    if (std::optional<std::string> section = services.append_search_traceability(evidence.lookup.metric_units, detailed)) {
      if (!trim(text).empty()) text += "\n\n";
      text += *section;
    }
  }

  // 13. The unsourced-decision notice, only without any source or search run.
  if (working.empty() && evidence.lookup.cards.empty() && evidence.lookup.metric_units.empty())
    text = append_unsourced_decision_notice(std::move(text), input.reply_language);

  // 14-16. Headings, image links, generated images.
  text = fix_markdown_heading_spacing(text);
  if (input.session) text = rewrite_answer_image_links(std::move(text), *input.session);
  text = prose.restore(text);
  text = append_generated_images_section(std::move(text), produced, input.session, input.reply_language);

  EmptyAnswerContext empty;
  empty.request_id = input.request_id;
  empty.session_id = input.session_id;
  empty.step = input.step;
  if (input.finish_reason) empty.finish_reason = *input.finish_reason;
  empty.raw_response_chars = raw_chars;
  empty.language = input.reply_language;

  // 17. An answer the provider's content filter emptied gets the refusal text.
  if (trim(text).empty() && input.finish_reason == kContentFilterFinishReason)
    text = replace_content_filtered_answer(empty, text);

  // 18. The outcome.
  if (trim(text).empty()) return fail(empty_answer_error(empty, text, input.empty_response));
  const SourceList& final_sources = verified.cards.empty() ? working : verified.cards;
  ShapedFinalResponse shaped;
  shaped.cited_sources = services.attach_cited_sources(text, final_sources);
  shaped.answer = std::move(text);
  shaped.contract_warnings = std::move(warnings);
  return shaped;
}

}  // namespace halvet
