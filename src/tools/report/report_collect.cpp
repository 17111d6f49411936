/*
 * Gathers saved sessions for a report by asking the user two questions, first the range and then
 * the export mode. collect_report_sessions loads the session index, has a builder make the range
 * options, and files sessions under them by comparing text keys made from local dates. The chosen
 * keys are turned back into sessions, which become the entries of a spec returned with an
 * instruction for the next tool call. The option builders and session_key must format keys alike,
 * since a session whose key matches no option is left out. Questions go through the wait callback
 * in the ask context, and nothing is rendered here.
 */
#include "tools/report/report_collect.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/text.h"
#include "runtime/prefs.h"
#include "runtime/session/sessions_index.h"
#include "tools/report/report_spec.h"

namespace halvet {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// The first three kinds group sessions by creation date. The last lists single sessions and is
// also what a missing or unknown report_type falls back to.
enum class ReportKind { daily, weekly, monthly, recent };
enum class ReportCopy { en, zh, ja };

// Matches the exact codes only. No language, or text such as "zh-CN", gives English, so callers
// should pass a normalized code, as collect_report_sessions does.
ReportCopy report_copy(const std::optional<std::string>& language) {
  if (language == "zh") return ReportCopy::zh;
  if (language == "ja") return ReportCopy::ja;
  return ReportCopy::en;
}

// One text of the three languages.
struct Texts {
  // These are views and own nothing, so the text behind them must outlive the object. String
  // literals, as used below, do.
  std::string_view en, zh, ja;
  std::string_view in(ReportCopy copy) const { return copy == ReportCopy::zh ? zh : copy == ReportCopy::ja ? ja : en; }
};

constexpr Texts kDailyLabel{"Daily Report", "日报", "日次レポート"};
constexpr Texts kWeeklyLabel{"Weekly Report", "周报", "週次レポート"};
constexpr Texts kMonthlyLabel{"Monthly Report", "月报", "月次レポート"};
constexpr Texts kRecentLabel{"Recent Sessions Report", "最近会话报告", "最近のセッションレポート"};
constexpr Texts kDailyQuestion{"Select the date for the daily report:", "请选择要生成日报的日期：",
                               "日次レポートの日付を選択してください:"};
constexpr Texts kWeeklyQuestion{"Select the week for the weekly report:", "请选择要生成周报的周次：",
                                "週次レポートの週を選択してください:"};
constexpr Texts kMonthlyQuestion{"Select the month for the monthly report:", "请选择要生成月报的月份：",
                                 "月次レポートの月を選択してください:"};
constexpr Texts kRecentQuestion{"Select the sessions for the report:", "请选择要生成报告的会话：",
                                "レポートに含めるセッションを選択してください:"};
// Sent as a normal result when no option holds a session. kNoSessions below is the error text for
// an answer that picks nothing.
constexpr Texts kNoSessionsMessage{"No saved sessions fall in this report's range, so there is nothing to report.",
                                   "该报告范围内没有已保存的会话，无需生成报告。",
                                   "このレポートの範囲に保存済みのセッションがないため、レポートは作成されません。"};
constexpr Texts kModeQuestion{"Select an export mode:", "请选择导出模式：", "エクスポートモードを選択してください:"};
constexpr Texts kFastLabel{"Fast mode - concatenate session content into HTML", "快速模式 — 直接拼接会话内容导出 HTML",
                           "高速モード — セッション内容を結合して HTML を出力"};
constexpr Texts kAiLabel{"AI mode - let AI design and generate the full HTML report",
                         "AI 模式 — 由 AI 自由设计并生成完整 HTML 报告",
                         "AI モード — AI が HTML レポート全体を設計して生成"};
constexpr Texts kNoSessions{"No sessions were found in the selected range, so the report cannot be generated.",
                            "所选范围内没有会话，无法生成报告。",
                            "選択した範囲にセッションがないため、レポートを生成できません。"};
constexpr Texts kFastNextStep{
    "Call report { action: 'render_fast', spec: <spec> } to generate the HTML report.",
    "调用 report { action: 'render_fast', spec: <spec> } 生成 HTML 报告",
    "report { action: 'render_fast', spec: <spec> } を呼び出して HTML レポートを生成してください。"};

// The count appears twice in each language so the model can check that it left nothing out. The
// text points at the transcript fields, which are loaded only in AI mode, so it does not suit fast
// mode.
std::string ai_next_step(ReportCopy copy, std::size_t count) {
  const std::string n = std::to_string(count);
  switch (copy) {
    case ReportCopy::zh:
      return concat("spec.sessions 中共有 ", n, " 条会话，每条记录的 transcript 字段已包含该会话的完整内容。必须将全部 ", n,
                    " 条会话都纳入报告，不得遗漏任何一条。整理所有会话内容后生成完整 HTML，再调用 report { action: "
                    "'render_html', html: '<html>...', report_type: spec.report_type } 写入文件。无需再读取任何文件。");
    case ReportCopy::ja:
      return concat("spec.sessions には ", n, " 件のセッションが含まれ、各 transcript にはそのセッションの完全な内容があります。必ず全 ",
                    n,
                    " 件のセッションをレポートに含め、漏れがないようにしてください。すべての会話内容を整理して完全な HTML "
                    "を生成し、report { action: 'render_html', html: '<html>...', report_type: spec.report_type } "
                    "を呼び出してファイルに書き込んでください。追加でファイルを読む必要はありません。");
    case ReportCopy::en: break;
  }
  return concat("spec.sessions contains ", n,
                " sessions, and each transcript field already includes the complete content for that session. Include "
                "all ",
                n,
                " sessions in the report without omitting any. After organizing all session content into complete "
                "HTML, call report { action: 'render_html', html: '<html>...', report_type: spec.report_type } to "
                "write the file. No additional file reads are needed.");
}

// Zero padding gives one spelling per date, such as "2024-03-05". Both build_day_options and
// session_key use it, and the keys are compared as plain text.
std::string date_key(CivilDate date) {
  char out[24];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return out;
}

// Shared by build_month_options and session_key for the same reason; the month counts from 1, so
// March 2024 is "2024-03".
std::string month_key(int year, unsigned month) {
  char out[24];
  std::snprintf(out, sizeof out, "%04d-%02u", year, month);
  return out;
}

// Goes through a day count so that month and year ends roll over: 2024-02-28 plus 2 is 2024-03-01.
// A negative n goes back.
CivilDate days_after(CivilDate date, int n) { return CivilDate(sys_days(date) + days(n)); }

// The Monday of the week (Monday to Sunday) that holds `date`.
CivilDate monday_of(CivilDate date) {
  // The ISO encoding runs from 1 for Monday to 7 for Sunday, so this is 0 to 6. Sunday 2024-03-10
  // gives 6 and leads back to Monday 2024-03-04.
  const unsigned since_monday = std::chrono::weekday(sys_days(date)).iso_encoding() - 1;
  return days_after(date, -static_cast<int>(since_monday));
}

// The option key of the session's local creation date under the kind.
std::string session_key(ReportKind kind, std::uint64_t created_at_ms) {
  // Uses local time, as the caller does for today. In UTC, a session made near midnight could land
  // under the wrong day.
  const CivilDate date = local_date_at(local_datetime_from_ms(created_at_ms)).date;
  switch (kind) {
    case ReportKind::daily: return date_key(date);
    case ReportKind::weekly: return report_week_key(date);
    case ReportKind::monthly: return month_key(static_cast<int>(date.year()), static_cast<unsigned>(date.month()));
    // Recent options are keyed by session id, so there is no date key to give; the caller does not
    // place sessions for this kind.
    case ReportKind::recent: break;
  }
  return {};
}

// Files each session under the option with its key, in index order. A session older than the
// offered range matches none and is dropped.
void place_sessions(ReportKind kind, const std::vector<SessionIndexEntry>& index,
                    std::vector<ReportRangeOption>& options) {
  for (const SessionIndexEntry& entry : index) {
    const std::string key = session_key(kind, entry.created_at);
    for (ReportRangeOption& option : options) {
      if (option.key == key) {
        option.sessions.push_back(entry);
        // A session goes to one option at most, so the counts shown to the user do not overlap.
        break;
      }
    }
  }
  // Must come after all sessions are placed, because the date builders return options with no
  // sessions in them. The caller relies on this when it takes an empty list to mean there is
  // nothing to report.
  std::erase_if(options, [](const ReportRangeOption& option) { return option.sessions.empty(); });
}

// The answer's pieces: split at ", ", trimmed, blanks dropped.
std::vector<std::string> answer_pieces(std::string_view answer) {
  // Undoes the join in ask_report_choice: "2024-03-05, 2024-03-04" gives two pieces. A comma
  // without a space does not split, so "a,b" stays one piece, and an empty answer gives an empty
  // list.
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = answer.find(", ", start);
    const std::string_view piece = trim(answer.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                                            : at - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    // Steps over both characters of the separator.
    start = at + 2;
  }
  return out;
}

ReportSessionEntry build_report_session_entry(const SessionIndexEntry& session, bool ai_mode) {
  ReportSessionEntry entry;
  entry.id = session.id;
  entry.title = session.title;
  entry.created_at_ms = session.created_at;
  entry.created_at_display = format_local(local_datetime_from_ms(session.created_at), "%Y-%m-%d %H:%M");
  if (ai_mode) {
    // A transcript that fails to load is not an error: the entry stays in the report with its
    // transcript field as it was constructed.
    if (Result<std::string> transcript = load_session_transcript(session.id)) entry.transcript = std::move(*transcript);
  }
  return entry;
}

}  // namespace

unsigned iso_week_number(CivilDate date) {
  const sys_days day(date);
  // The week belongs to the year of its Thursday; it is that year's n-th Thursday.
  const sys_days thursday = day + days(4 - static_cast<int>(std::chrono::weekday(day).iso_encoding()));
  const CivilDate thursday_date(thursday);
  const sys_days first_of_year(thursday_date.year() / std::chrono::January / 1);
  // Whole weeks since January 1 of the Thursday's year, plus one. For Sunday 2021-01-03 the
  // Thursday is 2020-12-31, 365 days after 2020-01-01; 365 / 7 is 52, so the week is 53.
  return static_cast<unsigned>((thursday - first_of_year).count() / 7 + 1);
}

// Moves to the Monday first, so all seven days of a week share a key: 2024-03-10 and 2024-03-04
// both give "2024-W10". The year printed is the Monday's.
std::string report_week_key(CivilDate date) {
  const CivilDate monday = monday_of(date);
  char out[24];
  std::snprintf(out, sizeof out, "%04d-W%02u", static_cast<int>(monday.year()), iso_week_number(monday));
  return out;
}

// Puts the parts together without checking them, so the caller must pass a matching week and
// dates. Week 10 from 3/4 to 3/10 reads "Week 10 3/4 - 3/10" in English.
std::string format_week_label(const std::optional<std::string>& language, unsigned week, unsigned start_month,
                              unsigned start_day, unsigned end_month, unsigned end_day) {
  const std::string range = concat(start_month, "/", start_day, " - ", end_month, "/", end_day);
  switch (report_copy(language)) {
    case ReportCopy::zh: return concat("第", week, "周 ", range);
    case ReportCopy::ja: return concat("第", week, "週 ", range);
    case ReportCopy::en: break;
  }
  return concat("Week ", week, " ", range);
}

std::string format_session_count(std::size_t count, const std::optional<std::string>& language) {
  switch (report_copy(language)) {
    case ReportCopy::zh: return concat(count, " 个会话");
    case ReportCopy::ja: return concat(count, " 件のセッション");
    case ReportCopy::en: break;
  }
  // Only English has a separate singular; zero takes the plural, "0 sessions".
  return count == 1 ? std::string("1 session") : concat(count, " sessions");
}

// Seven days, newest first, starting with today. The sessions lists stay empty until
// place_sessions fills them.
std::vector<ReportRangeOption> build_day_options(CivilDate today, const std::optional<std::string>& language) {
  const ReportCopy copy = report_copy(language);
  constexpr Texts kToday{"Today ", "今天 ", "今日 "};
  constexpr Texts kYesterday{"Yesterday ", "昨天 ", "昨日 "};
  std::vector<ReportRangeOption> out;
  for (int i = 0; i < 7; ++i) {
    ReportRangeOption option;
    option.key = date_key(days_after(today, -i));
    option.label = i == 0 ? concat(kToday.in(copy), option.key)
                   : i == 1 ? concat(kYesterday.in(copy), option.key)
                            : option.key;
    // Asks for the session count after the label. It is added later, when the question is built,
    // because no sessions are placed yet.
    option.show_count = true;
    out.push_back(std::move(option));
  }
  return out;
}

// The current week, even if unfinished, and the three before it. Stepping back from a Monday by
// multiples of seven keeps every start on a Monday.
std::vector<ReportRangeOption> build_week_options(CivilDate today, const std::optional<std::string>& language) {
  const CivilDate monday = monday_of(today);
  std::vector<ReportRangeOption> out;
  for (int i = 0; i < 4; ++i) {
    const CivilDate start = days_after(monday, -7 * i);
    const CivilDate end = days_after(start, 6);
    ReportRangeOption option;
    option.key = report_week_key(start);
    option.label = format_week_label(language, iso_week_number(start), static_cast<unsigned>(start.month()),
                                     static_cast<unsigned>(start.day()), static_cast<unsigned>(end.month()),
                                     static_cast<unsigned>(end.day()));
    option.show_count = true;
    out.push_back(std::move(option));
  }
  return out;
}

std::vector<ReportRangeOption> build_month_options(CivilDate today, const std::optional<std::string>& language) {
  const ReportCopy copy = report_copy(language);
  // Counts months from year 0 so that going back is plain subtraction. February 2024 is 24289;
  // three months earlier is 24286, which splits into year 2023 and remainder 10, so month 11.
  const int m = static_cast<int>(today.year()) * 12 + static_cast<int>(static_cast<unsigned>(today.month())) - 1;
  std::vector<ReportRangeOption> out;
  for (int i = 0; i < 6; ++i) {
    const int n = m - i;
    const int year = n / 12;
    const unsigned month = static_cast<unsigned>(n % 12 + 1);
    ReportRangeOption option;
    option.key = month_key(year, month);
    // Chinese and Japanese write year and month with the same characters and share one form;
    // English shows the key itself.
    option.label = copy == ReportCopy::en ? option.key : concat(year, "年", month, "月");
    option.show_count = true;
    out.push_back(std::move(option));
  }
  return out;
}

// Takes the first ten entries in the order the index gives them, without sorting. Each option
// already holds its one session, so place_sessions is not needed.
std::vector<ReportRangeOption> build_recent_options(const std::vector<SessionIndexEntry>& index) {
  std::vector<ReportRangeOption> out;
  for (std::size_t i = 0; i < index.size() && i < 10; ++i) {
    const SessionIndexEntry& entry = index[i];
    ReportRangeOption option;
    option.key = entry.id;
    option.label = concat(format_local(local_datetime_from_ms(entry.created_at), "%Y-%m-%d"), " \u2014 ",
                          truncate_with_ellipsis(entry.title, 40));
    option.sessions.push_back(entry);
    out.push_back(std::move(option));
  }
  return out;
}

// Puts one question and returns the answer as a single text. Cancelling comes back as the cancel
// error, so callers need only check for failure.
Result<std::string> ask_report_choice(const ReportAskContext& ask, std::string tool_call_id, std::string question,
                                      std::vector<AskOption> options, std::string kind, std::stop_token stop) {
  // Calling an empty wait function would throw, so this is checked before the request is built.
  if (!ask.wait) return fail("TOOL_NOT_AVAILABLE: ask is not available yet");
  AskRequest request;
  request.app = ask.app;
  request.chat_manager = ask.chat_manager;
  request.request_id = ask.request_id;
  request.tool_call_id = std::move(tool_call_id);
  request.question = std::move(question);
  request.options = std::move(options);
  request.kind = std::move(kind);
  Result<AskAnswer> answer = ask.wait(request, stop);
  if (!answer) return fail(std::move(answer.error()));
  if (std::holds_alternative<AskCancelled>(*answer)) return fail(std::string(kRequestCancelled));
  if (auto* text = std::get_if<std::string>(&*answer)) return std::move(*text);
  // Several choices are joined with the separator that answer_pieces splits at; change the two
  // together.
  return join_texts(std::get<std::vector<std::string>>(*answer), ", ");
}

// Asks for the range, then the mode, and stops at the first failure. The mode question adds
// "-mode" to the tool call id, so "c1" asks again as "c1-mode" and the two requests differ.
Result<Json> collect_report_sessions(const ReportAskContext& ask, const std::optional<std::string>& ui_language,
                                     std::string_view tool_call_id, const Json& arguments, std::stop_token stop) {
  // The kind; a text report_type is carried into the `spec` value as given.
  ReportKind kind = ReportKind::recent;
  std::string report_type = "recent";
  // A value that is not text is ignored and the type stays "recent". An unknown text such as
  // "yearly" still offers recent sessions.
  if (const Json* type = json_member(arguments, "report_type"); type && type->is_string()) {
    report_type = type->get<std::string>();
    if (report_type == "daily") kind = ReportKind::daily;
    if (report_type == "weekly") kind = ReportKind::weekly;
    if (report_type == "monthly") kind = ReportKind::monthly;
  }
  const CivilDate today = local_date_at(now()).date;

  // One snapshot of the index; the language of every text.
  Result<std::vector<SessionIndexEntry>> index = load_sessions_index();
  if (!index) return fail(std::move(index.error()));
  const std::optional<std::string> language = normalize_ui_language(ui_language);
  const ReportCopy copy = report_copy(language);

  // The options that hold sessions; none ends the call without a question.
  std::vector<ReportRangeOption> options;
  // Start with the recent texts, so the recent case below only has to build its options.
  Texts question = kRecentQuestion;
  Texts label = kRecentLabel;
  switch (kind) {
    case ReportKind::daily:
      options = build_day_options(today, language);
      question = kDailyQuestion, label = kDailyLabel;
      break;
    case ReportKind::weekly:
      options = build_week_options(today, language);
      question = kWeeklyQuestion, label = kWeeklyLabel;
      break;
    case ReportKind::monthly:
      options = build_month_options(today, language);
      question = kMonthlyQuestion, label = kMonthlyLabel;
      break;
    case ReportKind::recent: options = build_recent_options(*index); break;
  }
  if (kind != ReportKind::recent) place_sessions(kind, *index, options);
  // Nothing to report is an answer the model can pass on, not a stop of the turn.
  if (options.empty()) {
    // saved_sessions counts the whole index, so it can be above zero here: sessions exist, but
    // none in the offered range.
    return Json{{"status", "no_sessions"},
                {"report_type", report_type},
                {"saved_sessions", index->size()},
                {"message", std::string(kNoSessionsMessage.in(copy))}};
  }

  // The range question.
  std::vector<AskOption> offered;
  // The key is what the answer is matched against below; the label is for display, for example
  // "2024-03-05 (3 sessions)".
  for (const ReportRangeOption& option : options) {
    offered.push_back({option.key, option.show_count ? concat(option.label, " (",
                                                              format_session_count(option.sessions.size(), language), ")")
                                                     : option.label});
  }
  Result<std::string> range = ask_report_choice(ask, std::string(tool_call_id), std::string(question.in(copy)),
                                                std::move(offered), "report_range", stop);
  if (!range) return fail(std::move(range.error()));

  // The selection, in answer order; a key named twice counts twice.
  std::vector<const SessionIndexEntry*> selected;
  // The pointers lead into options, which must stay unchanged until the entries are built. A piece
  // that matches no key adds nothing, so the other pieces still count.
  for (const std::string& piece : answer_pieces(*range)) {
    for (const ReportRangeOption& option : options) {
      if (option.key != piece) continue;
      for (const SessionIndexEntry& entry : option.sessions) selected.push_back(&entry);
    }
  }
  // Checked before the mode question, so an answer that selects nothing is not followed by a
  // second one.
  if (selected.empty()) return fail(std::string(kNoSessions.in(copy)));

  // The mode question: only "ai" exactly selects AI mode.
  Result<std::string> mode_answer =
      ask_report_choice(ask, concat(tool_call_id, "-mode"), std::string(kModeQuestion.in(copy)),
                        {{"fast", std::string(kFastLabel.in(copy))}, {"ai", std::string(kAiLabel.in(copy))}},
                        "report_mode", stop);
  if (!mode_answer) return fail(std::move(mode_answer.error()));
  const ReportMode mode = *mode_answer == "ai" ? ReportMode::ai : ReportMode::fast;

  // The entries, the `spec` value and the instruction.
  ReportSpec spec;
  // Moved out, so report_type must not be read after this.
  spec.report_type = std::move(report_type);
  spec.report_label = std::string(label.in(copy));
  spec.mode = mode;
  for (const SessionIndexEntry* entry : selected)
    spec.sessions.push_back(build_report_session_entry(*entry, mode == ReportMode::ai));
  // The count comes from the finished entries, so a session selected twice is counted twice and
  // the number fits the list the model gets.
  std::string next_step =
      mode == ReportMode::ai ? ai_next_step(copy, spec.sessions.size()) : std::string(kFastNextStep.in(copy));
  // The spec is written to text and parsed back, so it sits in the result as a JSON value and not
  // as a quoted string.
  return Json{{"spec", Json::parse(to_json_text(spec.to_json()))}, {"next_step", std::move(next_step)}};
}

}  // namespace halvet
