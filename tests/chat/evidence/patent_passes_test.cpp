// The three patent passes over an answer: table cells, Markdown links and citation lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/evidence/patent_passes.h"

namespace halvet {
namespace {

// Feeds short answers through three patent passes and checks the text, the change count and the
// unresolved messages that come back. The Markdown pass points a link at the URL of the card whose
// number is its label, the table pass rebuilds the rows of a patent table, and the reconcile pass
// puts the right source marker beside a patent named in a line. The cards come from patent() and
// paper() and go in as a plain list, so the tests share nothing but two constants.
constexpr const char* kNumber = "CN112233445A";
constexpr const char* kLink = "https://viewer.example/p/CN112233445A";

// The source_id is built while number still holds its text, and the locator is read from the card
// because kind has been moved from by then. A "search_record" card gets the locator
// "search_result", another kind gets "claims".
EvidenceCard patent(std::string id, std::string number, std::string kind, std::string url = "") {
  EvidenceCard card;
  card.id = std::move(id);
  card.source_type = "patent";
  card.source_id = "pn:" + number;
  card.patent_number = std::move(number);
  card.evidence_kind = std::move(kind);
  card.url_or_path = std::move(url);
  card.locator = card.evidence_kind == "search_record" ? "search_result" : "claims";
  return card;
}

// Reads card.id instead of the moved-from parameter, so paper("S7") gets the source_id "doi:S7".
EvidenceCard paper(std::string id) {
  EvidenceCard card;
  card.id = std::move(id);
  card.source_type = "paper";
  card.source_id = "doi:" + card.id;
  card.url_or_path = "https://doi.example/" + card.id;
  return card;
}

TEST(PatentMarkdownLinks, Cases) {
  const std::vector<EvidenceCard> registered{patent("S2", kNumber, "fetch_record", kLink),
                                             patent("S6", "US7654321B2", "fetch_record", "https://v/us")};
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
    std::uint64_t updated;
    std::vector<std::string> unresolved;
  };
  const std::string to_link = std::string("[CN112233445A](") + kLink + ")";
  const Row rows[] = {
      {"blank answer", " \n ", " \n ", 0, {}},
      {"marker moved behind the link", "See [CN112233445A [S2]](https://made.up) now", "See " + to_link + " [S2] now", 1, {}},
      {"two trailing markers", "[CN112233445A [S1] [s3]](x)", to_link + " [S1] [S3]", 1, {}},
      {"repeated label in one marker", "[CN112233445A [S1, S1]](x)", to_link + " [S1]", 1, {}},
      {"leading marker is lost", "[[S1] CN112233445A](x)", to_link, 1, {}},
      {"marker-only label stays", "[[S1]](x)", "[[S1]](x)", 0, {}},
      {"lower case", "[cn112233445a](x)", to_link, 1, {}},
      {"inline code is the model's own", "[`cn112233445a`](x)", "[`cn112233445a`](x)", 0, {}},
      {"spaced number stays", "[CN 1122 33445 A](x)", "[CN 1122 33445 A](x)", 0, {}},
      {"already right", to_link + "\n", to_link + "\n", 0, {}},
      {"unregistered patent becomes text", "[CN998877665B](a) and [CN998877665B](b)", "CN998877665B and CN998877665B", 2,
       {"patent_url_missing_for_CN998877665B"}},
  };
  for (const Row& row : rows) {
    const PatentLinkRewrite got = rewrite_patent_markdown_links(row.input, registered);
    EXPECT_EQ(got.text, row.expected) << row.name;
    EXPECT_EQ(got.updated, row.updated) << row.name;
    EXPECT_EQ(got.unresolved, row.unresolved) << row.name;
  }
  // With no patent card in the list the pass returns the text as it came, so even the marker
  // inside the label stays where it is.
  const std::string untouched = "[CN112233445A [S2]](x)";
  EXPECT_EQ(rewrite_patent_markdown_links(untouched, {paper("S1")}).text, untouched);
}

TEST(PatentTableLinks, Cases) {
  // S4 and S8 are equal search records of one patent with one URL. The link can therefore be made,
  // while the choice of marker stays open.
  const std::vector<EvidenceCard> sources{patent("S3", kNumber, "fetch_record", kLink), paper("S7"),
                                          patent("S4", "CN998877665B", "search_record", "https://v/b"),
                                          patent("S8", "CN998877665B", "search_record", "https://v/b")};
  const std::string header = "| 专利号 | Title |\n|---|---|\n";
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
    std::uint64_t updated;
    std::vector<std::string> unresolved;
  };
  const std::string linked = std::string("[CN112233445A](") + kLink + ")";
  // A table is handled when it has the patent heading and a separator line under it. In the cell
  // with [S7] [S4], S4 belongs to another patent and goes, the patent's own S3 comes first and the
  // paper's S7 stays. Respacing "|  a |" or dropping a carriage return changes the text but leaves
  // the count at 0, so the count cannot be used to tell whether the text changed.
  const Row rows[] = {
      {"no patent table", "| a | b |\n|---|---|\n| CN112233445A | x |", "| a | b |\n|---|---|\n| CN112233445A | x |", 0, {}},
      {"header without separator", "| 专利号 |\n|CN112233445A|", "| 专利号 |\n|CN112233445A|", 0, {}},
      {"cell linked with its marker", header + "|CN112233445A [S3]|Battery|", header + "| " + linked + " [S3] | Battery |", 1, {}},
      {"paper marker kept, other patent's dropped", header + "| CN112233445A [S7] [S4] | x |",
       header + "| " + linked + " [S3] [S7] | x |", 1, {}},
      {"two search records give no label", header + "| CN998877665B | x |",
       header + "| [CN998877665B](https://v/b) | x |", 1, {"non_unique_marker_for_patent CN998877665B (table cell)"}},
      {"cell without number", header + "| **N/A** [S3] | x |", header + "| N/A | x |", 1, {}},
      {"rows rebuilt, a second separator and after-table lines stay", header + "|  a |\n|---|---|\nplain CN112233445A",
       header + "| a |\n|---|---|\nplain CN112233445A", 0, {}},
      {"carriage return normalised", header + "| " + linked + " [S3] | x |\r", header + "| " + linked + " [S3] | x |", 0, {}},
  };
  for (const Row& row : rows) {
    const PatentLinkRewrite got = rewrite_patent_table_links(row.input, sources);
    EXPECT_EQ(got.text, row.expected) << row.name;
    EXPECT_EQ(got.updated, row.updated) << row.name;
    EXPECT_EQ(got.unresolved, row.unresolved) << row.name;
  }
  // Unlike the Markdown pass, this one still works with an empty source list: the number stays as
  // plain text, its marker is removed and the missing URL is reported.
  const PatentLinkRewrite bare = rewrite_patent_table_links(header + "| CN112233445A [S3] | x |", {});
  EXPECT_EQ(bare.text, header + "| CN112233445A | x |");
  EXPECT_EQ(bare.unresolved, (std::vector<std::string>{"patent_url_missing_for_CN112233445A"}));
  // Two cards of one patent with different kinds do yield a label, here that of the search record
  // S1. List order alone does not settle it, because S4 and S8 above, of the same kind, yield
  // none.
  const std::vector<EvidenceCard> ranked{patent("S1", kNumber, "search_record", kLink),
                                         patent("S2", kNumber, "fetch_excerpt", kLink)};
  EXPECT_EQ(rewrite_patent_table_links(header + "| CN112233445A | x |", ranked).text,
            header + "| " + linked + " [S1] | x |");
}

TEST(PatentCitationReconcile, Cases) {
  // The patent cards carry no URL, since this pass matches numbers to labels and writes no links.
  const std::vector<EvidenceCard> sources{patent("S2", kNumber, "fetch_excerpt"), patent("S5", "CN998877665B", "fetch_excerpt"),
                                          paper("S7")};
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
    std::uint64_t repaired;
    std::vector<std::string> unresolved;
  };
  // A corrected marker goes right after the number, or behind the link when the number is a link
  // label, while a marker that was already right keeps its place at the end of the line. Markers
  // of other kinds of source survive in canonical form, so [s7, S9] becomes [S7,S9]. A line naming
  // two patents loses all its markers, counts 0 repairs and is quoted in its original form in the
  // message.
  const Row rows[] = {
      {"already right", "CN112233445A 提出了一种电池结构 [S2]", "CN112233445A 提出了一种电池结构 [S2]", 0, {}},
      {"other patent's marker", "CN112233445A 提出了一种电池结构 [S5]", "CN112233445A [S2] 提出了一种电池结构", 1, {}},
      {"web marker kept", "CN112233445A 提出了一种电池结构 [S7]", "CN112233445A [S2] 提出了一种电池结构 [S7]", 1, {}},
      {"kept marker canonical", "CN112233445A 提出了一种电池结构 [s7, S9]", "CN112233445A [S2] 提出了一种电池结构 [S7,S9]", 1, {}},
      {"two patents in a line", "CN112233445A vs CN998877665B [S7] [S2]", "CN112233445A vs CN998877665B", 0,
       {"ambiguous_patents_in_line: CN112233445A vs CN998877665B [S7] [S2]"}},
      {"link label marker", "[CN112233445A [S5]](x)", "[CN112233445A](x) [S2]", 1, {}},
      {"references section untouched", "## References\nCN112233445A [S5]", "## References\nCN112233445A [S5]", 0, {}},
      {"patent table untouched", "| 专利号 | t |\n|---|---|\n| CN112233445A [S5] | x |",
       "| 专利号 | t |\n|---|---|\n| CN112233445A [S5] | x |", 0, {}},
      {"ordinary row: only the mention's cell", "| CN112233445A [S5] | [S7] |", "| CN112233445A [S2] | [S7] |", 1, {}},
      {"CR LF and final break", "a\r\nb\r\n", "a\nb", 0, {}},
  };
  for (const Row& row : rows) {
    const PatentCitationRepair got = reconcile_patent_citations(row.input, sources);
    EXPECT_EQ(got.text, row.expected) << row.name;
    EXPECT_EQ(got.updated, row.repaired) << row.name;
    EXPECT_EQ(got.unresolved, row.unresolved) << row.name;
  }
  // Both cards fit the number equally well, so even the [S2] already in the text is removed, and
  // the message names both candidates.
  const std::vector<EvidenceCard> shared{patent("S2", kNumber, "search_record"), patent("S5", kNumber, "search_record")};
  const PatentCitationRepair tie = reconcile_patent_citations("CN112233445A is new [S2]", shared);
  EXPECT_EQ(tie.text, "CN112233445A is new");
  EXPECT_EQ(tie.unresolved, (std::vector<std::string>{"non_unique_marker_for_patent CN112233445A (candidates=S2,S5)"}));
  // Without a patent card the text comes back byte for byte, whereas the last row above loses its
  // carriage returns and final break.
  EXPECT_EQ(reconcile_patent_citations("a\r\nb\r\n", {paper("S1")}).text, "a\r\nb\r\n");
}

}  // namespace
}  // namespace halvet
