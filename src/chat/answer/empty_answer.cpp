/*
 * Supplies the text shown when a model's answer ends up empty and records why. One path swaps a
 * content-filtered answer for a fixed refusal; the other builds an error message, from a diagnosis
 * if the caller has one and otherwise from a marker and a stock sentence. Both take the same
 * context of request, step, finish reason and sizes, and both log before returning. Choosing
 * between the paths is left to the caller.
 */
#include "chat/answer/empty_answer.h"

#include "infra/file_hash.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

namespace {

// Limits only the `error_code` field of the log event; the caller and the plain log line get the
// whole message.
constexpr std::size_t kEmptyAnswerCodeChars = 160;

// Keeps the logged field a string in every case, so a missing finish reason appears as "none" and
// not as a JSON null.
std::string reason_text(const std::optional<std::string_view>& reason) {
  return reason ? std::string(*reason) : std::string("none");
}

}  // namespace

// The code is compared as given, without trimming or case folding, so `CN` gets the English text.
// The view refers to a string literal and stays valid for the whole program.
std::string_view content_filter_refusal_text(std::string_view language) {
  if (language == "cn") {
    return "我不能帮助设计、改进或评估面向人的喷射或投送装置，包括提升射程、覆盖范围或实际使用效果。如果你的目标是合规、工业/"
           "农业场景的非对人喷洒方案，或做不面向伤害用途的现有技术检索，我可以继续帮你重述需求并开展检索。";
  }
  if (language == "ja") {
    return "人に向けて物質を噴射・投射する装置の設計、改良、評価、または射程や実用効果の向上には協力できません。目的が適法な産業・"
           "農業用途の非対人散布、安全要件の整理、または無害な先行技術調査であれば、その形に言い換えてもらえれば支援できます。";
  }
  return "I can't help design, improve, or evaluate devices meant to spray or project substances at people, including "
         "increasing range, coverage, or practical effectiveness. If your goal is legitimate industrial or agricultural "
         "spraying, safety requirements, or a benign prior-art search, reframe it around that use case and I can help.";
}

// The flag separates two situations that call for different advice: text came back but nothing was
// left to show, so the question should be adjusted, or nothing came back, so a retry may be
// enough.
std::string_view empty_answer_text(std::string_view language, bool returned_something) {
  if (language == "cn" || language == "zh") {
    return returned_something ? "AI 返回的内容未通过安全或格式检查，没有可展示的结果。请调整提问内容后重试。"
                              : "AI 这次没有返回任何内容。请稍后重试，或换一种说法重新提问。";
  }
  if (language == "ja") {
    return returned_something
               ? "AI が返した内容が安全性または形式チェックを通過せず、表示できる結果がありませんでした。質問内容を調整してから再試行してください。"
               : "AI は今回、内容を返しませんでした。しばらくしてから再試行するか、表現を変えて質問してください。";
  }
  return returned_something ? "The AI's response did not pass safety or formatting checks, so there was nothing to "
                              "display. Please adjust your question and try again."
                            : "The AI returned no content this time. Please try again in a moment, or rephrase your "
                              "question.";
}

// The replaced text is used only for its length; its content does not enter the event. The session
// id is logged as a short hash, while the request id is written as it is.
std::string replace_content_filtered_answer(const EmptyAnswerContext& context, std::string_view text) {
  emit_log_event(kLogWarn, "chat.content_filtered",
                 Json{{"request_id", context.request_id},
                      {"session_id_hash", short_sha256_hex(context.session_id)},
                      {"step", context.step},
                      {"tool_calls", 0},
                      {"provider_finish_reason", reason_text(context.finish_reason)},
                      {"raw_response_chars", context.raw_response_chars},
                      {"final_response_chars", scalar_count(text)},
                      {"status", "provider_content_filter"}});
  return std::string(content_filter_refusal_text(context.language));
}

// Returns the message and leaves raising or showing it to the caller. The context holds views, so
// the strings behind them must outlive the call.
std::string empty_answer_error(const EmptyAnswerContext& context, std::string_view text,
                               const EmptyResponseReport* diagnosis) {
  const std::uint64_t final_chars = scalar_count(text);
  std::string message;
  if (diagnosis) {
    // A diagnosis supplies its own wording, so neither the marker nor the stock sentence is added
    // here.
    message = empty_response_user_text(*diagnosis, context.language);
  } else {
    // Compares what arrived with what was left: 240 raw characters and 0 final ones mean the
    // content was lost on the way, while 0 raw characters mean the model sent nothing.
    const bool returned_something = context.raw_response_chars > 0 && final_chars == 0;
    // The marker comes first and stays the same in every language, so this kind of message can be
    // recognised by its prefix.
    message = std::string(kEmptyAnswerMarker) + " " + std::string(empty_answer_text(context.language, returned_something));
  }
  // Stored once because both the event and the log line use it.
  const std::string reason = reason_text(context.finish_reason);
  emit_log_event(kLogWarn, "chat.empty_response",
                 Json{{"request_id", context.request_id},
                      {"session_id_hash", short_sha256_hex(context.session_id)},
                      {"step", context.step},
                      {"tool_calls", 0},
                      {"raw_response_chars", context.raw_response_chars},
                      {"final_response_chars", final_chars},
                      {"provider_finish_reason", reason},
                      {"error_code", truncate_with_marker(message, kEmptyAnswerCodeChars)},
                      {"status", "empty_final_response"}});
  // Repeats the event's main figures as one readable line, with the message at full length.
  write_log_line(kLogWarn, concat("[chat] empty final response request=", context.request_id, " step=", context.step,
                                  " provider_finish_reason=", reason, " raw_response_chars=", context.raw_response_chars,
                                  " final_response_chars=", final_chars, " error=", message));
  return message;
}

}  // namespace halvet
