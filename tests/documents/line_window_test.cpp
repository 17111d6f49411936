/*
 * Checks the helpers behind a line window: reading unsigned fields from a JSON object, counting
 * the lines of a text, and describing a window that covers a whole text.
 */
#include "documents/line_window.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// Any other kind of value reads as absent, with no conversion: 3.0 is refused although it is
// whole, and so is "7".
TEST(LineWindow, U64FieldsReadOnlyNonNegativeIntegers) {
  const Json map = Json::parse(
      R"({"big":18446744073709551615,"zero":0,"neg":-1,"frac":1.5,"whole_float":3.0,"text":"7","flag":true,"nil":null})");
  const struct {
    const char* key;
    std::optional<std::uint64_t> expected;
  } cases[] = {{"big", UINT64_MAX}, {"zero", 0},          {"neg", std::nullopt},  {"frac", std::nullopt},
               {"whole_float", std::nullopt}, {"text", std::nullopt}, {"flag", std::nullopt}, {"nil", std::nullopt},
               {"absent", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(get_u64_field(map, c.key), c.expected) << c.key;
}

TEST(LineWindow, LinesOfATextAndTheWholeTextWindow) {
  const struct {
    const char* text;
    std::uint64_t lines;
  } cases[] = {{"", 0}, {"x", 1}, {"x\n", 1}, {"x\n\n", 2}, {"a\r\nb", 2}, {"a\n\nb\n", 3}};
  // A line feed ends a line and does not open one: "x\n" has one line, "x\n\n" two.
  for (const auto& c : cases) EXPECT_EQ(count_text_lines(c.text), c.lines) << c.text;

  Json empty = Json::object();
  // Lines count from 1, so an empty text needs the special window 0-0, which still counts as
  // complete.
  put_line_window_fields(empty, whole_text_window(0));
  EXPECT_EQ(empty, Json::parse(R"({"start_line":0,"end_line":0,"total_lines":0,"has_more":false,"is_complete":true})"));
  Json some = Json::object();
  put_line_window_fields(some, whole_text_window(9));
  EXPECT_EQ(some, Json::parse(R"({"start_line":1,"end_line":9,"total_lines":9,"has_more":false,"is_complete":true})"));
}

}  // namespace
}  // namespace halvet
