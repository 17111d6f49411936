/*
 * Reduces the report of an empty answer to one cause and turns that cause into a message in the
 * user's language. The cause's numeric value picks the row in three parallel tables, so the enum
 * and the tables must keep the same order. Both functions depend on their arguments alone and keep
 * no state between calls.
 */
#include "infra/llm/stream/empty_response.h"

#include <array>

#include "infra/text.h"

namespace halvet {
namespace {

// Both views point at string literals, so a row can be copied or kept for as long as the program
// runs.
struct CauseTexts {
  std::string_view cause;
  std::string_view advice;
};

// Rows in the order of EmptyResponseCause.
constexpr std::array<CauseTexts, 8> kEnglish = {{
    {"The connection was unstable and the AI service could not return a response after several attempts.",
     "Please check your network connection and try again."},
    {"The AI service retried but still did not generate any content.",
     "Please try again in a moment, or rephrase your question."},
    {"This request triggered a content safety policy, so the AI returned no content.",
     "Please adjust your question and try again."},
    {"The AI declined this request without giving a specific explanation.",
     "Please adjust your question and try again."},
    {"No response data was received from the AI service, usually due to a dropped connection or a temporary "
     "outage.",
     "Please check your network connection and try again."},
    {"The AI only finished its internal reasoning and did not produce a final answer.",
     "Please try again, or rephrase your question."},
    {"The AI returned no content this time.", "Please try again in a moment."},
    {"The AI ended its response but produced no content.", "Please try again in a moment."},
}};

// Row for row the same causes as the English table, because one index serves every language. A
// missing row would still compile and leave an empty cause and advice at the end.
constexpr std::array<CauseTexts, 8> kChinese = {{
    {"网络连接不稳定，AI 服务多次尝试后仍未能返回内容。", "请检查网络连接后重试。"},
    {"AI 服务重试后仍然没有生成任何内容。", "请稍后重试，或换一种说法重新提问。"},
    {"这次请求触发了内容安全策略，AI 没有返回内容。", "请调整提问内容后重试。"},
    {"AI 拒绝了这次请求，但没有给出具体说明。", "请调整提问内容后重试。"},
    {"没有收到 AI 服务返回的任何数据，通常是网络中断或服务暂时不可用。", "请检查网络连接后重试。"},
    {"AI 只完成了内部思考，没有输出最终回答。", "请重试，或换一种说法重新提问。"},
    {"AI 这次没有返回任何内容。", "请稍后重试。"},
    {"AI 结束了这次回答，但没有产出任何内容。", "请稍后重试。"},
}};

constexpr std::array<CauseTexts, 8> kJapanese = {{
    {"ネットワーク接続が不安定で、AI サービスは再試行しても応答を返せませんでした。",
     "ネットワーク接続を確認してから再試行してください。"},
    {"AI サービスは再試行しても内容を生成しませんでした。",
     "しばらくしてから再試行するか、表現を変えて質問してください。"},
    {"このリクエストはコンテンツ安全ポリシーに該当し、AI は応答を返しませんでした。",
     "質問内容を調整してから再試行してください。"},
    {"AI はこのリクエストを拒否しましたが、具体的な説明はありませんでした。",
     "質問内容を調整してから再試行してください。"},
    {"AI サービスからの応答データが届きませんでした。多くの場合、ネットワーク中断やサービスの一時的な停止が原因です。",
     "ネットワーク接続を確認してから再試行してください。"},
    {"AI は内部的な思考のみを行い、最終的な回答を出力しませんでした。", "再試行するか、表現を変えて質問してください。"},
    {"AI は今回、内容を返しませんでした。", "しばらくしてから再試行してください。"},
    {"AI は応答を終了しましたが、内容を生成しませんでした。", "しばらくしてから再試行してください。"},
}};

// Stays the same in every language, ahead of the translated text.
constexpr std::string_view kCode = "EMPTY_MODEL_RESPONSE_ROOT_CAUSE:";

}  // namespace

// Several conditions can hold at once, so the order of the tests decides. A report with an error
// and the finish reason "safety" counts as a failed connection, not as a safety block.
EmptyResponseCause empty_response_cause(const EmptyResponseReport& report) {
  const std::string status = ascii_lower(report.status);
  const std::string finish = ascii_lower(report.provider_finish_reason.value_or(""));
  if (report.error) return EmptyResponseCause::connection_failed;
  if (status.contains("non_stream_replay_empty_result")) return EmptyResponseCause::replay_also_empty;
  // Whole values are compared after lowercasing, so "SAFETY" matches but a longer reason that
  // merely contains the word does not.
  if (finish == "safety" || finish == "content_filter" || finish == "blocked") {
    return EmptyResponseCause::safety_blocked;
  }
  if (finish == "refusal") return EmptyResponseCause::refused;
  // The status label is enough by itself, even when the report says a payload was seen.
  if (status.contains("without_payload") || !report.saw_stream_payload) return EmptyResponseCause::no_response_data;
  if (report.thinking_chars != 0 || report.reasoning_replay_chars != 0) return EmptyResponseCause::reasoning_only;
  // A missing finish reason and an empty one are treated alike, since both became an empty string
  // above.
  if (finish.empty()) return EmptyResponseCause::nothing_returned;
  return EmptyResponseCause::ended_without_content;
}

std::string empty_response_user_text(const EmptyResponseReport& report, std::string_view language) {
  // For example, refused has the value 3 and selects the fourth row of each table.
  const auto row = static_cast<std::size_t>(empty_response_cause(report));
  const std::string reference = report.request_id + "-" + std::to_string(report.step);
  // The brackets are parameters because the Chinese and Japanese forms use full-width ones with no
  // space before them, while English needs the leading space.
  const auto compose = [&](const CauseTexts& texts, std::string_view open, std::string_view close) {
    std::string out(kCode);
    out.append(" ").append(texts.cause).append(" ").append(texts.advice);
    out.append(open).append(reference).append(close);
    return out;
  };
  if (language == "zh" || language == "cn") return compose(kChinese[row], "（错误参考号：", "）");
  if (language == "ja") return compose(kJapanese[row], "（エラー参照番号：", "）");
  return compose(kEnglish[row], " (Error reference: ", ")");
}

}  // namespace halvet
