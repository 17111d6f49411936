#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

// Provider-observed token usage of the current session or of a time range.
ToolDefinition stat_tool() {
  Json p = Json::object();
  p["action"] = choice({"usage"}, "usage=return estimated token usage statistics");
  p["scope"] = choice({"current_session", "range"},
                      "current_session=the active or specified session, range=all sessions filtered by preset or "
                      "local date range");
  p["session_id"] =
      described("string", "Optional session id when scope=current_session. Defaults to the active session.");
  p["preset"] = choice({"today", "yesterday", "this_week", "this_month", "local_date", "last_n_days", "custom"},
                       "Time range preset when scope=range. Use last_n_days with days for recent N local calendar "
                       "days. Use custom only when the user provided explicit from_date and to_date in YYYY-MM-DD "
                       "format.");
  p["local_date"] = described("string", "Local date in YYYY-MM-DD format when preset=local_date.");
  p["days"] = described("integer",
                        "Positive integer number of local calendar days when preset=last_n_days. days=7 means today "
                        "plus the previous 6 local dates.");
  p["days"]["minimum"] = 1u;
  p["from_date"] = described("string", "Inclusive local start date in YYYY-MM-DD format when preset=custom.");
  p["to_date"] = described("string", "Inclusive local end date in YYYY-MM-DD format when preset=custom.");

  return tool("stat",
              "Read-only provider-observed usage statistics for the current session or a time range. Returns total, "
              "input, output, cache-read detail, and coverage counts. Local prompt estimates are internal budget "
              "signals and are not returned as token consumption.",
              closed_object(std::move(p), {"action"}));
}

}  // namespace halvet::catalogue
