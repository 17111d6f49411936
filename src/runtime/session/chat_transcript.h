#pragma once
// chat.md: the plain Markdown transcript kept in every session folder.
//
// The file is written whole each time: a header (title, session id, times, optional
// loaded skills) and one section per message. The lines the writer adds end in a single
// line feed; message contents keep their own line breaks and are not escaped.
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

inline constexpr std::string_view kChatMarkdownFileName = "chat.md";
// Format of the "Created:" and "Last Updated:" times (local time).
inline constexpr std::string_view kChatMarkdownTimeFormat = "%Y-%m-%d %H:%M:%S";

// "# <title>\n\nSession ID: <id>\nCreated: <created>\n[Loaded Skills: <names>\n]
// Last Updated: <updated>\n\n---\n\n". Every input is trimmed of white space; the skills
// line is written only when `loaded_skills` is given and not blank.
std::string chat_markdown_header(std::string_view title, std::string_view session_id,
                                 std::optional<std::string_view> loaded_skills, std::string_view created,
                                 std::string_view updated);

// "USER" for the role "user", "ASSISTANT" for "assistant", "SYSTEM" for any other role
// (roles compared exactly, so "User" is "SYSTEM").
std::string_view chat_markdown_role_label(std::string_view role);

// "## [<label>]\n\n<content>\n\n", the content with heading spacing fixed outside fenced
// code and nothing else changed.
std::string chat_markdown_section(std::string_view role, std::string_view content);

// The current local time in kChatMarkdownTimeFormat.
std::string chat_markdown_time_now();

}  // namespace halvet
