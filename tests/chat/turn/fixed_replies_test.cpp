/*
 * Compares the fixed chat replies with expected texts from a JSON fixture, so the wording per
 * language lives in data. Each test takes one section of the fixture by its key, hands the fields
 * of each case to one reply builder and compares the whole string. The tests share no state beyond
 * that file, and a failed comparison prints its case as JSON.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/turn/fixed_replies.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;

// Returns a copy because `all` ends with this call. at() throws for an unknown kind, and a section
// without cases fails here; the loops below would otherwise pass with nothing compared.
json fixed_reply_cases(const std::string& kind) {
  const json all = json::parse(testing::slurp(std::filesystem::path(HALVET_SOURCE_DIR) / "tests" / "chat" / "turn" /
                                     "fixtures" / "fixed_replies.json"));
  const json& cases = all.at(kind);
  EXPECT_FALSE(cases.empty());
  return cases;
}

TEST(FixedRepliesTest, ImageOnlyReplyInEveryLanguage) {
  for (const json& c : fixed_reply_cases("image_only")) {
    SCOPED_TRACE(c.dump());
    // A JSON null means the reply has no name to use; reading it as a string would throw, so it
    // becomes nullopt first.
    const std::optional<std::string> name =
        c["name"].is_null() ? std::nullopt : std::optional<std::string>(c["name"].get<std::string>());
    EXPECT_EQ(image_only_reply_text(c["language"].get<std::string>(), name, c["count"].get<std::uint64_t>()),
              c["text"].get<std::string>());
  }
}

TEST(FixedRepliesTest, PreloadFailureTextByErrorCodeAndLanguage) {
  for (const json& c : fixed_reply_cases("preload_failure")) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(skill_preload_failure_text(c["skill"].get<std::string>(), c["result"], c["language"].get<std::string>()),
              c["text"].get<std::string>());
  }
}

TEST(FixedRepliesTest, RejectedApprovalReplyNamesActionAndSummary) {
  for (const json& c : fixed_reply_cases("rejected_approval")) {
    SCOPED_TRACE(c.dump());
    EXPECT_EQ(rejected_approval_reply_text(c["language"].get<std::string>(), c["result"]), c["text"].get<std::string>());
  }
}

}  // namespace
}  // namespace halvet
