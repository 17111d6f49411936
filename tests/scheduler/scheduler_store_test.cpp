/*
 * Checks how scheduler tasks are kept as JSON, how schedules, ids and one-time instants are
 * cleaned, and when a task counts as due. The store tests put raw text in the tasks file, load it,
 * and compare the exact bytes that a save or a failed call leaves behind. The other tests hand
 * values straight to the functions and need no file. The due-rule test expects local time to be
 * CET or CEST, so its UTC instants lie one or two hours behind the schedule's hours.
 */
#include <gtest/gtest.h>

#include "infra/files.h"
#include "support/scheduler_fixture.h"

namespace halvet {
namespace {

using testing::at_utc;
using testing::SchedulerTest;

class SchedulerStoreTest : public SchedulerTest {};

// The bare-list form, carrying two things that a save must drop: the unknown key `extra` and the
// null `armed_at`.
constexpr std::string_view kOneTask = R"([{"id":"t1","name":"名字","prompt":"p","schedule":{"kind":"weekly","hour":8,"minute":0,"weekdays":[1,5]},"enabled":true,"created_at":"2030-01-01T00:00:00Z","updated_at":"2030-01-01T00:00:00Z","armed_at":null,"extra":1}])";

TEST_F(SchedulerStoreTest, MissingBlankAndEmptyFilesLoadNoTasksAndCreateNothing) {
  EXPECT_TRUE(stored().empty());
  // Has to run before write_tasks puts a file there, since it shows that loading alone does not
  // create the directory.
  EXPECT_FALSE(path_exists(dir_.path() / "scheduler"));
  for (std::string_view text : {"", "  \n\t\n"}) {
    write_tasks(text);
    EXPECT_TRUE(stored().empty());
  }
}

TEST_F(SchedulerStoreTest, ABareListLoadsAndIsSavedAsVersionOneWithoutUnknownKeysOrNulls) {
  write_tasks(kOneTask);
  auto tasks = stored();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_FALSE(tasks[0].armed_at);
  ASSERT_TRUE(save_scheduler_tasks(ctx_, tasks));
  // Comparing the whole text pins the key order, the two-space indent, the raw non-ASCII
  // characters and the missing final newline at once.
  EXPECT_EQ(tasks_text(),
            "{\n  \"version\": 1,\n  \"tasks\": [\n    {\n      \"id\": \"t1\",\n      \"name\": \"名字\",\n"
            "      \"prompt\": \"p\",\n      \"schedule\": {\n        \"kind\": \"weekly\",\n        \"hour\": 8,\n"
            "        \"minute\": 0,\n        \"weekdays\": [\n          1,\n          5\n        ]\n      },\n"
            "      \"enabled\": true,\n      \"created_at\": \"2030-01-01T00:00:00Z\",\n"
            "      \"updated_at\": \"2030-01-01T00:00:00Z\"\n    }\n  ]\n}");
}

TEST_F(SchedulerStoreTest, AnEmptyStoreIsFourLinesWithoutATrailingNewline) {
  ASSERT_TRUE(save_scheduler_tasks(ctx_, {}));
  EXPECT_EQ(tasks_text(), "{\n  \"version\": 1,\n  \"tasks\": []\n}");
}

TEST_F(SchedulerStoreTest, UnreadableFilesFailWithThePathAndAreNeverOverwritten) {
  const std::string prefix = "Failed to parse scheduler tasks " + tasks_file().string() + ": ";
  // Each text is paired with a fragment that the error must contain. An object with only `version`
  // or only `tasks` is reported as not being a sequence, the shape of the bare list. A minute of
  // 256 is already refused while reading.
  struct Case {
    std::string_view text;
    std::string_view reader_says;
  } cases[] = {
      {R"({"version":7,"tasks":[]} trailing)", ""},
      {R"({"tasks":[]})", "expected a sequence"},
      {R"({"version":1})", "expected a sequence"},
      {R"([{"id":"t","name":"n","prompt":"p","schedule":{"kind":"daily","hour":1,"minute":2},"created_at":"x","updated_at":"x"}])",
       "missing field `enabled`"},
      {R"([{"id":"t","id":"u","name":"n","prompt":"p","schedule":{"kind":"daily","minute":2},"enabled":true,"created_at":"x","updated_at":"x"}])",
       "duplicate field `id`"},
      {R"([{"id":"t","name":"n","prompt":"p","schedule":{"kind":"Daily","minute":2},"enabled":true,"created_at":"x","updated_at":"x"}])",
       "unknown variant"},
      {R"([{"id":"t","name":"n","prompt":"p","schedule":{"kind":"daily","minute":256},"enabled":true,"created_at":"x","updated_at":"x"}])",
       "invalid value"},
  };
  for (const Case& c : cases) {
    write_tasks(c.text);
    auto tasks = load_scheduler_tasks(ctx_);
    // Must stop the test on success, because the lines below read the error.
    ASSERT_FALSE(tasks) << c.text;
    EXPECT_TRUE(tasks.error().starts_with(prefix)) << tasks.error();
    EXPECT_NE(tasks.error().find(c.reader_says), std::string::npos) << tasks.error();
    SchedulerCreateTaskRequest request{std::nullopt, "n", "p", daily(1, 2), {}, {}, {}};
    // Creating a task loads the store first. Getting the identical error shows that it gives up
    // there instead of starting from an empty list, which would replace the user's file.
    EXPECT_EQ(create_scheduled_task(ctx_, request).error(), tasks.error());
    EXPECT_EQ(tasks_text(), c.text);
  }
  // The version number itself is not checked: 7 loads. The first case above therefore fails
  // because of its trailing word.
  write_tasks(R"({"version":7,"tasks":[]})");
  EXPECT_TRUE(stored().empty());
}

TEST_F(SchedulerStoreTest, AFailedRenameKeepsTasksJsonAndLeavesTasksTmp) {
  ASSERT_TRUE(save_scheduler_tasks(ctx_, {}));
  const std::string before = tasks_text();
  // Returns an errno for the rename and 0, meaning no fault, for other operations, so the new text
  // is fully written to the temporary file before the save fails.
  auto previous = set_file_fault_injector([](FileFault fault, const std::filesystem::path&) {
    return fault == FileFault::rename ? EACCES : 0;
  });
  SchedulerCreateTaskRequest request{"a", "n", "p", daily(1, 2), {}, {}, {}};
  auto created = create_scheduled_task(ctx_, request);
  // Put back before the first assertion that can leave the test, or the fault would stay active
  // for whatever runs next.
  set_file_fault_injector(previous);
  const auto tmp = tasks_file().parent_path() / "tasks.tmp";
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), "Failed to rename " + tmp.string() + " -> " + tasks_file().string() +
                                 ": Permission denied (os error 13)");
  EXPECT_EQ(tasks_text(), before);
  // The temporary file holds the new task, while tasks.json still has its old bytes.
  EXPECT_NE(read_file_text(tmp).value_or("").find("\"id\": \"a\""), std::string::npos);
  // The failed save took the new wake-up entry back.
  EXPECT_TRUE(wakeup_->entries.empty());
  // The next save reuses the temporary file.
  ASSERT_TRUE(save_scheduler_tasks(ctx_, {}));
  EXPECT_FALSE(path_exists(tmp));
}

TEST(ScheduleValidation, FirstFailureWinsAndTheNormalFormIsKept) {
  using K = ScheduleKind;
  using Days = std::optional<std::vector<std::uint8_t>>;
  // Checks run in the order minute, hour, weekdays: minute 60 with no hour reports the minute, and
  // a weekly schedule with no hour and day 9 reports the hour. Fields that a kind does not use are
  // dropped unchecked, so hourly accepts hour 99. Weekly days turn 7 into 0, then are sorted and
  // made unique: {7, 3, 3, 1} becomes {0, 1, 3}.
  struct Case {
    ScheduleSpec in;
    std::string error;
    ScheduleSpec out;
  } cases[] = {
      {{K::daily, std::nullopt, 60, {}}, "minute must be between 0 and 59", {}},
      {{K::daily, std::nullopt, 5, {}}, "hour is required for daily schedule", {}},
      {{K::daily, 24, 5, {}}, "hour must be between 0 and 23", {}},
      {{K::daily, 7, 5, Days{{1, 2}}}, "", {K::daily, 7, 5, {}}},
      {{K::hourly, 99, 5, Days{{9}}}, "", {K::hourly, std::nullopt, 5, {}}},
      {{K::weekly, std::nullopt, 5, Days{{9}}}, "hour is required for weekly schedule", {}},
      {{K::weekly, 8, 5, Days{{7, 3, 3, 1}}}, "", {K::weekly, 8, 5, Days{{0, 1, 3}}}},
      {{K::weekly, 8, 5, Days{{2, 8}}}, "weekday must be between 0 and 6 (or 7 for Sunday)", {}},
      {{K::weekly, 8, 5, Days{std::vector<std::uint8_t>{}}}, "weekdays must not be empty for weekly schedule", {}},
      {{K::weekly, 8, 5, {}}, "weekdays must not be empty for weekly schedule", {}},
  };
  for (const Case& c : cases) {
    auto got = validate_schedule(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.out);
    } else {
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

TEST(SchedulerIds, CleaningAndOneTimeInstants) {
  // The outer spaces vanish, while the inner space and the slash each become an underscore.
  EXPECT_EQ(sanitize_scheduler_id(" my task/1 "), "my_task_1");
  EXPECT_EQ(sanitize_scheduler_id("__a__"), "a");
  EXPECT_EQ(sanitize_scheduler_id("定时任务"), "");
  // The ideographic spaces are trimmed as well, and the final exclamation mark leaves no trailing
  // underscore.
  EXPECT_EQ(sanitize_scheduler_id("\u3000Daily report!\u3000"), "Daily_report");
  const std::string uuid_id = "task-0b8e3f4a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_EQ(sanitize_scheduler_id(uuid_id), uuid_id);

  // An absent or blank text means that there is no one-time instant; it is not an error.
  EXPECT_EQ(parse_one_time_at(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(parse_one_time_at(std::string("  ")).value(), std::nullopt);
  EXPECT_EQ(parse_one_time_at(std::string("2026-03-01T09:00:00+08:00")).value(), at_utc("2026-03-01T01:00:00Z"));
  // This text has a space instead of T, no seconds and no offset.
  EXPECT_TRUE(parse_one_time_at(std::string("2026-03-01 09:00")).error().starts_with("invalid one_time_at: "));
}

TEST_F(SchedulerStoreTest, TheDueRuleReadsLocalTimeAcrossTheSkippedAndTheRepeatedHour) {
  SchedulerTask task;
  task.schedule = daily(9, 30);
  // The rule compares the local hour and minute and ignores seconds, so the whole minute from
  // 08:30:00Z to 08:30:59Z is due.
  EXPECT_TRUE(is_task_due(task, at_utc("2030-01-15T08:30:00Z")));   // 09:30:00 CET
  EXPECT_TRUE(is_task_due(task, at_utc("2030-01-15T08:30:59Z")));
  EXPECT_FALSE(is_task_due(task, at_utc("2030-01-15T08:31:00Z")));
  task.enabled = false;
  EXPECT_FALSE(is_task_due(task, at_utc("2030-01-15T08:30:00Z")));
  task.enabled = true;

  task.schedule = daily(2, 30);
  // 2030-03-31: 02:30 does not exist (01:59:59 CET is followed by 03:00 CEST).
  EXPECT_FALSE(is_task_due(task, at_utc("2030-03-31T00:30:00Z")));  // 01:30 CET
  EXPECT_FALSE(is_task_due(task, at_utc("2030-03-31T01:30:00Z")));  // 03:30 CEST
  // 2030-10-27: 02:30 happens twice, at 00:30Z (CEST) and 01:30Z (CET).
  EXPECT_TRUE(is_task_due(task, at_utc("2030-10-27T00:30:00Z")));
  // The rule alone answers yes in both passes of the repeated hour; it keeps no memory of an
  // earlier run.
  EXPECT_TRUE(is_task_due(task, at_utc("2030-10-27T01:30:00Z")));

  task.schedule = hourly(15);
  EXPECT_TRUE(is_task_due(task, at_utc("2030-01-15T23:15:00Z")));  // 00:15 local
  // Weekdays count from Sunday as 0, so 1 and 5 are Monday and Friday.
  task.schedule = weekly(8, 0, {1, 5});
  EXPECT_TRUE(is_task_due(task, at_utc("2030-01-14T07:00:00Z")));   // Monday 08:00
  EXPECT_TRUE(is_task_due(task, at_utc("2030-01-18T07:00:00Z")));   // Friday
  EXPECT_FALSE(is_task_due(task, at_utc("2030-01-13T07:00:00Z")));  // Sunday
  // A daily schedule without an hour, which validate_schedule refuses, is read here as hour 0.
  task.schedule = ScheduleSpec{ScheduleKind::daily, std::nullopt, 7, {}};
  EXPECT_TRUE(is_task_due(task, at_utc("2030-01-14T23:07:00Z")));  // 00:07 local

  // The one-time instant takes over from the schedule: 08:00Z is 09:00 local, which does not match
  // 00:07, yet the task is due.
  task.one_time_at = "2026-03-01T08:00:00Z";
  EXPECT_FALSE(is_task_due(task, at_utc("2026-03-01T07:59:59Z")));
  EXPECT_TRUE(is_task_due(task, at_utc("2026-03-01T08:00:00Z")));
  // An instant that cannot be parsed makes the task not due, however late the clock.
  task.one_time_at = "tomorrow";
  EXPECT_FALSE(is_task_due(task, at_utc("2040-01-01T00:00:00Z")));
}

TEST(SchedulerTaskJson, RemovingAnIdTakesEveryCopyAndTheToolFormSortsItsKeys) {
  std::vector<SchedulerTask> tasks(3);
  tasks[0].id = "a";
  tasks[1].id = "b";
  tasks[2].id = "a";
  remove_tasks_with_id(tasks, "a");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "b");
  tasks[0].last_run_status = "queued";
  // Keys come out in alphabetical order, unlike the saved file, where `id` leads. Unset optionals
  // such as the hour are left out.
  EXPECT_EQ(to_json_text(scheduler_task_to_json(tasks[0])),
            R"({"created_at":"","enabled":true,"id":"b","last_run_status":"queued","name":"","prompt":"",)"
            R"("schedule":{"kind":"daily","minute":0},"updated_at":""})");
}

}  // namespace
}  // namespace halvet
