/*
 * Drives the request limiter through its daily and hourly windows with a fake clock, a chosen time
 * zone and a private home folder, so the expected counts and waits are exact. Tests set limits
 * with sync_config, a saved profile or not at all, then spend requests and compare refusal texts,
 * quotas and the saved usage file. Counters and configuration are shared by the whole process,
 * hence the resets around each test. Saves run in the background, so wait_for_state_saves must
 * come before their result is read.
 */
#include "infra/rate_limit.h"

#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/remote_config.h"
#include "infra/time.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// A UTC instant from its calendar fields.
SystemTime utc(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever zone a test has set, where mktime would shift them by
  // the local offset.
  return from_epoch_ms(static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms);
}

// A private home, local time in UTC unless a test says otherwise, a fake clock and a fresh
// limiter.
class RateLimitTest : public testing::IsolatedHomeTest {
 protected:
  RateLimitTest() : IsolatedHomeTest({.log_profile = "support"}) {}
  void SetUp() override {
    reset_remote_config_for_testing();
    reset_rate_limiter_for_testing();
    reset_log_state_for_tests();
  }
  // Runs before the fixture's members are destroyed, so the shared state is dropped while the fake
  // clock and private home are still in place.
  void TearDown() override {
    reset_rate_limiter_for_testing();
    reset_remote_config_for_testing();
    reset_log_state_for_tests();
  }

  fs::path state_dir() const { return home_.path() / "Documents" / "Halvet" / ".state"; }
  fs::path usage_file() const { return state_dir() / ".usage"; }
  void write_usage_file(std::string_view text) {
    ASSERT_TRUE(create_dir_all(state_dir()));
    ASSERT_TRUE(write_file_atomic(usage_file(), text));
  }
  // Returns a value, so it cannot use the ASSERT macros, which need a void function; an error is
  // recorded and an empty quota returned.
  static UsageQuota quota() {
    auto q = get_usage_quota();
    EXPECT_TRUE(q) << q.error();
    return q ? *q : UsageQuota{};
  }
  // Stops at the first refusal, but a failed ASSERT leaves just this helper and the calling test
  // runs on.
  static void admit(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(check_rate_limit());
  }

  ScopedTimeZone zone_{"UTC0"};
  ScopedFakeClock clock_{utc(2025, 3, 1, 9, 10, 0)};
};

TEST_F(RateLimitTest, DisabledCountsEveryRequestAndSavesTheCounters) {
  admit(3);
  // Fields are daily used and limit, hourly used and limit, then daily and hourly remaining;
  // nullopt stands for no limit.
  EXPECT_EQ(quota(), (UsageQuota{3, std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(command_get_usage_quota(),
            R"({"daily_used":3,"daily_limit":null,"hourly_used":3,"hourly_limit":null,)"
            R"("daily_remaining":null,"hourly_remaining":null})");
  wait_for_state_saves();
  EXPECT_EQ(slurp(usage_file()),
            R"({"current_day":"2025-03-01","daily_count":3,"current_hour":"2025-03-01T09","hourly_count":3})");

  // A new run starts from the saved counters.
  reset_rate_limiter_for_testing();
  EXPECT_EQ(quota().daily_used, 3u);
}

TEST_F(RateLimitTest, HourlyWindow) {
  ASSERT_TRUE(sync_config(RateLimitConfig{true, 40, 5}));
  admit(5);
  clock_.set(utc(2025, 3, 1, 9, 59, 30, 700));
  // At 09:59:30.700 just 29.3 seconds remain, yet 30 is expected: the hourly wait ignores the
  // fraction, 3600 - 3570.
  EXPECT_EQ(check_rate_limit().error(), R"(E_RATE_LIMIT:{"window":"hourly","used":5,"limit":5,"retry_after_secs":30})");
  EXPECT_EQ(quota(), (UsageQuota{5, 40, 5, 5, 35, 0})) << "a refused request is not counted";

  clock_.set(utc(2025, 3, 1, 10, 0, 0));
  admit(1);
  // The new hour starts from zero while the day's count goes from 5 to 6, leaving 40 - 6 = 34 and
  // 5 - 1 = 4.
  EXPECT_EQ(quota(), (UsageQuota{6, 40, 1, 5, 34, 4}));
}

TEST_F(RateLimitTest, DailyWindowAndRetryValues) {
  ASSERT_TRUE(sync_config(RateLimitConfig{true, 3, 100}));
  admit(1);
  clock_.set(utc(2025, 3, 1, 15, 0, 0));
  admit(2);
  // The daily wait runs to midnight with fractions cut off: 3599.5 seconds give 3599, and the
  // day's last millisecond gives 0.
  const struct {
    SystemTime at;
    const char* error;
  } refusals[] = {
      {utc(2025, 3, 1, 23, 0, 0), R"(E_RATE_LIMIT:{"window":"daily","used":3,"limit":3,"retry_after_secs":3600})"},
      {utc(2025, 3, 1, 23, 0, 0, 500), R"(E_RATE_LIMIT:{"window":"daily","used":3,"limit":3,"retry_after_secs":3599})"},
      {utc(2025, 3, 1, 23, 59, 59, 999), R"(E_RATE_LIMIT:{"window":"daily","used":3,"limit":3,"retry_after_secs":0})"},
  };
  for (const auto& r : refusals) {
    clock_.set(r.at);
    EXPECT_EQ(check_rate_limit().error(), r.error);
  }
  // The first request of a new day starts the day's count at 1.
  clock_.set(utc(2025, 3, 2, 0, 0, 0));
  admit(1);
  EXPECT_EQ(quota(), (UsageQuota{1, 3, 1, 100, 2, 99}));
}

TEST_F(RateLimitTest, DailyIsReportedWhenBothWindowsAreExhausted) {
  ASSERT_TRUE(sync_config(RateLimitConfig{true, 2, 2}));
  admit(2);
  EXPECT_TRUE(check_rate_limit().error().starts_with(R"(E_RATE_LIMIT:{"window":"daily","used":2,"limit":2,)"));
}

// The windows follow the local calendar: the day key, and the next midnight across a
// daylight-saving change (Central Europe springs forward at 02:00 on 2025-03-30).
TEST_F(RateLimitTest, WindowsFollowLocalTime) {
  ScopedTimeZone cet("CET-1CEST,M3.5.0,M10.5.0/3");
  ASSERT_TRUE(sync_config(RateLimitConfig{true, 1, 10}));
  clock_.set(utc(2025, 3, 29, 23, 30, 0));  // 00:30 local on the 30th
  admit(1);
  // The 30th has 23 hours, so its closing midnight is 22:00 UTC. From 23:30 UTC that is 22.5
  // hours, 81000 seconds, not 84600.
  EXPECT_EQ(check_rate_limit().error(), R"(E_RATE_LIMIT:{"window":"daily","used":1,"limit":1,"retry_after_secs":81000})");
  wait_for_state_saves();
  EXPECT_EQ(slurp(usage_file()),
            R"({"current_day":"2025-03-30","daily_count":1,"current_hour":"2025-03-30T00","hourly_count":1})");
}

TEST_F(RateLimitTest, LoweredLimitsApplyToUsageAlreadyCounted) {
  admit(7);
  ASSERT_TRUE(sync_config(RateLimitConfig{true, 5, 100}));
  // Requests made while limiting was off were counted, so 7 already exceeds 5. From 09:10 to
  // midnight is 14 h 50 min, 53400 seconds.
  EXPECT_EQ(check_rate_limit().error(), R"(E_RATE_LIMIT:{"window":"daily","used":7,"limit":5,"retry_after_secs":53400})");
  // The daily remainder stops at 0 when usage is above the limit, instead of wrapping round.
  EXPECT_EQ(quota(), (UsageQuota{7, 5, 7, 100, 0, 93}));

  // Without a payload limiting goes off but the counters stay: 7 becomes 8, the refused request
  // having added nothing.
  ASSERT_TRUE(sync_config(std::nullopt));
  admit(1);
  EXPECT_EQ(quota(), (UsageQuota{8, std::nullopt, 8, std::nullopt, std::nullopt, std::nullopt}));
  const std::string log = slurp(home_.path() / "Documents" / "Halvet" / "logs" / "support.log");
  EXPECT_NE(log.find("[INFO] [rate_limit] sync_config: enabled=true, daily_limit=5, hourly_limit=100\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[INFO] [rate_limit] sync_config: missing payload, disabled by default\n"), std::string::npos);
}

TEST_F(RateLimitTest, StoredCountersOfAnotherWindowDoNotCount) {
  // The hour key carries its date, so 09 of the earlier day is another window although the clock
  // also shows 09.
  write_usage_file(R"({"current_day":"2025-02-28","daily_count":40,"current_hour":"2025-02-28T09","hourly_count":5})");
  ASSERT_TRUE(sync_config(RateLimitConfig{true, 40, 5}));
  EXPECT_EQ(quota(), (UsageQuota{0, 40, 0, 5, 40, 5}));
  admit(1);
  wait_for_state_saves();
  EXPECT_EQ(slurp(usage_file()),
            R"({"current_day":"2025-03-01","daily_count":1,"current_hour":"2025-03-01T09","hourly_count":1})");
}

TEST_F(RateLimitTest, LoadRecovery) {
  constexpr std::string_view kCorrupt = "[request_usage] Corrupted persisted request usage, resetting: ";
  // Unknown and missing keys and a null window key load normally, and text that is not UTF-8 gives
  // empty counters without a report. A negative, null or duplicate count, one above 4294967295, or
  // a value of the wrong type is treated as corruption.
  const struct {
    std::string text;
    UsageState expected;
    bool reported;  // reported on stderr and deleted
  } cases[] = {
      {"{}", {}, false},
      {R"({"current_day":"2025-03-01","daily_count":4,"current_hour":null,"note":[1]})", {"2025-03-01", 4, std::nullopt, 0}, false},
      {R"({"current_hour":"x","hourly_count":4294967295})", {std::nullopt, 0, "x", 4294967295u}, false},
      {"\xff\xfe", {}, false},
      {"usage", {}, true},
      {"[]", {}, true},
      {R"({"daily_count":-1})", {}, true},
      {R"({"daily_count":null})", {}, true},
      {R"({"daily_count":4294967296})", {}, true},
      {R"({"current_day":5})", {}, true},
      {R"({"daily_count":1,"daily_count":2})", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_usage_file(c.text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_request_usage(), c.expected);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.reported) {
      // Some reason must stand between the prefix and the final newline.
      EXPECT_TRUE(err.starts_with(kCorrupt) && err.size() > kCorrupt.size() + 1 && err.ends_with("\n")) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(fs::exists(usage_file()), !c.reported);
  }
  fs::remove(usage_file());
  EXPECT_EQ(load_request_usage(), UsageState{});
}

TEST_F(RateLimitTest, SaveFailureIsReportedOnStderr) {
  ASSERT_TRUE(create_dir_all(state_dir().parent_path()));
  // A plain file takes the place of the state folder, so creating the folder for the save fails.
  ASSERT_TRUE(write_file_atomic(state_dir(), "not a folder"));
  ::testing::internal::CaptureStderr();
  persist_request_usage(UsageState{"2025-03-01", 1, "2025-03-01T09", 1});
  wait_for_state_saves();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[request_usage] Failed to persist request usage: File exists (os error 17)\n");
}

// Concurrent turns are each counted once, and however the background saves are ordered
// the file ends with the newest counters.
TEST_F(RateLimitTest, ConcurrentChecksCountOnceAndTheFileKeepsTheNewest) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  // Limits far above the 200 requests keep refusals out of the count.
  ASSERT_TRUE(sync_config(RateLimitConfig{true, 1000, 1000}));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(check_rate_limit());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(quota().daily_used, static_cast<std::uint32_t>(kThreads * kEach));
  wait_for_state_saves();
  auto stored = parse_json_as<UsageState>(slurp(usage_file()));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->daily_count, static_cast<std::uint32_t>(kThreads * kEach));

  // An older copy saved after a newer one leaves the newer one in the file.
  ASSERT_TRUE(save_request_usage(UsageState{"2025-03-01", 1000, "2025-03-01T09", 1000}));
  // This save is queued between two direct ones and may run before or after the second; the file
  // must hold 1001 in either case.
  persist_request_usage(UsageState{"2025-03-01", 999, "2025-03-01T09", 999});
  ASSERT_TRUE(save_request_usage(UsageState{"2025-03-01", 1001, "2025-03-01T09", 1001}));
  wait_for_state_saves();
  EXPECT_EQ(parse_json_as<UsageState>(slurp(usage_file()))->daily_count, 1001u);
}

// Without a pushed rate limit the limiter starts from the saved profile's block.
TEST_F(RateLimitTest, StartConfigurationComesFromThePersistedProfile) {
  ASSERT_TRUE(create_dir_all(state_dir()));
  ASSERT_TRUE(write_file_atomic(state_dir() / ".request-profile", R"({"rate_limit":{"enabled":true,"hourly_limit":2}})"));
  // No sync_config call comes before this, so the saved block applies. It has no daily limit, and
  // its hourly limit refuses the third request; at 09:10, 3000 seconds of the hour are left.
  admit(2);
  EXPECT_EQ(check_rate_limit().error(), R"(E_RATE_LIMIT:{"window":"hourly","used":2,"limit":2,"retry_after_secs":3000})");
}

}  // namespace
}  // namespace halvet
