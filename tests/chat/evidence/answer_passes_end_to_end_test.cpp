// The four answer passes in the final response's order over one patent answer, against six
// registered cards, compared with a hand-written expectation in English and Chinese.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/evidence/answer_verification.h"
#include "chat/evidence/patent_passes.h"

namespace halvet {
namespace {

// One fixed time for every card, so the expected source lines can be written out in full.
constexpr const char* kRetrieved = "2026-03-01T10:00:00+00:00";

// Leaves patent_number unset; six_cards fills it in for the three patents.
EvidenceCard registered_card(std::string id, std::string type, std::string source_id, std::string title, std::string url,
                  std::string locator, std::optional<std::string> kind) {
  EvidenceCard c;
  c.id = std::move(id);
  c.source_type = std::move(type);
  c.source_id = std::move(source_id);
  c.source_title = std::move(title);
  c.url_or_path = std::move(url);
  c.locator = std::move(locator);
  c.evidence_kind = std::move(kind);
  c.retrieved_at = kRetrieved;
  c.claim = "claim of " + c.id;
  return c;
}

// S6 is a search summary without an address. It does not appear among the sources of the checked
// answer, where its id goes to the notice instead.
std::vector<EvidenceCard> six_cards() {
  std::vector<EvidenceCard> cards{
      registered_card("S1", "patent", "pn:CN112233445A", "Battery cell housing", "https://viewer.example/p/CN112233445A", "claims",
           "fetch_excerpt"),
      registered_card("S2", "patent", "pn:CN998877665B", "Cooling plate", "https://viewer.example/p/CN998877665B", "search_result",
           "search_record"),
      registered_card("S3", "patent", "pn:US7654321B2", "Pack frame", "https://viewer.example/p/US7654321B2", "claims",
           "fetch_excerpt"),
      registered_card("S4", "web", "url:news", "Battery market 2025", "https://news.example/battery", "document", std::nullopt),
      registered_card("S5", "paper", "doi:10.1/cell", "Cell chemistry review", "https://doi.example/10.1/cell", "document",
           std::nullopt),
      registered_card("S6", "web", "metric:search", "Search summary: 40 hits", "", "search_summary", "search_summary"),
  };
  cards[0].patent_number = "CN112233445A";
  cards[1].patent_number = "CN998877665B";
  cards[2].patent_number = "US7654321B2";
  return cards;
}

struct Language {
  const char* tag;
  const char* title;
  const char* sources;
};

// Gives each pass something to do. The table has bare patent numbers, one with another card's
// label; a link with an invented address wraps a number and its marker; a text line cites S2 for
// the patent of S1. [1] and [2] refer to the answer's own source list, whose addresses are those
// of S4 and S5, and [S9] has no card.
std::string answer_in(const Language& language) {
  return std::string("## ") + language.title +
         "\n\n| # | 专利号 | Title |\n|---|---|---|\n| 1 | CN112233445A [S2] | Housing |\n| 2 | CN998877665B | "
         "Cooling |\n| 3 | CN555555555A [S5] | Spare |\n\nSee [US7654321B2 [S3]](https://made.up/us) for the frame.\n"
         "CN112233445A improves sealing [S2] over earlier art.\nThe market grows [1] and chemistry matters [2] [S9].\n\n## " +
         language.sources + "\n- [1] web https://news.example/battery\n- [2] paper https://doi.example/10.1/cell\n";
}

struct Expected {
  std::string appendix;
  std::vector<std::string> issue_codes;
  std::vector<std::string> issue_messages;
};

// Each pass works on the text the one before it returned, so the order is part of what is tested.
// The text is moved along; only the counts and unresolved lists of a result are read after that.
void run_case(const Language& language, const Expected& expected) {
  const std::vector<EvidenceCard> cards = six_cards();
  const std::vector<EvidenceCard> before = cards;
  const std::vector<std::string> receipts;

  PatentRewrite table = rewrite_patent_table_links(answer_in(language), cards);
  // Rows 1 and 2 gain a link and the right label: [S2] becomes [S1] in the first, and [S2] is
  // added in the second. Row 3 has no card for its number, so it is reported and keeps its [S5].
  EXPECT_EQ(table.updated, 2u);
  EXPECT_EQ(table.unresolved, (std::vector<std::string>{"patent_url_missing_for_CN555555555A"}));
  PatentRewrite links = rewrite_patent_markdown_links(std::move(table.text), cards);
  // The invented address gives way to the card's own, and the marker moves out of the link text to
  // stand behind it.
  EXPECT_EQ(links.updated, 1u);
  EXPECT_TRUE(links.unresolved.empty());
  PatentRewrite lines = reconcile_patent_citations(std::move(links.text), cards);
  // Only the sealing line changes. The table rows and the frame line name patents too, but their
  // labels are already right by now.
  EXPECT_EQ(lines.updated, 1u);
  EXPECT_TRUE(lines.unresolved.empty());
  // The last pass turns [1] and [2] into [S4] and [S5], removes [S9], and puts its own appendix in
  // place of the answer's source list. The language tag selects the wording.
  const VerifiedAnswer verified =
      verify_answer_evidence(std::move(lines.text), {receipts, false, cards, "balanced", "low", false, language.tag});

  // Apart from the title the body is the same in both languages, so one expectation serves both
  // cases.
  const std::string body =
      std::string("## ") + language.title +
      "\n\n| # | 专利号 | Title |\n|---|---|---|\n"
      "| 1 | [CN112233445A](https://viewer.example/p/CN112233445A) [S1] | Housing |\n"
      "| 2 | [CN998877665B](https://viewer.example/p/CN998877665B) [S2] | Cooling |\n"
      "| 3 | CN555555555A [S5] | Spare |\n\n"
      "See [US7654321B2](https://viewer.example/p/US7654321B2) [S3] for the frame.\n"
      "CN112233445A [S1] improves sealing over earlier art.\n"
      "The market grows [S4] and chemistry matters [S5].";
  EXPECT_EQ(verified.text, body + "\n\n---\n\n" + expected.appendix);

  std::vector<std::string> ids;
  for (const EvidenceCard& c : verified.cards) ids.push_back(c.id);
  // Cards follow their first mention in the text, not their number: S5 stands in table row 3,
  // before S3 and S4 are cited. The notice comes last.
  EXPECT_EQ(ids, (std::vector<std::string>{"S1", "S2", "S5", "S3", "S4", "S6"}));
  EXPECT_EQ(verified.cards[2].source_title, "Cell chemistry review");
  EXPECT_EQ(verified.cards[5].source_type, "notice");
  // The notice card repeats the first issue, so the reader sees the warning in the source list as
  // well.
  EXPECT_EQ(verified.cards[5].claim, expected.issue_messages.front());
  std::vector<std::string> codes, messages;
  for (const VerificationIssue& issue : verified.issues) {
    codes.push_back(issue.code);
    messages.push_back(issue.message);
  }
  EXPECT_EQ(codes, expected.issue_codes);
  EXPECT_EQ(messages, expected.issue_messages);
  EXPECT_EQ(cards, before);  // registered cards are never changed
}

std::string source_line(const char* label, const char* type, const char* id, const char* title, const char* url,
                        const char* locator) {
  return std::string("- [") + label + "] " + type + " " + id + ", \"" + title + "\", " + url + ", locator: " + locator +
         ", retrieved_at: " + kRetrieved + "\n";
}

// Papers share a section with patents, and S5 precedes S3 because it is cited earlier. A patent's
// id is printed without its "pn:" prefix, whereas the paper keeps "doi:".
std::string patent_lines() {
  return source_line("S1", "patent", "CN112233445A", "Battery cell housing", "https://viewer.example/p/CN112233445A",
                     "claims") +
         source_line("S2", "patent", "CN998877665B", "Cooling plate", "https://viewer.example/p/CN998877665B",
                     "search_result") +
         source_line("S5", "paper", "doi:10.1/cell", "Cell chemistry review", "https://doi.example/10.1/cell", "document") +
         source_line("S3", "patent", "US7654321B2", "Pack frame", "https://viewer.example/p/US7654321B2", "claims");
}

std::string web_line() {
  return source_line("S4", "web", "url:news", "Battery market 2025", "https://news.example/battery", "document");
}

TEST(AnswerPassesEndToEnd, English) {
  // Expected in three places: the notice line of the appendix, the first issue message and the
  // claim of the notice card.
  const std::string invalid =
      "Some inline source markers could not be validated against captured evidence and were removed; review affected "
      "conclusions against the remaining source list.";
  Expected expected;
  expected.appendix = "## Sources\n\n### Patent / Paper Evidence\n" + patent_lines() + "\n### Public Web Evidence\n" +
                      web_line() + "- [S6] notice citation_warning, \"Source verification notice\", summary: " + invalid +
                      ", locator: citation_warning\n";
  // Codes and messages are compared as two separate lists, so both must be in the order in which
  // the issues are raised.
  expected.issue_codes = {"invalid_source_markers", "mixed_evidence_lane", "mixed_evidence_cross_lane"};
  expected.issue_messages = {
      invalid,
      "Mixed evidence is active: keep patent/paper, public-web, and local/internal-document support in separate source "
      "lanes.",
      "Cross-lane synthesis needs explicit `[S#]` markers; review it against the source list."};
  run_case({"en-US", "Battery patents report", "Sources"}, expected);
}

// Only headings, the notice title and the messages are translated; source types, field names and
// codes stay in English.
TEST(AnswerPassesEndToEnd, Chinese) {
  const std::string invalid = "部分内联来源标记无法与已捕获证据对应，已被移除；请按剩余来源列表复核相关结论。";
  Expected expected;
  expected.appendix = "## 来源\n\n### 专利 / 论文证据\n" + patent_lines() + "\n### 公开网页证据\n" + web_line() +
                      "- [S6] notice citation_warning, \"来源校验提示\", summary: " + invalid +
                      ", locator: citation_warning\n";
  expected.issue_codes = {"invalid_source_markers", "mixed_evidence_lane", "mixed_evidence_cross_lane"};
  expected.issue_messages = {invalid, "当前为混合证据回答：请将专利/论文、公开网页与本地/内部文档支持分开列示。",
                             "跨证据类型综合的结论需要明确绑定 `[S#]` 标记，请按来源列表复核。"};
  run_case({"zh-CN", "电池专利报告", "来源"}, expected);
}

}  // namespace
}  // namespace halvet
