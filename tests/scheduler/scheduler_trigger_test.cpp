/*
 * Sends triggers in through direct calls, timer ticks, launch arguments and the start-up sync,
 * then checks what each one leaves behind: a run record on disk, the task's last status, a pending
 * entry in runtime_ and an event. Time is moved by hand through clock_, so each task has to be
 * created before the clock is set to the moment under test. The recent activations in runtime_
 * carry over between calls within a test, and they decide whether a repeated slot is a duplicate.
 */
#include <gtest/gtest.h>

#include "infra/files.h"
#include "scheduler/scheduler_timer.h"
#include "support/scheduler_fixture.h"

namespace halvet {
namespace {

using testing::at_utc;
using testing::SchedulerTest;

class SchedulerTriggerTest : public SchedulerTest {
 protected:
  // A task that never ran has no directory; the error code overload then gives an empty list
  // instead of throwing. Names come in no particular order.
  std::vector<std::string> run_files(std::string_view task) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path() / "scheduler" / "runs" / task, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  std::vector<std::string> statuses(std::string_view task) {
    std::vector<std::string> out;
    for (const std::string& name : run_files(task)) {
      // The run id is the file name without its last five characters, so every file in the
      // directory must have an ending of that length.
      auto record = read_run_record(ctx_, task, name.substr(0, name.size() - 5));
      out.push_back(record ? record->status : record.error());
    }
    // Sorted because the directory order is unspecified. The result shows which statuses exist,
    // not the order in which the runs happened.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Separates two outcomes. An error fails the test, while a call that succeeds without handing
  // anything on returns nullopt. EXPECT_FALSE(fire(...)) therefore means that the trigger was
  // ignored, not that it failed.
  std::optional<SchedulerPendingTrigger> fire(std::string_view id, std::string_view source,
                                              std::optional<std::string> slot) {
    auto fired = trigger_scheduled_task(ctx_, id, source, slot);
    EXPECT_TRUE(fired) << fired.error();
    return fired ? *fired : std::nullopt;
  }
};

TEST_F(SchedulerTriggerTest, OneSlotWithin90SecondsIsADuplicateAndLeavesNoTrace) {
  create("t", daily(9, 30));
  ASSERT_TRUE(fire("t", "timer", "2030-01-15T09:30:00+01:00"));
  // Kept to show that a duplicate does not even touch the task's last-run fields.
  const SchedulerTask after_first = stored_task("t");
  clock_.advance(std::chrono::seconds(60));
  // The same slot with another offset is the same activation key.
  EXPECT_FALSE(fire("t", "schtasks", "2030-01-15T08:30:00Z"));
  EXPECT_EQ(stored_task("t"), after_first);
  EXPECT_EQ(run_files("t").size(), 1u);
  // Now 91 seconds after the first trigger but only 31 after the duplicate, so a duplicate does
  // not restart the window.
  clock_.advance(std::chrono::seconds(31));
  EXPECT_TRUE(fire("t", "timer", "2030-01-15T09:30:00+01:00"));
  EXPECT_EQ(statuses("t"), (std::vector<std::string>{"queued", "queued"}));
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(SchedulerTriggerTest, SlotsAreNormalisedToTheUtcMinute) {
  clock_.set(at_utc("2030-01-15T08:15:42.5Z"));
  // A missing slot, AUTO in any case and unreadable text all fall back to the clock, cut to the
  // minute: 08:15:42.5 gives 08:15:00.
  for (std::optional<std::string> slot : {std::optional<std::string>(), std::optional<std::string>(""),
                                          std::optional<std::string>("AUTO"), std::optional<std::string>("soon")}) {
    EXPECT_EQ(normalize_scheduled_at(slot), "2030-01-15T08:15:00Z");
  }
  // A readable slot is converted before the cut: 16:30:00.9 at +08:00 becomes 08:30:00Z.
  EXPECT_EQ(normalize_scheduled_at(std::string("2026-03-01T16:30:00.9+08:00")), "2026-03-01T08:30:00Z");
}

TEST_F(SchedulerTriggerTest, TheQueueKeepsThe128NewestAndTheEventCarriesTheTriggerInOrder) {
  create("t", daily(9, 30));
  std::vector<std::string> run_ids;
  // The clock stands still, so all 129 triggers share one slot; manual triggers are not held back
  // as duplicates. One more than the limit pushes out run_ids[0].
  for (int i = 0; i < 129; ++i) run_ids.push_back(fire("t", "manual", std::nullopt)->run_id);
  auto pending = *list_pending_triggers(runtime_);
  ASSERT_EQ(pending.size(), 128u);
  EXPECT_EQ(pending.front().run_id, run_ids[1]);
  EXPECT_EQ(pending.back().run_id, run_ids[128]);
  EXPECT_EQ(events_.back().name, "scheduler:trigger");
  // Compared as text because the key order is part of the expectation.
  EXPECT_EQ(events_.back().payload, R"({"run_id":")" + run_ids[128] +
                                        R"(","task_id":"t","task_name":"Task","prompt":"Do it","trigger_source":"manual",)"
                                        R"("scheduled_at":"2030-01-15T08:00:00Z","triggered_at":"2030-01-15T08:00:00Z"})");
}

TEST_F(SchedulerTriggerTest, DisabledTasksAndArmingMinutesAreRecordedNotHandedOn) {
  create("off", daily(9, 30), std::nullopt, false);
  EXPECT_FALSE(fire("off", "manual", std::nullopt));
  // A refused trigger still writes a run record and the task's last status, unlike a duplicate,
  // which writes neither.
  EXPECT_EQ(statuses("off"), std::vector<std::string>{"ignored_disabled"});
  EXPECT_EQ(stored_task("off").last_run_status, "ignored_disabled");

  // The task is created 30 seconds into a minute that its own schedule matches. A launchd trigger
  // for that minute is refused, while schtasks and timer triggers for it go through.
  clock_.set(at_utc("2030-01-15T08:15:30Z"));  // 09:15:30 local
  create("h", hourly(15));
  EXPECT_FALSE(fire("h", "launchd", "2030-01-15T09:15:00+01:00"));
  EXPECT_EQ(statuses("h"), std::vector<std::string>{"ignored_activation_slot"});
  for (std::string_view source : {"schtasks", "timer"}) {
    // Both passes use the same slot at the same time, so without this the second would be dropped
    // as a duplicate.
    runtime_.recent_activations.clear();
    EXPECT_TRUE(fire("h", source, "2030-01-15T09:15:00+01:00")) << source;
  }
  // Called directly because fire() would count the expected error as a test failure.
  EXPECT_EQ(trigger_scheduled_task(ctx_, " ", "timer", std::nullopt).error(), "task_id must not be empty");
  EXPECT_EQ(trigger_scheduled_task(ctx_, "nope", "timer", std::nullopt).error(), "Task 'nope' not found");
}

TEST_F(SchedulerTriggerTest, AOneTimeTaskTickedJustBeforeItsSecondIsNotDueThenFiresOnce) {
  create("once", daily(11, 0), "2030-01-15T10:00:00Z");
  ASSERT_TRUE(wakeup_->entries.contains("HalvetDesktop\\task.once"));
  // 0.4 seconds early, the tick already tries the task, but the trigger refuses and records it.
  // The task must stay enabled so that a later tick can still fire it.
  clock_.set(at_utc("2030-01-15T09:59:59.6Z"));
  ASSERT_TRUE(scheduler_timer_tick(ctx_));
  EXPECT_EQ(statuses("once"), std::vector<std::string>{"ignored_not_due"});
  EXPECT_TRUE(stored_task("once").enabled);
  clock_.set(at_utc("2030-01-15T10:00:29Z"));
  ASSERT_TRUE(scheduler_timer_tick(ctx_));
  // The refusal 29.4 seconds earlier does not count against this attempt.
  EXPECT_EQ(statuses("once"), (std::vector<std::string>{"ignored_not_due", "queued"}));
  // Firing switches a one-time task off and removes its wake-up entry, which is what keeps it from
  // firing again.
  EXPECT_FALSE(stored_task("once").enabled);
  EXPECT_FALSE(wakeup_->entries.contains("HalvetDesktop\\task.once"));
  ASSERT_EQ(runtime_.pending_triggers.size(), 1u);
  EXPECT_EQ(runtime_.pending_triggers.back().scheduled_at, "2030-01-15T10:00:00Z");
  clock_.advance(std::chrono::seconds(30));
  ASSERT_TRUE(scheduler_timer_tick(ctx_));  // disabled: not due for the timer
  // The timer passes over a disabled task without a record, whereas the manual trigger below does
  // leave one.
  EXPECT_EQ(run_files("once").size(), 2u);
  EXPECT_FALSE(fire("once", "manual", std::nullopt));
  EXPECT_EQ(statuses("once"), (std::vector<std::string>{"ignored_disabled", "ignored_not_due", "queued"}));
}

TEST_F(SchedulerTriggerTest, TheTimerFiresARecurringTaskOncePerMinuteWithinItsFirst35Seconds) {
  create("d", daily(8, 30));
  // The run counts are cumulative. 08:30 local is 07:30Z in January.
  struct Tick {
    const char* at;
    std::size_t runs_after;
  } ticks[] = {
      {"2030-01-16T07:29:50Z", 0},  // 08:29:50 local
      {"2030-01-16T07:30:05Z", 1},
      {"2030-01-16T07:30:35Z", 1},  // past the 35 s window
      {"2030-01-17T07:30:20Z", 2},
      {"2030-01-17T07:30:34Z", 2},  // a second tick in the window: duplicate
  };
  for (const Tick& t : ticks) {
    clock_.set(at_utc(t.at));
    ASSERT_TRUE(scheduler_timer_tick(ctx_));
    EXPECT_EQ(run_files("d").size(), t.runs_after) << t.at;
  }
  // The slot is the start of the minute, not the moment of the tick at 07:30:05.
  EXPECT_EQ(runtime_.pending_triggers.front().scheduled_at, "2030-01-16T07:30:00Z");
  EXPECT_EQ(runtime_.pending_triggers.front().trigger_source, "timer");
}

TEST_F(SchedulerTriggerTest, TheTimerKeepsAFixedRateWhateverATickTakes) {
  std::vector<MonoTime> deadlines;
  std::stop_source stop;
  const MonoTime start = mono_now();
  int ticks = 0;
  // The callback takes the place of the wait: it gets the next deadline, and returning false ends
  // the loop. Stopping on the fourth call leaves four deadlines.
  run_scheduler_timer(ctx_, stop.get_token(), [&](MonoTime deadline, std::stop_token) {
    deadlines.push_back(deadline);
    // The work of the second tick overran by 45 s.
    clock_.advance(++ticks == 2 ? std::chrono::seconds(45) : std::chrono::seconds(1));
    if (ticks == 4) stop.request_stop();
    return !stop.stop_requested();
  });
  ASSERT_EQ(deadlines.size(), 4u);
  for (std::size_t i = 0; i < deadlines.size(); ++i) {
    // Each deadline follows from the one before it, not from when the work ended, so they lie 30,
    // 60, 90 and 120 seconds after the start despite the 45-second overrun.
    EXPECT_EQ(deadlines[i] - start, std::chrono::seconds(30 * (i + 1))) << i;
  }
}

// ---- Launches and the start-up catch-up -------------------------------------------------

TEST_F(SchedulerTriggerTest, LaunchArgumentsNameTheTaskTheSourceAndTheSlot) {
  create("t1", daily(9, 30));
  create("t2", daily(9, 30));
  // It is 09:00 local and the task is set for 09:30, so a launch that names a task fires it
  // whatever its recurring time. The slot `auto` becomes the current minute.
  auto fired = handle_scheduled_launch(ctx_, {"halvet", "--scheduled-task-id=t1", "--scheduled-trigger-source=schtasks",
                                              "--scheduled-trigger-ts=auto"});
  ASSERT_TRUE(fired && *fired);
  EXPECT_EQ((*fired)->trigger_source, "schtasks");
  EXPECT_EQ((*fired)->scheduled_at, "2030-01-15T08:00:00Z");
  // Two minutes give a new slot and also pass the 90-second window, so the next launch of t1 is no
  // duplicate.
  clock_.advance(std::chrono::minutes(2));
  fired = handle_scheduled_launch(ctx_, {"halvet", "--scheduled-task-id", "t1"});
  // Without a source argument, launchd is assumed.
  EXPECT_EQ((*fired)->trigger_source, "launchd");
  // The first id argument decides even when it is blank: the valid t2 after it is not used, as the
  // empty run list below confirms.
  for (std::vector<std::string> args : {std::vector<std::string>{"halvet", "--scheduled-task-id", " ", "--scheduled-task-id=t2"},
                                        std::vector<std::string>{"halvet", "--scheduled-task-id="},
                                        std::vector<std::string>{"halvet"}}) {
    EXPECT_EQ(*handle_scheduled_launch(ctx_, args), std::nullopt);
  }
  EXPECT_TRUE(run_files("t2").empty());
  EXPECT_EQ(handle_scheduled_launch(ctx_, {"halvet", "--scheduled-task-id=zz"}).error(), "Task 'zz' not found");
}

TEST_F(SchedulerTriggerTest, AScanFiresEveryTaskDueAtItsSlotUnlessTheSlotIsAhead) {
  create("daily", daily(9, 30));
  create("hourly", hourly(30));
  create("once", daily(9, 0), "2030-01-15T08:01:00Z");
  create("later", daily(10, 30));
  // Ahead of the clock by more than a minute: nothing fires.
  clock_.set(at_utc("2030-01-15T08:00:30Z"));
  auto early = handle_scheduled_launch(ctx_, {"halvet", "--scheduled-scan", "--scheduled-trigger-ts=2030-01-15T09:30:00+01:00"});
  EXPECT_EQ(*early, std::nullopt);
  EXPECT_TRUE(runtime_.pending_triggers.empty());
  clock_.set(at_utc("2030-01-15T08:29:40Z"));  // 09:29:40 local, 20 s ahead of the slot
  // Tasks are judged at the slot, not at the clock; at 09:29:40 neither the 09:30 nor the
  // half-past schedule would match yet.
  auto fired = handle_scheduled_launch(ctx_, {"halvet", "--scheduled-scan", "--scheduled-trigger-ts=2030-01-15T09:30:00+01:00"});
  ASSERT_TRUE(fired && *fired);
  // The return value is just the first task fired, and the others are found in the pending queue,
  // in the order of creation.
  EXPECT_EQ((*fired)->task_id, "daily");
  std::vector<std::string> fired_ids;
  for (const auto& t : runtime_.pending_triggers) {
    fired_ids.push_back(t.task_id);
    // In a scan, the one-time task also carries the scan's slot instead of its own 08:01 instant.
    EXPECT_EQ(t.scheduled_at, "2030-01-15T08:30:00Z");
  }
  EXPECT_EQ(fired_ids, (std::vector<std::string>{"daily", "hourly", "once"}));
}

TEST_F(SchedulerTriggerTest, StartUpFiresLateOneTimeTasksWithTheirOwnInstants) {
  create("late1", daily(9, 0), "2030-01-15T08:10:00Z");
  create("late2", daily(9, 0), "2030-01-15T08:20:00Z");
  create("ahead", daily(9, 0), "2030-01-15T12:00:00Z");
  clock_.set(at_utc("2030-01-15T09:00:00Z"));
  // Both late tasks are triggered with their own instants, 08:10 and 08:20, rather than with the
  // current time of 09:00.
  ASSERT_TRUE(sync_os_schedules(ctx_));
  ASSERT_EQ(runtime_.pending_triggers.size(), 2u);
  EXPECT_EQ(runtime_.pending_triggers[0].trigger_source, "os_sync_late");
  EXPECT_EQ(runtime_.pending_triggers[0].scheduled_at, "2030-01-15T08:10:00Z");
  EXPECT_EQ(runtime_.pending_triggers[1].scheduled_at, "2030-01-15T08:20:00Z");
  EXPECT_FALSE(stored_task("late1").enabled);
  EXPECT_TRUE(stored_task("ahead").enabled);
  // A second run finds them disabled.
  ASSERT_TRUE(sync_os_schedules(ctx_));
  EXPECT_EQ(runtime_.pending_triggers.size(), 2u);
}

}  // namespace
}  // namespace halvet
