#pragma once
// The daily and hourly request limiter. Its limits come from the request profile; its
// counters live in memory and in ".usage" in the per-user state folder, so a restart does
// not reset them. The agent turn calls check_rate_limit once per turn.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct RateLimitConfig {
  bool enabled = false;
  std::uint32_t daily_limit = 40;
  std::uint32_t hourly_limit = 5;

  bool operator==(const RateLimitConfig&) const = default;
};

// The counters. A count belongs to the window whose key it carries: the day key is the
// local date "YYYY-MM-DD", the hour key the day key + "T" + the local hour "HH".
struct UsageState {
  std::optional<std::string> current_day;
  std::uint32_t daily_count = 0;
  std::optional<std::string> current_hour;
  std::uint32_t hourly_count = 0;

  bool operator==(const UsageState&) const = default;

  // The ".usage" object: every key optional, counts 0 to 4294967295, keys strings or null.
  static Result<UsageState> from_json(const Json& value);
  // Compact, keys in the order current_day, daily_count, current_hour, hourly_count.
  std::string to_file_text() const;
};

// The payload of a refusal.
struct RateLimitExceeded {
  std::string window;  // "daily" or "hourly"
  std::uint32_t used = 0;
  std::uint32_t limit = 0;
  std::int64_t retry_after_secs = 0;

  OrderedJson to_json() const;
};

// "E_RATE_LIMIT:" + {"window":…,"used":…,"limit":…,"retry_after_secs":…}.
std::string rate_limit_error(const RateLimitExceeded& exceeded);

// The answer of get_usage_quota; the limits and remainders are absent while disabled.
struct UsageQuota {
  std::uint32_t daily_used = 0;
  std::optional<std::uint32_t> daily_limit;
  std::uint32_t hourly_used = 0;
  std::optional<std::uint32_t> hourly_limit;
  std::optional<std::uint32_t> daily_remaining;
  std::optional<std::uint32_t> hourly_remaining;

  bool operator==(const UsageQuota&) const = default;

  // Keys in field order, absent values as null.
  OrderedJson to_json() const;
};

// Sets the configuration (nothing: the disabled default) and logs it at INFO. The counts
// already made stay and are measured against the new limits.
Status sync_config(std::optional<RateLimitConfig> config);

// Admits and counts one request, or refuses it with the rate_limit_error text when the
// limiter is enabled and the day's or the hour's limit is used up (the day is checked
// first). Every admitted request is counted, also while disabled, and saved in the
// background.
Status check_rate_limit();

// Usage of the current local day and hour, with the limits and remainders when enabled.
Result<UsageQuota> get_usage_quota();

// The counters stored in ".usage"; empty counters when the file is missing or unreadable.
// A file that does not read is reported on stderr and deleted.
UsageState load_request_usage();
// Writes ".usage" through a temporary file and a rename. A copy older than the one
// already written is not written.
Status save_request_usage(const UsageState& state);
// Saves a copy in the background; a failure is reported on stderr.
void persist_request_usage(const UsageState& state);

// Body of the command get_usage_quota: the quota as JSON text.
Result<std::string> command_get_usage_quota();

// Tests and benchmarks only. Waits for pending saves, then forgets the configuration and
// the counters, so the next use starts from the persisted profile and ".usage" again.
void reset_rate_limiter_for_testing();
// Tests and benchmarks only: while off, admitted requests are not saved.
void set_request_usage_saving_for_testing(bool enabled);

}  // namespace halvet
