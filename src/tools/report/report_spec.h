#pragma once
// The records of a report that the model carries from the report tool's collect action to
// its render actions: the `ReportSpec` with its mode and session entries. Also the transcript of a
// stored session and the local time of a stored instant, which both actions use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/time.h"

namespace halvet {

// How the report is made: `fast` fills the template, `ai` has the model write the page.
enum class ReportMode { fast, ai };

template <>
struct JsonEnumNames<ReportMode> {
  static constexpr std::string_view names[] = {"fast", "ai"};
};

struct ReportSessionEntry {
  std::string id;
  std::string title;
  std::uint64_t created_at_ms = 0;
  std::string created_at_display;         // local "%Y-%m-%d %H:%M"
  std::optional<std::string> transcript;  // AI mode, when it loaded; left out when none

  // Object form, or the array of the five values in order ("struct ReportSessionEntry").
  static Result<ReportSessionEntry> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const ReportSessionEntry&) const = default;
};

struct ReportSpec {
  std::string report_type;
  std::string report_label;
  ReportMode mode = ReportMode::fast;
  std::vector<ReportSessionEntry> sessions;

  // All four keys required; the array of the four values in order is accepted too.
  static Result<ReportSpec> from_json(const Json& value);
  // Keys in declared order.
  OrderedJson to_json() const;
  bool operator==(const ReportSpec&) const = default;
};

// The instant of a stored millisecond count in whole seconds; the epoch when the count lies
// beyond what SystemTime holds (after the year 2262).
SystemTime local_datetime_from_ms(std::uint64_t ms);

// The trimmed text of every assistant message whose content is a text that is not blank,
// joined by "\n\n---\n\n". Errors: "Session folder not found: <id>", the session store's
// errors unchanged.
Result<std::string> load_session_transcript(std::string_view session_id);

}  // namespace halvet
