#include "tools/results/result_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

TEST(ResultPayload, ExtractsOnceAndBorrowsTheResult) {
  const Json text_result = Json::parse(R"({"content": [{"type": "text", "text": "{\"rows\": [1]}"}]})");
  const ResultPayload parsed(text_result);
  EXPECT_TRUE(parsed.has_primary());
  EXPECT_EQ(parsed.payload(), Json::parse(R"({"rows": [1]})"));
  EXPECT_EQ(&parsed.result(), &text_result);

  const Json plain = Json::parse(R"({"rows": [1]})");
  const ResultPayload borrowed(plain);
  EXPECT_FALSE(borrowed.has_primary());
  EXPECT_EQ(&borrowed.payload(), &plain);
}

// The error test over an extracted payload answers as the test over the raw result.
TEST(ResultPayload, ReportsErrorAsTheRawResultTest) {
  const char* results[] = {
      R"({})",
      R"({"isError": true})",
      R"({"isError": "true"})",
      R"({"error": "  "})",
      R"({"error": " boom "})",
      R"({"structuredContent": {"status": "FAILED"}})",
      R"({"structuredContent": {"status": "done", "error": "x"}})",
      R"({"structuredContent": {"isError": true}})",
      R"({"structuredContent": [{"status": "failed"}]})",
      R"({"structuredContent": null, "content": [{"type": "text", "text": "{\"status\": \"error\"}"}]})",
      R"({"content": [{"type": "text", "text": "status: failed"}]})",
      R"({"structuredContent": {"error": "{\"code\": 1}"}})",
      R"("text")",
  };
  for (const char* text : results) {
    SCOPED_TRACE(text);
    const Json result = Json::parse(text);
    EXPECT_EQ(result_reports_error(ResultPayload(result)), mcp_result_is_error(result));
  }
}

}  // namespace
}  // namespace halvet
