/*
 * Turns a chat message into a one-time task: the trimmed text is matched against anchored
 * patterns, the match becomes a task text and a future instant, and create_scheduled_task stores
 * the result. Parsing steps hand back one variant whose alternatives mean no request, a question
 * for the user, an error or a parsed task, and try_create_schedule_from_chat maps them to its
 * response or failure. The structured path, resolve_one_time_trigger, shares the overflow check,
 * the minute rounding and the local time resolution with the chat path. Regexes and copy texts are
 * built on first use and only read afterwards.
 */
#include "scheduler/scheduler_chat.h"

#include <limits>
#include <variant>

#include "infra/json_records.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "runtime/prefs.h"
#include "scheduler/scheduler_rules.h"

namespace halvet {

namespace {

// Must stay valid JSON, because copy_catalog dereferences the parse result without a check. The
// raw string keeps \n as a JSON escape, so the line break appears only after parsing.
// {display_local} and {prompt} are filled by plain text replacement and have to be spelled the
// same in each language.
constexpr std::string_view kSchedulerCopyCatalog = R"json({
  "en": {
    "time_clarification": "I couldn't identify a specific future time. Please include both the time and the task in your message; the assistant will create a structured scheduled task for you.",
    "missing_relative_task": "Please add the task to run. For example, ask the assistant to remind you in 5 minutes to organize today's patent application summary.",
    "missing_absolute_task": "Please add the task to run. For example, ask the assistant to schedule tomorrow at 10:30 to summarize today's new patents.",
    "schedule_created": "Scheduled task created. It will run at {display_local}.",
    "confirm_create_question": "Create this scheduled task for {display_local}?\n\nTask: {prompt}",
    "confirm_create_label": "Create scheduled task",
    "confirm_skip_label": "Do not create",
    "schedule_not_created": "No scheduled task was created.",
    "default_task_label": "Scheduled task"
  },
  "zh": {
    "time_clarification": "我还没识别到具体时间，请用明确格式，例如：\n1) 5分钟后执行：整理今天专利申请\n2) 10:30执行：汇总华为本月申请\n3) 明天10点执行：跟进重点专利",
    "missing_relative_task": "请补充要执行的任务内容，例如：5分钟后执行：整理今天的专利申请摘要。",
    "missing_absolute_task": "请补充要执行的任务内容，例如：明天10:30执行：汇总今天新增专利。",
    "schedule_created": "已创建定时任务，将于 {display_local} 执行。",
    "confirm_create_question": "要创建这个定时任务吗？执行时间：{display_local}\n\n任务内容：{prompt}",
    "confirm_create_label": "创建定时任务",
    "confirm_skip_label": "不创建",
    "schedule_not_created": "已取消创建定时任务。",
    "default_task_label": "定时任务"
  },
  "ja": {
    "time_clarification": "具体的な未来の時刻を認識できませんでした。時刻とタスクの両方をメッセージに含めてください。アシスタントが構造化された定時タスクを作成します。",
    "missing_relative_task": "実行するタスク内容を追加してください。たとえば、5分後に今日の特許出願サマリーを整理するようアシスタントに依頼してください。",
    "missing_absolute_task": "実行するタスク内容を追加してください。たとえば、明日10:30に今日追加された特許を要約するようアシスタントに依頼してください。",
    "schedule_created": "定時タスクを作成しました。{display_local} に実行します。",
    "confirm_create_question": "{display_local} にこの定時タスクを作成しますか?\n\nタスク: {prompt}",
    "confirm_create_label": "定時タスクを作成",
    "confirm_skip_label": "作成しない",
    "schedule_not_created": "定時タスクは作成されませんでした。",
    "default_task_label": "定時タスク"
  }
})json";

// Parsed on the first call and kept for the life of the process, so references into it stay valid.
const Json& copy_catalog() {
  static const Json catalog = *parse_json_strict(kSchedulerCopyCatalog);
  return catalog;
}

// The five phrasings, compiled once, in the order they are tried.
struct ChatPatterns {
  // A delay such as "5分钟后执行：X". One to four digits are accepted, so the largest delay is 9999
  // minutes, just under seven days.
  Regex relative_minutes;
  Regex tomorrow_colon;
  // The minute part is optional here: "明天10点执行" matches without a minute group, which
  // parse_absolute_schedule reads as 10:00.
  Regex tomorrow_chinese;
  Regex today_colon;
  Regex today_chinese;
};

const ChatPatterns& chat_patterns() {
  // The initialisers are positional and all have the same type, so swapping two of them would
  // compile and silently attach a pattern to the wrong field. Keep them in the order of the
  // struct.
  static const ChatPatterns patterns{
      Regex::must_compile(R"(^\s*(?P<minutes>\d{1,4})\s*分钟后\s*(?P<verb>执行|提醒|定时)\s*[:：,，]?\s*(?P<prompt>.*)\s*$)"),
      Regex::must_compile(
          R"(^\s*明天\s*(?P<hour>\d{1,2})\s*[:：]\s*(?P<minute>\d{1,2})\s*(?P<verb>执行|提醒|定时)\s*[:：,，]?\s*(?P<prompt>.*)\s*$)"),
      Regex::must_compile(
          R"(^\s*明天\s*(?P<hour>\d{1,2})\s*点(?:\s*(?P<minute>\d{1,2})\s*分?)?\s*(?P<verb>执行|提醒|定时)\s*[:：,，]?\s*(?P<prompt>.*)\s*$)"),
      Regex::must_compile(
          R"(^\s*(?P<hour>\d{1,2})\s*[:：]\s*(?P<minute>\d{1,2})\s*(?P<verb>执行|提醒|定时)\s*[:：,，]?\s*(?P<prompt>.*)\s*$)"),
      Regex::must_compile(
          R"(^\s*(?P<hour>\d{1,2})\s*点(?:\s*(?P<minute>\d{1,2})\s*分?)?\s*(?P<verb>执行|提醒|定时)\s*[:：,，]?\s*(?P<prompt>.*)\s*$)"),
  };
  return patterns;
}

// None covers two cases: the pattern has no group of that name, or the group took no part in the
// match, as with the optional minute.
std::optional<std::string> named_group(const Regex& re, const Match& m, std::string_view name) {
  const auto index = re.group_index(name);
  if (!index) return std::nullopt;
  auto text = m.group(*index);
  if (!text) return std::nullopt;
  return std::string(*text);
}

// The whole-text match comes from the ^ and $ in the patterns, since the call itself is a search.
// A search that fails counts as no match.
std::optional<Match> match_whole(const Regex& re, std::string_view text) {
  auto found = re.find(text);
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

// `key` names an entry of the copy catalogue, so the parsers stay independent of the user's
// language.
struct ChatClarification {
  std::string key;
};
struct ChatParsed {
  std::string prompt;
  SystemTime trigger;
};
using ChatOutcome = std::variant<std::monostate, ChatClarification, std::string, ChatParsed>;  // string: error

// An absent group and text that is not a number both come back as none, and the callers choose the
// default.
std::optional<std::uint64_t> read_number(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_decimal_u64(*text);
}

// `seconds` after `from`, or none past what the time type holds.
std::optional<SystemTime> add_minutes_checked(SystemTime from, std::int64_t minutes) {
  using namespace std::chrono;
  // A minute is held back from the limit so that ceil_to_minute can still add its 60 seconds to
  // the result.
  constexpr std::int64_t kMaxSeconds = duration_cast<seconds>(SystemTime::duration::max()).count() - 60;
  const std::int64_t base = duration_cast<seconds>(from.time_since_epoch()).count();
  // Compares by dividing the remaining room, so that minutes * 60 is computed only once it is
  // known to fit. Just the upper end is checked; both callers refuse values below 1 first.
  if (minutes > (kMaxSeconds - base) / 60) return std::nullopt;
  return from + seconds(minutes * 60);
}

// Expects a match of relative_minutes, because the groups are looked up in that pattern. At
// 14:03:20, "5分钟后执行：X" gives 14:08:20, which is rounded up to 14:09:00, so the task does not fire
// before the full delay has passed.
ChatOutcome parse_relative(const Match& m) {
  const ChatPatterns& p = chat_patterns();
  const auto minutes = read_number(named_group(p.relative_minutes, m, "minutes"));
  // "0分钟后" matches the pattern and is turned into a question about the time here, before a missing
  // task text is considered.
  if (!minutes || *minutes < 1) return ChatClarification{"time_clarification"};
  // The greedy prompt group swallows trailing blanks before the pattern's own \s* sees them, hence
  // the trim.
  const std::string prompt(trim(named_group(p.relative_minutes, m, "prompt").value_or("")));
  if (prompt.empty()) return ChatClarification{"missing_relative_task"};
  auto at = add_minutes_checked(now(), static_cast<std::int64_t>(*minutes));
  if (!at) return std::string("relative schedule overflow");
  return ChatParsed{prompt, ceil_to_minute(*at)};
}

// Returns monostate when neither clock pattern fits, which lets the caller try the next phrasing.
// Once a pattern fits, the outcome is a question, an error or a parsed task.
ChatOutcome parse_absolute_schedule(std::string_view text, bool tomorrow) {
  const ChatPatterns& p = chat_patterns();
  const Regex& colon = tomorrow ? p.tomorrow_colon : p.today_colon;
  const Regex& chinese = tomorrow ? p.tomorrow_chinese : p.today_chinese;
  // Group names are resolved through the regex that produced the match, so the choice is
  // remembered along with it.
  const Regex* used = &colon;
  auto m = match_whole(colon, text);
  if (!m) {
    used = &chinese;
    m = match_whole(chinese, text);
  }
  if (!m) return std::monostate{};
  // The default of 99 fails the range check below, so an unreadable hour leads to the time
  // question rather than to midnight.
  const std::uint64_t hour = read_number(named_group(*used, *m, "hour")).value_or(99);
  const std::uint64_t minute = read_number(named_group(*used, *m, "minute")).value_or(0);
  // The patterns accept any one or two digits, so "24点" or "10:75" gets this far and is answered
  // with a question.
  if (hour > 23 || minute > 59) return ChatClarification{"time_clarification"};
  const std::string prompt(trim(named_group(*used, *m, "prompt").value_or("")));
  if (prompt.empty()) return ChatClarification{"missing_absolute_task"};
  // One clock reading serves both the date and the later comparison, so midnight cannot fall
  // between them.
  const SystemTime current = now();
  const CivilDate today = local_date_at(current).date;
  const int h = static_cast<int>(hour);
  const int mi = static_cast<int>(minute);
  if (tomorrow) {
    // Moves by calendar day rather than by 24 hours, so the clock time holds across a daylight
    // saving change.
    const auto next = add_days(today, 1);
    if (!next) return std::string("date overflow for tomorrow schedule");
    auto at = resolve_local_datetime(*next, h, mi);
    if (!at) return at.error();
    return ChatParsed{prompt, *at};
  }
  auto at = resolve_local_datetime(today, h, mi);
  if (!at) return at.error();
  // A time already reached moves to the next day: at 14:00, "10:30执行" means tomorrow 10:30. The
  // exact current instant moves too, because create_scheduled_task requires a time strictly in the
  // future.
  if (!(*at > current)) {
    const auto next = add_days(today, 1);
    if (!next) return std::string("date overflow for next day schedule");
    at = resolve_local_datetime(*next, h, mi);
    if (!at) return at.error();
  }
  return ChatParsed{prompt, *at};
}

// Needs both a verb and a time marker, found anywhere in the text. "明天上午提醒我开会" fits no pattern for
// want of a digit, but has 明天 and 提醒, so the user is asked for a time instead of being ignored.
bool looks_like_unclear_request(std::string_view text) {
  const bool verb = contains_text(text, "执行") || contains_text(text, "提醒") || contains_text(text, "定时");
  const bool marker = contains_text(text, "分钟后") || contains_text(text, "明天") || contains_text(text, "点") ||
                      contains_text(text, ":") || contains_text(text, "：");
  return verb && marker;
}

// "YYYY-MM-DD HH:MM" and nothing else.
std::optional<std::pair<CivilDate, std::pair<int, int>>> read_local_datetime(std::string_view text) {
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  auto date = parse_civil_date(text.substr(0, blank));
  if (!date) return std::nullopt;
  const std::string_view clock = text.substr(blank + 1);
  const std::size_t colon = clock.find(':');
  // Allows one or two characters on either side of the colon. "7:05" passes, while "07:05:30"
  // leaves five characters after the first colon and is refused, as is a second blank before the
  // hour.
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || clock.size() - colon - 1 == 0 ||
      clock.size() - colon - 1 > 2) {
    return std::nullopt;
  }
  const auto hour = parse_decimal_u64(clock.substr(0, colon));
  const auto minute = parse_decimal_u64(clock.substr(colon + 1));
  // The length test lets "+7:05" through, so a leading plus is refused here. Both index reads are
  // in range because each side of the colon has at least one character.
  if (!hour || !minute || *hour > 23 || *minute > 59 || clock[0] == '+' || clock[colon + 1] == '+') return std::nullopt;
  return std::pair{*date, std::pair{static_cast<int>(*hour), static_cast<int>(*minute)}};
}

}  // namespace

Result<SchedulerTryCreateFromChatRequest> SchedulerTryCreateFromChatRequest::from_json(const Json& value) {
  SchedulerTryCreateFromChatRequest r;
  JsonObjectReader in(value, "struct SchedulerTryCreateFromChatRequest");
  in.required("raw_text", r.raw_text).optional("ui_language", r.ui_language);
  return in.finish(std::move(r));
}

OrderedJson SchedulerTryCreateFromChatResponse::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["status"] = status;
  out["assistant_message"] = assistant_message;
  // An absent task or trigger time leaves its key out instead of writing null.
  if (task) out["task"] = task->to_json();
  if (trigger_at) out["trigger_at"] = *trigger_at;
  return out;
}

Result<SystemTime> resolve_local_datetime(CivilDate date, int hour, int minute) {
  // A wall time can have no instant, one or two: 02:30 has none on a day whose clock jumps from
  // 02:00 to 03:00. Taking the front relies on the list being in time order.
  const auto instants = resolve_local_wall_time(date, std::chrono::hours(hour) + std::chrono::minutes(minute));
  if (instants.empty()) return fail("failed to resolve local datetime");
  return SystemTime(instants.front());
}

SystemTime ceil_to_minute(SystemTime t) {
  using namespace std::chrono;
  const LocalClock local = local_clock_at(t);
  // 12:00:00.4 shows second 0 but is past the minute, so the fraction is tested separately and the
  // time still moves to 12:01.
  const bool fraction = t != floor<seconds>(t);
  if (local.second == 0 && !fraction) return t;
  SystemTime truncated = t;
  const auto instants = resolve_local_wall_time(local.date, hours(local.hour) + minutes(local.minute));
  if (instants.size() == 1) truncated = SystemTime(instants.front());
  return truncated + seconds(60);
}

// The mode is trimmed and compared without regard to ASCII case, and the argument belonging to the
// other mode is ignored. How far ahead the time may lie is left to create_scheduled_task.
Result<SystemTime> resolve_one_time_trigger(std::string_view trigger_mode, std::optional<std::int64_t> after_minutes,
                                            std::optional<std::string_view> local_datetime) {
  const std::string mode = ascii_lower(trim(trigger_mode));
  if (mode == "at_local_datetime") {
    if (!local_datetime) return fail("local_datetime is required when trigger_mode=at_local_datetime");
    const auto read = read_local_datetime(trim(*local_datetime));
    if (!read) return fail("local_datetime must be in format YYYY-MM-DD HH:MM");
    auto at = resolve_local_datetime(read->first, read->second.first, read->second.second);
    if (!at) return fail("local_datetime cannot be resolved in current timezone");
    // A past time is refused here and not moved to the next day as in chat, since the caller gave
    // an explicit date.
    if (!(*at > now())) return fail("local_datetime must be in the future");
    return *at;
  }
  if (mode == "after_minutes") {
    if (!after_minutes) return fail("after_minutes is required when trigger_mode=after_minutes");
    // Also guards add_minutes_checked, which tests just the upper limit.
    if (*after_minutes < 1) return fail("after_minutes must be a positive integer");
    auto at = add_minutes_checked(now(), *after_minutes);
    if (!at) return fail("failed to compute trigger time from after_minutes");
    return ceil_to_minute(*at);
  }
  return fail("Unsupported trigger_mode: " + mode + " (expected after_minutes or at_local_datetime)");
}

std::string scheduler_copy_text(std::optional<std::string_view> language, std::string_view key) {
  const std::string lang = normalize_ui_language(language).value_or("en");
  const Json& catalog = copy_catalog();
  // English is tried second, so a key missing from one language still yields text. A key that is
  // present but not a string gives an empty text without the fallback.
  for (const std::string& name : {lang, std::string("en")}) {
    const Json* texts = json_member(catalog, name);
    const Json* text = json_member(texts, key);
    if (text) return text->is_string() ? text->get<std::string>() : std::string();
  }
  return {};
}

std::string confirm_create_question_text(std::optional<std::string_view> language, std::string_view display_local,
                                         std::string_view prompt) {
  std::string text = scheduler_copy_text(language, "confirm_create_question");
  // The time is filled in before the prompt, so a task text that happens to contain
  // {display_local} is shown as the user wrote it.
  text = replace_all_text(std::move(text), "{display_local}", display_local);
  return replace_all_text(std::move(text), "{prompt}", trim(prompt));
}

SchedulerCreateTaskRequest build_one_time_task_request(std::string_view prompt, std::optional<std::string_view> name,
                                                       SystemTime trigger, std::optional<std::string_view> language,
                                                       std::string_view created_via) {
  SchedulerCreateTaskRequest request;
  if (name && !trim(*name).empty()) {
    request.name = std::string(trim(*name));
  } else {
    std::string label;
    // Without a given name, the first line that is not blank becomes the label.
    for (std::string_view line : text_lines(prompt)) {
      if (!trim(line).empty()) {
        label = std::string(trim(line));
        break;
      }
    }
    if (label.empty()) label = scheduler_copy_text(language, "default_task_label");
    // Counts characters rather than bytes, so Chinese text is not cut inside a character. A label
    // of 24 characters stays whole; one of 25 becomes its first 24 plus "...".
    request.name = "Scheduler - " + (scalar_count(label) > 24 ? std::string(first_chars(label, 24)) + "..." : label);
  }
  request.prompt = std::string(prompt);
  const LocalClock local = local_clock_at(trigger);
  // The daily kind merely fills the required schedule with the trigger's local clock time. What
  // makes the task run once is one_time_at, which wakeup_entry_for_task looks at before the
  // schedule.
  request.schedule.kind = ScheduleKind::daily;
  request.schedule.hour = static_cast<std::uint8_t>(local.hour);
  request.schedule.minute = static_cast<std::uint8_t>(local.minute);
  request.enabled = true;
  request.one_time_at = scheduler_timestamp(trigger);
  request.created_via = std::string(created_via);
  return request;
}

Result<SchedulerTryCreateFromChatResponse> try_create_schedule_from_chat(const SchedulerContext& ctx,
                                                                         const SchedulerTryCreateFromChatRequest& request) {
  const std::string text(trim(request.raw_text));
  const std::optional<std::string> language = normalize_ui_language(request.ui_language);
  SchedulerTryCreateFromChatResponse response;
  // Set before the first return, so leaving early reports that the message was no scheduling
  // request.
  response.status = "not_intent";
  if (text.empty()) return response;

  ChatOutcome outcome;
  // A relative match is final: even when it ends in a question or an error, the clock patterns are
  // not tried.
  if (auto m = match_whole(chat_patterns().relative_minutes, text)) {
    outcome = parse_relative(*m);
  } else {
    outcome = parse_absolute_schedule(text, true);
    if (std::holds_alternative<std::monostate>(outcome)) outcome = parse_absolute_schedule(text, false);
    // Asks only when no pattern fitted, so a more specific question from a parser is kept.
    if (std::holds_alternative<std::monostate>(outcome) && looks_like_unclear_request(text)) {
      outcome = ChatClarification{"time_clarification"};
    }
  }
  if (std::holds_alternative<std::monostate>(outcome)) return response;
  if (auto* clarify = std::get_if<ChatClarification>(&outcome)) {
    response.status = "needs_clarification";
    response.assistant_message = scheduler_copy_text(language, clarify->key);
    return response;
  }
  // Date and resolution errors fail the call as a whole, unlike unclear wording, which is a normal
  // response.
  if (auto* error = std::get_if<std::string>(&outcome)) return fail(*error);
  const ChatParsed& parsed = std::get<ChatParsed>(outcome);
  // No name is passed, so the default label is derived from the task text. The response is filled
  // as created only after the store has accepted the task.
  auto task = create_scheduled_task(ctx, build_one_time_task_request(parsed.prompt, std::nullopt, parsed.trigger,
                                                                     language, "chat"));
  if (!task) return fail(std::move(task.error()));
  response.status = "created";
  response.assistant_message =
      replace_all_text(scheduler_copy_text(language, "schedule_created"), "{display_local}", local_display_minute(parsed.trigger));
  response.trigger_at = scheduler_timestamp(parsed.trigger);
  response.task = std::move(*task);
  return response;
}

}  // namespace halvet
