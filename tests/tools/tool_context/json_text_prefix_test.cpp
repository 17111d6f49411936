#include "tools/tool_context/json_text_prefix.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {
namespace {

TEST(JsonTextPrefix, CountsCharactersAndKeepsThePrefix) {
  struct Case {
    const char* name;
    Json value;
    std::size_t keep;
    std::uint64_t total;
    std::string prefix;
  };
  const Case cases[] = {
      {"object cut inside a key", Json{{"a", 1}}, 3, 7, R"({"a)"},
      {"keep zero", Json{{"a", 1}}, 0, 7, ""},
      {"keep beyond the end", Json::array({1, "x"}), 100, 7, R"([1,"x"])"},
      {"two-byte letters are one character each", Json("\xc3\xa9\xc3\xa9"), 2, 4, "\"\xc3\xa9"},
      {"a four-byte character is never split", Json("\xf0\x9f\x98\x80z"), 2, 4, "\"\xf0\x9f\x98\x80"},
      {"invalid UTF-8 is replaced", Json(std::string("a\xff")), 10, 4, "\"a\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonTextPrefix got = compact_json_prefix(c.value, c.keep);
    EXPECT_EQ(got.total_chars, c.total);
    EXPECT_EQ(got.prefix, c.prefix);
  }
}

TEST(JsonTextPrefix, MatchesTheCompactWriterOnLargeValues) {
  Json rows = Json::array();
  for (int i = 0; i < 3000; ++i) rows.push_back(Json{{"id", i}, {"name", "r\xc3\xa9sum\xc3\xa9 " + std::to_string(i)}});
  const std::string text = to_json_text(rows);
  const JsonTextPrefix got = compact_json_prefix(rows, 2200);
  EXPECT_EQ(got.total_chars, scalar_count(text));
  EXPECT_EQ(got.prefix, std::string(first_chars(text, 2200)));
}

}  // namespace
}  // namespace halvet
