/*
 * Asks the chat model to name a session and reduces the answer to one clean line. The interface
 * language is normalized first and steers both the instruction and the JSON user text. Gemini goes
 * through gemini_complete, the other providers through one logged request, and reply text from
 * either route ends in clean_session_title, so the same rules on fences, labels and empty titles
 * hold for both. No substitute title is made up here: failures come back as errors, and the choice
 * of a fallback lies with the caller.
 */
#include "infra/llm/side_calls/session_title.h"


#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/gemini_adapter/oneshot.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::size_t kFirstMessageMaxChars = 1600;

// A field added here appears in the request, response and error events alike. The events hold
// labels and statuses, not the message, the title or the error body.
Json title_log_fields(std::string_view endpoint_group, LlmProvider provider) {
  return Json{{"endpoint_group", std::string(endpoint_group)}, {"provider", std::string(llm_provider_name(provider))}};
}

}  // namespace

// Only exact tags match: "zh-TW" becomes "zh-tw", is not listed and gives English. The returned
// views point at string literals, so they outlive the local tag.
TitleLanguage normalize_title_language(std::string_view ui_language) {
  const std::string tag = ascii_lower(trim(ui_language));
  if (tag == "zh" || tag == "zh-cn" || tag == "zh-hans") return {"zh", "Simplified Chinese"};
  if (tag == "ja" || tag == "ja-jp") return {"ja", "Japanese"};
  return {"en", "English"};
}

SessionTitlePrompt build_session_title_prompt(std::string_view content, std::span<const std::string> attachments,
                                              std::string_view ui_language) {
  const TitleLanguage language = normalize_title_language(ui_language);
  SessionTitlePrompt prompt;
  prompt.system_text = concat(
      "You generate ultra-concise chat session titles. Infer the user's first-message intent; do not copy the full "
      "request. Output only the title: no markdown, quotes, punctuation, or explanation. Write the title in ",
      language.name,
      ", matching the app UI language even if the user's message uses another language. Prefer a compact noun phrase "
      "such as \"会话命名\", \"登录修复\", or \"Patent Review\".");
  // Starting from an explicit array makes a session without attachments send [] and not null.
  Json listed = Json::array();
  for (const std::string& attachment : attachments) listed.push_back(attachment);
  // Building the text as JSON escapes quotes and line breaks, which keeps the message inside its
  // own field. It is trimmed before the cut, so leading blanks do not count towards the 1600
  // characters.
  const Json user{{"attachments", std::move(listed)},
                  {"first_user_message", truncate_chars(trim(content), kFirstMessageMaxChars)},
                  {"target_title_language", std::string(language.name)},
                  {"ui_language", std::string(language.code)}};
  prompt.user_text = to_json_text(user);
  return prompt;
}

// Works in steps: drop fence marks, take the first non-blank line, strip one label, reject an
// empty result. "```\nTitle: Login fix\n```" becomes "Title: Login fix" and then "Login fix".
Result<std::string> clean_session_title(std::string_view reply) {
  std::string text;
  text.reserve(reply.size());
  for (std::size_t pos = 0; pos < reply.size();) {
    // compare shortens its count at the end of the text, so a last one or two backticks do not
    // match and are kept.
    if (reply.compare(pos, 3, "```") == 0) {
      pos += 3;
    } else {
      text.push_back(reply[pos++]);
    }
  }
  // This view points into `text`, which must stay unchanged until the final copy is made.
  std::string_view line;
  bool found = false;
  for (std::string_view rest = text; !found;) {
    const std::size_t end = rest.find('\n');
    const std::string_view piece = trim(rest.substr(0, end));
    if (!piece.empty()) {
      line = piece;
      found = true;
    }
    // The break must come before the next step: npos + 1 wraps to 0, so a blank last line would be
    // examined forever.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (!found) return fail(std::string(kEmptySessionTitleError));
  for (std::string_view label : {"标题：", "标题:", "Title:", "title:"}) {
    if (starts_with(line, label)) {
      line = trim(line.substr(label.size()));
      // One label at most is removed: "Title: Title: Fix" gives "Title: Fix".
      break;
    }
  }
  // Tested after the label is gone, so "Title:" alone and "Title: New Chat" are refused too.
  if (line.empty() || ascii_lower(line) == "new chat") return fail(std::string(kEmptySessionTitleError));
  return std::string(line);
}

Result<std::string> generate_session_title(const LlmConfig& config, const http::Options& client,
                                           std::string_view session_id, std::string_view content,
                                           std::span<const std::string> attachments, std::string_view ui_language,
                                           std::stop_token stop) {
  const SessionTitlePrompt prompt = build_session_title_prompt(content, attachments, ui_language);
  const LlmRoleConfig& role = config.chat;
  if (role.provider == LlmProvider::gemini) {
    auto text = gemini_complete(client, config, LlmRole::chat, prompt.system_text, prompt.user_text,
                                kSessionTitleMaxTokens, "Session title", session_id, stop);
    if (!text) return fail(std::move(text.error()));
    return clean_session_title(*text);
  }

  const std::string_view group =
      role.provider == LlmProvider::anthropic ? "anthropic_messages" : "openai_chat_completions";
  const Json body = oneshot_body(role.provider, role.model, prompt.system_text, prompt.user_text, kSessionTitleMaxTokens);
  Json fields = title_log_fields(group, role.provider);
  fields["status"] = "sending";
  // Passed without a move because the response event reuses these fields with a new status.
  emit_log_event(kLogInfo, "session.title.request", fields);
  auto reply = post_llm_json(client, oneshot_endpoint(role.provider, role.base_url), role, body, session_id, stop);
  if (!reply) {
    const LlmHttpError& error = reply.error();
    // Returns before the error event is logged, so a cancelled request leaves a request event with
    // no event after it.
    if (is_request_cancelled(error.status)) return fail(std::string(kRequestCancelled));
    fields = title_log_fields(group, role.provider);
    fields["provider_status"] = error.status;
    fields["status"] = "http_error";
    emit_log_event(kLogWarn, "session.title.error", std::move(fields));
    return fail(llm_api_error_text("Session title", error));
  }
  // "ok" speaks of the HTTP exchange only; the reply text has not been read yet and may still fail
  // below.
  fields["status"] = "ok";
  emit_log_event(kLogInfo, "session.title.response", std::move(fields));
  auto text = oneshot_reply_text(role.provider, *reply);
  // Only absent text ends here; blank text goes on and gets the empty-title error.
  if (!text) return fail("Session title model returned empty content");
  return clean_session_title(*text);
}

}  // namespace halvet
