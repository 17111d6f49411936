#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/robust_json.h"

namespace halvet {
namespace {

using nlohmann::json;

struct ParsedCase {
  const char* name;
  std::string reply;
  json expected;
};

TEST(RobustJson, RecoversTheValue) {
  const std::vector<ParsedCase> cases = {
      {"plain object", R"({"a":1})", json{{"a", 1}}},
      {"bare array at the first attempt", " [1, 2] ", json::array({1, 2})},
      {"bare string", R"("hi")", json("hi")},
      {"number", "\n42\n", json(42)},
      {"repeated key keeps the last", R"({"a":1,"a":2})", json{{"a", 2}}},
      {"fenced with language", "```json\n{\"a\":1}\n```", json{{"a", 1}}},
      {"fenced multi-line body", "```\n{\n  \"a\": [1,\n 2]\n}\n```", json{{"a", {1, 2}}}},
      {"two-line fence is not stripped, span finds it", "```json {\"a\":1}\n```", json{{"a", 1}}},
      {"prose after the fence loses the last line only",
       "```json\n{\"a\":1}\n```\nHope this helps!", json{{"a", 1}}},
      {"prose around an object", "Here it is: {\"k\": \"v\"} as asked.", json{{"k", "v"}}},
      {"unicode white space trimmed", "\u3000{\"a\":true}\u00a0", json{{"a", true}}},
      {"unescaped quoted word repaired",
       R"({"reason": "the user said "stop" and then "go" twice"})",
       json{{"reason", R"(the user said "stop" and then "go" twice)"}}},
      {"existing escapes stay intact", R"(ok {"a": "x \"y\" "z" w"})", json{{"a", R"(x "y" "z" w)"}}},
      {"quote before closing brace with blanks", "{\"a\": \"say \"hi\"  \n }", json{{"a", "say \"hi"}}},
      {"invalid UTF-8 read as U+FFFD", "{\"a\":\"x\xffy\"}", json{{"a", "x\xef\xbf\xbdy"}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_robust_json(c.reply);
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.name;
  }
}

struct FailedCase {
  const char* name;
  std::string reply;
  RobustJsonError::Kind kind;
  std::string message;
};

TEST(RobustJson, FailsWithTheEmptyOrInvalidCase) {
  using Kind = RobustJsonError::Kind;
  const std::string long_reply(1000, 'z');
  const std::vector<FailedCase> cases = {
      {"empty", "", Kind::empty, "response is empty"},
      {"white space only", " \n\t\u2003 ", Kind::empty, "response is empty"},
      {"fence around a blank line", "```json\n   \n```", Kind::empty, "response is empty"},
      {"two-line fence with nothing between", "```\n```", Kind::invalid, "response is not valid JSON: ```\n```"},
      {"quoted word followed by a comma closes the string",
       R"({"a": "b", "c": "he said "no", loudly"})", Kind::invalid,
       R"(response is not valid JSON: {"a": "b", "c": "he said "no", loudly"})"},
      {"array behind prose needs braces", "List: [1, 2]", Kind::invalid, "response is not valid JSON: List: [1, 2]"},
      {"braces in the wrong order", "} nothing {", Kind::invalid, "response is not valid JSON: } nothing {"},
      {"excerpt is the cleaned text", "```\nnot json\n```", Kind::invalid, "response is not valid JSON: not json"},
      {"fence lines lose their carriage returns", "```\r\nno\r\njson\r\n```", Kind::invalid,
       "response is not valid JSON: no\njson"},
      {"long reply cut to 300 characters", long_reply, Kind::invalid,
       "response is not valid JSON: " + std::string(300, 'z')},
  };
  for (const auto& c : cases) {
    auto parsed = parse_robust_json(c.reply);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().kind, c.kind) << c.name;
    EXPECT_EQ(parsed.error().message(), c.message) << c.name;
  }
}

TEST(RobustJson, ExcerptNeverSplitsACharacter) {
  std::string reply;
  for (int i = 0; i < 400; ++i) reply += "\xe4\xb8\xad";  // 400 three-byte characters
  auto parsed = parse_robust_json(reply);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().excerpt, reply.substr(0, 900));
}

TEST(RobustJson, RefusesNestingBeyondTheReaderLimit) {
  const std::string deep = std::string(300, '[') + std::string(300, ']');
  EXPECT_FALSE(parse_robust_json(deep).has_value());
  const std::string fine = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(parse_robust_json(fine).has_value());
}

}  // namespace
}  // namespace halvet
