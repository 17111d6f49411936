// The report tool's collect action with a fake ask, a fixed clock and time zone: the options
// each kind offers, the answers it understands and the `ReportSpec` it returns.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session/stored_chat.h"
#include "support/isolated_home.h"
#include "tools/report/report_collect.h"

namespace halvet {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Milliseconds of a UTC wall time.
std::uint64_t utc_ms(int y, unsigned m, unsigned d, int hour = 12) {
  // Noon is the default hour because it keeps the calendar date the same in time zones a few hours
  // from UTC. Cases where the hour matters pass their own.
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>((sys_days(year(y) / m / d) + hours(hour)).time_since_epoch()).count());
}

// Both times are equal, so the expectations don't depend on which of the two a range is computed
// from.
SessionIndexEntry index_entry(std::string id, std::string title, std::uint64_t created) {
  SessionIndexEntry e;
  e.id = std::move(id);
  e.title = std::move(title);
  e.created_at = created;
  e.updated_at = created;
  return e;
}

// One row of the table. Designated initializers must follow the order of declaration, so a new
// field belongs where the rows can name it in sequence. Rows leave out what they don't expect: no
// error, no question and no count are the defaults.
struct CollectCase {
  const char* name;
  json args;
  SystemTime today;  // the clock, UTC
  std::string zone;  // POSIX TZ
  std::vector<SessionIndexEntry> index;
  std::optional<std::string> language;
  // Consumed front to back. Rows that fail at the range question script a single answer, and rows
  // that ask nothing script none.
  std::vector<AskAnswer> answers;  // range, then mode
  // Expected.
  std::optional<std::string> error;
  std::string question;                              // of the range question; "" for none asked
  // Only a prefix is compared, so a row may list fewer options than are offered, or none, but
  // those listed must come first and in this order.
  std::vector<std::pair<std::string, std::string>> options;  // the first ones offered
  std::vector<std::string> ids;                     // the ReportSpec's sessions
  std::string report_type;
  std::string label;
  std::string mode = "fast";
  // Nothing in range: the "no_sessions" answer with this count of saved sessions.
  std::optional<std::size_t> no_sessions;
};

class ReportCollectTest : public testing::IsolatedHomeTest {
 protected:
  // The zone and the clock are replaced only while this function runs, so a case may be run again
  // or followed by one with other settings. The index is written anew each time, even when empty,
  // which stops a case from seeing its predecessor's sessions.
  Result<json> collect(const CollectCase& c) {
    ScopedTimeZone zone(c.zone);
    ScopedFakeClock clock(c.today);
    EXPECT_TRUE(write_sessions_index(c.index));
    asked_.clear();
    // A copy, so the case keeps its answers and can be collected a second time, as happens with
    // the last row below.
    std::deque<AskAnswer> answers(c.answers.begin(), c.answers.end());
    ReportAskContext ask;
    ask.request_id = "r1";
    // Stands in for the user: records the request and returns the next scripted answer. It
    // captures local variables by reference, so it must not be called after collect returns.
    ask.wait = [&](const AskRequest& request, std::stop_token) -> Result<AskAnswer> {
      asked_.push_back(request);
      // One question more than scripted turns into an error result, where front() on an empty
      // deque would be undefined behaviour.
      if (answers.empty()) return fail("no answer scripted");
      AskAnswer next = answers.front();
      answers.pop_front();
      return next;
    };
    // "call-1" is expected unchanged on the range question and with "-mode" added on the mode
    // question.
    return collect_report_sessions(ask, c.language, "call-1", c.args, {});
  }
  std::vector<AskRequest> asked_;
};

SystemTime at_utc(int y, unsigned m, unsigned d, int hour = 12) { return SystemTime(sys_days(year(y) / m / d)) + hours(hour); }

TEST_F(ReportCollectTest, EachKindOffersItsRangesAndTheAnswerSelectsTheSessions) {
  // One title is a single character over the limit and the other exactly on it. The first is
  // expected as 40 characters plus an ellipsis, the second untouched.
  const std::string title41(41, 'T');
  const std::string title40(40, 'U');
  // Newest first: two sessions on 14 March, one on the 12th and one on the 1st. Within a chosen
  // day the expected ids keep this order, so the 14th gives a before b.
  const std::vector<SessionIndexEntry> march = {
      index_entry("a", "Plan", utc_ms(2025, 3, 14, 9)), index_entry("b", "Review", utc_ms(2025, 3, 14, 8)),
      index_entry("c", "Notes", utc_ms(2025, 3, 12)), index_entry("d", "Old", utc_ms(2025, 3, 1))};
  // The text given as an answer when a task runs unattended. It holds no key, so it must be taken
  // as a selection that matches nothing and not as a choice of the first range.
  const std::string notice =
      "This scheduled task is running unattended. Continue without asking the user; make a reasonable choice based "
      "on the task instructions and available context.";
  // Text answers are split at a comma followed by a blank. "2025-03-12, 2025-03-14" gives two keys
  // and the ids c, a, b in answer order; " 2025-03-12 , " gives one key, since pieces are trimmed
  // and empty ones dropped. "2025-03-14,2025-03-12" has no blank after the comma, stays one piece
  // and matches nothing. Keys aren't made unique, so naming a day twice lists its session twice.
  const CollectCase cases[] = {
      {.name = "numeric report_type runs the recent flow",
       .args = {{"report_type", 7}}, .today = at_utc(2025, 3, 14), .zone = "UTC0", .index = march,
       .language = "en", .answers = {std::string("c"), std::string("fast")},
       .question = "Select the sessions for the report:",
       .options = {{"a", "2025-03-14 \u2014 Plan"}, {"b", "2025-03-14 \u2014 Review"}},
       .ids = {"c"}, .report_type = "recent", .label = "Recent Sessions Report"},
      {.name = "a capitalised kind is a recent report of that type",
       .args = {{"report_type", "Daily"}}, .today = at_utc(2025, 3, 14), .zone = "UTC0", .index = march,
       .answers = {std::string("a"), std::string("fast")}, .question = "Select the sessions for the report:",
       .ids = {"a"}, .report_type = "Daily", .label = "Recent Sessions Report"},
      {.name = "no session in the last seven days asks nothing",
       .args = {{"report_type", "daily"}}, .today = at_utc(2025, 4, 30), .zone = "UTC0", .index = march,
       .report_type = "daily", .no_sessions = 4},
      {.name = "an empty index asks nothing",
       .args = json::object(), .today = at_utc(2025, 4, 30), .zone = "UTC0", .report_type = "recent",
       .no_sessions = 0},
      {.name = "nothing to report in Chinese",
       .args = {{"report_type", "weekly"}}, .today = at_utc(2025, 4, 30), .zone = "UTC0", .index = march,
       .language = "zh", .report_type = "weekly", .no_sessions = 4},
      {.name = "daily options and two keys in answer order",
       .args = {{"report_type", "daily"}}, .today = at_utc(2025, 3, 14), .zone = "UTC0", .index = march,
       .answers = {std::string("2025-03-12, 2025-03-14"), std::string("fast")},
       .question = "Select the date for the daily report:",
       .options = {{"2025-03-14", "Today 2025-03-14 (2 sessions)"}, {"2025-03-12", "2025-03-12 (1 session)"}},
       .ids = {"c", "a", "b"}, .report_type = "daily", .label = "Daily Report"},
      {.name = "a multiple selection",
       .args = {{"report_type", "daily"}}, .today = at_utc(2025, 3, 14), .zone = "UTC0", .index = march,
       .answers = {std::vector<std::string>{"2025-03-14", "2025-03-12"}, std::string("fast")},
       .question = "Select the date for the daily report:", .ids = {"a", "b", "c"}, .report_type = "daily",
       .label = "Daily Report"},
      {.name = "blanks and a trailing separator",
       .args = {{"report_type", "daily"}}, .today = at_utc(2025, 3, 14), .zone = "UTC0", .index = march,
       .answers = {std::string(" 2025-03-12 , "), std::string("fast")},
       .question = "Select the date for the daily report:", .ids = {"c"}, .report_type = "daily",
       .label = "Daily Report"},
      {.name = "a key named twice counts twice",
       .args = {{"report_type", "daily"}}, .today = at_utc(2025, 3, 14), .zone = "UTC0", .index = march,
       .answers = {std::string("2025-03-12, 2025-03-12"), std::string("fast")},
       .question = "Select the date for the daily report:", .ids = {"c", "c"}, .report_type = "daily",
       .label = "Daily Report"},
      {.name = "a bare comma is one piece that matches nothing",
       .args = {{"report_type", "daily"}}, .today = at_utc(2025, 3, 14), .zone = "UTC0", .index = march,
       .answers = {std::string("2025-03-14,2025-03-12")},
       .error = "No sessions were found in the selected range, so the report cannot be generated.",
       .question = "Select the date for the daily report:"},
      {.name = "the unattended notice selects nothing",
       .args = {{"report_type", "daily"}}, .today = at_utc(2025, 3, 14), .zone = "UTC0", .index = march,
       .language = "ja", .answers = {notice},
       .error = "選択した範囲にセッションがないため、レポートを生成できません。",
       .question = "日次レポートの日付を選択してください:"},
      {.name = "a dismissed question",
       .args = {{"report_type", "daily"}}, .today = at_utc(2025, 3, 14), .zone = "UTC0", .index = march,
       .answers = {AskCancelled{}}, .error = "E_REQUEST_CANCELLED",
       .question = "Select the date for the daily report:"},
      {.name = "weekly on Wednesday 2025-03-12",
       .args = {{"report_type", "weekly"}}, .today = at_utc(2025, 3, 12), .zone = "UTC0", .index = {march[2]},
       .answers = {std::string("2025-W11"), std::string("fast")},
       .question = "Select the week for the weekly report:", .options = {{"2025-W11", "Week 11 3/10 - 3/16 (1 session)"}},
       .ids = {"c"}, .report_type = "weekly", .label = "Weekly Report"},
      {.name = "weekly across the new year keeps the Monday's year",
       .args = {{"report_type", "weekly"}}, .today = at_utc(2026, 1, 2), .zone = "UTC0",
       .index = {index_entry("n", "New year", utc_ms(2026, 1, 2)), index_entry("o", "Old year", utc_ms(2025, 12, 30))},
       .answers = {std::string("2025-W01"), std::string("fast")},
       .question = "Select the week for the weekly report:", .options = {{"2025-W01", "Week 1 12/29 - 1/4 (2 sessions)"}},
       .ids = {"n", "o"}, .report_type = "weekly", .label = "Weekly Report"},
      {.name = "monthly in Chinese",
       .args = {{"report_type", "monthly"}}, .today = at_utc(2025, 1, 20), .zone = "UTC0",
       .index = {index_entry("j1", "x", utc_ms(2025, 1, 3)), index_entry("j2", "y", utc_ms(2025, 1, 2)),
                 index_entry("j3", "z", utc_ms(2025, 1, 1)), index_entry("d1", "w", utc_ms(2024, 12, 5)),
                 index_entry("x1", "v", utc_ms(2024, 7, 31))},
       .language = "zh", .answers = {std::string("2024-12"), std::string("fast")},
       .question = "请选择要生成月报的月份：", .options = {{"2025-01", "2025年1月 (3 个会话)"}, {"2024-12", "2024年12月 (1 个会话)"}},
       .ids = {"d1"}, .report_type = "monthly", .label = "月报"},
      {.name = "titles cut at 40 characters",
       .args = json::object(), .today = at_utc(2025, 3, 14), .zone = "UTC0",
       .index = {index_entry("long", title41, utc_ms(2025, 3, 1, 12)), index_entry("exact", title40, utc_ms(2025, 3, 1, 11))},
       .answers = {std::string("exact"), std::string("fast")}, .question = "Select the sessions for the report:",
       .options = {{"long", "2025-03-01 \u2014 " + title41.substr(0, 40) + "\u2026"},
                   {"exact", "2025-03-01 \u2014 " + title40}},
       .ids = {"exact"}, .report_type = "recent", .label = "Recent Sessions Report"},
      {.name = "createdAt 0 one hour east of UTC",
       .args = json::object(), .today = at_utc(2025, 3, 14), .zone = "CET-1",
       .index = {index_entry("epoch", "Epoch", 0)}, .answers = {std::string("epoch"), std::string("AI")},
       .question = "Select the sessions for the report:", .options = {{"epoch", "1970-01-01 \u2014 Epoch"}},
       .ids = {"epoch"}, .report_type = "recent", .label = "Recent Sessions Report"},
  };
  // Kinds are compared exactly. The number 7 runs the recent flow and is reported as "recent",
  // while "Daily" runs the same flow but keeps its own text as report_type. The epoch row does the
  // same for the mode: "AI" isn't "ai", so "fast" is expected.
  for (const CollectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json> result = collect(c);
    // An empty expected question demands that nobody was asked, which is how the cases without
    // sessions in range must behave.
    if (c.question.empty()) {
      EXPECT_TRUE(asked_.empty());
    } else {
      // An assertion, since the lines below index the first request. The same holds for the
      // options and their number.
      ASSERT_FALSE(asked_.empty());
      EXPECT_EQ(asked_[0].question, c.question);
      EXPECT_EQ(asked_[0].tool_call_id, "call-1");
      EXPECT_EQ(asked_[0].kind, "report_range");
      ASSERT_TRUE(asked_[0].options);
      ASSERT_GE(asked_[0].options->size(), c.options.size());
      for (std::size_t i = 0; i < c.options.size(); ++i) {
        EXPECT_EQ((*asked_[0].options)[i].id, c.options[i].first);
        EXPECT_EQ((*asked_[0].options)[i].label, c.options[i].second);
      }
    }
    // Covers both a selection that matches nothing and a dismissed question. Neither gets as far
    // as a spec, so the remaining checks are skipped.
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    if (c.no_sessions) {
      EXPECT_EQ((*result)["status"], "no_sessions");
      EXPECT_EQ((*result)["report_type"], c.report_type);
      // Counts the whole index and not the range: with the clock at 30 April the March sessions
      // are out of reach, yet 4 is expected. An empty index gives 0.
      EXPECT_EQ((*result)["saved_sessions"], *c.no_sessions);
      const std::string message = (*result)["message"];
      // Compares two truth values. The Chinese message must lack the word "sessions" and every
      // other one must contain it, which shows the language was applied without fixing the full
      // text.
      EXPECT_EQ(message.find("sessions") == std::string::npos, c.language == "zh") << message;
      EXPECT_FALSE(result->contains("spec"));
      continue;
    }
    // A full run asks exactly twice, the range first and then the mode.
    ASSERT_EQ(asked_.size(), 2u);
    EXPECT_EQ(asked_[1].tool_call_id, "call-1-mode");
    EXPECT_EQ(asked_[1].kind, "report_mode");
    const json& spec = (*result)["spec"];
    EXPECT_EQ(spec["report_type"], c.report_type);
    EXPECT_EQ(spec["report_label"], c.label);
    EXPECT_EQ(spec["mode"], c.mode);
    std::vector<std::string> ids;
    for (const json& entry : spec["sessions"]) {
      ids.push_back(entry["id"]);
      // All rows end up in fast mode, where the spec must not carry transcripts.
      EXPECT_FALSE(entry.contains("transcript"));
    }
    EXPECT_EQ(ids, c.ids);
    // The two entries are spec and next_step.
    EXPECT_EQ(result->size(), 2u);
  }
  // The epoch session's display time in UTC+1.
  Result<json> epoch = collect(cases[std::size(cases) - 1]);
  ASSERT_TRUE(epoch);
  EXPECT_EQ((*epoch)["spec"]["sessions"][0]["created_at_display"], "1970-01-01 01:00");
  EXPECT_EQ((*epoch)["spec"]["sessions"][0]["created_at_ms"], 0);
  EXPECT_EQ((*epoch)["next_step"],
            "Call report { action: 'render_fast', spec: <spec> } to generate the HTML report.");
}

TEST_F(ReportCollectTest, AiModeCarriesTheTranscriptsThatLoad) {
  // Two stored sessions, one of them with assistant text; a third has no folder.
  const auto store = [](const std::string& id, std::vector<json> messages) {
    // Saves a chat in a folder named after its id, below the sessions folder of the isolated home.
    // The index isn't touched; collect writes that from the case.
    StoredChatSession chat;
    chat.id = id;
    chat.title = id;
    chat.created_at = utc_ms(2025, 3, 10);
    chat.updated_at = chat.created_at;
    chat.messages = std::move(messages);
    const auto folder = sessions_dir().value() / id;
    std::filesystem::create_directories(folder);
    // Inside a lambda a failed assertion leaves only the lambda, so the test itself would go on
    // and fail at the transcript checks.
    ASSERT_TRUE(write_stored_chat_session(folder / kStoredChatFileName, chat));
  };
  // Only two of the five messages may reach the transcript. The user's line is left out, as are
  // the one whose content is an empty array and the one whose role is "Assistant" with a capital;
  // the last is kept with its blanks and newline trimmed.
  store("talk", {{{"role", "user"}, {"content", "hi"}},
                 {{"role", "assistant"}, {"content", "Hello"}},
                 {{"role", "assistant"}, {"content", json::array()}},
                 {{"role", "Assistant"}, {"content", "skipped"}},
                 {{"role", "assistant"}, {"content", "  World \n"}}});
  // This session loads but has no assistant text, which must be distinguishable from one that
  // doesn't load.
  store("quiet", {{{"role", "user"}, {"content", "only me"}}});
  // "gone" is in the index but was never stored. All three are selected, so the missing chat must
  // not make the collection fail.
  CollectCase c{.name = "ai",
                .args = json::object(),
                .today = at_utc(2025, 3, 14),
                .zone = "UTC0",
                .index = {index_entry("talk", "Talk", utc_ms(2025, 3, 10)),
                          index_entry("quiet", "Quiet", utc_ms(2025, 3, 9)),
                          index_entry("gone", "Gone", utc_ms(2025, 3, 8))},
                .answers = {std::string("talk, quiet, gone"), std::string("ai")}};
  Result<json> result = collect(c);
  ASSERT_TRUE(result) << result.error();
  const json& sessions = (*result)["spec"]["sessions"];
  EXPECT_EQ((*result)["spec"]["mode"], "ai");
  // Asserted before the entries are indexed. The unloadable session keeps its place in the list.
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0]["transcript"], "Hello\n\n---\n\nWorld");
  // An empty string here against no key at all in the next entry: the first chat was read and had
  // nothing to quote, the second couldn't be read.
  EXPECT_EQ(sessions[1]["transcript"], "");
  EXPECT_FALSE(sessions[2].contains("transcript"));
  const std::string next = (*result)["next_step"];
  // The instruction counts all selected sessions, including the one without a transcript.
  EXPECT_TRUE(next.starts_with("spec.sessions contains 3 sessions,")) << next;
  EXPECT_NE(next.find("Include all 3 sessions"), std::string::npos) << next;
  // The mode question's options.
  ASSERT_TRUE(asked_[1].options);
  EXPECT_EQ((*asked_[1].options)[0].id, "fast");
  EXPECT_EQ((*asked_[1].options)[1].id, "ai");
  EXPECT_EQ(asked_[1].question, "Select an export mode:");
}

// The week number follows ISO, but the year in front is that of the week's Monday. Friday 2
// January 2026 belongs to the week of Monday 29 December 2025, which is ISO week 1, so its key is
// 2025-W01, where ISO itself would write 2026-W01.
TEST(ReportWeeks, KeysUseTheMondaysYearAndIsoWeek) {
  const struct {
    CivilDate date;
    std::string key;
  } rows[] = {
      {year(2025) / 12 / 29, "2025-W01"}, {year(2026) / 1 / 4, "2025-W01"},  {year(2026) / 1 / 5, "2026-W02"},
      {year(2025) / 3 / 12, "2025-W11"},  {year(2021) / 1 / 3, "2020-W53"},  {year(2024) / 12 / 31, "2024-W01"},
  };
  // The rows cover both ends of a week and the turn to the next: 29 December 2025 is a Monday, 4
  // January 2026 the Sunday after it, and 5 January starts week 2 with the new year. 3 January
  // 2021 falls back to Monday 28 December 2020 and so to week 53.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(report_week_key(row.date), row.key);
  }
  // The arguments are the week number, then month and day of its first and of its last day.
  EXPECT_EQ(format_week_label(std::string("ja"), 1, 12, 29, 1, 4), "第1週 12/29 - 1/4");
  EXPECT_EQ(format_session_count(1, std::string("ja")), "1 件のセッション");
}

}  // namespace
}  // namespace halvet
