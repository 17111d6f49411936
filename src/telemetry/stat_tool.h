#pragma once
// The stat tool: provider-observed token usage for the current session (from its usage
// summary) or for every indexed session within a range of local calendar days (from the
// sessions' usage logs). Never an estimate; every failure is one error text and no result.
#include <cstdint>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/time.h"
#include "runtime/session/stored_chat.h"

namespace halvet {

struct UsageTotals {
  std::uint64_t sessions = 0;
  std::uint64_t provider_observed_sessions = 0;
  ProviderTokenUsageSummary tokens;  // input, output, cache counts and observed
};

// The result object (members in name order).
Json build_usage_stat_result(const UsageTotals& totals);

// Unix milliseconds at which the local day `date` starts (0 before 1970); the earlier of
// two midnights; "Failed to map local date start to timestamp" where midnight is skipped.
Result<std::uint64_t> local_day_start_ms(CivilDate date);

// The call, with the running turn's session id and the call's arguments.
Result<Json> run_stat_tool(std::string_view session_id, const Json& arguments);

}  // namespace halvet
