/*
 * Supplies the program's wall and monotonic time and converts instants to and from text, epoch
 * counts and local calendar dates. Readings come from the system clocks unless a ScopedFakeClock
 * is alive; then the innermost fake answers, found through a stack shared under one mutex.
 * Formatting splits an instant into floored seconds and a remainder, turns the seconds into a
 * std::tm and prints that. Whatever may depend on the time zone (localtime_r, strftime, tzset)
 * runs inside with_env_locked, so it cannot overlap a change of TZ made under the same lock.
 * Parsers check syntax first and ranges second, and report failure instead of wrapping or
 * adjusting a bad value.
 */
#include "infra/time.h"

#include <limits>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "infra/environment.h"

namespace halvet {

// One installed fake clock; the installed fakes form a stack and the innermost answers. Outside
// the anonymous namespace because ScopedFakeClock::State, a type with linkage, derives from it.
struct FakeClockNode {
  SystemTime wall;
  MonoTime mono;
  // The fake that was active when this one was installed; null at the bottom of the stack.
  FakeClockNode* previous = nullptr;
};

// Adds nothing to the node: it lets a ScopedFakeClock's state be linked directly into the stack as
// a FakeClockNode.
struct ScopedFakeClock::State : FakeClockNode {};

namespace {

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during static initialization.
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
FakeClockNode* active_fake = nullptr;  // guarded by clock_mutex()
// Mirrors active_fake != nullptr and is written only under the mutex. Readers load it without the
// lock, so a true value is a hint to be confirmed against active_fake once the lock is held.
std::atomic<bool> fake_installed{false};         // fast path for the real clock

// Prints through strftime, doubling the buffer until the text fits. Both callers hold the
// environment lock, because strftime may read the zone data.
std::string format_tm(const std::tm& tm, std::string_view format) {
  // A trailing space tells "did not fit" (0) apart from an empty result.
  std::string fmt(format);
  fmt += ' ';
  std::string buffer(std::max<std::size_t>(64, fmt.size() * 4), '\0');
  for (;;) {
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), fmt.c_str(), &tm);
    if (n > 0) {
      // Drops the added space: an empty format yields n == 1 and so an empty string, not another
      // round of growth.
      buffer.resize(n - 1);
      return buffer;
    }
    // Bounds the growth, so a format that never fits ends in an empty string instead of an endless
    // loop.
    if (buffer.size() > (1u << 20)) return {};
    buffer.resize(buffer.size() * 2);
  }
}

// Splits t into whole seconds (floored, also before 1970) and milliseconds.
std::pair<std::time_t, int> split_ms(SystemTime t) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms / 1000;
  std::int64_t rest = ms % 1000;
  // C++ division truncates toward zero, so a time before 1970 needs correcting. For -1 ms the
  // division gives 0 and the remainder -1, which become second -1 and 999 ms.
  if (rest < 0) {
    rest += 1000;
    secs -= 1;
  }
  return {static_cast<std::time_t>(secs), static_cast<int>(rest)};
}

std::tm local_tm(std::time_t secs) {
  std::tm tm{};
  // localtime_r may read TZ; keep it away from concurrent setenv.
  with_env_locked([&] { localtime_r(&secs, &tm); });
  return tm;
}

std::tm utc_tm(std::time_t secs) {
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

std::string stamp(const std::tm& tm, int ms) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  return buf;
}

// Reads exactly `count` decimal digits at pos.
bool read_digits(std::string_view s, std::size_t& pos, int count, int& out) {
  // On failure neither pos nor out changes; pos moves only once the whole group has been read.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (int i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

// Steps over one required character; pos stays put when it is missing or the text has ended.
bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

SystemTime now() {
  if (fake_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(clock_mutex());
    // The last fake may have gone between the flag check and the lock; the null test then falls
    // through to the real clock.
    if (active_fake) return active_fake->wall;
  }
  return std::chrono::system_clock::now();
}

std::uint64_t elapsed_ms_since(MonoTime since) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(mono_now() - since).count();
  // A start later than the current reading, possible when a fake clock is moved back, counts as
  // zero instead of wrapping to a huge unsigned value.
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

MonoTime mono_now() {
  if (fake_installed.load(std::memory_order_acquire)) {
    std::lock_guard lock(clock_mutex());
    if (active_fake) return active_fake->mono;
  }
  return std::chrono::steady_clock::now();
}

std::int64_t epoch_ms(SystemTime t) {
  // Floors instead of truncating, so half a millisecond before 1970 is -1, not 0, in line with
  // split_ms.
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t now_epoch_ms() { return epoch_ms(now()); }

std::uint64_t now_epoch_ms_clamped() {
  const std::int64_t ms = now_epoch_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t timespec_epoch_ms_clamped(std::int64_t seconds, std::int64_t nanoseconds) {
  if (seconds < 0) return 0;
  // The product is formed in 128 bits because a large second count times 1000 exceeds 64 bits; the
  // result is then capped at the 64-bit maximum. Negative nanoseconds count as zero.
  const unsigned __int128 ms = static_cast<unsigned __int128>(seconds) * 1000u +
                               static_cast<std::uint64_t>(nanoseconds < 0 ? 0 : nanoseconds) / 1'000'000u;
  return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                         : static_cast<std::uint64_t>(ms);
}

SystemTime from_epoch_ms(std::int64_t ms) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::milliseconds(ms)));
}

std::string format_local(SystemTime t, std::string_view format) {
  const auto [secs, ms] = split_ms(t);
  const std::tm tm = local_tm(secs);
  std::string out;
  // strftime reads the zone name and rules set by tzset; keep it under the same lock.
  with_env_locked([&] { out = format_tm(tm, format); });
  return out;
}

std::string format_utc(SystemTime t, std::string_view format) {
  const auto [secs, ms] = split_ms(t);
  const std::tm tm = utc_tm(secs);
  std::string out;
  // UTC output takes the lock as well, since strftime may consult the zone state whatever the
  // std::tm holds.
  with_env_locked([&] { out = format_tm(tm, format); });
  return out;
}

std::string rfc3339_utc(SystemTime t) {
  const auto [secs, ms] = split_ms(t);
  return stamp(utc_tm(secs), ms) + "Z";
}

std::string rfc3339_utc_offset(SystemTime t) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = since / 1'000'000'000;
  std::int64_t nanos = since % 1'000'000'000;
  // Floors as split_ms does, but at nanosecond precision: one nanosecond before 1970 becomes
  // second -1 with 999999999 ns, printed as 23:59:59.999999999 on the previous day.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::string out = format_utc(SystemTime(std::chrono::seconds(secs)), "%Y-%m-%dT%H:%M:%S");
  if (nanos != 0) {
    char digits[16];
    // Uses the shortest of three, six or nine fraction digits that loses nothing: 500000000 ns
    // prints ".500" and 1500000 ns prints ".001500". A whole second has no fraction at all.
    if (nanos % 1'000'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%03lld", static_cast<long long>(nanos / 1'000'000));
    } else if (nanos % 1'000 == 0) {
      std::snprintf(digits, sizeof digits, ".%06lld", static_cast<long long>(nanos / 1'000));
    } else {
      std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(nanos));
    }
    out += digits;
  }
  return out + "+00:00";
}

std::string rfc3339_local(SystemTime t) {
  const auto [secs, ms] = split_ms(t);
  const std::tm tm = local_tm(secs);
  long offset = tm.tm_gmtoff;
  // The sign is taken before the offset is made positive, so that it survives offsets under an
  // hour. An offset of -12600 seconds gives '-', 3 hours and 210 % 60 = 30 minutes: "-03:30".
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, offset / 3600, (offset / 60) % 60);
  return stamp(tm, ms) + zone;
}

// Walks the text once from left to right with pos, every step either consuming its part or ending
// in nullopt. The zone is mandatory and nothing may follow it.
std::optional<SystemTime> parse_rfc3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d)) {
    return std::nullopt;
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, sec)) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // The scale starts at 100000000 for the first digit and reaches 0 after the ninth, so ".5"
      // gives 500000000 and longer fractions are cut, not rounded.
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds add nothing
      scale /= 10;
      ++pos;
    }
    // A point must be followed by at least one digit.
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // Minutes east of UTC. They are subtracted later, so 12:00 at "+02:00" becomes 10:00 UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // The digit groups only bound the field widths; date.ok() rejects days such as February 30. A
  // second of 60 passes and carries over in the sum below, so 23:59:60 lands on 00:00:00 of the
  // next day.
  if (!date.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;  // 60: a leap second
  // Whole seconds first: a time the clock's nanosecond count cannot hold (past April 2262)
  // is no time at all, not a wrapped one.
  const std::int64_t whole = sys_days(date).time_since_epoch().count() * 86'400 + h * 3'600 + mi * 60 + sec -
                             std::int64_t{offset_minutes} * 60;
  // One second is kept free at each end of the clock's range, so adding a fraction of up to
  // 999999999 ns to an accepted second cannot overflow.
  constexpr std::int64_t kLast = duration_cast<seconds>(SystemTime::duration::max()).count() - 1;
  constexpr std::int64_t kFirst = duration_cast<seconds>(SystemTime::duration::min()).count() + 1;
  if (whole > kLast || whole < kFirst) return std::nullopt;
  return SystemTime{duration_cast<SystemTime::duration>(seconds(whole)) + duration_cast<SystemTime::duration>(nanoseconds(nanos))};
}

ScopedFakeClock::ScopedFakeClock(SystemTime start) : state_(new State{{start, MonoTime{}, nullptr}}) {
  std::lock_guard lock(clock_mutex());
  // The fake monotonic clock starts where the real one is, so deadlines stay plausible.
  state_->mono = std::chrono::steady_clock::now();
  state_->previous = active_fake;
  active_fake = state_;
  // Set only after the node is linked, and still under the lock, so a reader that sees the flag
  // and takes the mutex finds a complete node.
  fake_installed.store(true, std::memory_order_release);
}

ScopedFakeClock::~ScopedFakeClock() {
  {
    std::lock_guard lock(clock_mutex());
    // Unlink this fake wherever it sits, in case scopes end out of order.
    for (FakeClockNode** link = &active_fake; *link != nullptr; link = &(*link)->previous) {
      if (*link == state_) {
        *link = state_->previous;
        break;
      }
    }
    // Stays true while another fake remains; the real clocks return only when the stack is empty.
    fake_installed.store(active_fake != nullptr, std::memory_order_release);
  }
  // The node is already unlinked, and readers touch nodes only under the mutex, so none can still
  // be using it.
  delete state_;
}

// Moves both clocks together, so elapsed times and deadlines agree with the wall time.
void ScopedFakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(clock_mutex());
  state_->wall += d;
  state_->mono += d;
}

// Moves the wall clock alone, like a clock adjustment; the monotonic reading and durations
// measured with it are unaffected.
void ScopedFakeClock::set(SystemTime t) {
  std::lock_guard lock(clock_mutex());
  state_->wall = t;
}

ScopedTimeZone::ScopedTimeZone(std::string posix_tz) : previous_(env_get_raw("TZ")) {
  env_set("TZ", posix_tz);
  // localtime_r need not notice a changed TZ by itself, so tzset loads the new rules before any
  // conversion relies on them.
  with_env_locked([] { tzset(); });
}

ScopedTimeZone::~ScopedTimeZone() {
  // Without a previous value TZ is removed rather than set to an empty string, which the C library
  // treats differently from an unset variable.
  if (previous_)
    env_set("TZ", *previous_);
  else
    env_unset("TZ");
  with_env_locked([] { tzset(); });
}

// ---- Local calendar ------------------------------------------------------------------------

namespace {

using std::chrono::sys_days;

// The year limits are narrower than or equal to what the callers accept as input and output, so
// date arithmetic starts from a valid day within them.
bool in_calendar(const CivilDate& date) {
  const int y = static_cast<int>(date.year());
  return date.ok() && y >= kMinCivilYear && y <= kMaxCivilYear;
}

// Days since 1970-01-01, negative before it. Requires a valid date.
std::int64_t day_number(const CivilDate& date) { return sys_days(date).time_since_epoch().count(); }

}  // namespace

std::chrono::seconds local_utc_offset_at(SystemTime t) {
  const std::tm tm = local_tm(split_ms(t).first);
  return std::chrono::seconds(tm.tm_gmtoff);
}

LocalDateAt local_date_at(SystemTime t) {
  const std::tm tm = local_tm(split_ms(t).first);
  const CivilDate date{std::chrono::year(tm.tm_year + 1900), std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)),
                       std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
  return LocalDateAt{date, std::chrono::weekday(static_cast<unsigned>(tm.tm_wday)), std::chrono::seconds(tm.tm_gmtoff)};
}

std::optional<CivilDate> add_days(CivilDate date, std::int64_t days) {
  if (!in_calendar(date)) return std::nullopt;
  static const std::int64_t first = day_number(CivilDate{std::chrono::year(kMinCivilYear), std::chrono::January, std::chrono::day(1)});
  static const std::int64_t last = day_number(CivilDate{std::chrono::year(kMaxCivilYear), std::chrono::December, std::chrono::day(31)});
  std::int64_t moved = 0;
  // Any 64-bit day count is accepted: overflow is caught here, and the range check below runs
  // before the sum is narrowed to a calendar day.
  if (__builtin_add_overflow(day_number(date), days, &moved)) return std::nullopt;
  if (moved < first || moved > last) return std::nullopt;
  return CivilDate{sys_days(std::chrono::days(moved))};
}

std::optional<CivilDate> add_months_first_day(CivilDate date, std::int64_t months) {
  if (!in_calendar(date)) return std::nullopt;
  std::int64_t index = 0;  // months since year 0
  const std::int64_t start = static_cast<std::int64_t>(static_cast<int>(date.year())) * 12 +
                             static_cast<std::int64_t>(static_cast<unsigned>(date.month())) - 1;
  if (__builtin_add_overflow(start, months, &index)) return std::nullopt;
  // Rounds the year down for negative indexes too, which keeps the month within 1 to 12. January
  // 2024 less one month is index 24287, giving year 2023 and month 12; index -1 gives year -1 and
  // month 12, where plain division would give year 0 and month 0.
  std::int64_t year = index >= 0 ? index / 12 : -((-index + 11) / 12);
  const std::int64_t month = index - year * 12 + 1;
  if (year < kMinCivilYear || year > kMaxCivilYear) return std::nullopt;
  return CivilDate{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
                   std::chrono::day(1)};
}

// Returns the instants, in ascending order, at which local clocks show this wall time: usually
// one, none when clocks skip it, two when they repeat it. An invalid or out-of-range date also
// gives none.
std::vector<std::chrono::sys_seconds> resolve_local_wall_time(CivilDate date, std::chrono::seconds time_of_day) {
  using std::chrono::sys_seconds;
  std::vector<sys_seconds> out;
  if (!in_calendar(date)) return out;
  const auto offset_at = [](sys_seconds t) {
    return std::chrono::seconds(local_tm(static_cast<std::time_t>(t.time_since_epoch().count())).tm_gmtoff);
  };
  // The wall time read as if it were UTC; each offset in force within a day of it gives a
  // candidate instant, which counts when the zone has that offset there.
  const sys_seconds naive = sys_seconds(sys_days(date)) + time_of_day;
  const std::chrono::seconds offsets[] = {offset_at(naive - std::chrono::days(1)), offset_at(naive + std::chrono::days(1))};
  for (const auto offset : offsets) {
    const sys_seconds candidate = naive - offset;
    // Take a zone going from +1 to +2 hours at 01:00 UTC. Wall time 02:30 gives candidates 01:30
    // and 00:30 UTC, where the offsets are +2 and +1, so both fail and the time does not exist.
    // When the zone goes back at 01:00 UTC, both candidates hold and both are kept.
    if (offset_at(candidate) != offset) continue;
    // Away from a change both offsets are equal and give the same instant, which must be listed
    // once.
    if (std::find(out.begin(), out.end(), candidate) == out.end()) out.push_back(candidate);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<CivilDate> parse_civil_date(std::string_view text) {
  std::size_t pos = 0;
  // Reads up to max_digits digits and leaves any further ones for the next step, so a month of
  // "123" reads 12 and then fails at the hyphen. Too few digits report either the end of the text
  // or a wrong character.
  const auto number = [&](std::size_t min_digits, std::size_t max_digits, bool sign, std::int64_t& out) -> Status {
    bool negative = false;
    if (sign && pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    std::size_t digits = 0;
    std::int64_t value = 0;
    while (pos < text.size() && digits < max_digits && text[pos] >= '0' && text[pos] <= '9') {
      value = value * 10 + (text[pos++] - '0');
      ++digits;
    }
    if (digits < min_digits) {
      if (pos >= text.size()) return fail("premature end of input");
      return fail("input contains invalid characters");
    }
    out = negative ? -value : value;
    return ok();
  };
  const auto hyphen = [&]() -> Status {
    if (pos >= text.size()) return fail("premature end of input");
    if (text[pos] != '-') return fail("input contains invalid characters");
    ++pos;
    return ok();
  };
  std::int64_t year = 0, month = 0, day = 0;
  // Nine digits at most keep the value well inside 64 bits, and the range check below precedes the
  // cast to int. Month and day may be one digit, so "2024-2-9" is accepted.
  if (Status st = number(1, 9, true, year); !st) return fail(st.error());
  if (Status st = hyphen(); !st) return fail(st.error());
  if (Status st = number(1, 2, false, month); !st) return fail(st.error());
  if (Status st = hyphen(); !st) return fail(st.error());
  if (Status st = number(1, 2, false, day); !st) return fail(st.error());
  if (pos != text.size()) return fail("trailing input");
  if (year < kMinCivilYear || year > kMaxCivilYear || month < 1 || month > 12 || day < 1) {
    return fail("input is out of range");
  }
  const CivilDate date{std::chrono::year(static_cast<int>(year)), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month lacks, such as "2024-02-30", which pass the coarse check above.
  if (!date.ok()) return fail("input is out of range");
  return date;
}

unsigned __int128 epoch_ns_clamped(SystemTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Times before 1970 become 0, since the unsigned result cannot hold them.
  return ns < 0 ? 0 : static_cast<unsigned __int128>(ns);
}

std::string u128_decimal(unsigned __int128 value) {
  // The loop below produces no digits for zero, so it is handled apart.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  // Digits were collected lowest first; 120 is gathered as "021" and reversed here.
  return {digits.rbegin(), digits.rend()};
}

}  // namespace halvet
