/*
 * Checks how a web address becomes patent fields and a file name for the fetched page. An address
 * is first classed as a patent page or not, then its id and number are taken from its own text and
 * completed from the rows of an earlier search, and the stem is built from the results. A known
 * patent id is used as the stem, a number without an id gets a patent_ prefix, and otherwise the
 * cleaned address is joined to a short hash. The remaining checks cover the helpers that clean,
 * cut and compare addresses.
 */
#include "tools/web_fetch/patent_pages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Lays out one search run as the lookup expects it: a folder named by the run, holding
// results.ndjson with one JSON object per line.
void write_patent_rows(const fs::path& downloads, const std::string& run, const std::string& rows) {
  const fs::path folder = downloads / "lumetra" / "search" / run;
  fs::create_directories(folder);
  std::ofstream(folder / "results.ndjson") << rows;
}

TEST(PatentPages, AddressesAndTheirFields) {
  testing::TempDir dir;
  // This path is not created, so no rows can be found and the fields in the table come from the
  // address alone.
  const fs::path none = dir.path() / "none";
  struct Case {
    const char* name;
    std::string url;
    bool patent_page;
    PatentFields fields;
    std::string stem;
  };
  // Without patent fields, the scheme is removed and characters other than letters, digits and
  // dots become underscores, one for one. So "r.example/?u=b.example/" gives
  // "r.example__u_b.example_", with a doubled underscore for "/?" and one at the end. The 12 hex
  // digits after the dash keep similar addresses apart.
  const Case cases[] = {
      {"number in the path", "https://patents.google.com/patent/US10123456B2/en", true, {"US10123456B2", std::nullopt},
       "US10123456B2"},
      {"trailing dot of the site's host", "https://patents.google.com./patent/US10123456B2/en", true,
       {"US10123456B2", std::nullopt}, "US10123456B2"},
      {"patentId parameter on the site", "https://patents.google.com/view?patentId=CN112345678A&lang=en", true,
       {"CN112345678A", std::nullopt}, "CN112345678A"},
      {"patentId parameter on another host is an ordinary page", "https://x.example/view?patentId=CN112345678A&lang=en",
       false, {}, "x.example_view_patentId_CN112345678A_lang_en-5425644c7651"},
      {"parameter name in capitals on another host", "https://x.example/view?PATENTID=EP1234567A1", false, {},
       "x.example_view_PATENTID_EP1234567A1-a3a36bb3e092"},
      {"the site's name inside another host's address", "https://evil.example/patents.google.com/patent/US10123456B2",
       false, {}, "evil.example_patents.google.com_patent_US10123456B2-89d9ef529d03"},
      {"lower-case number matches no pattern", "https://patents.google.com/patent/us10123456b2", true, {},
       "patents.google.com_patent_us10123456b2-aae3abe7ad0f"},
      {"US before EP whatever stands first", "https://patents.google.com/patent/EP1234567A1/US10123456B2", true,
       {"US10123456B2", std::nullopt}, "US10123456B2"},
      {"image storage host", "https://patentimages.storage.googleapis.com/US10123456B2.pdf", false, {},
       "patentimages.storage.googleapis.com_US10123456B2.pdf-d65a48975b50"},
      {"image content host", "https://storage.googleapis.com/patentimages/a.png?patentid=1", false, {},
       "storage.googleapis.com_patentimages_a.png_patentid_1-f9dbb49d47e5"},
      {"any /patentimages/ path", "https://patents.google.com/patent/x/patentimages/y", false, {},
       "patents.google.com_patent_x_patentimages_y-57426fa1919e"},
      {"ordinary page", "https://host.example/a/b?x=1", false, {}, "host.example_a_b_x_1-ee5c0f524230"},
      {"scheme texts removed everywhere", "https://r.example/?u=http://b.example/", false, {},
       "r.example__u_b.example_-d55bb5e64a11"},
      {"Unicode letters and digits kept", "https://wiki.example/Ünïcode_٣", false, {},
       "wiki.example_Ünïcode_٣-90767ee60020"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_patent_page_url(c.url), c.patent_page);
    // The class of the page is passed in and not worked out again, so a patentId parameter on an
    // ordinary page yields no id.
    const PatentFields fields = resolve_patent_fields(c.url, c.patent_page, none);
    EXPECT_EQ(fields, c.fields);
    EXPECT_EQ(document_stem(c.url, c.patent_page, fields.patent_id, fields.patent_number), c.stem);
  }
  // Addresses whose readable parts clean or cut alike keep files of their own.
  const auto web_stem = [](const std::string& url) { return document_stem(url, false, std::nullopt, std::nullopt); };
  // Both addresses clean to "a.example_x_y", so the readable part cannot tell them apart. The full
  // stem can, and without that one page would overwrite the other.
  EXPECT_EQ(url_file_stem("https://a.example/x?y"), url_file_stem("https://a.example/x/y"));
  EXPECT_NE(web_stem("https://a.example/x?y"), web_stem("https://a.example/x/y"));
  const std::string long_path(150, 'a');
  // Both readable parts exceed 120 bytes, so the cut removes the "@evil.example/" that makes the
  // first address point to another host. Only the hash still shows the difference.
  EXPECT_EQ(url_file_stem("https://docs.example.org_" + long_path + "@evil.example/"),
            url_file_stem("https://docs.example.org/" + long_path));
  EXPECT_NE(web_stem("https://docs.example.org_" + long_path + "@evil.example/"),
            web_stem("https://docs.example.org/" + long_path));
}

// Rows fill in what the address does not give. A row is matched by its address or by its patent
// id, and lines that are not JSON are passed over without ending the search.
TEST(PatentPages, ReplayRowsCompleteTheFields) {
  testing::TempDir dir;
  const fs::path downloads = dir.path();
  // The older run would give another number; only the newest run is read.
  write_patent_rows(downloads, "20250101T000000.000Z_old",
             R"({"url":"https://patents.google.com/patent/us10123456b2","patent_number":"OLD"})" "\n");
  write_patent_rows(downloads, "20250102T000000.000Z_new",
             "{\"source\":\"Paper\",\"patent_id\":\"US7654321B1\",\"patent_number\":\"PAPER\",\"url\":\"https://p/1\"}\n"
             "not json\n"
             "{\"url\":\"https://Patents.Google.com/patent/US10123456B2/\",\"patent_number\":\"US 10,123,456 B2\"}\r\n"
             "{\"patent_id\":7654321,\"id\":\"US7654321B1\",\"patent_number\":\"N1\",\"url\":\"https://p/2\"}\n"
             "{\"id\":\"EP1234567A1\",\"publication_number\":\"EP 1234567 A1\",\"url\":\"https://p/3\"}\n");
  // Its name sorts after the real runs, but it holds no results file. It must not count as the
  // newest run, or the rows above would go unread.
  fs::create_directories(downloads / "lumetra" / "search" / "20991231T000000.000Z_empty_folder");

  const std::string lower = "https://patents.google.com/patent/us10123456b2";
  const PatentFields by_address = resolve_patent_fields(lower, true, downloads);
  // The row's address differs in case and has a closing slash, yet it matches. The row supplies a
  // number but no id, and the lower-case number in the address fits no id pattern, so the id stays
  // unset.
  EXPECT_EQ(by_address, (PatentFields{std::nullopt, "US 10,123,456 B2"}));
  // With a number and no id, the stem is the prefix plus the cleaned number: the blanks and commas
  // of "US 10,123,456 B2" each turn into an underscore.
  EXPECT_EQ(document_stem(lower, true, by_address.patent_id, by_address.patent_number), "patent_US_10_123_456_B2");

  // A paper row is skipped; a numeric patent_id gives no id and `id` is not read for it.
  EXPECT_EQ(resolve_patent_fields("https://patents.google.com/patent/US7654321B1", true, downloads),
            (PatentFields{"US7654321B1", std::nullopt}));
  // `id` and `publication_number` stand in when their first keys are absent.
  EXPECT_EQ(resolve_patent_fields("https://patents.google.com/patent/ep1234567a1?patentId=ep1234567a1", true, downloads),
            (PatentFields{"EP1234567A1", "EP 1234567 A1"}));
}

TEST(PatentPages, LongStemsAreCutOnACharacterBoundary) {
  // The escape ends where the "t" of "tail" begins. A following letter from a to f would be read
  // as part of the hexadecimal number.
  const std::string url = "https://" + std::string(119, 'a') + "\xc3\xa9tail";  // é spans bytes 120 and 121
  const std::string stem = url_file_stem(url);
  // A cut at 120 bytes would keep half of the two-byte letter, so the stem goes back to 119 bytes
  // and stays valid UTF-8.
  EXPECT_EQ(stem, std::string(119, 'a'));
  EXPECT_EQ(url_file_stem("https://" + std::string(200, 'b')).size(), 120u);
  EXPECT_EQ(slug_or_none("  "), std::nullopt);
  // Text made up only of replaced characters gives no slug at all, so a caller can fall back to
  // something else instead of using a name of bare underscores.
  EXPECT_EQ(slug_or_none("%%"), std::nullopt);
  EXPECT_EQ(slug_or_none(" a/b "), "a_b");
  // The key drops outer blanks, folds case and removes every closing slash, which is what lets the
  // replay rows match addresses written differently.
  EXPECT_EQ(url_match_key("  HTTPS://A.example/x// "), "https://a.example/x");
}

}  // namespace
}  // namespace halvet
