/*
 * Pins the exact JSON text that the tool error builders return, comparing bytes and not parsed
 * values. The five fixed members and the extra ones go into one object printed in name order
 * without spaces, so a change of order, spacing or escaping fails here.
 */
#include "infra/tool_result/tool_error.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

TEST(ToolErrorPayload, MetaToolMisuseTextIsByteExact) {
  const std::string expected =
      R"({"error":"MCP_META_TOOL_MISUSE","error_code":"MCP_META_TOOL_MISUSE","hint":"Use the broker MCP's own )"
      R"(discovery/inspect workflow to pick an inner tool, then execute that inner tool name directly.","reason":)"
      R"("Outer MCP tool aliases cannot be passed as inner tool_name values.","retryable":false})";
  const std::string reason = "Outer MCP tool aliases cannot be passed as inner tool_name values.";
  const std::string hint =
      "Use the broker MCP's own discovery/inspect workflow to pick an inner tool, then execute that inner tool name "
      "directly.";
  EXPECT_EQ(tool_error_json_with_hint("MCP_META_TOOL_MISUSE", reason, hint), expected);
  // Without extra members the three builders agree: error and error_code both carry the code, and
  // retryable is false unless an extra member says otherwise.
  EXPECT_EQ(tool_error_json("MCP_META_TOOL_MISUSE", reason, hint), expected);
  EXPECT_EQ(tool_error_payload("MCP_META_TOOL_MISUSE", reason, hint), expected);
}

TEST(ToolErrorPayload, ExtraMembersTakeTheirPlaceInNameOrder) {
  const auto extra = nlohmann::json::parse(R"({"server_name":"s","inner_tool_name":"t","broker_tool":"b"})");
  EXPECT_EQ(tool_error_json("C", "r", "h", extra),
            R"({"broker_tool":"b","error":"C","error_code":"C","hint":"h","inner_tool_name":"t","reason":"r",)"
            R"("retryable":false,"server_name":"s"})");
  // Extra members replace the fixed ones by name only.
  EXPECT_EQ(tool_error_json("C", "r", "h", nlohmann::json::parse(R"({"retryable":true,"error_code":"X"})")),
            R"({"error":"C","error_code":"X","hint":"h","reason":"r","retryable":true})");
  // Empty texts stay as members; nested objects are sorted too.
  EXPECT_EQ(tool_error_json("", "", "", nlohmann::json::parse(R"({"d":{"z":1,"a":2}})")),
            R"({"d":{"a":2,"z":1},"error":"","error_code":"","hint":"","reason":"","retryable":false})");
}

TEST(ToolErrorPayload, ExtraValuesThatAreNotObjectsAreIgnored) {
  const std::string plain = tool_error_json("C", "r", "h");
  // Neither an array, a scalar nor null can add members, so the result is that of a call without
  // extra.
  for (const char* extra : {"[1]", "\"x\"", "3", "true", "null", "{}"}) {
    EXPECT_EQ(tool_error_json("C", "r", "h", nlohmann::json::parse(extra)), plain) << extra;
  }
}

TEST(ToolErrorPayload, EscapesOnlyQuotesBackslashesAndControls) {
  EXPECT_EQ(tool_error_json("C", "a\"b\\c\nd\x01/\xE4\xB8\xAD", "h"),
            "{\"error\":\"C\",\"error_code\":\"C\",\"hint\":\"h\",\"reason\":\"a\\\"b\\\\c\\nd\\u0001/\xE4\xB8\xAD\","
            "\"retryable\":false}");
}

}  // namespace
}  // namespace halvet
