/*
 * Checks the time helpers against fixed instants: formatting in UTC and local time, strict RFC
 * 3339 parsing, a replaceable clock and local calendar arithmetic. Tests turn an epoch millisecond
 * constant into a SystemTime and compare its whole text, or parse a text and compare the instant.
 * Local results depend on the process-wide TZ variable and now() on a fake clock that other
 * threads also see, so both are changed through scoped objects that put the previous state back
 * when they end.
 */
#include <gtest/gtest.h>

#include "infra/environment.h"
#include "infra/time.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kWinterMs = 1797505095123;     // 2026-12-17T10:58:15.123Z
constexpr std::int64_t kSummerMs = 1782907200000;     // 2026-07-01T12:00:00Z
constexpr std::int64_t kSpringShift = 1774746000000;  // 2026-03-29T01:00:00Z, CET -> CEST
constexpr std::int64_t kAutumnShift = 1792890000000;  // 2026-10-25T01:00:00Z, CEST -> CET
// POSIX zone strings count hours west of UTC as positive, so CET-1 is one hour east. M3.5.0 is the
// last Sunday of March at the default 02:00 and M10.5.0/3 the last Sunday of October at 03:00
// summer time; both fall at 01:00 UTC, as the two shift constants do.
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Rfc3339, UtcFormatting) {
  EXPECT_EQ(rfc3339_utc(from_epoch_ms(kWinterMs)), "2026-12-17T10:58:15.123Z");
  EXPECT_EQ(rfc3339_utc(from_epoch_ms(0)), "1970-01-01T00:00:00.000Z");
  // An instant before the epoch has to be floored: -1 ms is second -1 plus 999 ms. Division toward
  // zero would give second 0 and a negative fraction.
  EXPECT_EQ(rfc3339_utc(from_epoch_ms(-1)), "1969-12-31T23:59:59.999Z");
  // Sub-millisecond parts are cut, not rounded.
  EXPECT_EQ(rfc3339_utc(from_epoch_ms(kWinterMs) + 999us), "2026-12-17T10:58:15.123Z");
  EXPECT_EQ(format_utc(from_epoch_ms(kWinterMs), "%d.%m.%Y %H:%M"), "17.12.2026 10:58");
}

TEST(Rfc3339, UtcOffsetShowsOnlyTheFractionNeeded) {
  const SystemTime whole = from_epoch_ms(kSummerMs);
  struct Case {
    SystemTime t;
    const char* text;
  };
  // The fraction has no digits, three, six or nine, whichever is the shortest that loses nothing:
  // 120 ms gives .120 and 1 us gives .000001.
  const Case cases[] = {
      {whole, "2026-07-01T12:00:00+00:00"},
      {whole + 120ms, "2026-07-01T12:00:00.120+00:00"},
      {whole + 1us, "2026-07-01T12:00:00.000001+00:00"},
      {whole + 123456us, "2026-07-01T12:00:00.123456+00:00"},
      {whole + 1ns, "2026-07-01T12:00:00.000000001+00:00"},
      {whole + 999999999ns, "2026-07-01T12:00:00.999999999+00:00"},
      {from_epoch_ms(-1), "1969-12-31T23:59:59.999+00:00"},
  };
  for (const Case& c : cases) EXPECT_EQ(rfc3339_utc_offset(c.t), c.text);
}

TEST(LocalTime, OffsetsFollowDaylightSavingRules) {
  ScopedTimeZone zone(kBerlin);
  struct Case {
    std::int64_t ms;
    const char* rfc3339;
    const char* formatted;
  };
  // The rows one millisecond apart pin the change itself. In spring 01:59:59.999+01:00 is followed
  // by 03:00+02:00, in autumn 02:59:59.999+02:00 by 02:00+01:00, so the offset is what tells the
  // repeated hour apart when the text is parsed back.
  const Case cases[] = {
      {kWinterMs, "2026-12-17T11:58:15.123+01:00", "2026-12-17 11:58 CET +0100"},
      {kSummerMs, "2026-07-01T14:00:00.000+02:00", "2026-07-01 14:00 CEST +0200"},
      {kSpringShift - 1, "2026-03-29T01:59:59.999+01:00", "2026-03-29 01:59 CET +0100"},
      {kSpringShift, "2026-03-29T03:00:00.000+02:00", "2026-03-29 03:00 CEST +0200"},
      {kAutumnShift - 1, "2026-10-25T02:59:59.999+02:00", "2026-10-25 02:59 CEST +0200"},
      {kAutumnShift, "2026-10-25T02:00:00.000+01:00", "2026-10-25 02:00 CET +0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rfc3339);
    const auto t = from_epoch_ms(c.ms);
    EXPECT_EQ(rfc3339_local(t), c.rfc3339);
    EXPECT_EQ(format_local(t, "%Y-%m-%d %H:%M %Z %z"), c.formatted);
    EXPECT_EQ(parse_rfc3339(c.rfc3339), t);
  }
}

TEST(LocalTime, OtherZonesAndRestore) {
  const auto before = env_get_raw("TZ");
  {
    ScopedTimeZone zone("UTC0");
    EXPECT_EQ(env_get("TZ"), "UTC0");
    EXPECT_EQ(rfc3339_local(from_epoch_ms(kWinterMs)), "2026-12-17T10:58:15.123+00:00");
    {
      ScopedTimeZone west("NST3:30NDT,M3.2.0,M11.1.0");  // half-hour offset west of UTC
      EXPECT_EQ(rfc3339_local(from_epoch_ms(kWinterMs)), "2026-12-17T07:28:15.123-03:30");
    }
    // Leaving the inner scope has to bring back UTC0 for conversions, not just the variable's
    // text, or this would still print 07:28 -0330.
    EXPECT_EQ(format_local(from_epoch_ms(kWinterMs), "%H:%M %z"), "10:58 +0000");
  }
  EXPECT_EQ(env_get_raw("TZ"), before);
  EXPECT_EQ(format_local(from_epoch_ms(0), ""), "");
}

TEST(Rfc3339, ParsesValidForms) {
  const auto base = from_epoch_ms(kWinterMs - 123);  // 10:58:15Z
  // Offsets are subtracted to reach UTC: 12:28:15+01:30 and 05:58:15-05:00 both mean 10:58:15Z.
  // Fraction digits count from the left, so .5 is 500 ms, and digits after the ninth are dropped.
  const std::pair<const char*, SystemTime> cases[] = {
      {"2026-12-17T10:58:15Z", base},
      {"2026-12-17t10:58:15z", base},
      {"2026-12-17 10:58:15Z", base},
      {"2026-12-17T10:58:15.123Z", base + 123ms},
      {"2026-12-17T10:58:15.5Z", base + 500ms},
      {"2026-12-17T10:58:15.000000001Z", base + 1ns},
      {"2026-12-17T10:58:15.1234567891Z", base + 123456789ns},
      {"2026-12-17T12:28:15+01:30", base},
      {"2026-12-17T05:58:15-05:00", base},
      {"2024-02-29T00:00:00Z", from_epoch_ms(1709164800000)},
      {"1969-12-31T23:59:59.999Z", from_epoch_ms(-1)},
      {"2262-04-11T23:47:15.5Z", SystemTime{std::chrono::seconds(9'223'372'035) + 500ms}},  // the clock's last whole second but one
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339(text), expected);
  }
}

TEST(Rfc3339, RejectsInvalidForms) {
  // These must give no value, not a corrected or wrapped one. A signed 64-bit count of nanoseconds
  // ends just before 2262-04-11T23:47:17Z and begins just after 1677-09-21T00:12:43Z, so two of
  // the range rows lie minutes outside it.
  const char* cases[] = {
      "",
      "2026-12-17",
      "2026-12-17T10:58:15",        // no offset
      "2026-12-17T10:58Z",          // no seconds
      "2026-13-01T00:00:00Z",       // month
      "2026-02-29T00:00:00Z",       // not a leap year
      "2026-04-31T00:00:00Z",       // day
      "2026-12-17T24:00:00Z",       // hour
      "2026-12-17T10:60:00Z",       // minute
      "2026-12-17T10:58:15.Z",      // empty fraction
      "2026-12-17T10:58:15+0100",   // offset without colon
      "2026-12-17T10:58:15+24:00",  // offset hour
      "2026-12-17T10:58:15Z ",      // trailing text
      "2026-1-17T10:58:15Z",
      "2026-12-17X10:58:15Z",
      "2262-04-12T00:00:00Z",  // past what the clock's nanoseconds hold
      "9999-12-31T23:59:59Z",
      "1677-09-21T00:00:00Z",  // before it
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339(text), std::nullopt);
  }
}

TEST(FakeClock, ReplacesNowUntilDestroyed) {
  const auto start = from_epoch_ms(kWinterMs);
  {
    ScopedFakeClock clock(start);
    EXPECT_EQ(now(), start);
    EXPECT_EQ(now_epoch_ms(), kWinterMs);
    const auto mono = mono_now();
    clock.advance(1500ms);
    EXPECT_EQ(now(), start + 1500ms);
    EXPECT_EQ(mono_now(), mono + 1500ms);
    clock.set(from_epoch_ms(5));
    EXPECT_EQ(now_epoch_ms(), 5);
    EXPECT_EQ(mono_now(), mono + 1500ms);  // setting the wall clock never moves the monotonic one
    {
      ScopedFakeClock inner(from_epoch_ms(77));
      EXPECT_EQ(now_epoch_ms(), 77);
    }
    // The end of the inner clock restores the outer one with its latest value 5, not the value it
    // was constructed with.
    EXPECT_EQ(now_epoch_ms(), 5);
  }
  const auto real = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(now() - real), 60s);
}

TEST(FakeClock, ReadableFromOtherThreads) {
  ScopedFakeClock clock(from_epoch_ms(1000));
  std::atomic<bool> ok{true};
  // The reader may run before, during or after the advances, so it can only require that time
  // never steps back. The join comes before ok is tested and before clock is destroyed, so the
  // thread can't outlive either.
  std::thread reader([&] {
    std::int64_t last = 0;
    for (int i = 0; i < 2000; ++i) {
      const auto v = now_epoch_ms();
      if (v < last) ok = false;
      last = v;
    }
  });
  for (int i = 0; i < 2000; ++i) clock.advance(1ms);
  reader.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(now_epoch_ms(), 3000);
}

// The local calendar: dates at an instant, day and month steps at the calendar's edges,
// wall times that a zone skips or repeats, and the strict date parser.
TEST(LocalCalendar, DatesStepsWallTimesAndParsing) {
  using namespace std::chrono;
  // Clocks go from 00:00 to 01:00 on the second Sunday of March and from 01:00 summer time back to
  // 00:00 on the first Sunday of November. In 2026 that is 8 March and 1 November, so 00:30 is
  // missing on the first date and comes twice on the second.
  ScopedTimeZone zone("AAA3BBB,M3.2.0/0,M11.1.0/1");  // UTC-3, UTC-2 in summer
  const auto at = local_date_at(*parse_rfc3339("2026-12-20T02:00:00Z"));
  EXPECT_EQ(at.date, year(2026) / December / 19);  // still Saturday evening locally
  EXPECT_EQ(at.weekday, Saturday);
  EXPECT_EQ(at.utc_offset, -3h);
  EXPECT_EQ(local_date_at(*parse_rfc3339("2026-07-01T12:00:00Z")).utc_offset, -2h);

  EXPECT_EQ(add_days(year(2026) / December / 31, 1), year(2027) / January / 1);
  EXPECT_EQ(add_days(year(2024) / March / 1, -1), year(2024) / February / 29);
  EXPECT_FALSE(add_days(year(32767) / December / 31, 1));
  EXPECT_FALSE(add_days(year(-32767) / January / 1, -1));
  EXPECT_FALSE(add_days(year(2026) / January / 1, INT64_MIN));
  EXPECT_FALSE(add_days(year(2026) / January / 1, INT64_MAX));
  EXPECT_EQ(add_months_first_day(year(2026) / December / 20, 1), year(2027) / January / 1);
  EXPECT_EQ(add_months_first_day(year(2026) / January / 20, -1), year(2025) / December / 1);
  EXPECT_FALSE(add_months_first_day(year(32767) / December / 5, 1));

  const auto seconds_of = [](std::string_view text) { return sys_seconds(floor<seconds>(*parse_rfc3339(text))); };
  EXPECT_EQ(resolve_local_wall_time(year(2026) / June / 1, 0s), std::vector{seconds_of("2026-06-01T02:00:00Z")});
  EXPECT_TRUE(resolve_local_wall_time(year(2026) / March / 8, 30min).empty());  // skipped
  // Both instants are returned, earliest first: 00:30 at UTC-2 is 02:30Z, and at UTC-3 it is
  // 03:30Z.
  EXPECT_EQ(resolve_local_wall_time(year(2026) / November / 1, 30min),
            (std::vector{seconds_of("2026-11-01T02:30:00Z"), seconds_of("2026-11-01T03:30:00Z")}));  // repeated
  // Just the number of results is checked, since seconds_of goes through SystemTime and couldn't
  // hold the expected instant.
  EXPECT_EQ(resolve_local_wall_time(year(30000) / January / 1, 0s).size(), 1u);  // beyond SystemTime's range

  // An empty date marks a row that must fail with exactly the given error. Single-digit months and
  // days are accepted, unlike in parse_rfc3339, but a third digit stands where a dash is expected,
  // so 2026-123-1 has invalid characters. Year 40000 is well formed and beyond chrono's limit of
  // 32767.
  const struct {
    const char* text;
    std::optional<CivilDate> date;
    const char* error;
  } cases[] = {
      {"2026-12-20", year(2026) / December / 20, ""},
      {"2026-1-5", year(2026) / January / 5, ""},
      {"2024-02-29", year(2024) / February / 29, ""},
      {"", std::nullopt, "premature end of input"},
      {"2026-12-", std::nullopt, "premature end of input"},
      {"2026.12.20", std::nullopt, "input contains invalid characters"},
      {" 2026-12-20", std::nullopt, "input contains invalid characters"},
      {"2026-12-20 ", std::nullopt, "trailing input"},
      {"2026-123-1", std::nullopt, "input contains invalid characters"},
      {"2026-00-10", std::nullopt, "input is out of range"},
      {"2025-02-29", std::nullopt, "input is out of range"},
      {"40000-01-01", std::nullopt, "input is out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_civil_date(c.text);
    if (c.date) {
      EXPECT_EQ(parsed, *c.date) << c.text;
    } else {
      ASSERT_FALSE(parsed) << c.text;
      EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace halvet
