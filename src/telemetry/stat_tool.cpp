/*
 * Answers the stat tool's question of how many tokens the providers reported, for one session or
 * for a range of local days. The arguments pick a scope: the current session is read from its
 * usage summary, while a range goes through the session index and adds up the log events whose
 * time falls inside it. Both paths fill a UsageTotals, which one builder turns into the result
 * object. A failure on the way ends the call with its error text, whereas a session without
 * recorded usage gives zeros.
 */
#include "telemetry/stat_tool.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/saturating.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/session/session_folders.h"
#include "runtime/session/sessions_index.h"
#include "telemetry/session_usage.h"

namespace halvet {

namespace {

// Half-open: an event at start_ms counts, one at end_ms does not, so neighbouring ranges never
// share an event.
struct MsRange {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// A string member's value, or the default when absent or of another type.
std::string string_or(const Json& args, std::string_view key, std::string_view fallback) {
  const Json* v = json_member(args, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(fallback);
}

// The day end_day itself is left out. Each bound is mapped from its own date rather than by adding
// 24 hours, so a day shortened or lengthened by a clock change keeps its true length.
Result<MsRange> day_range(CivilDate first, CivilDate end_day) {
  auto start = local_day_start_ms(first);
  if (!start) return fail(std::move(start.error()));
  auto end = local_day_start_ms(end_day);
  if (!end) return fail(std::move(end.error()));
  return MsRange{*start, *end};
}

// A date member of the custom range: its day, or the texts of the Part.
Result<CivilDate> custom_date(const Json& args, std::string_view key) {
  const Json* v = json_member(args, key);
  if (!v) return fail(std::string("stat custom range requires from_date and to_date in YYYY-MM-DD format"));
  // A member that is not a string is treated as blank text and gets the format error, while an
  // absent one gets the error asking for both dates. The view points into args, which outlives it
  // here.
  const std::string_view text = v->is_string() ? trim(v->get_ref<const std::string&>()) : std::string_view();
  if (text.empty()) return fail(concat("stat custom ", key, " must use YYYY-MM-DD"));
  auto date = parse_civil_date(text);
  if (!date) return fail(concat("stat custom ", key, " must use YYYY-MM-DD: ", date.error()));
  return date;
}

// Reads the clock once, so both bounds come from the same today even when the call runs across
// midnight. Without a preset the choice is custom, which then asks for from_date and to_date.
Result<MsRange> resolve_preset(const Json& args) {
  const std::string preset = string_or(args, "preset", "custom");
  const LocalDateAt local_now = local_date_at(now());
  const CivilDate today = local_now.date;
  const auto next_day = [](CivilDate d, std::string_view error) -> Result<CivilDate> {
    auto next = add_days(d, 1);
    if (!next) return fail(std::string(error));
    return *next;
  };
  if (preset == "today") {
    auto tomorrow = next_day(today, "Failed to resolve next local date");
    if (!tomorrow) return fail(std::move(tomorrow.error()));
    return day_range(today, *tomorrow);
  }
  if (preset == "yesterday") {
    auto yesterday = add_days(today, -1);
    if (!yesterday) return fail(std::string("Failed to resolve previous local date"));
    return day_range(*yesterday, today);
  }
  if (preset == "this_week") {
    // On a Wednesday this is 3 - 1 = 2 days back, on a Monday 0. The range runs on to the next
    // Monday, so it also takes in the days of the week still to come.
    const unsigned since_monday = local_now.weekday.iso_encoding() - 1;  // Monday is 1, Sunday 7
    auto monday = add_days(today, -static_cast<std::int64_t>(since_monday));
    if (!monday) return fail(std::string("Failed to resolve local week start"));
    auto next_monday = add_days(*monday, 7);
    if (!next_monday) return fail(std::string("Failed to resolve next local week start"));
    return day_range(*monday, *next_monday);
  }
  if (preset == "this_month") {
    auto first = add_months_first_day(today, 0);
    if (!first) return fail(std::string("Failed to resolve local month start"));
    auto next = add_months_first_day(today, 1);
    if (!next) return fail(std::string("Failed to resolve next local month start"));
    return day_range(*first, *next);
  }
  if (preset == "local_date") {
    const Json* v = json_member(args, "local_date");
    const std::string_view text = v && v->is_string() ? trim(v->get_ref<const std::string&>()) : std::string_view();
    if (text.empty()) return fail(std::string("stat local_date preset requires local_date"));
    auto date = parse_civil_date(text);
    if (!date) return fail("stat local_date must use YYYY-MM-DD: " + date.error());
    auto next = next_day(*date, "Failed to resolve next local date");
    if (!next) return fail(std::move(next.error()));
    return day_range(*date, *next);
  }
  if (preset == "last_n_days") {
    const Json* v = json_member(args, "days");
    std::uint64_t days = 0;
    // A number stored as unsigned is taken as it is, and a signed one when positive. Zero,
    // negatives, fractions such as 7.0 and other types leave days at 0 and are refused below.
    if (v && v->is_number_unsigned()) days = v->get<std::uint64_t>();
    else if (v && v->is_number_integer() && v->get<std::int64_t>() > 0) days = static_cast<std::uint64_t>(v->get<std::int64_t>());
    if (days == 0) return fail(std::string("stat last_n_days preset requires positive integer days"));
    // The zero check above has to come first, or days - 1 would wrap. This bound keeps the cast
    // and the negation below within int64.
    if (days - 1 > static_cast<std::uint64_t>(INT64_MAX)) return fail(std::string("stat last_n_days days is too large to resolve"));
    // Today counts as one of the days: for 7 the range starts 6 days ago and ends when tomorrow
    // starts.
    auto first = add_days(today, -static_cast<std::int64_t>(days - 1));
    if (!first) return fail(std::string("stat last_n_days days is too large to resolve"));
    auto tomorrow = next_day(today, "Failed to resolve next local date");
    if (!tomorrow) return fail(std::move(tomorrow.error()));
    return day_range(*first, *tomorrow);
  }
  if (preset == "custom") {
    auto from = custom_date(args, "from_date");
    if (!from) return fail(std::move(from.error()));
    auto start = local_day_start_ms(*from);
    if (!start) return fail(std::move(start.error()));
    auto to = custom_date(args, "to_date");
    if (!to) return fail(std::move(to.error()));
    // to_date is included in full, so the range ends where the following day starts; the same date
    // given twice covers that one day.
    auto after_to = next_day(*to, "Failed to resolve next local date");
    if (!after_to) return fail(std::move(after_to.error()));
    auto end = local_day_start_ms(*after_to);
    if (!end) return fail(std::move(end.error()));
    // A to_date one day before from_date makes both bounds equal and is refused here. So is a
    // range wholly before 1970, where both bounds are 0.
    if (*start >= *end) return fail(std::string("stat custom range requires from boundary before to boundary"));
    return MsRange{*start, *end};
  }
  return fail("stat preset must be today, yesterday, this_week, this_month, local_date, last_n_days, or custom, got '" +
              preset + "'");
}

// A non-blank session_id argument wins over the running turn's session; a blank one or one of
// another type is ignored.
Result<UsageTotals> current_session_totals(std::string_view turn_session, const Json& args) {
  std::string session(turn_session);
  if (const Json* v = json_member(args, "session_id"); v && v->is_string()) {
    const std::string_view given = trim(v->get_ref<const std::string&>());
    if (!given.empty()) session = std::string(given);
  }
  UsageTotals totals;
  auto folder = find_session_dir(session);
  if (!folder) return fail(std::move(folder.error()));
  // A session without a folder is not an error: it gives zeros, with sessions at 0 too.
  if (!*folder) return totals;
  auto summary = load_session_usage_summary(**folder);
  if (!summary) return fail(std::move(summary.error()));
  if (summary->updated_at_ms == 0) return totals;
  totals.sessions = 1;
  const auto& t = summary->provider_tokens;
  // Goes by the input and output counts rather than the observed flag, as range_totals and the
  // result builder do, so the three agree on what counts as observed.
  totals.provider_observed_sessions = (t.input != 0 || t.output != 0) ? 1 : 0;
  totals.tokens = t;
  return totals;
}

// Reads the logs rather than the summaries because the range test needs each event's own time. The
// index and the folders are loaded before the preset is resolved, so their errors are reported
// ahead of a bad preset.
Result<UsageTotals> range_totals(const Json& args) {
  auto entries = load_sessions_index();
  if (!entries) return fail(std::move(entries.error()));
  // find_session_dir for every entry, with the sessions root listed once: the same folders
  // and the same error (met at the first entry).
  std::vector<std::filesystem::path> folders;
  if (!entries->empty()) {
    auto root = sessions_dir();
    if (!root) return fail(std::move(root.error()));
    auto listing = SessionFolderListing::read(*root);
    if (!listing) return fail(std::move(listing.error()));
    for (const SessionIndexEntry& entry : *entries) {
      // An index entry for which the listing finds no folder is left out of the totals.
      if (auto folder = listing->best(entry.id)) folders.push_back(std::move(*folder));
    }
  }
  auto range = resolve_preset(args);
  if (!range) return fail(std::move(range.error()));

  UsageTotals totals;
  for (const auto& folder : folders) {
    auto events = read_session_usage_events(folder);
    if (!events) return fail(std::move(events.error()));
    bool any = false;
    ProviderTokenUsageSummary session;
    for (const SessionUsageEvent& e : *events) {
      if (e.timestamp_ms < range->start_ms || e.timestamp_ms >= range->end_ms) continue;
      // Set by events of either type, so a session that only sent payloads within the range is
      // counted, and shows up as unobserved.
      any = true;
      add_usage_event_counts(session, e);
    }
    if (!any) continue;
    totals.sessions = saturating_add(totals.sessions, 1);
    if (session.input != 0 || session.output != 0) {
      totals.provider_observed_sessions = saturating_add(totals.provider_observed_sessions, 1);
    }
    add_token_usage(totals.tokens, session);
  }
  return totals;
}

}  // namespace

// Usage with cache counts but neither input nor output leaves tokens null, though provider_tokens
// still carries those counts.
Json build_usage_stat_result(const UsageTotals& totals) {
  const auto& t = totals.tokens;
  const bool available = t.input != 0 || t.output != 0;
  Json out = Json::object();
  out["sessions"] = totals.sessions;
  out["provider_observed_sessions"] = totals.provider_observed_sessions;
  // The comparison keeps the unsigned subtraction from wrapping should the observed count be the
  // larger one.
  out["unobserved_sessions"] =
      totals.sessions > totals.provider_observed_sessions ? totals.sessions - totals.provider_observed_sessions : 0;
  out["usage_available"] = available;
  out["token_source"] = available ? "provider_observed" : "provider_unavailable";
  out["token_estimate"] = false;
  out["usage_note"] = available ? "Primary token counts use provider-observed usage."
                                : "Provider token usage was not observed for this scope.";
  if (available) {
    // Cache counts are added on top of input: 100 input, 20 output, 300 cache read and 50 cache
    // creation give 470. The sums stop at the type's maximum instead of wrapping.
    const std::uint64_t total =
        saturating_add(saturating_add(t.input, t.output), saturating_add(t.cache_read_input, t.cache_creation_input));
    out["tokens"] = Json{{"total", total}, {"input", t.input}, {"output", t.output}};
  } else {
    out["tokens"] = nullptr;
  }
  out["provider_tokens"] = Json{{"observed", t.observed},
                                {"input", t.input},
                                {"output", t.output},
                                {"cache_read_input", t.cache_read_input},
                                {"cache_creation_input", t.cache_creation_input}};
  return out;
}

Result<std::uint64_t> local_day_start_ms(CivilDate date) {
  // May yield no instant or more than one, as clock changes can skip or repeat midnight; the front
  // one is used.
  const auto instants = resolve_local_wall_time(date, std::chrono::seconds(0));
  if (instants.empty()) return fail(std::string("Failed to map local date start to timestamp"));
  const std::int64_t secs = instants.front().time_since_epoch().count();
  // Clamped before the cast, since a negative count would turn into a huge unsigned one. A day
  // starting 86400 seconds after the epoch gives 86400000.
  if (secs < 0) return std::uint64_t{0};
  return static_cast<std::uint64_t>(secs) * 1000u;
}

Result<Json> run_stat_tool(std::string_view session_id, const Json& arguments) {
  const std::string action = string_or(arguments, "action", "usage");
  if (action != "usage") return fail(std::string("stat action must be 'usage'"));
  const std::string scope = string_or(arguments, "scope", "current_session");
  // Starts as a failure with no text; each accepted scope replaces it, and an unknown scope
  // returns before it is read.
  Result<UsageTotals> totals = fail(std::string());
  if (scope == "current_session") {
    totals = current_session_totals(session_id, arguments);
  } else if (scope == "range") {
    totals = range_totals(arguments);
  } else {
    return fail("stat scope must be 'current_session' or 'range', got '" + scope + "'");
  }
  if (!totals) return fail(std::move(totals.error()));
  return build_usage_stat_result(*totals);
}

}  // namespace halvet
