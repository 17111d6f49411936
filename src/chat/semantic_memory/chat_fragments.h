#pragma once
// A session's chat.md read as long-term memory sees it: the header values, the turns, the
// user and assistant exchanges, the summary that is embedded and full-text indexed, and one
// fragment per exchange. Also the text helpers every memory text passes through.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/regex.h"

namespace halvet {

struct ChatFragment {
  std::string fragment_id;
  std::string user_text;
  std::string assistant_text;
  std::string fragment_text;
  std::string created_at;
  std::string updated_at;
  std::uint64_t fragment_index = 0;
};

struct ParsedSessionChat {
  std::string session_id;
  std::string chat_path;
  std::string title;
  std::string skill_context;
  std::string created_at;
  std::string updated_at;
  std::string content_hash;
  std::string summary_text;
  std::vector<ChatFragment> fragments;
  std::uint64_t turn_count = 0;
};

// None when the file holds no exchange, or its summary is blank and no fragment was made.
// Reads the file's metadata only for the fallback time.
std::optional<ParsedSessionChat> parse_chat_markdown_fragments(std::string_view session_id,
                                                               const std::filesystem::path& chat_path,
                                                               std::string_view content,
                                                               std::optional<std::string_view> title,
                                                               std::optional<std::string_view> skills);

// Code fences, CR and tabs become blanks; the block markers and handle prefixes are blanked
// out (so stored text can never close a <long_term_memory> block); lines trimmed, empty
// ones dropped, the rest joined with blanks; cut to `limit` characters.
std::string sanitize_memory_text(std::string_view text, std::size_t limit);
// RFC 3339 in local time as "%Y-%m-%d %H:%M"; other text trimmed and cut to 19.
std::string format_local_minute(std::string_view text);
// SHA-256 as 64 lower-case hex digits.
std::string memory_content_hash(std::string_view bytes);
// RFC 3339 with offset, else "%Y-%m-%d %H:%M:%S" in local time (one instant only), as
// UTC RFC 3339 with "+00:00"; none otherwise.
std::optional<std::string> parse_memory_timestamp(std::string_view text);

// The order of summary signals and recall query tokens: tokens with Han characters first,
// then longer first, then byte order.
bool memory_token_before(const std::string& a, const std::string& b);

// A path through a "sessions" folder into a "session-..." folder, and a Markdown image.
const Regex& session_path_regex();
const Regex& memory_markdown_image_regex();

}  // namespace halvet
