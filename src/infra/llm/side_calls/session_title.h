#pragma once
// An ultra-short session title from the user's first message and its attachment
// descriptions, through the chat role, written in the language of the user interface. One
// request, no retries, output limit 32 tokens.
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::uint32_t kSessionTitleMaxTokens = 32;
inline constexpr std::string_view kEmptySessionTitleError = "Session title model returned an empty title";

struct TitleLanguage {
  std::string_view code;  // "en", "ja" or "zh"
  std::string_view name;  // "English", "Japanese" or "Simplified Chinese"
};

// Trimmed, ASCII lower-cased: "zh", "zh-cn", "zh-hans" give zh; "ja", "ja-jp" give ja;
// anything else en.
TitleLanguage normalize_title_language(std::string_view ui_language);

struct SessionTitlePrompt {
  std::string system_text;
  std::string user_text;  // compact JSON: attachments, first_user_message, target_title_language, ui_language
};

SessionTitlePrompt build_session_title_prompt(std::string_view content, std::span<const std::string> attachments,
                                              std::string_view ui_language);

// The first non-blank line of the reply (fence marks removed), without a "标题：", "标题:",
// "Title:" or "title:" label; kEmptySessionTitleError when none is left or it reads
// "new chat" (ASCII case ignored).
Result<std::string> clean_session_title(std::string_view reply);

// The title for the session. Errors: "Session title API error {status}: {body}",
// "Session title model returned empty content" (OpenAI-compatible reply without text),
// gemini_complete's texts with the label "Session title", kEmptySessionTitleError, and
// "E_REQUEST_CANCELLED" once `stop` is set. The OpenAI-compatible and Anthropic paths log
// session.title.request / .response / .error.
Result<std::string> generate_session_title(const LlmConfig& config, const http::Options& client,
                                           std::string_view session_id, std::string_view content,
                                           std::span<const std::string> attachments, std::string_view ui_language,
                                           std::stop_token stop = {});

}  // namespace halvet
