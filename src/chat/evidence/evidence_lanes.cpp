/*
 * Sorts evidence cards into lanes and supplies the fixed texts shown with them in Chinese, English
 * or Japanese. A language tag is first reduced to an AnswerLanguage, which then picks one column
 * of the constant tables; lanes and appendix texts select their row by enum value, verification
 * issues by a search for their code. Nothing here changes after start-up, so calls may come in any
 * order.
 */
#include "chat/evidence/evidence_lanes.h"

#include <array>

#include "infra/text.h"

namespace halvet {

namespace {

// One text in the three languages.
struct LanguageTexts {
  // Table rows fill these fields by position: Chinese, English, Japanese. Swapping two texts in a
  // row still compiles and shows the wrong language.
  std::string_view chinese, english, japanese;
  // English is also the result for a value outside the enum, because the final return lies after
  // the switch.
  std::string_view in(AnswerLanguage language) const {
    switch (language) {
      case AnswerLanguage::chinese: return chinese;
      case AnswerLanguage::japanese: return japanese;
      case AnswerLanguage::english: break;
    }
    return english;
  }
};

// Indexed by the numeric value of EvidenceLane, so rows must stay in the order of the enum. A
// missing row would still compile and give an empty name.
constexpr std::array<LanguageTexts, kEvidenceLaneCount> kLaneNames{{
    {"专利 / 论文证据", "Patent / Paper Evidence", "特許 / 論文の証拠"},
    {"公开网页证据", "Public Web Evidence", "公開 Web の証拠"},
    {"本地 / 内部文档证据", "Local / Internal Document Evidence", "ローカル / 内部文書の証拠"},
    {"其他证据", "Other Evidence", "その他の証拠"},
}};

struct IssueTexts {
  std::string_view code;
  LanguageTexts message;
};

// Found by code, so the order of rows is free, but the array length must grow with each added
// issue.
constexpr std::array<IssueTexts, 6> kIssueMessages{{
    {kInvalidSourceMarkers,
     {"部分内联来源标记无法与已捕获证据对应，已被移除；请按剩余来源列表复核相关结论。",
      "Some inline source markers could not be validated against captured evidence and were removed; review "
      "affected conclusions against the remaining source list.",
      "一部のインラインソースマーカーは取得済み証拠と照合できず削除されました。残ったソース一覧で関連する結論を確認して"
      "ください。"}},
    {kMissingSourceMarkers,
     {"部分结论未绑定到可校验的 `[S#]` 来源标记，请按来源列表复核。",
      "Some conclusions are not bound to verifiable `[S#]` source markers; review them against the source list.",
      "一部の結論が検証可能な `[S#]` ソースマーカーに結び付いていません。ソース一覧で確認してください。"}},
    {kStrictModeRequiresMarkers,
     {"当前证据模式为 `strict`；在最终确认前，需要补充明确的 `[S#]` 标记。",
      "Evidence mode is `strict`; this draft needs explicit `[S#]` markers before final sign-off.",
      "現在の証拠モードは `strict` です。最終確定前に明示的な `[S#]` マーカーが必要です。"}},
    {kHighVerificationRisk,
     {"当前核验风险较高：在明确补充 `[S#]` 标记前，事实性结论不能视为已核验。",
      "High verification risk: explicit `[S#]` markers are required before factual claims can be treated as "
      "verified.",
      "検証リスクが高いため、明示的な `[S#]` マーカーが付くまでは事実主張を検証済みとして扱えません。"}},
    {kMixedEvidenceLane,
     {"当前为混合证据回答：请将专利/论文、公开网页与本地/内部文档支持分开列示。",
      "Mixed evidence is active: keep patent/paper, public-web, and local/internal-document support in separate "
      "source lanes.",
      "混合証拠が有効です。特許/論文、公開 Web、ローカル/内部文書の根拠を分けて扱ってください。"}},
    {kMixedEvidenceCrossLane,
     {"跨证据类型综合的结论需要明确绑定 `[S#]` 标记，请按来源列表复核。",
      "Cross-lane synthesis needs explicit `[S#]` markers; review it against the source list.",
      "証拠レーンをまたぐ統合は明示的な `[S#]` マーカーに結び付け、ソース一覧で確認してください。"}},
}};

// Indexed by the numeric value of AppendixText; a row added or moved here needs the same change in
// that enum.
constexpr std::array<LanguageTexts, 5> kAppendixTexts{{
    {"来源", "Sources", "参照元"},
    {"本轮未捕获到可核验来源。", "No verifiable sources were captured in this run.",
     "この実行では検証可能なソースを取得できませんでした。"},
    {"派生产物来源说明：该 artifact 已记录上游数据/来源 artifact；可信边界继承上游数据范围。",
     "Derived artifact provenance note: this artifact records upstream data/source artifacts; its trust boundary "
     "inherits the upstream data scope.",
     "派生成果物のソースメモ: この artifact には上流データ/ソース artifact "
     "の来歴が記録されています。信頼境界は上流データ範囲を継承します。"},
    {"工具运行摘要", "Tool run summary", "ツール実行要約"},
    {"来源校验提示", "Source verification notice", "ソース確認メモ"},
}};

constexpr LanguageTexts kSearchSummaryName{"检索汇总", "Search summary", "検索要約"};
constexpr LanguageTexts kSearchOverlapName{"检索重叠估计", "Search overlap estimate", "検索重複推定"};

constexpr LanguageTexts kNoticeBase{
    "来源校验提示：部分产物只有输出路径，未记录可校验的上游来源；请回到生成脚本或输入 artifact 复核数据边界。",
    "Source verification notice: some artifacts only have output paths and no verifiable upstream source record; "
    "review the generating script or input artifact before relying on the data boundary.",
    "ソース確認メモ: 一部の成果物は出力パスのみで、検証可能な上流ソースが記録されていません。生成スクリプトまたは入力 "
    "artifact でデータ境界を確認してください。"};
// Each text begins with a space because it is appended directly to the base notice.
constexpr LanguageTexts kNoticeMixed{
    " 在混合证据回答中，请将专利/论文、公开网页与本地/内部文档支持分开列示。",
    " In mixed-evidence answers, keep patent/paper, public-web, and local/internal-document support in separate "
    "lanes.",
    " 混合証拠の回答では、特許/論文、公開 Web、ローカル/内部文書の根拠を分けて整理してください。"};

}  // namespace

EvidenceLane evidence_lane_of(const EvidenceCard& card) {
  const std::string kind = ascii_lower(trim(card.source_type));
  if (kind == "web" || kind == "news") return EvidenceLane::public_web;
  if (kind == "paper" || kind == "patent") return EvidenceLane::patent_and_paper;
  if (kind == "internal_doc") return EvidenceLane::local_document;
  if (starts_with(card.url_or_path, "http://") || starts_with(card.url_or_path, "https://"))
    return EvidenceLane::public_web;
  return trim(card.url_or_path).empty() ? EvidenceLane::other : EvidenceLane::local_document;
}

// Either field is enough, so a card with an unrelated evidence_kind can still match through its
// source_type. The kind is compared exactly, the type after trimming and lowercasing.
bool is_search_summary_entry(const EvidenceCard& card) {
  if (card.evidence_kind && (*card.evidence_kind == "search_summary" || *card.evidence_kind == "search_overlap"))
    return true;
  const std::string type = ascii_lower(trim(card.source_type));
  return type == "search_summary" || type == "search_overlap";
}

// Only the first two characters count after trimming and lowercasing: "zh-TW" and "CN" give
// Chinese, " ja-JP " Japanese. Other tags, including empty and one-letter ones, give English.
AnswerLanguage answer_language_of(std::string_view tag) {
  const std::string lower = ascii_lower(trim(tag));
  if (lower.size() < 2) return AnswerLanguage::english;
  // The view is taken before substr so that no temporary string is made; head points into lower,
  // which must outlive it.
  const std::string_view head = std::string_view(lower).substr(0, 2);
  if (head == "zh" || head == "cn") return AnswerLanguage::chinese;
  if (head == "ja") return AnswerLanguage::japanese;
  return AnswerLanguage::english;
}

// The view refers to a string literal, so callers may keep it without copying. The lane must be a
// real enumerator, as the index is not range-checked.
std::string_view evidence_lane_name(EvidenceLane lane, AnswerLanguage language) {
  return kLaneNames[static_cast<std::size_t>(lane)].in(language);
}

std::string_view verification_issue_message(std::string_view code, AnswerLanguage language) {
  for (const IssueTexts& issue : kIssueMessages)
    if (issue.code == code) return issue.message.in(language);
  // An unknown code gives an empty view, and make_verification_issue then returns an issue with
  // that code and an empty message.
  return {};
}

VerificationIssue make_verification_issue(std::string_view code, AnswerLanguage language) {
  return {std::string(code), std::string(verification_issue_message(code, language))};
}

std::string_view appendix_text(AppendixText text, AnswerLanguage language) {
  return kAppendixTexts[static_cast<std::size_t>(text)].in(language);
}

// Any kind other than exactly "search_overlap", even an empty one, gets the summary name, so
// is_search_summary_entry is the test for whether a card is a statistics entry at all.
std::string_view search_statistics_kind_name(std::string_view evidence_kind, AnswerLanguage language) {
  if (evidence_kind == "search_overlap") return kSearchOverlapName.in(language);
  return kSearchSummaryName.in(language);
}

std::string source_verification_notice(AnswerLanguage language, bool mixed, bool grouped) {
  std::string notice(kNoticeBase.in(language));
  // Both flags are needed: a mixed answer that is not grouped gets the base notice alone.
  if (mixed && grouped) notice += kNoticeMixed.in(language);
  return notice;
}

}  // namespace halvet
