#pragma once
// The vocabulary that answer verification shares: the evidence lanes of a registered
// source, the language verification writes in, the issues it raises with their fixed codes
// and messages, and the fixed texts of the sources appendix. Every text comes in Chinese,
// English and Japanese.
#include <string>
#include <string_view>

#include "chat/evidence/evidence_card.h"

namespace halvet {

// In counting and appendix-grouping order.
enum class EvidenceLane { patent_and_paper = 0, public_web = 1, local_document = 2, other = 3 };
inline constexpr std::size_t kEvidenceLaneCount = 4;

enum class AnswerLanguage { chinese, english, japanese };

struct VerificationIssue {
  std::string code;
  std::string message;
  bool operator==(const VerificationIssue&) const = default;
};

// Web and news are public web; paper and patent are patent and paper; internal_doc a
// local document (type trimmed, ASCII lower-cased). Untyped: an "http://" or "https://"
// path (case-sensitive) is public web, another non-blank path a local document, else other.
EvidenceLane evidence_lane_of(const EvidenceCard& card);
// An evidence kind of exactly "search_summary" or "search_overlap", or a source type of
// those words (trimmed, any ASCII case).
bool is_search_summary_entry(const EvidenceCard& card);
// The first two bytes of the trimmed, lower-cased tag: "zh" or "cn" Chinese, "ja" Japanese,
// anything else (and a tag of at most one character) English.
AnswerLanguage answer_language_of(std::string_view tag);

std::string_view evidence_lane_name(EvidenceLane lane, AnswerLanguage language);

// The issue codes, in the order they can be raised.
inline constexpr std::string_view kInvalidSourceMarkers = "invalid_source_markers";
inline constexpr std::string_view kMissingSourceMarkers = "missing_source_markers";
inline constexpr std::string_view kStrictModeRequiresMarkers = "strict_mode_requires_markers";
inline constexpr std::string_view kHighVerificationRisk = "high_verification_risk";
inline constexpr std::string_view kMixedEvidenceLane = "mixed_evidence_lane";
inline constexpr std::string_view kMixedEvidenceCrossLane = "mixed_evidence_cross_lane";
inline constexpr std::string_view kUntracedArtifactOutput = "untraced_artifact_output";

// The message of a code raised by answer verification; empty for another code (the
// untraced-output message is the source verification notice).
std::string_view verification_issue_message(std::string_view code, AnswerLanguage language);
VerificationIssue make_verification_issue(std::string_view code, AnswerLanguage language);

// Texts of the sources appendix.
enum class AppendixText { sources_title, no_sources_line, provenance_note, tool_run_title, notice_title };
std::string_view appendix_text(AppendixText text, AnswerLanguage language);
// The kind name of a search-statistics source line ("search_summary", "search_overlap").
std::string_view search_statistics_kind_name(std::string_view evidence_kind, AnswerLanguage language);
// The base notice, followed by the mixed-lane sentence when both flags are true.
std::string source_verification_notice(AnswerLanguage language, bool mixed, bool grouped);

}  // namespace halvet
