/*
 * Checks how a chat message in Chinese becomes a one-time scheduled task, and how the steps behind
 * it behave when called directly. The chat tests pass text through send, which hands it to
 * try_create_schedule_from_chat with the fixture's ctx_, and then look at the status, the message
 * and the task. Other tests call the trigger resolver, the request builder and the copy lookup on
 * their own. Where time matters, a test sets clock_ before the call, because results depend on the
 * current instant. Expected values mix UTC instants with local times, which are CET in winter and
 * CEST in summer.
 */
#include <gtest/gtest.h>

#include <limits>

#include "scheduler/scheduler_chat.h"
#include "support/scheduler_fixture.h"

namespace halvet {
namespace {

using testing::at_utc;
using testing::SchedulerTest;

class SchedulerChatTest : public SchedulerTest {
 protected:
  // An error fails the test but still yields a default response, so the caller's remaining checks
  // can run. A test that expects an error has to call the function directly.
  SchedulerTryCreateFromChatResponse send(std::string text, std::optional<std::string> language = std::nullopt) {
    auto got = try_create_schedule_from_chat(ctx_, {std::move(text), std::move(language)});
    EXPECT_TRUE(got) << got.error();
    return got ? *got : SchedulerTryCreateFromChatResponse{};
  }
  // The local wall-clock minute of a created task, "" when none was created.
  std::string created_local(std::string text) {
    auto got = send(std::move(text));
    // Without a created task the status and message come back joined, so the caller's comparison
    // fails and prints the reason.
    if (got.status != "created") return got.status + ": " + got.assistant_message;
    EXPECT_EQ(got.trigger_at, got.task->one_time_at);
    EXPECT_EQ(got.task->created_via, "chat");
    return got.assistant_message;
  }
};

TEST_F(SchedulerChatTest, PhrasingsResolveToTheirLocalMinute) {
  // Local time 10:00:30 CET on 2030-01-15.
  clock_.set(at_utc("2030-01-15T09:00:30Z"));
  // Relative times round up to a full minute: 10:00:30 plus 5 minutes is 10:05:30, so the task
  // runs at 10:06. A clock time already past moves to the next day, as 3点 (03:00) does, while
  // 10:30 stays today. The rest vary the separators, including the full-width colon and comma.
  struct Case {
    const char* text;
    const char* runs_at;
  } cases[] = {
      {"5分钟后提醒：喝水", "2030-01-15 10:06"},
      {"10:30执行：X", "2030-01-15 10:30"},
      {"3点执行：X", "2030-01-16 03:00"},
      {"明天10点执行：X", "2030-01-16 10:00"},
      {"明天 10:30 提醒，X", "2030-01-16 10:30"},
      {"10点30分执行：X", "2030-01-15 10:30"},
      {"10：30执行，X", "2030-01-15 10:30"},
      {"10:30 执行 X", "2030-01-15 10:30"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(created_local(c.text), std::string("Scheduled task created. It will run at ") + c.runs_at + ".") << c.text;
  }
  // On a full minute there is nothing to round, so the same text gives 10:05.
  clock_.set(at_utc("2030-01-15T09:00:00Z"));
  auto exact = send("5分钟后提醒：喝水", "zh");
  EXPECT_EQ(exact.assistant_message, "已创建定时任务，将于 2030-01-15 10:05 执行。");
  EXPECT_EQ(exact.trigger_at, "2030-01-15T09:05:00Z");
  EXPECT_EQ(exact.task->name, "Scheduler - 喝水");
  clock_.set(at_utc("2030-01-15T09:30:00Z"));  // 10:30:00.000 local: the time has come, so tomorrow
  EXPECT_EQ(created_local("10:30执行：X"), "Scheduled task created. It will run at 2030-01-16 10:30.");
}

TEST_F(SchedulerChatTest, ClarificationsAndTextsThatAskForNothing) {
  // A null key means that no message is expected. An invalid time is reported before a missing
  // task: "24点执行：" lacks both and asks about the time. Full-width digits are not accepted, and a
  // question about scheduled tasks is not a request for one.
  struct Case {
    const char* text;
    const char* status;
    const char* key;
  } cases[] = {
      {"   ", "not_intent", nullptr},
      {"0分钟后执行：X", "needs_clarification", "time_clarification"},
      {"5分钟后执行", "needs_clarification", "missing_relative_task"},
      {"5分钟后执行：", "needs_clarification", "missing_relative_task"},
      {"25:00执行：X", "needs_clarification", "time_clarification"},
      {"24点执行：", "needs_clarification", "time_clarification"},
      {"10:60执行：X", "needs_clarification", "time_clarification"},
      {"10:30执行", "needs_clarification", "missing_absolute_task"},
      {"10点半执行：X", "needs_clarification", "time_clarification"},
      {"下午3点执行：X", "needs_clarification", "time_clarification"},
      {"10:30执行：A\nB", "needs_clarification", "time_clarification"},
      {"１０:30执行：X", "needs_clarification", "time_clarification"},
      {"提醒我注意一点", "needs_clarification", "time_clarification"},
      {"帮我写一封邮件", "not_intent", nullptr},
      {"定时任务怎么用", "not_intent", nullptr},
  };
  for (const Case& c : cases) {
    auto got = send(c.text);
    EXPECT_EQ(got.status, c.status) << c.text;
    // send passes no language here, so the English text is the default.
    EXPECT_EQ(got.assistant_message, c.key ? scheduler_copy_text("en", c.key) : "") << c.text;
    EXPECT_FALSE(got.task);
  }
  EXPECT_TRUE(stored().empty());
  // Unset fields are left out of the JSON instead of being written as null.
  EXPECT_EQ(to_json_text(send(" ").to_json()), R"({"status":"not_intent","assistant_message":""})");
}

TEST_F(SchedulerChatTest, LanguagesAndTheCopyCatalogue) {
  const std::string zh = scheduler_copy_text("zh", "missing_absolute_task");
  EXPECT_EQ(zh, "请补充要执行的任务内容，例如：明天10:30执行：汇总今天新增专利。");
  // Case and surrounding spaces are ignored, but the code must otherwise be exactly "zh": the
  // second loop shows "zh-CN" falling back to English.
  for (std::optional<std::string> lang : {std::optional<std::string>("ZH"), std::optional<std::string>(" zh ")}) {
    EXPECT_EQ(send("10:30执行", lang).assistant_message, zh);
  }
  for (std::optional<std::string> lang : {std::optional<std::string>("zh-CN"), std::optional<std::string>("fr"),
                                          std::optional<std::string>(""), std::optional<std::string>()}) {
    EXPECT_EQ(send("10:30执行", lang).assistant_message, scheduler_copy_text("en", "missing_absolute_task"));
  }
  EXPECT_EQ(scheduler_copy_text("ja", "nothing"), "");
  EXPECT_EQ(confirm_create_question_text("en", "2026-03-01 10:30", "  water  "),
            "Create this scheduled task for 2026-03-01 10:30?\n\nTask: water");
}

TEST_F(SchedulerChatTest, SkippedWallClockTimesFailAndRepeatedOnesTakeTheEarlier) {
  clock_.set(at_utc("2030-03-30T12:00:00Z"));
  // Clocks jump from 02:00 to 03:00 on 2030-03-31, so 02:30 does not exist that day. On 2030-10-27
  // it occurs twice, at 00:30 and 01:30 UTC, and the first is taken.
  auto skipped = try_create_schedule_from_chat(ctx_, {"明天2:30执行：X", {}});
  EXPECT_EQ(skipped.error(), "failed to resolve local datetime");
  clock_.set(at_utc("2030-10-26T12:00:00Z"));
  auto repeated = send("明天2:30执行：X");
  EXPECT_EQ(repeated.trigger_at, "2030-10-27T00:30:00Z");
}

TEST_F(SchedulerChatTest, OneTimeTriggersForTheToolAndTheRouter) {
  clock_.set(at_utc("2030-01-15T09:00:30Z"));  // 10:00:30 local
  // The mode is trimmed and matched without regard to case. 09:00:30 plus 15 minutes is 09:15:30,
  // rounded up to 09:16.
  EXPECT_EQ(resolve_one_time_trigger(" After_Minutes ", 15, std::nullopt).value(), at_utc("2030-01-15T09:16:00Z"));
  for (std::int64_t bad : {0, -3}) {
    EXPECT_EQ(resolve_one_time_trigger("after_minutes", bad, std::nullopt).error(),
              "after_minutes must be a positive integer");
  }
  // A count too large to add to the clock must come back as an error, not wrap round to some other
  // time.
  EXPECT_EQ(resolve_one_time_trigger("after_minutes", std::numeric_limits<std::int64_t>::max(), std::nullopt).error(),
            "failed to compute trigger time from after_minutes");
  EXPECT_EQ(resolve_one_time_trigger("after_minutes", std::nullopt, std::nullopt).error(),
            "after_minutes is required when trigger_mode=after_minutes");
  // The clock stands at 10:00:30 local, so 10:00 is already past. Seconds in the text break the
  // format, and the last entry falls in the skipped hour.
  struct Case {
    std::optional<std::string_view> local;
    std::string expected;
  } cases[] = {
      {std::nullopt, "local_datetime is required when trigger_mode=at_local_datetime"},
      {"2030-01-15 09:05:30", "local_datetime must be in format YYYY-MM-DD HH:MM"},
      {"2030-01-15 10:00", "local_datetime must be in the future"},
      {"2030-03-31 02:30", "local_datetime cannot be resolved in current timezone"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_one_time_trigger("at_local_datetime", std::nullopt, c.local).error(), c.expected);
  }
  EXPECT_EQ(resolve_one_time_trigger("at_local_datetime", std::nullopt, " 2030-10-27 02:30 ").value(),
            at_utc("2030-10-27T00:30:00Z"));
  EXPECT_EQ(resolve_one_time_trigger(" Later ", 5, std::nullopt).error(),
            "Unsupported trigger_mode: later (expected after_minutes or at_local_datetime)");
}

TEST_F(SchedulerChatTest, TheOneTimeRequestAndItsName) {
  const SystemTime at = at_utc("2030-10-27T00:30:00Z");  // 02:30 CEST
  // Blank lines, with or without a carriage return, are passed over; the name comes from the first
  // line with text, trimmed.
  auto request = build_one_time_task_request("\n  \r\n 第一行 \r\nrest", std::nullopt, at, "zh", "chat_tool");
  EXPECT_EQ(request.name, "Scheduler - 第一行");
  // The hour and minute are the instant's local time, 02:30, not its UTC time of 00:30.
  EXPECT_EQ(request.schedule, (ScheduleSpec{ScheduleKind::daily, 2, 30, {}}));
  EXPECT_EQ(request.one_time_at, "2030-10-27T00:30:00Z");
  EXPECT_EQ(request.created_via, "chat_tool");
  EXPECT_EQ(request.enabled, true);
  EXPECT_FALSE(request.id);
  // 24 characters is the longest text kept whole; the 25th is replaced by "...".
  EXPECT_EQ(build_one_time_task_request(std::string(24, 'a'), std::nullopt, at, {}, "c").name,
            "Scheduler - " + std::string(24, 'a'));
  EXPECT_EQ(build_one_time_task_request(std::string(25, 'a'), std::nullopt, at, {}, "c").name,
            "Scheduler - " + std::string(24, 'a') + "...");
  // A blank prompt gives a default name in the requested language, while a name given explicitly
  // is trimmed and gets no "Scheduler - " prefix.
  EXPECT_EQ(build_one_time_task_request(" ", std::nullopt, at, "ja", "c").name, "Scheduler - 定時タスク");
  EXPECT_EQ(build_one_time_task_request("p", " Mine ", at, {}, "c").name, "Mine");
}

}  // namespace
}  // namespace halvet
