/*
 * Checks a title request, obtains a model configuration through one slot in the chat manager and
 * hands both to the title model. Filling and emptying the slot both happen under title_mutex, and
 * callers receive their own copy. A reset therefore affects later requests, not one that already
 * holds its configuration.
 */
#include "chat/session_title_service.h"

#include <nlohmann/json.hpp>

#include "infra/llm/side_calls/session_title.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "runtime/llm_sources.h"
#include "runtime/prefs.h"

namespace halvet {

Result<LlmConfig> session_title_service(ChatManager& manager) {
  std::lock_guard lock(manager.title_mutex);
  if (manager.title_config) return *manager.title_config;
  std::optional<UserPreferences> prefs;
  if (auto loaded = load_user_preferences()) prefs = std::move(*loaded);
  auto config = load_llm_config(llm_user_endpoint(prefs), std::nullopt, std::nullopt);
  if (!config) return fail(std::move(config.error()));
  // Copied rather than moved, because the return below still moves from config.
  manager.title_config = *config;
  return std::move(*config);
}

void reset_session_title_service(ChatManager& manager) {
  std::lock_guard lock(manager.title_mutex);
  manager.title_config.reset();
}

// Keeps the request's order. Trimming only decides whether a name or type is blank; the text
// itself is used as given.
std::vector<std::string> session_title_attachment_descriptions(
    const std::vector<GenerateSessionTitleAttachmentRequest>& attachments) {
  std::vector<std::string> descriptions;
  for (const GenerateSessionTitleAttachmentRequest& attachment : attachments) {
    if (trim(attachment.name).empty()) continue;
    if (attachment.mime_type && !trim(*attachment.mime_type).empty()) {
      descriptions.push_back(concat(attachment.name, " (", *attachment.mime_type, ")"));
    } else {
      descriptions.push_back(attachment.name);
    }
  }
  return descriptions;
}

Result<std::string> generate_chat_session_title(ChatManager& manager, const GenerateSessionTitleRequest& request,
                                                std::stop_token stop) {
  const std::string_view content = trim(request.content);
  if (content.empty() && request.attachments.empty()) {
    return fail("Session title generation requires message content or an attachment.");
  }
  const std::string session(trim(request.session_id));
  if (session.empty()) return fail("Session title generation requires a session_id.");
  // Logged after the checks, so a rejected request leaves no event here.
  emit_log_event("INFO", "session.title.invoke",
                 {{"session", session},
                  {"attachments_count", request.attachments.size()},
                  {"has_content", !content.empty()},
                  {"status", "received"}});
  auto config = session_title_service(manager);
  if (!config) {
    emit_log_event("WARN", "session.title.error", {{"session", session}, {"status", "service_unavailable"}});
    return fail(std::move(config.error()));
  }
  const std::vector<std::string> attachments = session_title_attachment_descriptions(request.attachments);
  // `content` is a view into the request, which must stay alive until this call returns. A failure
  // of the call goes to the caller without a further event from this function, and a missing
  // language becomes "en".
  return generate_session_title(*config, manager.http, session, content, attachments,
                                request.ui_language.value_or("en"), std::move(stop));
}

}  // namespace halvet
