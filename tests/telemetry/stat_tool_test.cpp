// The stat tool over session folders with usage logs, in a fixed zone at a fixed Sunday.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "infra/time.h"
#include "runtime/session/sessions_index.h"
#include "support/isolated_home.h"
#include "telemetry/session_usage.h"
#include "telemetry/stat_tool.h"

namespace halvet {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::uint64_t at_ms(std::string_view rfc3339) { return static_cast<std::uint64_t>(epoch_ms(*parse_rfc3339(rfc3339))); }

SessionUsageEvent usage_line(std::string_view when, std::uint64_t in, std::uint64_t out, std::uint64_t cache_read = 0,
                             bool response = true) {
  SessionUsageEvent e;
  e.type = response ? SessionUsageEvent::Type::response_completed : SessionUsageEvent::Type::payload_sent;
  e.session_id = "s";
  e.request_id = "r";
  e.timestamp_ms = at_ms(when);
  e.provider = "openai";
  e.model = "m";
  e.provider_input_tokens = in;
  e.provider_output_tokens = out;
  e.provider_cache_read_input_tokens = cache_read;
  return e;
}

class StatToolTest : public testing::IsolatedHomeTest {
 protected:
  StatToolTest() {
    // Sunday 20 December 2026, midday, in UTC.
    write_session("s1", {usage_line("2026-12-20T01:00:00Z", 10, 5), usage_line("2026-12-14T00:00:00Z", 100, 0)});
    write_session("s2", {usage_line("2026-12-19T10:00:00Z", 0, 0, 0, false)});
    write_session("s3", {usage_line("2026-12-13T23:59:59.999Z", 0, 0, 7)});
    write_session("s4", {usage_line("2026-12-21T00:00:00Z", 1000, 1)});
    std::vector<SessionIndexEntry> index;
    for (const char* id : {"s1", "s2", "s3", "s4", "no-folder"}) index.push_back(SessionIndexEntry{.id = id});
    EXPECT_TRUE(write_sessions_index(index));
  }
  void write_session(const std::string& id, const std::vector<SessionUsageEvent>& lines) {
    const fs::path folder = home_.app_data() / "sessions" / id;
    fs::create_directories(folder);
    for (const auto& line : lines) EXPECT_TRUE(append_session_usage_event(folder, line));
  }

  ScopedTimeZone zone_{"UTC0"};
  ScopedFakeClock clock_{*parse_rfc3339("2026-12-20T12:00:00Z")};
};

// sessions, provider_observed_sessions, input, output, cache read; none: usage unavailable.
struct Expected {
  std::uint64_t sessions, observed_sessions, input, output, cache_read;
};

void expect_totals(const json& result, const Expected& e) {
  EXPECT_EQ(result["sessions"], e.sessions);
  EXPECT_EQ(result["provider_observed_sessions"], e.observed_sessions);
  EXPECT_EQ(result["unobserved_sessions"], e.sessions - e.observed_sessions);
  const bool available = e.input != 0 || e.output != 0;
  EXPECT_EQ(result["usage_available"], available);
  EXPECT_EQ(result["token_source"], available ? "provider_observed" : "provider_unavailable");
  EXPECT_EQ(result["token_estimate"], false);
  if (available) {
    EXPECT_EQ(result["tokens"], (json{{"total", e.input + e.output + e.cache_read}, {"input", e.input}, {"output", e.output}}));
  } else {
    EXPECT_TRUE(result["tokens"].is_null());
  }
  EXPECT_EQ(result["provider_tokens"]["input"], e.input);
  EXPECT_EQ(result["provider_tokens"]["cache_read_input"], e.cache_read);
}

TEST_F(StatToolTest, RangesCountTheSessionsWithEventsInTheirLocalDays) {
  const struct {
    const char* what;
    json args;
    Expected expected;
  } cases[] = {
      // The event at tomorrow's midnight (end_ms) is outside; the one at today's is in.
      {"today", {{"scope", "range"}, {"preset", "today"}}, {1, 1, 10, 5, 0}},
      {"last 1 day", {{"scope", "range"}, {"preset", "last_n_days"}, {"days", 1}}, {1, 1, 10, 5, 0}},
      // Payload lines make a session count without tokens.
      {"yesterday", {{"scope", "range"}, {"preset", "yesterday"}}, {1, 0, 0, 0, 0}},
      // On a Sunday the week began six days earlier; a millisecond before it is outside.
      {"this week", {{"scope", "range"}, {"preset", "this_week"}}, {2, 1, 110, 5, 0}},
      {"last 7 days", {{"scope", "range"}, {"preset", "last_n_days"}, {"days", 7}}, {2, 1, 110, 5, 0}},
      {"this month", {{"scope", "range"}, {"preset", "this_month"}}, {4, 2, 1110, 6, 7}},
      // Cache counts alone leave usage unavailable but show under provider_tokens.
      {"cache only", {{"scope", "range"}, {"preset", "local_date"}, {"local_date", " 2026-12-13 "}}, {1, 0, 0, 0, 7}},
      {"custom", {{"scope", "range"}, {"from_date", "2026-12-13"}, {"to_date", "2026-12-21"}}, {4, 2, 1110, 6, 7}},
      {"one day", {{"scope", "range"}, {"preset", "custom"}, {"from_date", "2026-12-21"}, {"to_date", "2026-12-21"}},
       {1, 1, 1000, 1, 0}},
      {"no events", {{"scope", "range"}, {"preset", "local_date"}, {"local_date", "2020-01-01"}}, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = run_stat_tool("s1", c.args);
    ASSERT_TRUE(result) << result.error();
    expect_totals(*result, c.expected);
  }
  // Called on the Monday, the week starts that day.
  ScopedFakeClock monday(*parse_rfc3339("2026-12-14T00:30:00Z"));
  auto week = run_stat_tool("s1", json{{"scope", "range"}, {"preset", "this_week"}});
  ASSERT_TRUE(week) << week.error();
  expect_totals(*week, {2, 1, 110, 5, 0});
}

TEST_F(StatToolTest, TheCurrentSessionReadsItsSummary) {
  const struct {
    const char* what;
    json args;
    Expected expected;
  } cases[] = {
      {"empty arguments", json::object(), {1, 1, 110, 5, 0}},
      {"blank session id", {{"session_id", "  "}, {"action", 5}}, {1, 1, 110, 5, 0}},
      {"named session", {{"session_id", " s3 "}}, {1, 0, 0, 0, 7}},
      {"payload lines only", {{"session_id", "s2"}}, {1, 0, 0, 0, 0}},
      {"no folder", {{"session_id", "missing"}}, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto result = run_stat_tool("s1", c.args);
    ASSERT_TRUE(result) << result.error();
    expect_totals(*result, c.expected);
  }
  auto empty = run_stat_tool("missing", json::object());
  EXPECT_EQ(empty->dump(),
            R"({"provider_observed_sessions":0,"provider_tokens":{"cache_creation_input":0,"cache_read_input":0,)"
            R"("input":0,"observed":false,"output":0},"sessions":0,"token_estimate":false,)"
            R"("token_source":"provider_unavailable","tokens":null,"unobserved_sessions":0,)"
            R"("usage_available":false,"usage_note":"Provider token usage was not observed for this scope."})");
}

TEST_F(StatToolTest, BadArgumentsGiveTheirTextsInTheOrderTheyAreChecked) {
  const std::string preset_error =
      "stat preset must be today, yesterday, this_week, this_month, local_date, last_n_days, or custom, got 'week'";
  const std::string custom_needs = "stat custom range requires from_date and to_date in YYYY-MM-DD format";
  const struct {
    json args;
    std::string error;
  } cases[] = {
      {{{"action", "Usage"}}, "stat action must be 'usage'"},
      {{{"scope", "Range"}}, "stat scope must be 'current_session' or 'range', got 'Range'"},
      {{{"scope", "range"}}, custom_needs},
      {{{"scope", "range"}, {"preset", "week"}}, preset_error},
      {{{"scope", "range"}, {"preset", "local_date"}}, "stat local_date preset requires local_date"},
      {{{"scope", "range"}, {"preset", "local_date"}, {"local_date", 20261220}}, "stat local_date preset requires local_date"},
      {{{"scope", "range"}, {"preset", "local_date"}, {"local_date", "2026-13-01"}},
       "stat local_date must use YYYY-MM-DD: input is out of range"},
      {{{"scope", "range"}, {"preset", "local_date"}, {"local_date", "2026-02-30"}},
       "stat local_date must use YYYY-MM-DD: input is out of range"},
      {{{"scope", "range"}, {"preset", "local_date"}, {"local_date", "2026-12"}},
       "stat local_date must use YYYY-MM-DD: premature end of input"},
      {{{"scope", "range"}, {"preset", "local_date"}, {"local_date", "2026/12/01"}},
       "stat local_date must use YYYY-MM-DD: input contains invalid characters"},
      {{{"scope", "range"}, {"preset", "local_date"}, {"local_date", "2026-12-01T00"}},
       "stat local_date must use YYYY-MM-DD: trailing input"},
      {{{"scope", "range"}, {"preset", "last_n_days"}}, "stat last_n_days preset requires positive integer days"},
      {{{"scope", "range"}, {"preset", "last_n_days"}, {"days", 0}}, "stat last_n_days preset requires positive integer days"},
      {{{"scope", "range"}, {"preset", "last_n_days"}, {"days", -3}}, "stat last_n_days preset requires positive integer days"},
      {{{"scope", "range"}, {"preset", "last_n_days"}, {"days", 2.5}}, "stat last_n_days preset requires positive integer days"},
      {{{"scope", "range"}, {"preset", "last_n_days"}, {"days", "7"}}, "stat last_n_days preset requires positive integer days"},
      {{{"scope", "range"}, {"preset", "last_n_days"}, {"days", 30000000}}, "stat last_n_days days is too large to resolve"},
      {{{"scope", "range"}, {"preset", "last_n_days"}, {"days", 9223372036854775808ull}},
       "stat last_n_days days is too large to resolve"},
      {{{"scope", "range"}, {"from_date", 5}, {"to_date", "2026-12-01"}}, "stat custom from_date must use YYYY-MM-DD"},
      {{{"scope", "range"}, {"to_date", 5}}, custom_needs},  // from_date is looked at first
      {{{"scope", "range"}, {"from_date", "2026-12-01"}}, custom_needs},
      {{{"scope", "range"}, {"from_date", "2026-12-01"}, {"to_date", 5}}, "stat custom to_date must use YYYY-MM-DD"},
      {{{"scope", "range"}, {"from_date", "2026-12-01"}, {"to_date", "x"}},
       "stat custom to_date must use YYYY-MM-DD: input contains invalid characters"},
      {{{"scope", "range"}, {"from_date", "2026-12-02"}, {"to_date", "2026-12-01"}},
       "stat custom range requires from boundary before to boundary"},
      {{{"scope", "range"}, {"preset", "local_date"}, {"local_date", "32767-12-31"}}, "Failed to resolve next local date"},
  };
  for (const auto& c : cases) {
    auto result = run_stat_tool("s1", c.args);
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error(), c.error) << c.args.dump();
  }
}

TEST_F(StatToolTest, SkippedAndRepeatedMidnightsBoundTheDays) {
  // UTC-3, an hour ahead in summer: the clock jumps from 23:59:59 to 01:00 on 8 March 2026
  // and falls back from 01:00 to 00:00 on 1 November 2026.
  ScopedTimeZone zone("AAA3BBB,M3.2.0/0,M11.1.0/1");
  using namespace std::chrono;
  EXPECT_EQ(local_day_start_ms(year(2026) / March / 7), at_ms("2026-03-07T03:00:00Z"));
  EXPECT_EQ(local_day_start_ms(year(2026) / March / 8).error(), "Failed to map local date start to timestamp");
  EXPECT_EQ(local_day_start_ms(year(2026) / November / 1), at_ms("2026-11-01T02:00:00Z"));  // the earlier midnight
  EXPECT_EQ(local_day_start_ms(year(1960) / January / 1), 0u);

  ScopedFakeClock clock(*parse_rfc3339("2026-03-08T12:00:00Z"));
  auto result = run_stat_tool("s", json{{"scope", "range"}, {"preset", "today"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to map local date start to timestamp");
}

}  // namespace
}  // namespace halvet
