// Reading one source line the model wrote and scoring it against a registered card: the
// comparison form, the kind word, the locator description and every score of the table.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "chat/evidence/model_sources.h"

namespace halvet {
namespace {

// Covers the reading of a source line written by the model, from its small helpers up to its score
// against a card. The first test takes the helpers one by one, the second parses whole lines, and
// the third parses lines and scores the entries. entry_text flattens an optional entry into one
// string, so a table row can state the full result and a failure shows all fields together.
std::string entry_text(const std::optional<ModelSourceEntry>& e) {
  if (!e) return "-";
  auto field = [](const std::optional<std::string>& v) { return v ? *v : std::string("~"); };
  return e->label + "|" + field(e->kind) + "|" + field(e->identifier) + "|" + field(e->title) + "|" +
         field(e->patent_number) + "|" + field(e->url) + "|" + field(e->locator);
}

TEST(ModelSourceEntry, ComparisonFormKindWordAndLocator) {
  const struct {
    std::string text;
    std::optional<std::string> form;
  } forms[] = {
      {"  Widget   Maker ", "WIDGET MAKER"},
      {"\u201cwidget maker\u201d", "WIDGET MAKER"},
      {"'`\"x\"`'", "X"},
      {"  \"\"  ", std::nullopt},
      {"caf\u00e9 ok", "CAF\u00e9 OK"},  // only ASCII letters change
  };
  for (const auto& c : forms) EXPECT_EQ(collapse_whitespace(c.text), c.form) << c.text;

  const struct {
    std::string text;
    std::string kind_and_rest;  // "-" for none
  } kinds[] = {
      {"patents about x", "-"},
      {"paper2 draft", "-"},
      {"patent: CN1", "patent|: CN1"},
      {"PAPER   Deep nets", "paper|Deep nets"},
      {"internal_doc", "internal_doc|"},
      {"web, \"T\"", "web|, \"T\""},
      {"42 things", "-"},
  };
  for (const auto& c : kinds) {
    const auto got = source_kind_label(c.text);
    EXPECT_EQ(got ? got->first + "|" + got->second : std::string("-"), c.kind_and_rest) << c.text;
  }

  const struct {
    std::string text;
    std::string locator;
  } locators[] = {
      {"web x, locator: p. 3, retrieved_at: 2026-01-01, retrieved_at: 2026-02-02", "locator: p. 3, retrieved_at: 2026-01-01"},
      {"web x, query: cats, locator: p. 4", "locator: p. 4"},
      {"web x, locator: , query: dogs", "locator: , query: dogs"},
      {"web x, locator:, , query: dogs", "locator: , , query: dogs"},
      {"web x, locator:,", "model-authored source entry"},
      {"web x, keywords: a b,", "keywords: a b"},
      {"web x", "model-authored source entry"},
  };
  for (const auto& c : locators) EXPECT_EQ(source_entry_line(c.text), c.locator) << c.text;
}

TEST(ModelSourceEntry, LinesAreReadIntoEntries) {
  const struct {
    std::string line;
    std::string entry;  // label|kind|identifier|title|patent|url|locator, "~" absent, "-" no entry
  } cases[] = {
      {"- [s03] web Example, \"A   title\", https://example.com/a., locator: p. 2",
       "S3|web|EXAMPLE|A TITLE|~|https://example.com/a|LOCATOR: P. 2"},
      {"* [p-12] patent https://example.com/p, \"T\"", "P-12|patent|~|T|~|https://example.com/p|~"},
      {"1. [ref] patents, \u201cTypographic\u201d title", "REF|~|~|TYPOGRAPHIC|~|~|~"},
      {"- [S1] news Daily, \"Open title", "S1|news|DAILY|OPEN TITLE|~|~|~"},
      {"- [S 1] web x", "-"},
      {"- [S2]    ", "-"},
      {"- [" + std::string(33, 'A') + "] web x", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(entry_text(parse_model_source_entries(c.line)), c.entry) << c.line;
}

TEST(ModelSourceEntry, EveryScoreOfTheTable) {
  EvidenceCard card;
  card.source_type = "web";
  card.source_id = "Acme Report";
  card.source_title = "widget maker";
  card.locator = "locator: p. 7";  // the entry's locator description names its marker
  card.url_or_path = "https://example.com/report";
  // Copies the web card's id, title and locator, so only the type, number and path differ; the
  // local path means no link in a line can agree with it.
  EvidenceCard patent = card;
  patent.source_type = "patent";
  patent.patent_number = "US1234567B2";
  patent.url_or_path = "local/path.pdf";

  const struct {
    std::string line;
    const EvidenceCard* against;
    int score;
  } cases[] = {
      {"- [S1] paper Other, \"Else\", https://example.com/report, locator: p. 7", &card, 110},
      {"- [S1] paper Other, \"Else\", https://example.com/report", &card, 100},
      {"- [S1] web Other, \"Else\", US1234567B2", &patent, 90},
      {"- [S1] web Other, \"Else\", locator: p.   7", &card, 88},
      {"- [S1] paper Other, \"Else\", locator: p. 7", &card, 78},
      {"- [S1] web acme   report, \"Else\"", &card, 85},
      {"- [S1] paper Acme Report, \"Else\"", &card, 75},
      {"- [S1] web Other, \"Widget   Maker\"", &card, 80},
      {"- [S1] paper Other, \"Widget Maker\"", &card, 70},
      {"- [S1] web Other, \"Else\", https://example.org/", &card, 0},
      // A link agreement wins over the rest; without a link on the card, the best is 90.
      {"- [S1] patent Other, \"Else\", https://example.com/p, US1234567B2", &patent, 90},
  };
  for (const auto& c : cases) {
    const std::optional<ModelSourceEntry> entry = parse_model_source_entries(c.line);
    // Stops the test before an empty entry is dereferenced on the next line.
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(source_entry_matches(*entry, *c.against), c.score) << c.line;
  }
}

}  // namespace
}  // namespace halvet
