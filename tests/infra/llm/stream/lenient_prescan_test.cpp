// The lenient reading skips its parse attempts when one brace walk shows the text cannot be
// a whole object. These cases parse only if that walk tracks strings, escapes, blanks and a
// byte-order mark exactly as the JSON grammar does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "infra/llm/stream/tool_call_assembly.h"
#include "infra/llm/stream/tool_previews.h"

namespace halvet {
namespace {

TEST(LenientPrescanTest, ObjectsWithBracesQuotesAndBlanksStillParse) {
  struct Case {
    std::string text;
    const char* expected;  // compact JSON, or nullptr for nothing
  } cases[] = {
      {"\xEF\xBB\xBF{\"a\":1}", R"({"a":1})"},
      {" \r\n{\"a\":\"}\"}\t\n", R"({"a":"}"})"},
      {R"({"a":"{{\"}","b":{"c":"\\"}})", R"({"a":"{{\"}","b":{"c":"\\"}})"},
      {R"(pre {"a":"} {"} post)", R"({"a":"} {"})"},
      {R"("{\"a\":\"}\"} ")", R"({"a":"}"})"},
      {R"({"a":1}{"b":2})", nullptr},
      {R"({"a":"}")", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_tool_arguments_lenient(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(parsed.has_value()) << parsed->object.dump();
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->object.dump(), c.expected);
    EXPECT_FALSE(parsed->repaired);
  }
}

// A write cut off inside content that happens to end in '}' is still a partial preview.
TEST(LenientPrescanTest, ContentEndingInBraceStaysPartial) {
  const std::string args = R"({"action":"write","path":"a.c","content":"int main() {}")";
  const auto cut = args.substr(0, args.size() - 1);
  const auto preview = tool_argument_preview("files", cut);
  ASSERT_TRUE(preview.has_value());
  EXPECT_EQ(preview->value("content_generating", false), true);
  EXPECT_EQ(preview->value("content_chars", 0), 13);

  const auto whole = tool_argument_preview("files", args + "}");
  ASSERT_TRUE(whole.has_value());
  EXPECT_FALSE(whole->contains("content_generating")) << whole->dump();
}

}  // namespace
}  // namespace halvet
