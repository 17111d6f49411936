// The answer source registry: labels, patent merges and the fallback card list.
#include <gtest/gtest.h>

#include "chat/evidence/source_registry.h"

namespace halvet {
namespace {

// Feeds hand-built evidence cards and citation units to the answer source registry and checks
// which of them end up as one entry and under which label. The builder turns ready units into
// entries and works from the cards when there is no lookup, while register_source_entry adds one
// card at a time to a registry the test holds. Merging rests on identity keys taken from patent
// ids, patent numbers and page addresses, so the tests vary the spelling of those and the order of
// arrival. Order matters throughout: an earlier source keeps its label when a later one joins it.
EvidenceCard patent_card(std::string id, std::optional<std::string> patent_id, std::string locator = "search_result") {
  EvidenceCard card;
  card.id = std::move(id);
  card.source_type = "patent";
  card.patent_id = std::move(patent_id);
  // Reads the id back from the card because the parameter has just been moved from. The address
  // and the claim below are built from this value, so "p1" gives "patent:p1" in each of the three.
  card.source_id = card.patent_id ? "patent:" + *card.patent_id : "web:x";
  card.source_title = "Lumetra patent result";
  card.url_or_path = "https://example.com/" + card.source_id;
  card.locator = std::move(locator);
  card.claim = "claim " + card.source_id;
  return card;
}

// Each unit gets the same address, so tests that need distinct pages must overwrite it. Patents
// with different ids stay apart in spite of the shared address.
ArtifactCitationUnit ready_unit(std::string id, std::string source_id, std::optional<std::string> patent_id) {
  ArtifactCitationUnit unit;
  unit.artifact_ref = "a1";
  unit.unit_id = std::move(id);
  unit.source_type = "patent";
  unit.source_id = std::move(source_id);
  unit.source_title = "T";
  unit.canonical_url_or_path = "https://example.com/x";
  unit.locator = "search_result";
  unit.claim_preview = "c";
  unit.citation_ready = true;
  unit.patent_id = std::move(patent_id);
  return unit;
}

TEST(SourceRegistry, UnitsMergeByPatentIdentity) {
  ArtifactLookup lookup;
  // The first two units differ in source id and in the case of the patent id, yet "A" and "a" are
  // one identity. The merged entry also gains the number that only the second unit carries.
  lookup.citation_units = {ready_unit("cu_0001", "patent:a", "A"), ready_unit("cu_0002", "pn:US1234567", "a"),
                           ready_unit("cu_0003", "patent:c", "C")};
  lookup.citation_units[1].patent_number = "US1234567";
  ArtifactCitationUnit not_ready = ready_unit("cu_0004", "patent:d", "D");
  not_ready.citation_ready = false;
  lookup.citation_units.push_back(not_ready);
  // The card "S9" leaves no trace in the result: once ready units exist, the entries come from
  // them and the cards are a fallback.
  const std::vector<EvidenceCard> registry = build_answer_source_registry({patent_card("S9", "z")}, &lookup);
  ASSERT_EQ(registry.size(), 2u);
  EXPECT_EQ(registry[0].id, "S1");
  EXPECT_EQ(registry[0].patent_number, "US1234567");
  // The third unit gets S2, not S3, because a unit that joins an existing entry on arrival uses up
  // no label.
  EXPECT_EQ(registry[1].id, "S2");
  EXPECT_EQ(registry[1].source_id, "patent:c");

  ArtifactLookup none_ready;
  none_ready.citation_units = {not_ready};
  EXPECT_EQ(build_answer_source_registry({}, &none_ready).size(), 0u);
  EXPECT_EQ(build_answer_source_registry({}, nullptr).size(), 0u);
}

TEST(SourceRegistry, FallbackCardsKeepFreeLabels) {
  auto labels = [](std::vector<std::string> ids) {
    std::vector<EvidenceCard> cards;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EvidenceCard card;
      card.id = ids[i];
      card.source_type = "web";
      // A distinct source id per card keeps them from merging, so each output label belongs to the
      // input at the same position.
      card.source_id = "web:" + std::to_string(i);
      cards.push_back(card);
    }
    std::vector<std::string> out;
    for (const EvidenceCard& card : build_answer_source_registry(cards, nullptr)) out.push_back(card.id);
    return out;
  };
  // A valid label is kept and blanks take the lowest free number: S2 is in use, so the blanks
  // become S1 and then S3.
  EXPECT_EQ(labels({"S2", "", ""}), (std::vector<std::string>{"S2", "S1", "S3"}));
  // Labels are settled in card order, not reserved ahead: the blank card takes S1 first, and the
  // card that asked for S1 has to move to S2.
  EXPECT_EQ(labels({"", "S1"}), (std::vector<std::string>{"S1", "S2"}));
  // Brackets, lower case and a leading zero are normalised, so "[s07]" is S7. The second S7 is
  // then taken and falls back to the lowest free label.
  EXPECT_EQ(labels({"[s07]", "S7"}), (std::vector<std::string>{"S7", "S1"}));
  EXPECT_EQ(labels({"S0", "T1", "S"}), (std::vector<std::string>{"S1", "S2", "S3"}));
}

TEST(SourceRegistry, MergesKeepTheEarliestLabelAndTheStrongestContent) {
  AnswerSourceRegistry registry;
  EvidenceCard capital = patent_card("S1", " US123ABC ");
  capital.source_type = "Patent";
  register_source_entry(registry, capital);
  register_source_entry(registry, patent_card("S2", std::nullopt));  // web-like source id, no keys matched
  // Same patent as the first card apart from case and blanks. Its "claims" locator outranks
  // "search_result", so its content takes over the entry while the label S1 stays.
  EvidenceCard claims = patent_card("S3", "us123abc", "claims");
  claims.source_title = "Real title";
  register_source_entry(registry, claims);
  ASSERT_EQ(registry.entries.size(), 2u);
  EXPECT_EQ(registry.entries[0].id, "S1");
  EXPECT_EQ(registry.entries[0].locator, "claims");
  EXPECT_EQ(registry.entries[0].source_title, "Real title");
  EXPECT_EQ(registry.entries[0].source_id, "patent:us123abc");
  ASSERT_TRUE(registry.entries[0].citation_support);
  // The search result locator that lost its place in the entry is still held here as citation
  // support.
  EXPECT_EQ(registry.entries[0].citation_support->locator, "search_result");

  AnswerSourceRegistry conflict;
  EvidenceCard first = patent_card("S1", "p1");
  first.patent_number = "US1234567";
  // A shared number does not join two entries whose patent ids differ. The third card has just the
  // number, which would fit either of them, and so stays a separate entry.
  EvidenceCard second = patent_card("S2", "p2");
  second.patent_number = "US1234567";
  EvidenceCard third = patent_card("S3", std::nullopt);
  third.source_id = "pn:us 1234567";
  register_source_entry(conflict, first);
  register_source_entry(conflict, second);
  register_source_entry(conflict, third);
  EXPECT_EQ(conflict.entries.size(), 3u);

  EvidenceCard query = patent_card("S1", std::nullopt);
  query.url_or_path = "https://v.example/d?x=1&patentId=AB12CD";
  EXPECT_EQ(source_dedup_keys(query), (std::vector<SourceIdentityKey>{{false, "ab12cd"}}));
  // The parameter name has to match as a whole; a longer name that merely ends in "patentid"
  // yields no key.
  query.url_or_path = "https://v.example/d?mypatentid=AB12CD";
  EXPECT_TRUE(source_dedup_keys(query).empty());
  EvidenceCard blank_prefix = patent_card("S1", std::nullopt);
  // A prefix with nothing after it must give no key, or unrelated cards with blank ids would
  // merge. The address is cleared so that it cannot supply one instead.
  blank_prefix.source_id = "patent:";
  blank_prefix.url_or_path = "";
  EXPECT_TRUE(source_dedup_keys(blank_prefix).empty());
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

// A label freed by a merge is never handed to a later source: each label names one source.
TEST(SourceRegistry, ALabelFreedByAMergeIsNotReused) {
  ArtifactLookup lookup;
  ArtifactCitationUnit a = ready_unit("cu_0001", "patent:x1", "X1");
  ArtifactCitationUnit b = ready_unit("cu_0002", "pn:US1234567", std::nullopt);
  b.patent_number = "US1234567";
  ArtifactCitationUnit c = ready_unit("cu_0003", "url:https://c.example/page", std::nullopt);
  c.source_type = "web";
  c.canonical_url_or_path = "https://c.example/page";
  // Carries both the id of a and the number of b, so it ties the two entries together. They
  // collapse into S1 and S2 falls free.
  ArtifactCitationUnit d = ready_unit("cu_0004", "patent:x1", "X1");
  d.patent_number = "US1234567";
  ArtifactCitationUnit e = c;
  e.unit_id = "cu_0005";
  e.source_id = "url:https://e.example/page";
  e.canonical_url_or_path = "https://e.example/page";
  lookup.citation_units = {a, b, c, d, e};
  const std::vector<EvidenceCard> registry = build_answer_source_registry({}, &lookup);
  ASSERT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry[0].id, "S1");
  EXPECT_EQ(registry[0].patent_id, "X1");
  EXPECT_EQ(registry[0].patent_number, "US1234567");
  EXPECT_EQ(registry[1].id, "S3");
  EXPECT_EQ(registry[1].url_or_path, "https://c.example/page");
  // S4 although S2 is free: handing S2 out again would make an earlier mention of it point to
  // another source.
  EXPECT_EQ(registry[2].id, "S4");
  EXPECT_EQ(registry[2].url_or_path, "https://e.example/page");
}

// A fetched page and an excerpt of its saved copy are one source; two pages are two.
TEST(SourceRegistry, PagesMergeByAddress) {
  auto page = [](std::string id, std::string kind, std::string url) {
    EvidenceCard card;
    card.id = std::move(id);
    card.source_type = "web";
    card.source_id = "url:" + url;
    card.url_or_path = url;
    card.canonical_url = url;
    card.evidence_kind = std::move(kind);
    card.claim = "c";
    return card;
  };
  // The first two addresses differ in host case and a trailing slash and count as one page. The
  // last two are identical, source id included, but differ in evidence kind.
  const std::vector<EvidenceCard> registry =
      build_answer_source_registry({page("S1", "web_page", "http://h.example/page"),
                                    page("S2", "files_snippet", "http://H.example/page/"),
                                    page("S3", "web_page", "http://h.example/other"),
                                    page("S4", "web_result", "http://h.example/other")},
                                   nullptr);
  ASSERT_EQ(registry.size(), 3u);
  EXPECT_EQ(registry[0].id, "S1");
  EXPECT_EQ(registry[1].id, "S3");
  EXPECT_EQ(registry[2].id, "S4");  // a search result row is no page read
}

}  // namespace
}  // namespace halvet
