#include "infra/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

TEST(MarkdownAlerts, MarkerQuotesRenderAsAlertsAndOthersStayQuotes) {
  MarkdownHtmlOptions options = export_markdown_options();
  struct Case {
    std::string markdown;
    std::string html;
  };
  const std::vector<Case> cases = {
      {"> [!NOTE]\n> Read this.", "<blockquote class=\"markdown-alert-note\">\n<p>Read this.</p>\n</blockquote>\n"},
      {"> [!warning]\n>\n> Careful.", "<blockquote class=\"markdown-alert-warning\">\n<p>Careful.</p>\n</blockquote>\n"},
      {"> [!CAUTION]", "<blockquote class=\"markdown-alert-caution\">\n</blockquote>\n"},
      {"> [!NOTE] inline text", "<blockquote>\n<p>[!NOTE] inline text</p>\n</blockquote>\n"},
      {"> [!OTHER]\n> x", "<blockquote>\n<p>[!OTHER]\nx</p>\n</blockquote>\n"},
      {"- > [!TIP]\n  > nested", "<ul>\n<li>\n<blockquote class=\"markdown-alert-tip\">\n<p>nested</p>\n</blockquote>\n</li>\n</ul>\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_markdown_html(c.markdown, options), c.html) << c.markdown;
  // Off, the marker is ordinary text.
  EXPECT_EQ(render_markdown_html("> [!NOTE]\n> x"), "<blockquote>\n<p>[!NOTE]\nx</p>\n</blockquote>\n");
}

TEST(MarkdownEvents, ContainersEnterAndExitLeavesEnterOnce) {
  std::vector<std::string> seen;
  walk_markdown_events("# T *e*\n\n[l](https://x.example \"t\") `c`\n\n---\n", export_markdown_options(),
                       [&seen](const MarkdownEvent& event) {
                         std::string line = std::to_string(static_cast<int>(event.kind)) + (event.entering ? "+" : "-");
                         if (!event.literal.empty()) line += ":" + std::string(event.literal);
                         if (!event.url.empty()) line += "@" + std::string(event.url) + "|" + std::string(event.title);
                         seen.push_back(line);
                       });
  const auto id = [](MarkdownNodeKind kind, bool entering) {
    return std::to_string(static_cast<int>(kind)) + (entering ? "+" : "-");
  };
  using K = MarkdownNodeKind;
  const std::vector<std::string> expected = {
      id(K::document, true),   id(K::heading, true),     id(K::text, true) + ":T ", id(K::emph, true),
      id(K::text, true) + ":e", id(K::emph, false),      id(K::heading, false),     id(K::paragraph, true),
      id(K::link, true) + "@https://x.example|t",        id(K::text, true) + ":l",  id(K::link, false) + "@https://x.example|t",
      id(K::text, true) + ": ", id(K::code, true) + ":c", id(K::paragraph, false),   id(K::thematic_break, true),
      id(K::document, false),
  };
  EXPECT_EQ(seen, expected);
}

TEST(MarkdownEvents, ExtensionNodesAreNamed) {
  std::vector<MarkdownNodeKind> kinds;
  walk_markdown_events("| a |\n|---|\n| b |\n\n~~s~~ x[^1]\n\n[^1]: n\n", export_markdown_options(),
                       [&kinds](const MarkdownEvent& event) {
                         if (event.entering) kinds.push_back(event.kind);
                       });
  for (MarkdownNodeKind kind : {MarkdownNodeKind::table, MarkdownNodeKind::table_row, MarkdownNodeKind::table_cell,
                                MarkdownNodeKind::strikethrough, MarkdownNodeKind::footnote_reference,
                                MarkdownNodeKind::footnote_definition})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), kind), kinds.end()) << static_cast<int>(kind);
  EXPECT_EQ(std::find(kinds.begin(), kinds.end(), MarkdownNodeKind::other), kinds.end());
}

}  // namespace
}  // namespace halvet
