#include "runtime/session/chat_transcript.h"

#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

std::string chat_markdown_header(std::string_view title, std::string_view session_id,
                                 std::optional<std::string_view> loaded_skills, std::string_view created,
                                 std::string_view updated) {
  std::string out;
  out.append("# ").append(trim(title)).append("\n\n");
  out.append("Session ID: ").append(trim(session_id)).append("\n");
  out.append("Created: ").append(trim(created)).append("\n");
  if (loaded_skills && !trim(*loaded_skills).empty()) {
    out.append("Loaded Skills: ").append(trim(*loaded_skills)).append("\n");
  }
  out.append("Last Updated: ").append(trim(updated)).append("\n");
  out.append("\n---\n\n");
  return out;
}

std::string_view chat_markdown_role_label(std::string_view role) {
  if (role == "user") return "USER";
  if (role == "assistant") return "ASSISTANT";
  return "SYSTEM";
}

std::string chat_markdown_section(std::string_view role, std::string_view content) {
  std::string out;
  out.append("## [").append(chat_markdown_role_label(role)).append("]\n\n");
  out.append(fix_markdown_heading_spacing(content));
  out.append("\n\n");
  return out;
}

std::string chat_markdown_time_now() { return format_local(now(), kChatMarkdownTimeFormat); }

}  // namespace halvet
