// Evidence capture from tool results: the extractor each result reaches, the cards of each
// kind, the row limits and the citation units with their artifact provenance.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat/evidence/document_attribution.h"
#include "chat/evidence/evidence_capture.h"
#include "chat/evidence/source_identity.h"
#include "chat/evidence/source_registry.h"
#include "documents/documents.h"
#include "infra/crypto.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
// These tests feed tool payloads to the evidence extractors and check the cards and citation units
// that come back. Some call the extractor for one payload shape directly, with this fixed capture
// time. Others go through extract_evidence_cards or capture_tool_evidence, which pick the
// extractor, attach the artifact's provenance and, for units, number them. The last test carries
// units on into a lookup and builds the answer's source registry from them.
constexpr std::string_view kAt = "2026-12-29T10:00:00+00:00";

// Only rows with an even index get a link, and rows without one give no card. So search_payload(3)
// yields two cards, from rows 0 and 2.
Json search_payload(std::size_t rows) {
  Json results = Json::array();
  for (std::size_t i = 0; i < rows; ++i) {
    Json row{{"source", "patent"}, {"patent_id", "P" + std::to_string(i)}, {"title", "T" + std::to_string(i)}};
    if (i % 2 == 0) row["url"] = "https://example.com/p" + std::to_string(i);
    results.push_back(row);
  }
  return Json{{"results", results}, {"returned_count", rows}};
}

TEST(EvidenceCapture, RowLimitSetting) {
  // A value below the minimum is not raised to it but replaced by the default: 15 gives 120, while
  // 20 is accepted. A plus sign and outer blanks are allowed. Negative, empty, non-numeric and
  // overflowing values also give 120.
  const std::pair<std::optional<std::string_view>, std::uint64_t> rows[] = {
      {std::nullopt, 120}, {"15", 120}, {"+50", 50}, {" 300 ", 300}, {"-5", 120},
      {"abc", 120},        {"", 120},   {"+", 120},  {"20", 20},     {"99999999999999999999999", 120}};
  for (const auto& [value, expected] : rows)
    EXPECT_EQ(parse_evidence_max_per_search(value), expected) << (value ? *value : "unset");
}

TEST(EvidenceCapture, SearchRowsStopAtTheLimitCountingSkippedRows) {
  // The limit counts rows read, not cards made. Of 500 rows, 0 to 119 are read, and the last even
  // one among them is 118.
  const std::vector<EvidenceCard> cards = cards_from_search_rows(search_payload(500), kAt, 120);
  ASSERT_EQ(cards.size(), 60u);  // every other row of the first 120 has a link
  EXPECT_EQ(cards.back().source_id, "patent:p118");
  const EvidenceCard& first = cards.front();
  EXPECT_EQ(first.claim, "Lumetra search match");
  EXPECT_EQ(first.locator, "search_result");
  EXPECT_EQ(first.evidence_kind, "search_record");
  EXPECT_FLOAT_EQ(first.confidence, 0.84F);
  // The hash joins the lowercased source id, the title and the claim, so a change to any of them
  // changes it.
  EXPECT_EQ(first.snippet_hash, "sha256:" + sha256_hex("patent:p0|T0|Lumetra search match"));

  // The row calls itself web, yet this extractor types the card as a patent. Without a patent id
  // the source id falls back to the address, and a missing title gets a default.
  const Json web_row{{"results", Json::array({Json{{"source", "web"}, {"url", "https://x.example/a"}}})}};
  const std::vector<EvidenceCard> web = cards_from_search_rows(web_row, kAt, 120);
  ASSERT_EQ(web.size(), 1u);
  EXPECT_EQ(web[0].source_type, "patent");
  EXPECT_EQ(web[0].source_id, "url:https://x.example/a");
  EXPECT_EQ(web[0].source_title, "Lumetra patent result");
}

TEST(EvidenceCapture, FetchRows) {
  // The first two rows are failures, one by its flag and one by a status that is trimmed and
  // matched in any case, so five rows give three cards.
  const Json payload{{"results", Json::array({
                                     Json{{"success", false}, {"url", "https://a.example"}},
                                     Json{{"status", " Failed "}, {"url", "https://a.example"}},
                                     Json{{"session_file_path", "/s/p.md"}},
                                     Json{{"preview", "first line\r\nsecond"}, {"source_kind", "news"},
                                          {"url", "https://www.reuters.com/a"}, {"sections", {"Intro"}}},
                                     Json{{"source_identity", "patent:  ABC9 "}, {"file_path", "/s/q.md"}},
                                 })}};
  const std::vector<EvidenceCard> cards = cards_from_fetch_rows(payload, kAt);
  ASSERT_EQ(cards.size(), 3u);
  const EvidenceCard& saved = cards[0];
  EXPECT_EQ(saved.url_or_path, "/s/p.md");
  EXPECT_EQ(saved.source_type, "patent");
  // With no address or identity, the id is the first 12 hex digits of the path's digest, which
  // gives the same file the same id each time.
  EXPECT_EQ(saved.source_id, "doc:" + sha256_hex("/s/p.md").substr(0, 12));
  EXPECT_EQ(saved.claim, "Fetched and saved source at /s/p.md");
  EXPECT_EQ(saved.evidence_kind, "fetch_record");
  EXPECT_EQ(saved.source_title, "Fetched patent markdown");
  EXPECT_EQ(saved.locator, "document");
  // A saved path can stand in for the link, but it is not offered as a canonical address.
  EXPECT_EQ(saved.canonical_url, std::nullopt);
  const EvidenceCard& news = cards[1];
  // The claim is the first line of the preview, without its carriage return.
  EXPECT_EQ(news.claim, "first line");
  EXPECT_EQ(news.evidence_kind, "fetch_excerpt");
  EXPECT_EQ(news.source_type, "news");
  // The section name serves as the locator; the row without sections above got the general word
  // document.
  EXPECT_EQ(news.locator, "Intro");
  EXPECT_EQ(news.source_id, "url:https://www.reuters.com/a");
  // Only the outer blanks of the identity are trimmed here, so the inner blanks and the capitals
  // survive. The patent id taken from it is trimmed and lowercased.
  EXPECT_EQ(cards[2].source_id, "patent:  ABC9");
  EXPECT_EQ(cards[2].patent_id, "abc9");
  EXPECT_EQ(cards[2].source_type, "patent");
}

TEST(EvidenceCapture, PatentToolRows) {
  // The third row repeats ID1 in another case, so it is dropped and the first one stays.
  const Json payload{{"data", Json::array({Json{{"pn", "us 1234567"}}, Json{{"patent_id", "ID1"}},
                                           Json{{"patent_id", "id1"}, {"title", "dup"}}})}};
  // The end of the tool name, get_claims, decides the claim text, the locator and the evidence
  // kind. The server prefix in front of it does not get in the way.
  const std::vector<EvidenceCard> cards = cards_from_patent_tool_rows("mcp_lumetra__get_claims", payload, kAt);
  ASSERT_EQ(cards.size(), 2u);
  // The number loses its blank and is put in capitals before it is used in the id and the title.
  EXPECT_EQ(cards[0].source_id, "pn:US1234567");
  EXPECT_EQ(cards[0].source_title, "Lumetra patent US1234567");
  EXPECT_EQ(cards[0].claim, "Lumetra patent claims for US1234567");
  EXPECT_EQ(cards[0].locator, "claims");
  EXPECT_EQ(cards[0].evidence_kind, "fetch_excerpt");
  EXPECT_FLOAT_EQ(cards[0].confidence, 0.9F);
  EXPECT_EQ(cards[1].source_id, "patent:id1");

  // The publication reference is joined from country, number and kind to CN114514810A, and it
  // takes precedence over the row's own pn. The Chinese abstract is chosen although the English
  // one comes first. The Chinese title is blank, so the English title is used.
  const Json biblio_row{{"pn", "US1"},
                        {"bibliographic_data",
                         {{"publication_reference", {{"country", "CN"}, {"doc_number", "114514810"}, {"kind", "A"}}},
                          {"abstracts", Json::array({Json{{"lang", "en"}, {"text", "english"}},
                                                     Json{{"lang", "CN"}, {"text", "chinese"}}})},
                          {"invention_title", Json::array({Json{{"lang", "cn"}, {"text", " "}},
                                                           Json{{"lang", "en"}, {"text", "Title EN"}}})}}}};
  // The outer results list is empty, so the rows have to be found inside structuredContent.
  const Json nested{{"results", Json::array()}, {"structuredContent", {{"results", Json::array({biblio_row})}}}};
  const std::vector<EvidenceCard> from_nested = cards_from_patent_tool_rows("lumetra_search_patents", nested, kAt);
  ASSERT_EQ(from_nested.size(), 1u);
  EXPECT_EQ(from_nested[0].patent_number, "CN114514810A");
  EXPECT_EQ(from_nested[0].claim, "chinese");
  EXPECT_EQ(from_nested[0].source_title, "Title EN");
  // A search match carries less confidence than the claims read above, 0.84 against 0.9.
  EXPECT_FLOAT_EQ(from_nested[0].confidence, 0.84F);
  // This payload gave two cards above, but a tool name without a recognised action gives none.
  EXPECT_TRUE(cards_from_patent_tool_rows("lumetra_misc", payload, kAt).empty());
}

TEST(EvidenceCapture, WebResultCards) {
  std::vector<WebResultRow> rows;
  // Three rows give four cards. The first two give one each, and the third gives one for each of
  // its two references and none for itself.
  for (const Json& row : {Json{{"title", "Only title"}, {"url", "https://a.example"}},
                          Json{{"url", "https://b.example"}, {"snippet", "B text"}},
                          Json{{"snippet", "row text"},
                               {"references", Json::array({Json{{"url", "https://r.example"}},
                                                           Json{{"url", "https://s.example"}, {"excerpt", "quote"},
                                                                {"name", "S"}}})}}})
    rows.push_back(*read_web_result_row(row));
  const std::vector<EvidenceCard> cards = web_result_cards(rows, kAt);
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].locator, "result");
  EXPECT_EQ(cards[0].claim, "Only title");
  EXPECT_EQ(cards[0].source_title, "Only title");
  // A row without a title shows its address instead.
  EXPECT_EQ(cards[1].source_title, "https://b.example");
  // The first reference has no excerpt of its own, so it borrows the snippet of the row that
  // contains it.
  EXPECT_EQ(cards[2].claim, "row text");
  EXPECT_EQ(cards[2].locator, "reference");
  EXPECT_EQ(cards[3].source_title, "S");
  // One digest serves twice: its first 12 digits form the source id and the whole of it the
  // snippet hash. The same address with another quote is therefore another source id.
  const std::string digest = sha256_hex("web_result|https://s.example|quote");
  EXPECT_EQ(cards[3].source_id, "web:" + digest.substr(0, 12));
  EXPECT_EQ(cards[3].snippet_hash, "sha256:" + digest);
  EXPECT_FLOAT_EQ(cards[3].confidence, 0.7F);
}

TEST(EvidenceCapture, UnitsCarryTheArtifactAndCardOrder) {
  const Json arguments = Json::object();
  // The blanks around the session id, and around the artifact ref below, must be gone from the
  // refs and the locator.
  const EvidenceSession session{" s-1 ", fs::path("/nowhere")};
  // The tool is named files, but the payload holds search results, and that shape leads it to the
  // search extractor.
  const std::vector<ArtifactCitationUnit> units =
      capture_tool_evidence(session, {"files", arguments}, search_payload(3), " a-1 ");
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[0].unit_id, "cu_0001");
  // Units are numbered by card and not by row: row 1 has no link, so row 2 becomes cu_0002.
  EXPECT_EQ(units[1].unit_id, "cu_0002");
  EXPECT_EQ(units[0].unit_kind, ArtifactCitationUnitKind::search_record);
  EXPECT_TRUE(units[0].citation_ready);
  EXPECT_EQ(units[0].read_target.artifact_ref, "a-1");
  EXPECT_EQ(units[0].artifact_source, "wire_result");
  EXPECT_EQ(units[0].artifact_locator, "session://s-1/tool_results/a-1");

  // A blank artifact ref counts as none, so both the ref and the locator stay unset, while the
  // artifact source is still filled in.
  std::vector<EvidenceCard> blank = extract_evidence_cards(session, {"files", arguments}, search_payload(1), "  ");
  ASSERT_EQ(blank.size(), 1u);
  EXPECT_EQ(blank[0].artifact_ref, std::nullopt);
  EXPECT_EQ(blank[0].artifact_locator, std::nullopt);
  EXPECT_EQ(blank[0].artifact_source, "wire_result");
  // An action with an empty payload matches no extractor and gives an empty list instead of an
  // error.
  EXPECT_TRUE(capture_tool_evidence(session, {"files", Json{{"action", "read"}}}, Json::object(), "a").empty());
}

// A files excerpt of a fetched document is attributed to the search row that led to it.
TEST(EvidenceCapture, FilesExcerptsAttributedThroughPersistedSearches) {
  testing::TempDir session;
  const fs::path doc = session.path() / "downloads" / "doc.md";
  fs::create_directories(doc.parent_path());
  std::ofstream(doc) << "text";
  DocumentMetadata metadata;
  // The metadata writes the number with a blank and in capitals, the search rows without either.
  // Both must be normalised before the document can be matched to its search.
  metadata.patent_number = "US 1234567";
  metadata.url = "https://fetched.example/doc";
  ASSERT_TRUE(write_document_metadata(doc, metadata));
  // Both searches found the same patent. The folder with the later time stamp has to win, and its
  // link also has to replace the address stored in the document's metadata.
  for (const auto& [folder, url] : {std::pair{"web/search/20261229T100000.000Z_a", "https://early.example/p"},
                                    std::pair{"web/search/20261229T110000.000Z_b", "https://late.example/p"}}) {
    fs::create_directories(session.path() / "downloads" / folder);
    std::ofstream(session.path() / "downloads" / folder / "results.ndjson")
        << Json{{"patent_number", "us1234567"}, {"url", url}}.dump() << "\n";
  }
  const Json arguments{{"action", "GREP"}, {"pattern", "claim"}};
  const Json payload{{"matches", Json::array({Json{{"file", "downloads/doc.md"}, {"content", " x "}, {"line", 12}}})}};
  const std::vector<EvidenceCard> cards = cards_from_files_excerpts(session.path(), arguments, payload, kAt);
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].url_or_path, "https://late.example/p");
  EXPECT_EQ(cards[0].source_id, "pn:US1234567");
  EXPECT_EQ(cards[0].source_type, "patent");
  EXPECT_EQ(cards[0].source_title, "doc.md");
  EXPECT_EQ(cards[0].claim, "L12: x");
  // The card's locator names the document as well as the pattern. The hash below uses only
  // grep:claim, so it does not change with the folder the session lives in.
  EXPECT_EQ(cards[0].locator, "grep:claim @ " + doc.string());
  EXPECT_EQ(cards[0].snippet_hash, "sha256:" + sha256_hex("pn:US1234567|grep:claim|L12: x"));
  EXPECT_EQ(cards[0].evidence_kind, "files_snippet");

  // Without its metadata the document cannot be tied to a source, so there is no card, even though
  // the search rows are still on disk.
  fs::remove(document_metadata_path(doc));
  EXPECT_TRUE(cards_from_files_excerpts(session.path(), arguments, payload, kAt).empty());
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

// A page web_fetch read or downloaded is one source, labelled like any other; two fetches of
// one address are one registry entry.
TEST(EvidenceCapture, FetchedPagesAreSources) {
  // The folder does not exist; these cards come from the payload alone.
  const EvidenceSession session{"s-1", fs::path("/nowhere")};
  // The blank first section and the blank lines of the preview are passed over, so the title is
  // Lighthouse Facts and the claim is the first line with text. Null patent fields count as
  // absent, which leaves the type web.
  const Json read{{"success", true},
                  {"url", "http://127.0.0.1:8080/Page.html"},
                  {"cached", false},
                  {"patent_id", nullptr},
                  {"patent_number", nullptr},
                  {"file_path", "/s/downloads/page.md"},
                  {"sections", Json::array({"  ", "Lighthouse Facts", "History"})},
                  {"preview", "\n  \nThe lighthouse is 42 metres tall.\nIt was first lit in 1871."}};
  // A download has neither sections nor preview, so the title falls back to the address and the
  // claim names the saved path.
  const Json saved{{"success", true},
                   {"url", "https://news.example.com/a.pdf"},
                   {"saved_to_ref", "downloads/a.pdf"},
                   {"saved_to", "/s/downloads/a.pdf"},
                   {"size_bytes", 10}};
  // The patent fields set the card's patent id and number, but the source id still comes from the
  // address, like that of any other fetched page.
  const Json patent{{"success", true},
                    {"url", "https://patents.google.com/patent/US1234567B2/en"},
                    {"patent_id", "US1234567B2"},
                    {"patent_number", "US 1234567 B2"},
                    {"file_path", "/s/downloads/US1234567B2.md"},
                    {"sections", Json::array()},
                    {"preview", ""}};
  // The payload is held by reference, so the three objects above must outlive the table. The name
  // appears only in failure messages.
  struct Row {
    const char* name;
    const Json& payload;
    std::string type, source_id, title, claim;
  };
  const Row rows[] = {
      {"reading mode", read, "web", "url:http://127.0.0.1:8080/page.html", "Lighthouse Facts",
       "The lighthouse is 42 metres tall."},
      {"download mode", saved, "news", "url:https://news.example.com/a.pdf", "https://news.example.com/a.pdf",
       "Fetched and saved source at /s/downloads/a.pdf"},
      {"patent page", patent, "patent", "url:https://patents.google.com/patent/us1234567b2/en",
       "https://patents.google.com/patent/US1234567B2/en", "Fetched and saved source at /s/downloads/US1234567B2.md"},
  };
  for (const Row& row : rows) {
    const std::vector<EvidenceCard> cards = extract_evidence_cards(session, {"web_fetch", Json::object()}, row.payload, "a-1");
    ASSERT_EQ(cards.size(), 1u) << row.name;
    const EvidenceCard& card = cards[0];
    EXPECT_EQ(card.source_type, row.type) << row.name;
    EXPECT_EQ(card.source_id, row.source_id) << row.name;
    EXPECT_EQ(card.source_title, row.title) << row.name;
    EXPECT_EQ(card.claim, row.claim) << row.name;
    // The link keeps the spelling of the payload, while the source id checked above is the
    // lowercased form used for comparison.
    EXPECT_EQ(card.url_or_path, row.payload["url"].get<std::string>()) << row.name;
    EXPECT_EQ(card.canonical_url, row.payload["url"].get<std::string>()) << row.name;
    EXPECT_EQ(card.evidence_kind, "web_page") << row.name;
    EXPECT_EQ(card.locator, "page") << row.name;
    EXPECT_EQ(card.artifact_ref, "a-1") << row.name;
  }
  // The index applies to a temporary vector, so the card is copied out before that vector is
  // destroyed.
  const EvidenceCard patent_card = extract_evidence_cards(session, {"web_fetch", Json::object()}, patent, "a")[0];
  EXPECT_EQ(patent_card.patent_id, "us1234567b2");
  EXPECT_EQ(patent_card.patent_number, "US1234567B2");

  // Success must be the boolean true: the string "true" is refused, and so are a missing address
  // and a payload that is not an object.
  for (const Json& refused : {Json{{"success", false}, {"url", "http://a.example"}}, Json{{"success", true}},
                              Json{{"success", "true"}, {"url", "http://a.example"}}, Json::array()})
    EXPECT_TRUE(extract_evidence_cards(session, {"web_fetch", Json::object()}, refused, "a").empty()) << refused.dump();

  // Two fetches of one address: two units, one source.
  std::vector<ArtifactCitationUnit> units = capture_tool_evidence(session, {"web_fetch", Json::object()}, read, "a-1");
  // The address differs in case and has a trailing slash, yet both spellings must lead to the same
  // source id.
  Json again = read;
  again["url"] = "http://127.0.0.1:8080/page.html/";
  // The loop variable is a plain reference, so each unit can be moved out of the returned vector,
  // which lives until the loop ends.
  for (ArtifactCitationUnit& unit : capture_tool_evidence(session, {"web_fetch", Json::object()}, again, "a-2"))
    units.push_back(std::move(unit));
  ASSERT_EQ(units.size(), 2u);
  // The units are put in directly, without record_tool_result_sources, so the lookup has no cards
  // yet. The registry has to group the units by source and give out the label itself.
  ArtifactLookup lookup;
  lookup.citation_units = units;
  const std::vector<EvidenceCard> registry = build_answer_source_registry({}, &lookup);
  // Two units with different artifacts but one source id merge into a single entry, which takes
  // the first label.
  ASSERT_EQ(registry.size(), 1u);
  EXPECT_EQ(registry[0].id, "S1");
  EXPECT_EQ(registry[0].source_title, "Lighthouse Facts");
}

}  // namespace
}  // namespace halvet
