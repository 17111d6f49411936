// Reply language of a turn.
#include "chat/setup/setup_helpers.h"

#include <gtest/gtest.h>

namespace halvet {
namespace {

// Codes are trimmed and matched without case, and Chinese comes out as "cn". "zh-CN" and "fr" are
// not recognised, either as request or as fallback, so that pair ends in "en". An empty request
// falls through to the fallback like an absent one.
TEST(ReplyLanguage, RequestFirstThenFallbackThenEnglish) {
  struct Case {
    std::optional<std::string_view> ui;
    std::optional<std::string_view> fallback;
    std::string_view expected;
  };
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

}  // namespace
}  // namespace halvet
