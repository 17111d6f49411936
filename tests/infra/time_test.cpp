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
constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";

TEST(Rfc3339, UtcFormatting) {
  EXPECT_EQ(rfc3339_utc(from_epoch_ms(kWinterMs)), "2026-12-17T10:58:15.123Z");
  EXPECT_EQ(rfc3339_utc(from_epoch_ms(0)), "1970-01-01T00:00:00.000Z");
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
    EXPECT_EQ(format_local(from_epoch_ms(kWinterMs), "%H:%M %z"), "10:58 +0000");
  }
  EXPECT_EQ(env_get_raw("TZ"), before);
  EXPECT_EQ(format_local(from_epoch_ms(0), ""), "");
}

TEST(Rfc3339, ParsesValidForms) {
  const auto base = from_epoch_ms(kWinterMs - 123);  // 10:58:15Z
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
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_rfc3339(text), expected);
  }
}

TEST(Rfc3339, RejectsInvalidForms) {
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
    EXPECT_EQ(now_epoch_ms(), 5);
  }
  const auto real = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(now() - real), 60s);
}

TEST(FakeClock, ReadableFromOtherThreads) {
  ScopedFakeClock clock(from_epoch_ms(1000));
  std::atomic<bool> ok{true};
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

}  // namespace
}  // namespace halvet
