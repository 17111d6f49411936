#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "infra/llm/stream/stream_usage.h"
#include "infra/logger.h"
#include "support/recording_emitter.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::RecordingEmitter;

TEST(StreamUsageTest, JsonU64ReadsEveryFormAndNeverFails) {
  struct Case {
    json value;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {json(42), 42},
      {json("42"), 42},
      {json(" +42 \t"), 42},
      {json(18446744073709551615ull), 18446744073709551615ull},
      {json("18446744073709551615"), 18446744073709551615ull},
      {json(-1), 0},
      {json(42.5), 0},
      {json::parse("1e3"), 0},
      {json::parse("1.0"), 0},
      {json("4 2"), 0},
      {json("0x2A"), 0},
      {json(""), 0},
      {json("+"), 0},
      {json("-"), 0},
      {json("-5"), 0},
      {json("99999999999999999999"), 0},
      {json(true), 0},
      {json(nullptr), 0},
      {json::array({1}), 0},
      {json{{"n", 1}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(json_u64(c.value), c.expected) << c.value.dump();
  EXPECT_EQ(json_u64(nullptr), 0u);
}

TEST(StreamUsageTest, Percentages) {
  struct Case {
    std::uint64_t part, whole;
    std::uint32_t pct;
  };
  const std::vector<Case> cases = {
      {9000, 12000, 75}, {9000, 10800, 83}, {13000, 12000, 100}, {5, 0, 0},       {0, 5, 0},
      {1, 200, 1},       {1, 201, 0},       {UINT64_MAX, 1, 100}, {1, UINT64_MAX, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(context_usage_pct(c.part, c.whole), c.pct) << c.part << "/" << c.whole;
}

class ContextUsageTest : public testing::IsolatedHomeTest {
 protected:
  ContextUsageTest() : IsolatedHomeTest({.log_profile = "debug"}) {}
  std::string log() const { return home_.log_text(); }
};

TEST_F(ContextUsageTest, EventInDeclaredOrderAndFullLogLine) {
  ContextCompaction r;
  r.autocompact_status = "fallback";
  r.before = 5'000'000'000;
  r.after = 9000;
  r.total_before = 5'000'000'100;
  r.total_after = 9100;
  r.tool_schema = 100;
  r.budget = 12000;
  r.trigger = 10800;
  r.dropped_oldest = 3;
  r.retry_mode = true;
  r.autocompact_triggered = true;
  r.total_prompt_over_budget = false;
  RecordingEmitter rec;
  emit_context_usage(rec.emitter(), "req-9", 2, 4, r);
  ASSERT_EQ(rec.events.size(), 1u);
  EXPECT_EQ(rec.events[0].name, "chat:context_usage");
  EXPECT_EQ(rec.events[0].payload,
            R"({"request_id":"req-9","step":2,"attempt":4,"usage_pct":100,"display_usage_pct":100,)"
            R"("budget_tokens":12000,"trigger_tokens":10800,"estimated_tokens_before":4294967295,)"
            R"("estimated_tokens_after":9000,"estimated_total_tokens_before":4294967295,)"
            R"("estimated_total_tokens_after":9100,"tool_schema_estimated_tokens":100,)"
            R"("autocompact_triggered":true,"autocompact_status":"fallback","total_prompt_over_budget":false})");
  EXPECT_NE(log().find("[context_usage] request=req-9 step=2 attempt=4 usage_pct=100 display_usage_pct=100 "
                       "before=5000000000 after=9000 total_before=5000000100 total_after=9100 tool_schema=100 "
                       "total_prompt_over_budget=false budget=12000 trigger=10800 retry_mode=true dropped_oldest=3 "
                       "autocompact_triggered=true autocompact_status=fallback"),
            std::string::npos)
      << log();
}

TEST_F(ContextUsageTest, ZeroBudgetGivesZeroPercent) {
  ContextCompaction r;
  r.before = 9000;
  RecordingEmitter rec;
  emit_context_usage(rec.emitter(), "r", 1, 1, r);
  ASSERT_EQ(rec.events.size(), 1u);
  const json payload = rec.events[0].json();
  EXPECT_EQ(payload["usage_pct"], 0);
  EXPECT_EQ(payload["display_usage_pct"], 0);
  EXPECT_EQ(payload["autocompact_status"], "none");
  EXPECT_NE(log().find("usage_pct=0 display_usage_pct=0 before=9000"), std::string::npos);
  EXPECT_NE(log().find(" budget=0 trigger=0 "), std::string::npos);
}

}  // namespace
}  // namespace halvet
