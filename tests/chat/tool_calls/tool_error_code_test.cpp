/*
 * Tables of JSON values and strings pin how a tool result is reduced to an error code, an
 * identifier token or an error text. Each test walks its rows with the input in a SCOPED_TRACE, so
 * a failing row names itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_error_code.h"

namespace halvet {
namespace {

using nlohmann::json;

// A present error_code hides code even when it is blank or a number: 7 beside code X_Y gives
// unknown, yet the head of error may still answer, so adding "A_B: no" gives A_B. That head ends
// at a colon or at whitespace, U+3000 included, and needs an underscore, hence unknown for
// TIMEOUT.
TEST(ToolErrorCodeTest, ReadsCodeFieldsThenTheErrorHead) {
  const std::vector<std::pair<json, std::string>> cases = {
      {json{{"error_code", "  SKILL_NOT_FOUND  "}}, "SKILL_NOT_FOUND"},
      {json{{"error_code", 7}, {"code", "X_Y"}}, "unknown"},
      {json{{"error_code", 7}, {"code", "X_Y"}, {"error", "A_B: no"}}, "A_B"},
      {json{{"code", " lower_code "}}, "lower_code"},
      {json{{"error_code", "  "}, {"code", "X_Y"}}, "unknown"},
      {json{{"error", "  FILES_WRITE_UNKNOWN_ID: no such write"}}, "FILES_WRITE_UNKNOWN_ID"},
      {json{{"error", "E_X\u3000then"}}, "E_X"},
      {json{{"error", "Tool execution failed"}}, "unknown"},
      {json{{"error", "TIMEOUT"}}, "unknown"},
      {json{{"error", "BAD-CODE_X: x"}}, "unknown"},
      {json{{"error", {{"code", "A_B"}}}}, "unknown"},
      {json("A_B"), "unknown"},
  };
  for (const auto& [result, code] : cases) {
    SCOPED_TRACE(result.dump());
    EXPECT_EQ(tool_error_code(result), code);
  }
}

// Markdown marks, blanks and a closing dot are peeled off before the token is lowercased; 64
// characters pass and 65 do not.
TEST(ToolErrorCodeTest, FirstIdentifierToken) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  `PDF-Report`.  ", "pdf-report"},
      {"a", std::nullopt},
      {"two words", std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"-lead", std::nullopt},
      {"__", std::nullopt},
      {"", std::nullopt},
      {"**ab_c**", "ab_c"},
  };
  for (const auto& [text, token] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(first_identifier_token(text), token);
  }
}

// Null and blank strings count as no error, but false and an empty array do count and come back as
// their JSON text.
TEST(ToolErrorCodeTest, ErrorTextOfReadsOnlyAMeaningfulErrorMember) {
  struct Case {
    json value;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {json{{"error", "  boom  "}}, "boom"},
      {json{{"error", "  "}}, std::nullopt},
      {json{{"error", nullptr}}, std::nullopt},
      {json{{"error", {{"code", 1}}}}, R"({"code":1})"},
      {json{{"error", false}}, "false"},
      {json{{"error", json::array()}}, "[]"},
      {json{{"message", "no error member"}}, std::nullopt},
      {json("error"), std::nullopt},
      {json::array({json{{"error", "x"}}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(error_text_of(c.value), c.expected);
  }
}

}  // namespace
}  // namespace halvet
