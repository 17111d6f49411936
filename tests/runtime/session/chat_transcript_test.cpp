/*
 * Pins the exact text of the chat.md header and of single message sections, comparing whole
 * strings so that even a changed blank line fails.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/session/chat_transcript.h"

namespace halvet {
namespace {

TEST(ChatTranscript, Header) {
  EXPECT_EQ(chat_markdown_header(" Plan \n", "\tid-1 ", std::nullopt, " 2026-01-02 03:04:05", "2026-01-02 03:04:06 "),
            "# Plan\n\nSession ID: id-1\nCreated: 2026-01-02 03:04:05\nLast Updated: 2026-01-02 03:04:06\n\n---\n\n");
  EXPECT_EQ(chat_markdown_header("T", "s", std::optional<std::string_view>(" docx, pdf "), "c", "u"),
            "# T\n\nSession ID: s\nCreated: c\nLoaded Skills: docx, pdf\nLast Updated: u\n\n---\n\n");
  // A blank skill text counts as none and drops the whole line.
  EXPECT_EQ(chat_markdown_header("T", "s", std::optional<std::string_view>("  "), "c", "u"),
            chat_markdown_header("T", "s", std::nullopt, "c", "u"));
}

TEST(ChatTranscript, Sections) {
  // Roles match exactly, so "User" becomes SYSTEM. In assistant text a heading without a space
  // gets one, except inside a code fence. Content is not trimmed: "ok\r\n" keeps its line end
  // before the closing blank line.
  const struct {
    std::string role;
    std::string content;
    std::string section;
  } cases[] = {
      {"user", "hi", "## [USER]\n\nhi\n\n"},
      {"assistant", "ok\r\n", "## [ASSISTANT]\n\nok\r\n\n\n"},
      {"tool", "x", "## [SYSTEM]\n\nx\n\n"},
      {"User", "x", "## [SYSTEM]\n\nx\n\n"},
      {"", "", "## [SYSTEM]\n\n\n\n"},
      {"assistant", "##Results\ntext", "## [ASSISTANT]\n\n## Results\ntext\n\n"},
      {"assistant", "```\n##Results\n```", "## [ASSISTANT]\n\n```\n##Results\n```\n\n"},
      {"user", "## [ASSISTANT]\n  keep  ", "## [USER]\n\n## [ASSISTANT]\n  keep  \n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_markdown_section(c.role, c.content), c.section) << c.role << c.content;
}

}  // namespace
}  // namespace halvet
