#pragma once
// Two corrective passes of the final answer: retracting claims that `cited_count` was
// unavailable when the turn's search results did carry it, and a verification notice for
// answers that rank, score or recommend without any captured evidence.
#include <cstddef>
#include <string>
#include <string_view>

#include "chat/evidence/answer_evidence.h"

namespace halvet {

// The language of a notice: the code trimmed and lower-cased; empty or one character and
// any code not beginning with "zh", "cn" or "ja" give English.
enum class NoticeLanguage { english, chinese, japanese };
NoticeLanguage notice_language(std::string_view code);

inline constexpr std::string_view kCitedCountCorrectionEn =
    "Correction: `cited_count` is available; the earlier unavailable/not-returned claim came from select/query-path "
    "mismatch.";
inline constexpr std::string_view kCitedCountCorrectionCn =
    "更正：`cited_count` 字段可用，之前“不可用/未返回”的表述来自选择列或查询路径问题。";

// Unless the field was available and rows carried it, the text unchanged. Otherwise the
// lines naming `cited_count` with a negative phrase are removed and the correction
// sentence (Chinese when the text holds a CJK ideograph) is appended after a blank line.
std::string correct_cited_count_claims(std::string text, const CitedCountDiagnostics& observation);

// Lines whose trimmed form begins and ends with "|".
std::size_t count_table_rows(std::string_view text);
// A recommendation word, a scoring word and at least two table rows.
bool has_decision_signals(std::string_view text);

std::string_view verification_heading_for(std::string_view language);
std::string_view unsourced_decision_notice_for(std::string_view language);

// Appends "## <heading>\n\n- <notice>\n" to a decision answer that has no sources heading
// and does not already state its missing provenance; any other text comes back unchanged,
// as does one on which a pattern hit its match limit.
std::string append_unsourced_decision_notice(std::string text, std::string_view language);

}  // namespace halvet
