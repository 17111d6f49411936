/*
 * Builds user-facing sentences from a language code and a few values, keeping no state between
 * calls. Each function picks the language branch first and the wording second, and English is the
 * fall-through, so an unrecognised code still yields a reply. Details taken from a tool result are
 * optional: when one is absent or blank, a more general sentence is used instead of one with a
 * gap.
 */
#include "chat/turn/fixed_replies.h"

#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_error_code.h"
#include "infra/json_fields.h"
#include "infra/text.h"

namespace halvet {
std::string image_only_reply_text(std::string_view language, const std::optional<std::string>& user_name,
                                  std::uint64_t image_count) {
  // A blank name counts as no name, so the reply cannot start with a bare separator. The view
  // points into the caller's string, which is enough because each return builds a new string from
  // it.
  std::optional<std::string_view> name;
  if (user_name && !trim(*user_name).empty()) name = trim(*user_name);
  if (language == "cn") {
    constexpr std::string_view text = "我看到了你上传的图片。你想让我怎么帮你？";
    return name ? concat(*name, "，", text) : std::string(text);
  }
  if (language == "ja") {
    constexpr std::string_view text = "画像を受け取りました。どうしてほしいですか？";
    return name ? concat(*name, "さん、", text) : std::string(text);
  }
  const bool plural = image_count >= 2;
  const std::string text =
      concat("I see the ", plural ? "images" : "image", ". What would you like me to do with ", plural ? "them" : "it",
             "?");
  return name ? concat(*name, ", ", text) : text;
}

std::string skill_preload_failure_text(std::string_view skill, const Json& result, std::string_view language) {
  const std::string code = tool_error_code(result);
  const std::string_view lang = trim(language);
  const std::string mention = concat("@skill:", skill);
  if (lang == "cn" || starts_with(lang, "zh")) {
    if (code == "SKILL_DISABLED")
      return concat("无法加载指定技能 ", mention, "：该技能已禁用。请启用后重试，或移除这个显式技能指令。");
    if (code == "SKILL_NOT_FOUND")
      return concat("无法加载指定技能 ", mention, "：该技能不存在、不可见或未启用。请检查名称、安装状态和启用状态后重试。");
    // Any other error code ends here, so the text lists all the conditions to check instead of
    // naming one cause.
    return concat("无法加载指定技能 ", mention, "。请检查该技能是否存在、可见且已启用后重试。");
  }
  if (lang == "ja") {
    if (code == "SKILL_DISABLED")
      return concat("指定されたスキル ", mention,
                    " を読み込めません。スキルが無効です。有効化してから再試行するか、この明示的な指定を削除してください。");
    if (code == "SKILL_NOT_FOUND")
      return concat("指定されたスキル ", mention,
                    " を読み込めません。存在しない、表示できない、または有効化されていない可能性があります。名前と状態を確認してください。");
    return concat("指定されたスキル ", mention,
                  " を読み込めません。スキルが存在し、表示可能で、有効化されているか確認してください。");
  }
  if (code == "SKILL_DISABLED")
    return concat("Could not load ", mention,
                  ": the skill is disabled. Enable it or remove the explicit skill mention before retrying.");
  if (code == "SKILL_NOT_FOUND")
    return concat("Could not load ", mention,
                  ": the skill does not exist, is not visible, or is not enabled. Check the name, installation, and "
                  "enabled state before retrying.");
  return concat("Could not load ", mention, ". Check that the skill exists, is visible, and is enabled before retrying.");
}

std::string rejected_approval_reply_text(std::string_view language, const Json& result) {
  const std::optional<std::string> action = nonblank_member(result, "action");
  std::optional<std::string> summary;
  // The summary is read only when there is an action, because the sentence without an action has
  // no place for it. The contains test must come first: indexing a const JSON object with a
  // missing key is undefined.
  if (action && result.contains("proposal")) summary = nonblank_member(result["proposal"], "summary");
  if (language == "cn") {
    if (!action) return "已按你的选择取消本次操作，未执行任何变更。";
    if (!summary) return concat("已按你的选择取消本次 ", *action, " 操作，未执行任何变更。");
    return concat("已按你的选择取消本次 ", *action, " 操作，未执行变更：", *summary);
  }
  if (language == "ja") {
    if (!action) return "承認が却下されたため、この操作をキャンセルしました。変更は実行していません。";
    if (!summary) return concat("承認が却下されたため、", *action, " 操作をキャンセルしました。変更は実行していません。");
    return concat("承認が却下されたため、", *action, " 操作をキャンセルしました。変更は実行していません: ", *summary);
  }
  if (!action) return "Cancelled the operation because you rejected the approval. No changes were applied.";
  if (!summary)
    return concat("Cancelled the ", *action, " operation because you rejected the approval. No changes were applied.");
  return concat("Cancelled the ", *action, " operation because you rejected the approval. No changes were applied: ",
                *summary);
}

}  // namespace halvet
