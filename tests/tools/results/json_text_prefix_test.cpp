#include "tools/results/json_text_prefix.h"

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
      // The text of a string with invalid UTF-8 is taken back and written again replaced: the
      // count and the prefix hold only the replaced text.
      {"replaced text after a kept part", Json::array({"ab", std::string("c\xff")}), 6, 11, R"(["ab",)"},
      {"replaced text inside the kept part", Json::array({"ab", std::string("c\xff")}), 9, 11,
       "[\"ab\",\"c\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonTextPrefix got = compact_json_prefix(c.value, c.keep);
    EXPECT_EQ(got.total_chars, c.total);
    EXPECT_EQ(got.prefix, c.prefix);
    EXPECT_EQ(got.total_bytes, to_json_text(c.value).size());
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

// A value within the limit is its compact text; a larger one is a preview of the same
// shape, its texts cut with the marker, that never passes the limit.
TEST(BoundedJsonText, WholeWhenSmallAPreviewOfTheSameShapeWhenLarge) {
  const Json small{{"content", Json::array({Json{{"type", "text"}, {"text", "hello"}}})}};
  EXPECT_EQ(bounded_json_text(small, 1024), to_json_text(small));

  const std::string big(300'000, 'x');
  const Json mcp{{"content", Json::array({Json{{"type", "text"}, {"text", big}}})}, {"isError", false}};
  Json rows = Json::array();
  for (int i = 0; i < 20'000; ++i) rows.push_back(Json{{"id", i}, {"name", "row " + std::to_string(i)}});
  const Json escapes(std::string(200'000, '\x01'));  // six bytes each once escaped
  struct Case {
    const char* name;
    Json value;
  };
  const Case cases[] = {{"one long text", mcp}, {"many rows", Json{{"rows", rows}}}, {"escapes", escapes}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = bounded_json_text(c.value, 64 * 1024);
    EXPECT_LE(text.size(), 64u * 1024u);
    EXPECT_GT(text.size(), 8u * 1024u);  // a preview, not an empty stand-in
    const Json preview = Json::parse(text);
    EXPECT_EQ(preview.type(), c.value.type());
    EXPECT_NE(text.find("...[truncated]"), std::string::npos);
  }
  // The small members after a cut text are still there.
  const Json preview = Json::parse(bounded_json_text(mcp, 64 * 1024));
  const std::string shown = preview.at("content").at(0).at("text");
  EXPECT_TRUE(shown.starts_with("xxxx"));
  EXPECT_TRUE(shown.ends_with("...[truncated]"));
  EXPECT_EQ(preview.at("content").at(0).value("type", ""), "text");
  EXPECT_EQ(preview.value("isError", true), false);
}

}  // namespace
}  // namespace halvet
