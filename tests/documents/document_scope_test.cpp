// The document scope patterns and the keys and links found in a text.
#include "documents/document_scope.h"

#include <gtest/gtest.h>

#include "documents/document_links.h"

namespace halvet {
namespace {

// The loop turns each index from 0 up to kScopePatternCount into a ScopePattern, so the
// enumerators have to run from zero without gaps. A pattern added inside that range is covered
// here without a new line.
TEST(ScopePatterns, AllThirteenCompileUnderTheirLabels) {
  for (std::size_t i = 0; i < kScopePatternCount; ++i) {
    const auto pattern = static_cast<ScopePattern>(i);
    SCOPED_TRACE(scope_pattern_label(pattern));
    EXPECT_TRUE(Regex::compile(scope_pattern_source(pattern))) << scope_pattern_source(pattern);
    // Ties the two lookups together: the regex held for a pattern must report the very source text
    // listed for it, so a mix-up between two patterns fails here even though both compile.
    EXPECT_EQ(scope_regex(pattern).pattern(), scope_pattern_source(pattern));
  }
  EXPECT_EQ(scope_pattern_label(ScopePattern::url), "url regex");
}

// Patterns are tested one by one because a text may fit several: "prior art search" matches three
// of them, and "也查中国专利" is a scope refinement but no jurisdiction hint. Small differences decide
// some rows. "查 CN 专利" gives a jurisdiction hint while "查CN专利" does not, since the code must stand
// apart from the Chinese characters, and "A vs. B" compares only with its full stop.
TEST(ScopePatterns, VocabularyCases) {
  struct Case {
    ScopePattern pattern;
    std::string_view text;
    bool expected;
  };
  const Case cases[] = {
      {ScopePattern::follow_up_reference, "看图3", true},
      {ScopePattern::follow_up_reference, "see Fig. 2", true},
      {ScopePattern::follow_up_reference, "in this patent", true},
      {ScopePattern::follow_up_reference, "这篇", true},
      {ScopePattern::follow_up_continuation, "这篇", true},
      {ScopePattern::follow_up_continuation, "claim 3", true},
      {ScopePattern::follow_up_continuation, "权利要求1", true},
      {ScopePattern::follow_up_scope_refinement, "also check US", true},
      {ScopePattern::jurisdiction_hint, "also check US", true},
      {ScopePattern::follow_up_scope_refinement, "也查中国专利", true},
      {ScopePattern::jurisdiction_hint, "也查中国专利", false},
      {ScopePattern::jurisdiction_hint, "查CN专利", false},
      {ScopePattern::jurisdiction_hint, "查 CN 专利", true},
      {ScopePattern::compare, "A vs. B", true},
      {ScopePattern::compare, "A vs B", false},
      {ScopePattern::search_expand, "prior art search", true},
      {ScopePattern::patent_paper_retrieval, "prior art search", true},
      {ScopePattern::patent_stats, "prior art search", true},
      {ScopePattern::public_web_hint, "motor specs", true},
      {ScopePattern::public_web_hint, "camera specification sheet", true},
      {ScopePattern::public_web_hint, "marketing", true},
      {ScopePattern::explicit_web_search, "GOOGLE it", true},
      {ScopePattern::explicit_web_search, "look it up", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scope_pattern_matches(c.pattern, c.text), c.expected) << scope_pattern_label(c.pattern) << ": " << c.text;
  }
}

// Both halves must be present in one text. "EP only" names an office without asking for more, and
// the first row asks for more without naming an office. The office code may be in lower case, and
// blank or empty text never matches.
TEST(DocumentScopePattern, NeedsRefinementAndAnOfficeAsAWord) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  const Case cases[] = {
      {"Please also check the related filings", false},  // refinement without an office
      {"Please also check the related filings in EP", true},
      {"also check ep", true},
      {"include US filings too", true},
      {"also check the EPIC database", false},  // the code inside a word is no office
      {"还要查一下 JP 的", true},
      {"EP only", false},
      {"   ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(matches_document_scope_pattern(c.text), c.expected) << c.text;
}

// The value runs from the equals sign to the next ampersand and is trimmed, but not decoded:
// "a%2Db" and "a+b" come back unchanged, and "#top" stays attached. The name is case-sensitive and
// may be the tail of a longer one, as in xpaperId.
TEST(UrlQueryParam, FirstOccurrenceAsWritten) {
  struct Case {
    std::string_view text;
    std::string_view name;
    // An empty value counts as absent. With "paperId=&paperId=later" the first occurrence settles
    // the result, so the search does not go on to "later".
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"https://x.test/?a=1&paperId=abc123&b=2", "paperId", "abc123"},
      {"https://x.test/?a=1&paperId=abc123&b=2", "paperid", std::nullopt},
      {"https://x.test/?paperId", "paperId", std::nullopt},
      {"https://x.test/?paperId=&paperId=later", "paperId", std::nullopt},
      {"https://x.test/?paperId=", "paperId", std::nullopt},
      {"https://x.test/?paperId=abc#top", "paperId", "abc#top"},
      {"https://x.test/?paperId=a%2Db", "paperId", "a%2Db"},
      {"https://x.test/?xpaperId=v", "paperId", "v"},
      {"https://x.test/?paperId= a+b &c", "paperId", "a+b"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_query_param(c.text, c.name), c.expected) << c.text;
}

// Patent numbers are stored in upper case and paper ids in lower case, while links keep their
// spelling. Ids from prose come before ids from links, so abcdef12-3456 precedes zzz9 although the
// link stands first in the text.
TEST(DocumentKeys, NumbersIdsAndLinksOfAText) {
  struct Case {
    std::string name;
    std::string text;
    // The braces list patent numbers, paper ids and links, in that order.
    DocumentKeys expected;
  };
  const Case cases[] = {
      {"number", "see US1234567B2 please", {{"US1234567B2"}, {}, {}}},
      {"lower-case number", "see us1234567b2", {{"US1234567B2"}, {}, {}}},
      {"comma and blank", "US1234567B2, EP1234567A1", {{"US1234567B2", "EP1234567A1"}, {}, {}}},
      {"comma alone", "US1234567B2,EP1234567A1", {{"US1234567B2"}, {}, {}}},
      {"paper id in prose", "paperId: ABCDEF12-3456", {{}, {"abcdef12-3456"}, {}}},
      {"link with paper id",
       "read https://papers.test/view?paperId=ABC123 now",
       {{}, {"abc123"}, {"https://papers.test/view?paperId=ABC123"}}},
      {"prose ids before link ids",
       "https://p.test/?paperId=ZZZ9 and paperId=abcdef12-3456",
       {{}, {"abcdef12-3456", "zzz9"}, {"https://p.test/?paperId=ZZZ9"}}},
      {"full stop and comma kept", "at https://a.test/x. and https://b.test/y, ok",
       {{}, {}, {"https://a.test/x.", "https://b.test/y,"}}},
      {"closing marks end a link", "(https://a.test/x) [https://b.test/y] \"https://c.test/z\" <https://d.test/w>",
       {{}, {}, {"https://a.test/x", "https://b.test/y", "https://c.test/z", "https://d.test/w"}}},
      {"capital scheme", "HTTPS://a.test/x", {{}, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop because extraction adds to what the struct already holds; a shared
    // one would carry keys from row to row.
    DocumentKeys keys;
    extract_document_keys(c.text, keys);
    EXPECT_EQ(keys, c.expected);
    // No set of seen keys is passed in, so the function must recognise the keys already in the
    // struct.
    extract_document_keys(c.text, keys);  // a second run adds nothing
    EXPECT_EQ(keys, c.expected);
  }
}

// Comparison ignores case and the spelling listed first stays, so AbC123 is not replaced by
// abc123. The link is still added, because its query makes it differ from the listed one by more
// than case.
TEST(DocumentKeys, ListedKeysAreNotAddedAgainInAnotherCase) {
  DocumentKeys keys{{"US1234567B2"}, {"AbC123"}, {"https://A.test/x"}};
  extract_document_keys("us1234567b2 https://a.test/x?paperId=abc123", keys);
  EXPECT_EQ(keys.patent_numbers, std::vector<std::string>{"US1234567B2"});
  EXPECT_EQ(keys.paper_ids, std::vector<std::string>{"AbC123"});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(keys.urls, (std::vector<std::string>{"https://A.test/x", "https://a.test/x?paperId=abc123"}));

  std::vector<std::string> list{"Key"};
  SeenKeys seen;
  // Seeding comes before the first push, so that "  KEY ", once trimmed and compared without case,
  // is known as a duplicate of "Key". Blank input is dropped, and " other " is stored trimmed.
  seed_seen_keys(list, seen);
  push_unique_key(list, seen, "  KEY ");
  push_unique_key(list, seen, "   ");
  push_unique_key(list, seen, " other ");
  EXPECT_EQ(list, (std::vector<std::string>{"Key", "other"}));
}

// A link qualifies through a non-empty patentId or paperId on any of these hosts, or through the
// patent page prefix in any case. A /patent/ path on another host is not enough.
TEST(DocumentLinks, PatentOrPaperLink) {
  EXPECT_TRUE(is_patent_or_paper_link("https://x.test/?patentId=US1"));
  EXPECT_TRUE(is_patent_or_paper_link("https://x.test/?paperId=abc"));
  EXPECT_TRUE(is_patent_or_paper_link("https://Patents.Google.com/patent/US1234567B2/en"));
  EXPECT_FALSE(is_patent_or_paper_link("https://x.test/?patentId="));
  EXPECT_FALSE(is_patent_or_paper_link("https://example.test/patent/US1"));
  EXPECT_EQ(kPatentPagePrefix.size(), 26u);
}

}  // namespace
}  // namespace halvet
