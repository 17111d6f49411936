// Source identities: patent numbers, keys, viewer links, canonical URLs and source classes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "chat/evidence/source_identity.h"

namespace halvet {
namespace {

// Fixes how different spellings of one source come down to one identity, and how a URL is sorted
// into patent, paper, news or web. Numbers, links and URLs are first brought to a normal form, and
// the key functions put a prefix such as "pn:" or "url:" before it. Input without a usable
// identity gives no key at all, so that unrelated sources do not meet under an empty one.
TEST(SourceIdentity, PatentNumbers) {
  // Blanks, hyphens and underscores are dropped and letters upper-cased, but a slash or a
  // non-ASCII byte makes the whole number invalid. One literal is split in two because a hex
  // escape would otherwise swallow the digits after it.
  const std::pair<std::string, std::optional<std::string>> rows[] = {
      {"  us-2020_0123456 a1 ", "US20200123456A1"},
      {"EP 1 234 567", "EP1234567"},
      {"123456", std::nullopt},
      {"US2020/0123456", std::nullopt},
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97", std::nullopt},
      {"US\xC2\xA0" "1234567", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [input, expected] : rows) EXPECT_EQ(normalize_patent_number(input), expected) << input;
}

TEST(SourceIdentity, ViewerLinksAndCanonicalUrls) {
  const std::string host = patent_viewer_host();
  const std::string upper = "HTTPS://" + host + "/Doc/PN1";
  // The viewer's suffix is cut without regard to case, and a slash left before "?" goes with it,
  // while a longer path such as "/abc" stays. Another host or scheme keeps the suffix.
  const std::pair<std::string, std::string> links[] = {
      {"   ", ""},
      {upper + "#/FullText'Figures", upper + "#/fullText"},
      {"https://" + host + "/d#/fullText'figures/?a=1", "https://" + host + "/d#/fullText?a=1"},
      {"https://" + host + "/d#/fullText'figures/abc", "https://" + host + "/d#/fullText/abc"},
      {" https://" + host + "/d ", "https://" + host + "/d"},
      {" https://other.example/d#/fullText'figures ", "https://other.example/d#/fullText'figures"},
      {"ftp://" + host + "/d#/fullText'figures", "ftp://" + host + "/d#/fullText'figures"},
  };
  for (const auto& [input, expected] : links) EXPECT_EQ(patent_viewer_link(input), expected) << input;

  EXPECT_EQ(canonical_source_url("  https://Example.COM/Path/A//  "), "https://example.com/path/a");
  // A URL made of slashes alone shrinks to nothing, so the next check expects no key instead of a
  // bare "url:".
  EXPECT_EQ(canonical_source_url("///"), "");
  EXPECT_EQ(url_key("///"), std::nullopt);
  EXPECT_EQ(canonical_source_url("C:\\Docs\\A.pdf"), "c:\\docs\\a.pdf");
  EXPECT_EQ(patent_key("  ABC-123 "), "patent:abc-123");
  EXPECT_EQ(paper_key(""), std::nullopt);
  EXPECT_EQ(patent_number_key("ep 1234567"), "pn:EP1234567");
  EXPECT_EQ(url_key("https://A.example/x/"), "url:https://a.example/x");
}

TEST(SourceIdentity, SourceClasses) {
  // Signs of a patent are weighed before those of news: a news host with "/patent/" in its path is
  // a patent.
  const std::pair<const char*, const char*> rows[] = {
      {"https://news.example.com/patent/1", "patent"},
      {"https://patents.google.com/patent/US1", "patent"},
      {"https://ARXIV.org/abs/1", "paper"},
      {"https://doi.org/10.1/x", "paper"},
      {"https://www.reuters.com/x", "news"},
      {"https://site.example/news.html", "news"},
      {"https://site.example/", "web"},
      {"", "web"},
  };
  for (const auto& [url, expected] : rows) EXPECT_EQ(classify_source_url(url), expected) << url;
}

}  // namespace
}  // namespace halvet
