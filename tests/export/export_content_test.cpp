/*
 * Checks how a stored chat becomes exportable Markdown. The fixture lets the session store write
 * the transcript, reads the file back and passes its text to build_export_markdown, so the store's
 * format and the export are tested together; a few cases hand written text straight to the builder
 * or the parser. On the way, replies are picked by score, cleaned, given one shared source list
 * and joined, or else the chat is laid out as a conversation.
 */
#include "export/export_content.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/session/chat_store.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

// Transcripts written by the session store itself, as an export reads them.
class ExportContentTest : public testing::IsolatedHomeTest {
 protected:
  // A failed write is only recorded, because gtest's ASSERT macros cannot be used in a function
  // that returns a value. The empty string then goes on to the export, which answers with its own
  // error.
  std::string transcript(const std::vector<ChatHistoryMessage>& messages, std::string title = "Quarter review") {
    Result<std::string> path = write_chat_markdown(table_, SyncChatHistoryRequest{"s1", title, messages});
    EXPECT_TRUE(path) << (path ? "" : path.error());
    return path ? testing::slurp(*path) : std::string();
  }
  // Loop tests call this again and again with the same session id and table_, so their expected
  // texts hold only if a transcript carries nothing over from the call before.
  Result<std::string> export_of(const std::vector<ChatHistoryMessage>& messages) {
    return build_export_markdown(transcript(messages));
  }
  SessionTable table_;
};

std::string repeated(char c, std::size_t n) { return std::string(n, c); }

TEST_F(ExportContentTest, OnlyReportLikeRepliesAreKept) {
  auto markdown = export_of({{"user", "Write a report"},
                             {"assistant", "# Market report\n\nDemand grew."},
                             {"user", "thanks"},
                             {"assistant", "Thanks!"}});
  ASSERT_TRUE(markdown) << markdown.error();
  EXPECT_EQ(*markdown, "# Market report\n\nDemand grew.\n");
}

TEST_F(ExportContentTest, ReportScoreDecidesRepliesWithoutHeadings) {
  // 1100 characters (the final line feed included) on four lines, three of them items.
  const std::string scored = "- x\n- y\n- z\n" + repeated('p', 1100 - 12 - 1) + "\n";
  ASSERT_EQ(scored.size(), 1100u);
  // 1100 for the length plus 140 for each of the three items gives 1520.
  EXPECT_EQ(report_score(scored), 1520u);
  // 1000 characters on two lines, both items.
  const std::string short_reply = "- " + repeated('a', 497) + "\n- " + repeated('b', 497) + "\n";
  ASSERT_EQ(short_reply.size(), 1000u);
  // 1000 plus 2 * 140 is 1280, less 700 for having fewer than three lines: 580.
  EXPECT_EQ(report_score(short_reply), 580u);

  struct Case {
    std::string text;
    std::uint64_t score;
  };
  // The first number in a sum is the length. "x" would come to 2 - 700 and is held at 0. The long
  // row counts 16000 of its 20003 characters, and its blank lines do not spare it the deduction
  // for few lines.
  const std::vector<Case> cases = {
      {"# T\nbody\nmore\n", 14 + 600 + 900},
      {"| a | b |\n|---|---|\n| 1 | 2 |\n", 30 + 360},
      {"```\ncode\n```\n", 13 + 440},
      {"x\n", 0},
      {"1) no\n2. yes\n3 none. but dot\n", 29 + 280},
      {repeated('w', 20000) + "\n\n\n", 16000 - 700},
  };
  for (const Case& c : cases) EXPECT_EQ(report_score(c.text), c.score) << c.text.substr(0, 40);

  // 1520 is enough to be kept as a report, 580 is not. The kept reply has no heading, so the
  // transcript's title is placed above it.
  auto markdown = export_of({{"assistant", scored}, {"assistant", short_reply}});
  ASSERT_TRUE(markdown) << markdown.error();
  EXPECT_EQ(*markdown, "# Quarter review\n\n" + scored);
}

TEST_F(ExportContentTest, CleaningDropsPreambleFenceSourcesAndVerification) {
  struct Case {
    std::string name;
    std::string reply;
    std::string exported;
  };
  // Heading levels decide how far a removed section reaches: "### Patents" stays inside "##
  // Sources", while "## Next" ends it. An indented line continues the source entry above, which is
  // how S1 gets its link; the unindented "not joined" is dropped. A hash line inside a fence is no
  // heading, so the reply with "# install" has none and is exported as a conversation.
  const std::vector<Case> cases = {
      {"preamble", "Sure, here is the report:\n# Report\n\nBody.", "# Report\n\nBody.\n"},
      {"fence", "```markdown\n# Wrapped\n\nInside.\n```", "# Wrapped\n\nInside.\n"},
      {"sources with subheading",
       "# R\n\nText [S1].\n\n## Sources\n\n- [S1] Paper A https://a.example\n### Patents\n- [S2] Patent B\n\n## Next\n\nAfter.",
       "# R\n\nText [S1].\n\n## Next\n\nAfter.\n\n---\n\n## Sources\n\n"
       "- [S1] Paper A — [View source](https://a.example/) — Used in: R\n"
       "- [S2] Patent B — Used in: R\n"},
      {"references level 3", "# R\n\nBody.\n\n### References\n\n- [S1] Ref\n", "# R\n\nBody.\n\n---\n\n## Sources\n\n- [S1] Ref — Used in: R\n"},
      {"verification",
       "# R\n\nBody.\n\n## Verification notes\n\nchecked\n\n### Detail\n\nmore\n\n## 核验说明\n\nx\n\n## 信息可信度说明\n\ny\n\n## End\n\nz",
       "# R\n\nBody.\n\n## End\n\nz\n"},
      {"indented continuation", "# R\n\nBody.\n\n## 参考文献\n\n- [S1] Long\n  title https://a.example\nnot joined\n",
       "# R\n\nBody.\n\n---\n\n## Sources\n\n- [S1] Long title — [View source](https://a.example/) — Used in: R\n"},
      {"a comment inside a fence is no heading",
       "Intro\n```sh\n# install\nrun\n```\n",
       "# Quarter review\n\n## Assistant\n\nIntro\n```sh\n# install\nrun\n```\n"},
      {"a heading after a fence ends the preamble",
       "Intro\n```\n# not this\n```\n# Plan\n\nBody.\n",
       "# Plan\n\nBody.\n"},
  };
  for (const Case& c : cases) {
    auto markdown = export_of({{"assistant", c.reply}});
    ASSERT_TRUE(markdown) << c.name << ": " << markdown.error();
    EXPECT_EQ(*markdown, c.exported) << c.name;
  }
}

TEST_F(ExportContentTest, RepliesShareOneRenumberedSourceList) {
  // The two Annual report entries differ only in number and a trailing slash and count as one
  // source, so Beta's S2 becomes S1 and its Survey becomes S3. Rewriting S2 to S1 first and then
  // S1 to S3 would send both to S3. The third reply repeats the first and is left out.
  auto markdown = export_of({
      {"assistant", "# Alpha\n\nGrowth [S1], risk [S2].\n\n## Sources\n\n- [S1] Annual report https://a.example/r\n"
                    "- [S2] Risk memo https://b.example\n"},
      {"user", "more"},
      {"assistant", "# Beta\n\nNew data [S1], as before [S2], unknown [S7].\n\n## Sources\n\n"
                    "- [S1] Survey https://c.example\n- [S2] Annual report https://a.example/r/\n"},
      {"assistant", "# Alpha\n\nGrowth [S1], risk [S2].\n\n## Sources\n\n- [S1] Annual report https://a.example/r\n"
                    "- [S2] Risk memo https://b.example\n"},
  });
  ASSERT_TRUE(markdown) << markdown.error();
  EXPECT_EQ(*markdown,
            "# Alpha\n\nGrowth [S1], risk [S2].\n\n---\n\n"
            "# Beta\n\nNew data [S3], as before [S1], unknown [S7].\n\n---\n\n"
            "## Sources\n\n"
            "- [S1] Annual report — [View source](https://a.example/r) — Used in: Alpha / Beta\n"
            "- [S2] Risk memo — [View source](https://b.example/) — Used in: Alpha\n"
            "- [S3] Survey — [View source](https://c.example/) — Used in: Beta\n");
}

TEST_F(ExportContentTest, LabelsFollowTheDocumentLanguage) {
  // The input heading is the English "Sources", yet the new heading and labels are Japanese: they
  // follow the text of the document.
  auto japanese = export_of({{"assistant", "# 市場レポート\n\nこれはテストのためのレポートです。売上は伸びています [S1]。\n\n"
                                           "## Sources\n\n- [S1] 年次報告書 https://a.example\n"}});
  ASSERT_TRUE(japanese) << japanese.error();
  EXPECT_NE(japanese->find("## 参照元\n\n- [S1] 年次報告書 — [ソースを開く](https://a.example/) — 使用箇所: 市場レポート\n"),
            std::string::npos)
      << *japanese;
  auto chinese = export_of({{"assistant", "# 市场分析\n\n本报告分析了今年市场的主要变化和趋势 [S1]。\n\n"
                                          "## 来源\n\n- [S1] 年度报告 https://a.example\n"}});
  ASSERT_TRUE(chinese) << chinese.error();
  EXPECT_NE(chinese->find("## 来源\n\n- [S1] 年度报告 — [查看来源](https://a.example/) — 用于章节: 市场分析\n"),
            std::string::npos)
      << *chinese;
}

TEST_F(ExportContentTest, TranscriptStructure) {
  // A role line inside a fenced block belongs to the reply.
  auto fenced = export_of({{"assistant", "# Guide\n\n```text\n## [USER]\nnot a message\n```\n\nEnd."}});
  ASSERT_TRUE(fenced) << fenced.error();
  EXPECT_EQ(*fenced, "# Guide\n\n```text\n## [USER]\nnot a message\n```\n\nEnd.\n");

  // Roles are read without regard to case or inner spaces, and a level 3 heading works too. [tool]
  // and [] are no roles, so those lines stay in the system message. The empty USER message is
  // dropped, which leaves three.
  const auto messages = parse_export_transcript(
      "# T\n\n## [ASSISTANT]\nbefore\n## [ Assistant ]\n\nA\n\n### [system]\n\nS\n\n## [tool]\n\nstays\n\n## []\n\n## [USER]\n\n");
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].content, "before");
  EXPECT_EQ(messages[1].role, "assistant");
  EXPECT_EQ(messages[1].content, "A");
  EXPECT_EQ(messages[2].role, "system");
  EXPECT_EQ(messages[2].content, "S\n\n## [tool]\n\nstays\n\n## []");

  auto three = export_of({{"assistant", "# One\n\na"}, {"assistant", "# Two\n\nb"}, {"assistant", "# Three\n\nc"}});
  ASSERT_TRUE(three) << three.error();
  EXPECT_EQ(*three, "# One\n\na\n\n---\n\n# Two\n\nb\n\n---\n\n# Three\n\nc\n");
}

TEST_F(ExportContentTest, Failures) {
  EXPECT_EQ(export_of({{"user", "# Only a question"}}),
            std::unexpected(std::string("No assistant report content available for export.")));
  // Nothing is left of the reply once its sources are removed, and the user's message alone does
  // not make a conversation.
  EXPECT_EQ(export_of({{"user", "hello"}, {"assistant", "## Sources\n- [S1] https://a.example"}}),
            std::unexpected(std::string("No assistant report content available for export.")));
  // The empty fence gives a different error and fails the whole export, even beside a usable
  // report.
  EXPECT_EQ(export_of({{"assistant", "# R\n\nok"}, {"assistant", "```\n```"}}),
            std::unexpected(std::string("Export content is empty")));
  EXPECT_EQ(build_export_markdown(""), std::unexpected(std::string("No assistant report content available for export.")));
}

// A chat whose replies are no report exports as the conversation, in its own language.
TEST_F(ExportContentTest, AnOrdinaryChatExportsAsTheConversation) {
  struct Row {
    const char* name;
    std::vector<ChatHistoryMessage> messages;
    std::string expected;
  };
  // The blank last user message gets no heading: the first expected text runs from the reply
  // straight to the rule before the sources.
  const Row rows[] = {
      {"english",
       {{"user", "What can you do with my files?"},
        {"assistant", "I can read, summarise and convert them.\n\nI can also search them [S1].\n\n## Sources\n- [S1] "
                      "Guide https://a.example/guide"},
        {"user", "  "}},
       "# Quarter review\n\n## You\n\nWhat can you do with my files?\n\n## Assistant\n\nI can read, summarise "
       "and convert them.\n\nI can also search them [S1].\n\n---\n\n"},
      {"chinese",
       {{"user", "你能处理我的文件吗？"}, {"assistant", "可以，我能读取和总结它们。"}},
       "# Quarter review\n\n## 你\n\n你能处理我的文件吗？\n\n## 助手\n\n可以，我能读取和总结它们。\n"},
      {"japanese",
       {{"user", "ファイルを読めますか？"}, {"assistant", "はい、読んで要約できます。"}},
       "# Quarter review\n\n## あなた\n\nファイルを読めますか？\n\n## アシスタント\n\nはい、読んで要約できます。\n"},
      {"only the assistant", {{"assistant", "Short."}}, "# Quarter review\n\n## Assistant\n\nShort.\n"},
  };
  for (const Row& row : rows) {
    auto markdown = export_of(row.messages);
    ASSERT_TRUE(markdown) << row.name << ": " << markdown.error();
    EXPECT_TRUE(markdown->starts_with(row.expected)) << row.name << "\n" << *markdown;
  }
  // A conversation has no report heading to name, so the source is listed as used in the document
  // title.
  auto sourced = export_of(rows[0].messages);
  ASSERT_TRUE(sourced);
  EXPECT_TRUE(sourced->ends_with("## Sources\n\n- [S1] Guide — [View source](https://a.example/guide) — Used in: Quarter "
                                 "review\n"))
      << *sourced;
}

TEST_F(ExportContentTest, AFiveMegabyteLineIsExportedWhole) {
  const std::string line(5 * 1024 * 1024, 'x');
  auto markdown = export_of({{"assistant", "# Big\n\n" + line}});
  ASSERT_TRUE(markdown) << markdown.error();
  EXPECT_EQ(*markdown, "# Big\n\n" + line + "\n");
}

TEST_F(ExportContentTest, CarriageReturnsAndTheDocumentTitle) {
  // The reply has no heading, but with 1300 characters and two more lines it counts as a report.
  // Board is therefore taken from the transcript's first line as the title, and the rule below it
  // is left out.
  const std::string text =
      "# Board\r\n\r\n---\r\n\r\n## [ASSISTANT]\r\n\r\n" + repeated('w', 1300) + "\r\nline two\r\nline three\r\n";
  auto markdown = build_export_markdown(text);
  ASSERT_TRUE(markdown) << markdown.error();
  EXPECT_EQ(*markdown, "# Board\n\n" + repeated('w', 1300) + "\nline two\nline three\n");
  EXPECT_EQ(markdown->find('\r'), std::string::npos);
}

}  // namespace
}  // namespace halvet
