/*
 * Counts requests per local day and hour, refuses them once an enabled limit is used up, and keeps
 * the counters across restarts. One process-wide Limiter holds the configuration and the counters,
 * each loaded on first use under its own mutex; no function here takes both mutexes at once.
 * check_rate_limit copies the configuration, tests and updates the counters under state_lock, then
 * queues a numbered copy for saving after the lock is released. The numbers let the file tell
 * newer copies from older ones when background saves overlap. Windows need no reset timer, since a
 * count whose key is not the current one reads as zero.
 */
#include "infra/rate_limit.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>

#include "infra/environment.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/remote_config.h"
#include "infra/time.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUsageFile = ".usage";

// The line and its line feed go out in one write, so reports from different threads do not mix
// within a line.
void report_usage_problem(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

OrderedJson optional_json(const std::optional<std::uint32_t>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// ---- Local time -------------------------------------------------------------------------

struct LocalNow {
  SystemTime at;
  std::tm tm{};
  std::string day_key;   // 2025-03-01
  std::string hour_key;  // 2025-03-01T09
};

LocalNow local_now() {
  LocalNow out;
  out.at = now();
  // The clock is read once, so both keys and `at` describe the same instant. For -1500 ms the
  // division gives -1 and the remainder takes one more off, -2; plain division would round up to
  // -1.
  const auto ms = epoch_ms(out.at);
  // Whole seconds, floored also before 1970.
  std::time_t secs = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  // localtime_r reads TZ: keep it away from concurrent changes of the environment.
  with_env_locked([&] { localtime_r(&secs, &out.tm); });
  char day[32];
  std::snprintf(day, sizeof day, "%04d-%02d-%02d", out.tm.tm_year + 1900, out.tm.tm_mon + 1, out.tm.tm_mday);
  char hour[8];
  std::snprintf(hour, sizeof hour, "T%02d", out.tm.tm_hour);
  out.day_key = day;
  out.hour_key = out.day_key + hour;
  return out;
}

// Whole seconds from `t` to 00:00:00 of the next local date, never below 0.
std::int64_t seconds_to_midnight(const LocalNow& t) {
  // mktime normalizes the date, so January 32 becomes February 1. An isdst of -1 makes it work out
  // daylight saving for that midnight instead of reusing today's flag; a day with a clock change
  // may thus have 23 or 25 hours.
  std::tm next = t.tm;
  next.tm_mday += 1;
  next.tm_hour = 0;
  next.tm_min = 0;
  next.tm_sec = 0;
  next.tm_isdst = -1;
  std::time_t midnight = 0;
  with_env_locked([&] { midnight = std::mktime(&next); });
  const std::int64_t ms = static_cast<std::int64_t>(midnight) * 1000 - epoch_ms(t.at);
  return ms > 0 ? ms / 1000 : 0;
}

// Seconds to the next full hour of the local clock, 1 to 3600.
std::int64_t seconds_to_next_hour(const LocalNow& t) { return 3600 - (t.tm.tm_min * 60 + t.tm.tm_sec); }

// A count from another window, or one with no key yet, reads as 0: 5 requests stored under
// "2025-03-01T09" are 0 for "2025-03-01T10".
std::uint32_t usage_in(const std::optional<std::string>& stored_key, std::uint32_t count, const std::string& key) {
  return stored_key == key ? count : 0;
}

// Stays at the maximum, because wrapping to 0 would open a used-up window again.
std::uint32_t add_one(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

// Usage can exceed a limit that was lowered later: limit 5 with 7 used leaves 0, where the
// unsigned subtraction would wrap to a huge number.
std::uint32_t remaining(std::uint32_t limit, std::uint32_t used) { return used >= limit ? 0 : limit - used; }

// ---- Process-wide state -----------------------------------------------------------------

struct Limiter {
  std::mutex config_lock;
  std::optional<RateLimitConfig> config;  // none until first use
  std::mutex state_lock;
  std::optional<UsageState> state;        // none until first use
  std::uint64_t issued = 0;               // sequence of the newest copy handed out (under state_lock)
  SequencedStateFile file{std::string(kUsageFile)};  // serializes writes of ".usage"
  std::atomic<bool> saving{true};
};

Limiter& limiter() {
  // Never destroyed, so a save still running at process exit does not touch a dead object.
  static auto* l = new Limiter();
  return *l;
}

// Runs while config_copy holds config_lock, so it must not call config_copy or sync_config.
RateLimitConfig start_config() {
  const RequestProfile profile = persisted_request_profile();
  return profile.rate_limit ? parse_rate_limit_config(*profile.rate_limit) : RateLimitConfig{};
}

RateLimitConfig config_copy() {
  auto& l = limiter();
  std::lock_guard lock(l.config_lock);
  // The profile is read only if no configuration is set yet; after a sync_config it is not
  // consulted.
  if (!l.config) l.config = start_config();
  return *l.config;
}

// Callers hold state_lock.
UsageState& state_locked(Limiter& l) {
  // The first load happens under the lock, so no thread can count on empty counters meanwhile. The
  // reference is valid for use only while the lock is held.
  if (!l.state) l.state = load_request_usage();
  return *l.state;
}

Status save_usage_sequenced(const UsageState& state, std::uint64_t sequence) {
  return limiter().file.save(state.to_file_text(), sequence);
}

void persist_usage_sequenced(const UsageState& state, std::uint64_t sequence) {
  // The state is captured by value, since the caller's object may be gone when the save runs.
  run_state_save([state, sequence] {
    if (Status s = save_usage_sequenced(state, sequence); !s) {
      report_usage_problem("[request_usage] Failed to persist request usage: " + s.error());
    }
  });
}

std::uint64_t next_usage_sequence() {
  auto& l = limiter();
  std::lock_guard lock(l.state_lock);
  return ++l.issued;
}

}  // namespace

// ---- Records ----------------------------------------------------------------------------

Result<UsageState> UsageState::from_json(const Json& value) {
  UsageState s;
  JsonObjectReader in(value, "struct UsageState");
  // The counts may be missing but not null.
  auto refuse_null = [&](std::string_view key) {
    // Each count is checked for null before it is read. A value that is not an object has no key
    // to look up.
    if (!in.ok() || !value.is_object()) return;
    auto it = value.find(key);
    if (it != value.end() && it->is_null()) in.fail_with(json_invalid_type(*it, "u32"));
  };
  in.optional("current_day", s.current_day);
  refuse_null("daily_count");
  in.optional("daily_count", s.daily_count);
  in.optional("current_hour", s.current_hour);
  refuse_null("hourly_count");
  in.optional("hourly_count", s.hourly_count);
  return in.finish(std::move(s));
}

std::string UsageState::to_file_text() const {
  OrderedJson out = OrderedJson::object();
  out["current_day"] = current_day ? OrderedJson(*current_day) : OrderedJson(nullptr);
  out["daily_count"] = daily_count;
  out["current_hour"] = current_hour ? OrderedJson(*current_hour) : OrderedJson(nullptr);
  out["hourly_count"] = hourly_count;
  return to_json_text(out);
}

OrderedJson RateLimitExceeded::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["window"] = window;
  out["used"] = used;
  out["limit"] = limit;
  out["retry_after_secs"] = retry_after_secs;
  return out;
}

std::string rate_limit_error(const RateLimitExceeded& exceeded) {
  return "E_RATE_LIMIT:" + to_json_text(exceeded.to_json());
}

OrderedJson UsageQuota::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["daily_used"] = daily_used;
  out["daily_limit"] = optional_json(daily_limit);
  out["hourly_used"] = hourly_used;
  out["hourly_limit"] = optional_json(hourly_limit);
  out["daily_remaining"] = optional_json(daily_remaining);
  out["hourly_remaining"] = optional_json(hourly_remaining);
  return out;
}

// ---- The limiter ------------------------------------------------------------------------

Status sync_config(std::optional<RateLimitConfig> config) {
  auto& l = limiter();
  std::lock_guard lock(l.config_lock);
  if (!config) {
    // Stores the default rather than clearing the optional, which would make the next config_copy
    // read the profile again.
    l.config = RateLimitConfig{};
    write_log_line(kLogInfo, "[rate_limit] sync_config: missing payload, disabled by default");
    return ok();
  }
  l.config = *config;
  if (config->enabled) {
    write_log_line(kLogInfo, "[rate_limit] sync_config: enabled=true, daily_limit=" +
                                 std::to_string(config->daily_limit) +
                                 ", hourly_limit=" + std::to_string(config->hourly_limit));
  } else {
    write_log_line(kLogInfo, "[rate_limit] sync_config: enabled=false");
  }
  return ok();
}

Status check_rate_limit() {
  const RateLimitConfig config = config_copy();
  auto& l = limiter();
  UsageState copy;
  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(l.state_lock);
    UsageState& state = state_locked(l);
    if (config.enabled) {
      const LocalNow t = local_now();
      const std::uint32_t daily = usage_in(state.current_day, state.daily_count, t.day_key);
      // With a limit of 40, the request that finds 39 used passes and the next is refused; a limit
      // of 0 refuses all. A refusal returns before any counter changes, so it is not counted.
      if (daily >= config.daily_limit) {
        return fail(rate_limit_error({"daily", daily, config.daily_limit, seconds_to_midnight(t)}));
      }
      const std::uint32_t hourly = usage_in(state.current_hour, state.hourly_count, t.hour_key);
      if (hourly >= config.hourly_limit) {
        // At 09:30:00 the wait is 3600 - 1800 = 1800 seconds.
        return fail(rate_limit_error({"hourly", hourly, config.hourly_limit, seconds_to_next_hour(t)}));
      }
    }
    // The window that is counted comes from this second reading, which is also the only one while
    // the limiter is disabled.
    LocalNow t = local_now();
    if (state.current_day == t.day_key) {
      state.daily_count = add_one(state.daily_count);
    } else {
      state.current_day = std::move(t.day_key);
      state.daily_count = 1;
    }
    if (state.current_hour == t.hour_key) {
      state.hourly_count = add_one(state.hourly_count);
    } else {
      state.current_hour = std::move(t.hour_key);
      state.hourly_count = 1;
    }
    if (!l.saving.load()) return ok();
    copy = state;
    // The copy and its number are taken under the same lock, so a higher number never carries
    // earlier counts.
    sequence = ++l.issued;
  }
  persist_usage_sequenced(copy, sequence);
  return ok();
}

Result<UsageQuota> get_usage_quota() {
  const RateLimitConfig config = config_copy();
  auto& l = limiter();
  UsageState state;
  {
    std::lock_guard lock(l.state_lock);
    state = state_locked(l);
  }
  const LocalNow t = local_now();
  UsageQuota quota;
  // An ended window is reported as 0 without changing the stored counters.
  quota.daily_used = usage_in(state.current_day, state.daily_count, t.day_key);
  quota.hourly_used = usage_in(state.current_hour, state.hourly_count, t.hour_key);
  if (config.enabled) {
    quota.daily_limit = config.daily_limit;
    quota.hourly_limit = config.hourly_limit;
    quota.daily_remaining = remaining(config.daily_limit, quota.daily_used);
    quota.hourly_remaining = remaining(config.hourly_limit, quota.hourly_used);
  }
  return quota;
}

UsageState load_request_usage() {
  auto dir = app_state_dir();
  if (!dir) return {};
  const fs::path path = *dir / kUsageFile;
  if (!path_exists(path)) return {};
  auto text = read_file_text(path);
  if (!text) return {};
  auto state = parse_json_as<UsageState>(*text);
  if (!state) {
    report_usage_problem("[request_usage] Corrupted persisted request usage, resetting: " + state.error());
    std::error_code ec;
    // Deleting the file keeps the next load from failing on it again; a file that could not be
    // read at all is left in place.
    fs::remove(path, ec);
    return {};
  }
  return std::move(*state);
}

// Age is decided by the order of calls, not by the counts, and the counters in memory stay as they
// are.
Status save_request_usage(const UsageState& state) { return save_usage_sequenced(state, next_usage_sequence()); }

void persist_request_usage(const UsageState& state) { persist_usage_sequenced(state, next_usage_sequence()); }

Result<std::string> command_get_usage_quota() {
  auto quota = get_usage_quota();
  if (!quota) return fail(std::move(quota.error()));
  return to_json_text(quota->to_json());
}

void reset_rate_limiter_for_testing() {
  wait_for_state_saves();
  auto& l = limiter();
  {
    std::lock_guard lock(l.config_lock);
    l.config.reset();
  }
  std::lock_guard lock(l.state_lock);
  // `issued` is kept: starting again from 1 would make new saves look older than those already
  // written.
  l.state.reset();
}

void set_request_usage_saving_for_testing(bool enabled) { limiter().saving.store(enabled); }

}  // namespace halvet
