// Reply language of a turn and the document-scope follow-up test.
#include "chat/chat_flow_turn_setup/setup_helpers.h"

#include <gtest/gtest.h>

namespace halvet {
namespace {

TEST(ReplyLanguage, RequestFirstThenFallbackThenEnglish) {
  struct Case {
    std::optional<std::string_view> ui;
    std::optional<std::string_view> fallback;
    std::string_view expected;
  };
  // Chinese comes out as "cn", not "zh". A value that is not recognised or is empty passes to the
  // next step: "fr" with "ja" gives "ja". Blanks and case are ignored but a region suffix is not,
  // so "zh-CN" with "fr" ends at "en".
  const Case cases[] = {
      {std::nullopt, "ja", "ja"},   {"zh", "en", "cn"},         {" ZH ", std::nullopt, "cn"},
      {"fr", "ja", "ja"},           {"fr", std::nullopt, "en"}, {"zh-CN", "fr", "en"},
      {std::nullopt, std::nullopt, "en"}, {"en", "zh", "en"},   {"", "zh", "cn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reply_language_from_ui_language(c.ui, c.fallback), c.expected)
        << (c.ui ? *c.ui : "<none>") << " / " << (c.fallback ? *c.fallback : "<none>");
  }
}

TEST(DocumentScopePattern, NeedsRefinementAndAnOfficeAsAWord) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  // Both parts are required: "EP only" names an office but asks for no refinement. Case does not
  // matter, and a Chinese request counts as well.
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

}  // namespace
}  // namespace halvet
