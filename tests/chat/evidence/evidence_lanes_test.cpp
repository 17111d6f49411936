// Evidence lanes, the answer language and the fixed texts of verification.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/evidence/evidence_lanes.h"

namespace halvet {
namespace {

// Checks how evidence cards are sorted into lanes, how a language tag picks the answer language,
// and the wording produced in Chinese, English and Japanese. The first three tests carry their
// data inline. The last one loads a JSON fixture through fixed_texts and walks it once per entry
// of kLanguages, comparing strings for exact equality. If the fixture cannot be opened the buffer
// stays empty, and the parse throws instead of returning an empty table.
nlohmann::json fixed_texts() {
  std::ifstream in(std::string(HALVET_SOURCE_DIR) + "/tests/chat/evidence/fixtures/verification_texts.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  return nlohmann::json::parse(buffer.str());
}

// The string is the key under which the fixture stores a text, the enum value is what the library
// receives; a mismatched pair would compare two different languages.
constexpr std::pair<const char*, AnswerLanguage> kLanguages[] = {
    {"zh", AnswerLanguage::chinese}, {"en", AnswerLanguage::english}, {"ja", AnswerLanguage::japanese}};

TEST(EvidenceLanes, LanesOfCards) {
  struct Row {
    const char* type;
    const char* path;
    EvidenceLane lane;
  };
  const Row rows[] = {
      {"Patent ", "", EvidenceLane::patent_and_paper}, {"paper", "", EvidenceLane::patent_and_paper},
      {"news", "", EvidenceLane::public_web},         {"internal_doc", "", EvidenceLane::local_document},
      {"", "https://a", EvidenceLane::public_web},     {"", "HTTP://A", EvidenceLane::local_document},
      {"", "  ", EvidenceLane::other},                 {"file", "/tmp/a.md", EvidenceLane::local_document},
  };
  for (const Row& row : rows) {
    EvidenceCard card;
    card.source_type = row.type;
    card.url_or_path = row.path;
    EXPECT_EQ(evidence_lane_of(card), row.lane) << row.type << "|" << row.path;
  }
}

TEST(EvidenceLanes, SearchSummaryEntries) {
  EvidenceCard card;
  card.evidence_kind = "search_summary";
  EXPECT_TRUE(is_search_summary_entry(card));
  card.evidence_kind = "Search_Summary";
  EXPECT_FALSE(is_search_summary_entry(card));
  // evidence_kind still holds the rejected "Search_Summary", so source_type alone turns the
  // result, and unlike evidence_kind it may carry blanks and capitals.
  card.source_type = " Search_Overlap ";
  EXPECT_TRUE(is_search_summary_entry(card));
}

TEST(EvidenceLanes, LanguageTags) {
  for (const char* tag : {"zh-Hans", "cn", "ZH", "zh-CN", "CN"})
    EXPECT_EQ(answer_language_of(tag), AnswerLanguage::chinese) << tag;
  EXPECT_EQ(answer_language_of("ja-JP"), AnswerLanguage::japanese);
  // English is the fallback for unsupported, blank and cut-off tags.
  for (const char* tag : {"z", "en-US", "de", "", " "}) EXPECT_EQ(answer_language_of(tag), AnswerLanguage::english) << tag;
}

TEST(EvidenceLanes, FixedTextsMatchTheTable) {
  const nlohmann::json texts = fixed_texts();
  for (const auto& [key, language] : kLanguages) {
    // The codes come from the fixture, so an issue known only to the library is not noticed here.
    for (const auto& [code, messages] : texts["issues"].items())
      EXPECT_EQ(verification_issue_message(code, language), messages[key].get<std::string>()) << code << " " << key;
    // The fixture keeps lane names in an array without keys, so this order must equal the order
    // there.
    const EvidenceLane lanes[] = {EvidenceLane::patent_and_paper, EvidenceLane::public_web,
                                  EvidenceLane::local_document, EvidenceLane::other};
    for (std::size_t i = 0; i < 4; ++i)
      EXPECT_EQ(evidence_lane_name(lanes[i], language), texts["lanes"][i][key].get<std::string>()) << i << key;
    const std::pair<const char*, AppendixText> appendix[] = {{"sources_title", AppendixText::sources_title},
                                                             {"no_sources_line", AppendixText::no_sources_line},
                                                             {"provenance_note", AppendixText::provenance_note},
                                                             {"tool_run_title", AppendixText::tool_run_title},
                                                             {"notice_title", AppendixText::notice_title}};
    for (const auto& [name, text] : appendix)
      EXPECT_EQ(appendix_text(text, language), texts["appendix"][name][key].get<std::string>()) << name << key;
    for (const char* kind : {"search_summary", "search_overlap"})
      EXPECT_EQ(search_statistics_kind_name(kind, language), texts["kinds"][kind][key].get<std::string>());
    EXPECT_EQ(source_verification_notice(language, false, true), texts["notice"]["base"][key].get<std::string>());
    // The second argument appends the mixed text directly to the base text, with no separator
    // between them.
    EXPECT_EQ(source_verification_notice(language, true, true),
              texts["notice"]["base"][key].get<std::string>() + texts["notice"]["mixed"][key].get<std::string>());
  }
}

}  // namespace
}  // namespace halvet
