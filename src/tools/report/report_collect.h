#pragma once
// The report tool's collect action: asks the user which day, week, month or recent sessions
// the report covers and in which mode, then returns the ReportSpec of the chosen sessions
// with the instruction for the model's render call. Writes nothing.
//
// All dates are the machine's local dates; "today" is read once per call. Week keys are the
// Monday's calendar year, "-W" and the Monday's ISO week number (Monday 2025-12-29 is
// 2025-W01), so the week that holds a new year keeps the year of its Monday.
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/time.h"
#include "runtime/session/stored_chat.h"
#include "tools/tool_session.h"

namespace halvet {

// One entry of the range question.
struct ReportRangeOption {
  std::string key;    // the option id sent to the user
  std::string label;  // before the session count
  std::vector<SessionIndexEntry> sessions;
  bool show_count = false;  // day, week and month options
};

// The language is already normalised ("zh", "ja", else English).
std::vector<ReportRangeOption> build_day_options(CivilDate today, const std::optional<std::string>& language);
std::vector<ReportRangeOption> build_week_options(CivilDate today, const std::optional<std::string>& language);
std::vector<ReportRangeOption> build_month_options(CivilDate today, const std::optional<std::string>& language);
// The first ten sessions of the index, one option each, labels without a count.
std::vector<ReportRangeOption> build_recent_options(const std::vector<SessionIndexEntry>& index);
std::string format_week_label(const std::optional<std::string>& language, unsigned week, unsigned start_month,
                              unsigned start_day, unsigned end_month, unsigned end_day);
std::string format_session_count(std::size_t count, const std::optional<std::string>& language);

// The ISO 8601 week number (1-53) of a date.
unsigned iso_week_number(CivilDate date);
// "<Monday's year>-W<ISO week, two digits>" of the week (Monday to Sunday) holding `date`.
std::string report_week_key(CivilDate date);

// Who to ask: the ask wait and what it hands on to the chat layer.
struct ReportAskContext {
  AwaitUserAnswer wait;  // empty: "TOOL_NOT_AVAILABLE: ask is not available yet"
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::string request_id;
};

// One question; its answer as one text (several chosen options joined by ", "). A
// dismissal is "E_REQUEST_CANCELLED"; a failed wait its own text.
Result<std::string> ask_report_choice(const ReportAskContext& ask, std::string tool_call_id, std::string question,
                                      std::vector<AskOption> options, std::string kind, std::stop_token stop);

// The collect action: {spec, next_step}. Errors: the sessions index's, "E_REQUEST_CANCELLED"
// when no option holds a session (nothing is asked), the ask's, and the no-sessions message
// of the language when the answer selects none.
Result<Json> collect_report_sessions(const ReportAskContext& ask, const std::optional<std::string>& ui_language,
                                     std::string_view tool_call_id, const Json& arguments, std::stop_token stop);

}  // namespace halvet
