/*
 * Exercises the scheduler's task commands from request to result: what each call returns is
 * compared with what it leaves in the task file, the run records and the wake-up adapter. The fake
 * adapter counts its calls and keeps its entries in a map, and a settable clock starting at
 * 2030-01-15T08:00:00Z makes timestamps exact. The tests pin one order of work: validate the
 * request, bring the wake-up entry into line, then write the file, so that a failure at one step
 * leaves the earlier state in place. Runs go from queued through started to finished, and the
 * outcome is copied onto the task. Steps inside a test build on one another, so moving one changes
 * what later ones expect.
 */
#include <gtest/gtest.h>

#include "infra/files.h"
#include "support/scheduler_fixture.h"

namespace halvet {
namespace {

using testing::at_utc;
using testing::SchedulerTest;

class SchedulerCommandsTest : public SchedulerTest {
 protected:
  // The name and prompt are padded with spaces on purpose, so that creating a task from this
  // request also relies on trimming. Only the schedule, daily at 09:30, is filled in besides them;
  // tests set the remaining fields on the returned value.
  SchedulerCreateTaskRequest request(std::optional<std::string> id = std::nullopt) {
    return SchedulerCreateTaskRequest{std::move(id), " Name ", " Prompt ", daily(9, 30), {}, {}, {}};
  }
  // Takes the fake's own mutex because it guards the call list. Tests compare counts taken before
  // and after a command to tell whether the adapter was used at all, which the entries alone
  // cannot show when an entry is rewritten unchanged.
  std::size_t wakeup_calls() {
    std::lock_guard lock(wakeup_->mutex);
    return wakeup_->calls.size();
  }
};

TEST_F(SchedulerCommandsTest, CreateCleansTheRequestAndStoresTheTaskWithItsWakeUpEntry) {
  // The id is cleaned rather than refused: the outer spaces go, the inner space becomes an
  // underscore and the exclamation mark is dropped, which gives "Daily_report". The entry name and
  // the command line below must carry the cleaned form, or a wake-up would name a task that is not
  // stored.
  auto req = request(" Daily report! ");
  // A text of spaces only counts as not given, so the stored field stays empty instead of holding
  // blanks.
  req.created_via = "   ";
  auto task = create_scheduled_task(ctx_, req);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->id, "Daily_report");
  EXPECT_EQ(task->name, "Name");
  EXPECT_EQ(task->prompt, "Prompt");
  EXPECT_FALSE(task->created_via);
  EXPECT_EQ(task->created_at, "2030-01-15T08:00:00Z");
  EXPECT_EQ(task->armed_at, task->created_at);
  EXPECT_EQ(stored(), std::vector<SchedulerTask>{*task});
  ASSERT_EQ(wakeup_->entries.size(), 1u);
  const platform::WakeupEntry& entry = wakeup_->entries.begin()->second;
  EXPECT_EQ(entry.name, "HalvetDesktop\\task.Daily_report");
  EXPECT_EQ(entry.command, (std::vector<std::string>{"/opt/halvet/halvet", "--scheduled-task-id=Daily_report",
                                                     "--scheduled-trigger-source=schtasks",
                                                     "--scheduled-trigger-ts=auto"}));

  // An id that is absent, empty or has nothing left after cleaning gets a generated one instead of
  // an error. Its 41 characters are the 5 of "task-" plus 36 more.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("***"),
                                        std::optional<std::string>("")}) {
    auto generated = create_scheduled_task(ctx_, request(id));
    ASSERT_TRUE(generated);
    EXPECT_EQ(generated->id.size(), 41u);
    EXPECT_TRUE(generated->id.starts_with("task-"));
  }
  // The first task was requested as " Daily report! ", so the clash is found against the cleaned
  // id that was stored. Creating never overwrites an existing task.
  EXPECT_EQ(create_scheduled_task(ctx_, request("Daily_report")).error(), "Task 'Daily_report' already exists");
}

TEST_F(SchedulerCommandsTest, CreateRefusesBadRequestsBeforeWritingAnything) {
  // The first row leaves both name and prompt blank, which pins that the name is checked first.
  // The 07:00 row is disabled and still refused, so being off does not excuse a past time. At
  // 08:00:00 an instant equal to now is not in the future, and neither is 08:00:00.900, because
  // fractions of a second do not count. The limit row at 08:00:01 is one second past 365 days. A
  // signed 64-bit count of nanoseconds from 1970 ends on 2262-04-11, just before the last row.
  struct Case {
    std::string name, prompt;
    ScheduleSpec schedule;
    std::optional<std::string> one_time_at;
    std::optional<bool> enabled;
    std::string error;
  } cases[] = {
      {" ", " ", daily(1, 1), {}, {}, "name must not be empty"},
      {"n", " ", daily(1, 1), {}, {}, "prompt must not be empty"},
      {"n", "p", daily(24, 1), {}, {}, "hour must be between 0 and 23"},
      {"n", "p", daily(1, 1), "2030-01-15T07:00:00Z", false, "one_time_at must be in the future"},
      {"n", "p", daily(1, 1), "2030-01-15T08:00:00Z", {}, "one_time_at must be in the future"},
      {"n", "p", daily(1, 1), "2030-01-15T08:00:00.900Z", {}, "one_time_at must be in the future"},
      {"n", "p", daily(1, 1), "2030-01-01 08:00", {}, "one_time_at must be RFC3339: "},
      // A day of the year fires every year: one-time tasks stay within one.
      {"n", "p", daily(1, 1), "2031-01-15T08:00:01Z", {}, "one_time_at must be within 365 days"},
      {"n", "p", daily(1, 1), "2031-01-16T08:00:00Z", {}, "one_time_at must be within 365 days"},
      // Past what the clock can count: not a time, never a wrapped one in the past.
      {"n", "p", daily(1, 1), "9999-12-31T23:59:59Z", {}, "one_time_at must be RFC3339: "},
      {"n", "p", daily(1, 1), "2262-04-12T00:00:00Z", {}, "one_time_at must be RFC3339: "},
  };
  for (const Case& c : cases) {
    // The request takes enabled before one_time_at, while Case declares them the other way round,
    // so the two cannot be copied across in order.
    auto got = create_scheduled_task(ctx_, {std::nullopt, c.name, c.prompt, c.schedule, c.enabled, c.one_time_at, {}});
    ASSERT_FALSE(got);
    // Only the start is compared because the RFC3339 messages go on after the colon with a detail
    // that the table does not fix.
    EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
  }
  // Validation has to come before both side effects: after all these refusals the task file does
  // not even exist and the adapter has not been called once.
  EXPECT_FALSE(path_exists(tasks_file()));
  EXPECT_EQ(wakeup_calls(), 0u);
}

TEST_F(SchedulerCommandsTest, TheUnattendedAllowListTakesOnlyTheFourToolsAndIsKeptInOneOrder) {
  // The first row shows the whole clean-up: " exec" is trimmed, the repeated "exec" is folded into
  // one, and the result follows a fixed order, not the order given. Names are matched by exact
  // case, so "EXEC" is refused, and one bad name refuses the whole list instead of being skipped.
  const struct {
    std::vector<std::string> given;
    std::vector<std::string> stored;
    std::string error;
  } cases[] = {
      {{"mcp", " exec", "exec", "python"}, {"exec", "python", "mcp"}, ""},
      {{"skills"}, {"skills"}, ""},
      {{}, {}, ""},
      {{"exec", "scheduler"}, {}, "unattended_allow may name only exec, python, skills and mcp, not 'scheduler'"},
      {{"EXEC"}, {}, "unattended_allow may name only exec, python, skills and mcp, not 'EXEC'"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    // The increment here comes after the trace above has read n, so a failure reports the same
    // number as the task id: rows 0 to 4 become "t0" to "t4". The check on "t2" further down
    // depends on this numbering.
    auto req = request("t" + std::to_string(n++));
    req.unattended_allow = c.given;
    auto task = create_scheduled_task(ctx_, req);
    if (!c.error.empty()) {
      ASSERT_FALSE(task);
      EXPECT_EQ(task.error(), c.error);
      continue;
    }
    ASSERT_TRUE(task) << task.error();
    EXPECT_EQ(task->unattended_allow, c.stored);
    EXPECT_EQ(stored_task(task->id).unattended_allow, c.stored);
  }
  EXPECT_EQ(stored().size(), 3u);  // a refused list writes nothing
  // Only a list that allows something is written; a task without one allows nothing.
  const std::string text = tasks_text();
  // Counts how often the key occurs in the raw file. Rows 0 and 1 store a non-empty list and give
  // the expected 2; the empty list of "t2" must leave no key behind.
  std::size_t written = 0;
  for (std::size_t at = text.find("unattended_allow"); at != std::string::npos;
       at = text.find("unattended_allow", at + 1))
    ++written;
  EXPECT_EQ(written, 2u) << text;
  EXPECT_EQ(scheduled_task_unattended_allow(ctx_, "t2"), std::vector<std::string>{});
  // An unknown task gives an empty list, not an error, so a caller that asks about a task deleted
  // meanwhile is told that nothing is allowed.
  EXPECT_EQ(scheduled_task_unattended_allow(ctx_, "no-such-task"), std::vector<std::string>{});
}

TEST_F(SchedulerCommandsTest, AnUpdateChangesTheAllowListOnlyWhenItGivesOne) {
  auto req = request("t");
  req.unattended_allow = std::vector<std::string>{"exec"};
  ASSERT_TRUE(create_scheduled_task(ctx_, req));
  // An update has three cases for the list: not set keeps the stored one, a list replaces it, and
  // a set but empty list clears it. This request sets only the name, so it covers the first case.
  SchedulerUpdateTaskRequest rename;
  rename.id = "t";
  rename.name = "Renamed";
  ASSERT_TRUE(update_scheduled_task(ctx_, rename));
  EXPECT_EQ(stored_task("t").unattended_allow, std::vector<std::string>{"exec"});
  // Switching a task off takes another command than the update above, and it must carry the list
  // over as well.
  ASSERT_TRUE(set_scheduled_task_enabled(ctx_, "t", false));
  EXPECT_EQ(stored_task("t").unattended_allow, std::vector<std::string>{"exec"});

  SchedulerUpdateTaskRequest widen = rename;
  widen.unattended_allow = std::vector<std::string>{"python", "skills"};
  ASSERT_TRUE(update_scheduled_task(ctx_, widen));
  EXPECT_EQ(scheduled_task_unattended_allow(ctx_, "t"), (std::vector<std::string>{"python", "skills"}));
  // A refused update changes nothing: the list from the step before is still stored afterwards,
  // not emptied and not partly replaced.
  SchedulerUpdateTaskRequest bad = rename;
  bad.unattended_allow = std::vector<std::string>{"files"};
  EXPECT_FALSE(update_scheduled_task(ctx_, bad));
  EXPECT_EQ(stored_task("t").unattended_allow, (std::vector<std::string>{"python", "skills"}));
  // The empty vector is a given value, unlike the unset field in the rename request. Treating the
  // two alike would either make a list impossible to clear or wipe it on every rename.
  SchedulerUpdateTaskRequest clear = rename;
  clear.unattended_allow = std::vector<std::string>{};
  ASSERT_TRUE(update_scheduled_task(ctx_, clear));
  EXPECT_TRUE(stored_task("t").unattended_allow.empty());
  EXPECT_EQ(tasks_text().find("unattended_allow"), std::string::npos);
}

TEST_F(SchedulerCommandsTest, AStoredListIsReadAsWrittenAndNamesOutsideTheFourAreLeftOut) {
  // Writing the file directly gets round the checks made on creation, as a file edited by hand
  // would. The task "old" has no list at all and must still load, with nothing allowed; in
  // "edited" the names outside the four are ignored, which leaves "mcp" without failing the read.
  write_tasks(R"({"version":1,"tasks":[
    {"id":"old","name":"n","prompt":"p","schedule":{"kind":"hourly","minute":5},"enabled":true,
     "created_at":"2030-01-01T00:00:00Z","updated_at":"2030-01-01T00:00:00Z"},
    {"id":"edited","name":"n","prompt":"p","schedule":{"kind":"hourly","minute":5},"enabled":true,
     "created_at":"2030-01-01T00:00:00Z","updated_at":"2030-01-01T00:00:00Z",
     "unattended_allow":["files","mcp","scheduler"]}]})");
  EXPECT_TRUE(stored_task("old").unattended_allow.empty());
  EXPECT_EQ(scheduled_task_unattended_allow(ctx_, "old"), std::vector<std::string>{});
  EXPECT_EQ(scheduled_task_unattended_allow(ctx_, "edited"), std::vector<std::string>{"mcp"});
}

TEST_F(SchedulerCommandsTest, OneTimeInstantsAreStoredInUtcWholeSeconds) {
  // The 365-day limit includes its last second: this instant is accepted, while one second later
  // is refused in the table of bad requests above.
  auto last_day = request("last_day");
  last_day.one_time_at = "2031-01-15T08:00:00Z";  // exactly 365 days ahead
  ASSERT_TRUE(create_scheduled_task(ctx_, last_day));
  auto req = request("once");
  // The offset is taken off before storing: 08:00 at +08:00 is 00:00 UTC on the same day.
  req.one_time_at = "2030-02-01T08:00:00+08:00";
  EXPECT_EQ(create_scheduled_task(ctx_, req)->one_time_at, "2030-02-01T00:00:00Z");
  req.id = "once2";
  // The fraction is cut off, not rounded, since rounding .750 would give 08:00:01. The request
  // still carries the daily 09:30 schedule, yet the entry fires at minute 0 of hour 9 on day 1 of
  // month 2, so the one-time instant decides and the schedule is not used.
  req.one_time_at = "2030-02-01T08:00:00.750Z";
  EXPECT_EQ(create_scheduled_task(ctx_, req)->one_time_at, "2030-02-01T08:00:00Z");
  // The entry fires at the local minute: 09:00 CET.
  EXPECT_EQ(wakeup_->entries.at("HalvetDesktop\\task.once2").when,
            (platform::WakeupTime{platform::WakeupTime::Kind::once, 0, 9, {}, 1, 2}));
}

TEST_F(SchedulerCommandsTest, TheStoreHoldsAtMostAThousandTasks) {
  std::vector<SchedulerTask> tasks;
  // The store is filled to one below the limit in a single write, which avoids 999 rounds of
  // registering and saving. The tasks are disabled, so it is consistent that they have no wake-up
  // entries.
  for (int i = 0; i < 999; ++i) {
    SchedulerTask t;
    t.id = "t" + std::to_string(i);
    t.name = "n";
    t.prompt = "p";
    t.schedule = daily(9, 30);
    t.enabled = false;
    t.created_at = t.updated_at = "2030-01-15T08:00:00Z";
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(save_scheduler_tasks(ctx_, tasks));
  ASSERT_TRUE(create_scheduled_task(ctx_, request("the_thousandth")));
  // Counted after the thousandth task, whose own registration must not be mistaken for one made by
  // the refused task.
  const std::size_t calls = wakeup_calls();
  EXPECT_EQ(create_scheduled_task(ctx_, request("one_too_many")).error(), "too many scheduled tasks: at most 1000");
  EXPECT_EQ(wakeup_calls(), calls) << "nothing installed for the refused task";
  EXPECT_EQ(stored().size(), 1000u);
}

TEST_F(SchedulerCommandsTest, ADisabledTaskHasNoArmingAndItsEntryIsRemoved) {
  auto req = request("off");
  req.enabled = false;
  // Plants a leftover entry under the name the new task will use. Creating a disabled task must
  // clear it, or the system would keep waking the program for a task that is off.
  wakeup_->entries["HalvetDesktop\\task.off"] = {};
  auto task = create_scheduled_task(ctx_, req);
  ASSERT_TRUE(task);
  EXPECT_FALSE(task->armed_at);
  EXPECT_TRUE(wakeup_->entries.empty());
}

TEST_F(SchedulerCommandsTest, TheArmingTableDecidesArmedAtAndTheWakeUpEntry) {
  create("t", daily(9, 30));
  // Holds the first arming time, 08:00:00. Only the first three steps keep it, so it stays the
  // right value for the armed_kept check even though later steps arm the task anew.
  const std::string armed = *stored_task("t").armed_at;
  // Each step starts from the state the one before it left, so the rows cannot be reordered.
  // Arming and registration go together: both happen when an enabled task gets a different
  // schedule or a disabled one is enabled, and not when the same schedule is sent again. Changing
  // the schedule of a disabled task touches neither, and the last row then registers it.
  struct Step {
    std::optional<bool> enabled;
    std::optional<ScheduleSpec> schedule;
    std::optional<std::string> name;
    bool armed_now;     // armed_at set to the call's time
    bool armed_kept;    // armed_at as before
    bool entry_synced;  // the adapter was called
    bool entry_present;
  } steps[] = {
      {{}, {}, {}, false, true, false, true},                  // nothing but the id
      {{}, daily(9, 30), "New", false, true, false, true},     // same schedule, new name
      {true, {}, {}, false, true, false, true},                // enabled again
      {{}, daily(9, 31), {}, true, false, true, true},         // new schedule while enabled
      {false, {}, {}, false, false, true, false},              // disable removes the entry
      {false, daily(10, 0), {}, false, false, false, false},   // stays disabled: left alone
      {true, {}, {}, true, false, true, true},                 // enable arms and registers
  };
  int minute = 1;
  for (const Step& s : steps) {
    // Every step gets its own minute, from 08:01 on, so a fresh armed_at cannot be confused with
    // the original or with that of an earlier step.
    clock_.set(at_utc("2030-01-15T08:00:00Z") + std::chrono::minutes(minute++));
    const std::size_t calls = wakeup_calls();
    auto updated = update_scheduled_task(ctx_, {" t ", s.name, {}, s.schedule, s.enabled});
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(updated->updated_at, now_rfc3339());
    if (s.armed_now) {
      EXPECT_EQ(updated->armed_at, now_rfc3339());
    }
    if (s.armed_kept) {
      EXPECT_EQ(updated->armed_at, armed);
    }
    // Neither flag set means the task is disabled, and then armed_at must be gone rather than left
    // at its last value.
    if (!s.armed_now && !s.armed_kept) {
      EXPECT_FALSE(updated->armed_at);
    }
    EXPECT_EQ(wakeup_calls() > calls, s.entry_synced);
    EXPECT_EQ(wakeup_->entries.contains("HalvetDesktop\\task.t"), s.entry_present);
    EXPECT_EQ(stored_task("t"), *updated);
  }
  // A name that is given but blank is an error, whereas a name left out, as in the steps above,
  // means keep the old one.
  EXPECT_EQ(update_scheduled_task(ctx_, {"t", std::string(" "), {}, {}, {}}).error(), "name must not be empty");
  EXPECT_EQ(update_scheduled_task(ctx_, {" ", {}, {}, {}, {}}).error(), "id must not be empty");
  EXPECT_EQ(update_scheduled_task(ctx_, {"x", {}, {}, {}, {}}).error(), "Task 'x' not found");
}

TEST_F(SchedulerCommandsTest, APastOneTimeTaskCanBeDisabledButNeverEnabledAgain) {
  create("once", daily(9, 0), "2030-01-15T09:00:00Z");
  // The task was created at 08:00 for 09:00, when that was still ahead; now its time is an hour
  // past. Disabling must still work, but enabling is refused, because the entry's day and month
  // would next match a year later.
  clock_.set(at_utc("2030-01-15T10:00:00Z"));
  ASSERT_TRUE(set_scheduled_task_enabled(ctx_, "once", false));
  EXPECT_EQ(set_scheduled_task_enabled(ctx_, "once", true).error(),
            "Cannot enable one-time task after its scheduled time; create a new task");
  EXPECT_FALSE(stored_task("once").enabled);
  EXPECT_EQ(set_scheduled_task_enabled(ctx_, " ", true).error(), "task_id must not be empty");
}

TEST_F(SchedulerCommandsTest, AFailedRegistrationSavesNothingAndAFailedSaveRestoresTheEntry) {
  create("t", daily(9, 30));
  const std::string before = tasks_text();
  // With the adapter failing, both commands return its message and the file stays the same byte
  // for byte, so registration has to come before the save.
  wakeup_->install_error = "crontab refused";
  EXPECT_EQ(update_scheduled_task(ctx_, {"t", {}, {}, daily(7, 0), {}}).error(), "crontab refused");
  EXPECT_EQ(create_scheduled_task(ctx_, request("u")).error(), "crontab refused");
  EXPECT_EQ(tasks_text(), before);
  wakeup_->install_error.reset();

  // The store cannot be written: the entry goes back to the stored schedule, and a deleted
  // task's entry is registered again.
  auto previous = set_file_fault_injector([](FileFault fault, const std::filesystem::path&) {
    return fault == FileFault::fsync ? EIO : 0;
  });
  auto updated = update_scheduled_task(ctx_, {"t", {}, {}, daily(7, 0), {}});
  auto deleted = delete_scheduled_task(ctx_, "t");
  // The earlier injector goes back before anything is checked, so a failing check cannot leave the
  // fault active for later file writes.
  set_file_fault_injector(previous);
  EXPECT_TRUE(updated.error().starts_with("Failed to write tmp file ")) << updated.error();
  // Hour 9 is the stored schedule; without the roll-back the entry would stay at the 7 that was
  // registered before the save failed.
  EXPECT_EQ(wakeup_->entries.at("HalvetDesktop\\task.t").when.hour, 9);
  EXPECT_TRUE(deleted.error().starts_with("Failed to write tmp file "));
  EXPECT_TRUE(wakeup_->entries.contains("HalvetDesktop\\task.t"));
  EXPECT_EQ(tasks_text(), before);
}

TEST_F(SchedulerCommandsTest, DeleteRemovesEveryCopyAndListIsNewestFirst) {
  // The id "a" is there twice, which creating a task would refuse, so the file is written by hand.
  // The three tasks updated on 2030-01-01 keep their file order behind the newer "b", giving b, a,
  // c, a.
  write_tasks(R"({"version":1,"tasks":[
    {"id":"a","name":"n","prompt":"p","schedule":{"kind":"hourly","minute":1},"enabled":true,"created_at":"x","updated_at":"2030-01-01T00:00:00Z"},
    {"id":"b","name":"n","prompt":"p","schedule":{"kind":"hourly","minute":1},"enabled":true,"created_at":"x","updated_at":"2030-01-02T00:00:00Z"},
    {"id":"c","name":"n","prompt":"p","schedule":{"kind":"hourly","minute":1},"enabled":false,"created_at":"x","updated_at":"2030-01-01T00:00:00Z"},
    {"id":"a","name":"n","prompt":"p","schedule":{"kind":"hourly","minute":1},"enabled":true,"created_at":"x","updated_at":"2030-01-01T00:00:00Z"}]})");
  std::vector<std::string> order;
  const auto listed = list_scheduled_tasks(ctx_);
  ASSERT_TRUE(listed);
  for (const SchedulerTask& t : *listed) order.push_back(t.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "a"}));
  ASSERT_TRUE(delete_scheduled_task(ctx_, " a "));
  order.clear();
  for (const SchedulerTask& t : stored()) order.push_back(t.id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(delete_scheduled_task(ctx_, "a").error(), "Task 'a' not found");
}

TEST_F(SchedulerCommandsTest, PendingTriggersAreListedAndAcknowledgedByExactRunId) {
  create("t", daily(9, 30));
  auto first = run_scheduled_task_now(ctx_, "t");
  auto second = run_scheduled_task_now(ctx_, "t");
  // A result has two layers: the outer one tells whether the command failed, the inner one whether
  // a trigger was made. Both must be checked before the double dereference further down.
  ASSERT_TRUE(first && *first && second && *second);
  EXPECT_EQ((*first)->scheduled_at, "2030-01-15T08:00:00Z");
  EXPECT_EQ(list_pending_triggers(runtime_)->size(), 2u);
  EXPECT_EQ(ack_scheduler_trigger(runtime_, "  ").error(), "run_id must not be empty");
  // The id is compared as given, without trimming, so the leading space makes it match nothing.
  // Acknowledging an id that is not pending still succeeds, which makes a repeated acknowledgement
  // harmless; only the count shows that nothing was removed.
  ASSERT_TRUE(ack_scheduler_trigger(runtime_, " " + (*first)->run_id));
  ASSERT_TRUE(ack_scheduler_trigger(runtime_, "unknown"));
  EXPECT_EQ(list_pending_triggers(runtime_)->size(), 2u);
  ASSERT_TRUE(ack_scheduler_trigger(runtime_, (*first)->run_id));
  EXPECT_EQ(*list_pending_triggers(runtime_), std::vector<SchedulerPendingTrigger>{**second});
}

// ---- Run records ------------------------------------------------------------------------

TEST_F(SchedulerCommandsTest, ARunRecordFollowsTheRunByteForByteAndMirrorsOntoTheTask) {
  create("t", daily(9, 30));
  auto queued = run_scheduled_task_now(ctx_, "t");
  ASSERT_TRUE(queued && *queued);
  const std::string run_id = (*queued)->run_id;
  EXPECT_EQ(run_id.size(), 40u);
  const auto path = *run_record_path(ctx_, "t", run_id);
  EXPECT_EQ(path, dir_.path() / "scheduler" / "runs" / "t" / (run_id + ".json"));
  // Pins the exact layout: key order, two-space indentation and no newline at the end. Fields
  // without a value yet, such as request_id and started_at, are left out instead of being written
  // as null.
  EXPECT_EQ(*read_file_text(path), "{\n  \"run_id\": \"" + run_id +
                                       "\",\n  \"task_id\": \"t\",\n  \"task_name\": \"Task\",\n"
                                       "  \"trigger_source\": \"manual\",\n  \"scheduled_at\": \"2030-01-15T08:00:00Z\",\n"
                                       "  \"triggered_at\": \"2030-01-15T08:00:00Z\",\n  \"status\": \"queued\"\n}");

  // The answer is true only while the run is open and the last argument is "scheduled::" followed
  // by the task id. An unknown run gives false, not an error, and so does this run once it has
  // finished.
  EXPECT_EQ(scheduled_run_context(ctx_, "t", run_id, "scheduled::t"), true);
  EXPECT_EQ(scheduled_run_context(ctx_, "t", run_id, "other"), false);
  EXPECT_EQ(scheduled_run_context(ctx_, "t", "run-x", "scheduled::t"), false);

  ASSERT_TRUE(mark_scheduled_run_started(ctx_, {"t", run_id, "req-1"}));
  clock_.advance(std::chrono::seconds(42));
  // A repeated start, 42 seconds later, keeps the first request id and the first start time. If it
  // reset the start, the duration checked below would be 0 instead of 42000.
  ASSERT_TRUE(mark_scheduled_run_started(ctx_, {"t", run_id, "req-2"}));  // changes nothing
  EXPECT_EQ(read_run_record(ctx_, "t", run_id)->request_id, "req-1");
  EXPECT_EQ(stored_task("t").last_run_status, "running");
  EXPECT_EQ(scheduled_run_context(ctx_, "t", run_id, "scheduled::t"), true);

  // Status and message are trimmed, and "error" is stored as "failed". The finish time, 08:00:42,
  // also becomes the task's last_run_at.
  ASSERT_TRUE(finish_scheduled_run(ctx_, {"t", run_id, " error ", std::string(" boom ")}));
  auto record = *read_run_record(ctx_, "t", run_id);
  EXPECT_EQ(record.status, "failed");
  EXPECT_EQ(record.error, "boom");
  EXPECT_EQ(record.duration_ms, 42000u);
  EXPECT_EQ(stored_task("t").last_run_at, "2030-01-15T08:00:42Z");
  EXPECT_EQ(scheduled_run_context(ctx_, "t", run_id, "scheduled::t"), false);

  clock_.advance(std::chrono::seconds(8));
  // A second finish replaces the first. The blank message removes "boom", the duration is counted
  // again from the start, 42 + 8 = 50 seconds, and "Done" stays as it is because only the
  // lower-case "done" is turned into "completed".
  ASSERT_TRUE(finish_scheduled_run(ctx_, {"t", run_id, "Done", std::string("  ")}));
  record = *read_run_record(ctx_, "t", run_id);
  EXPECT_EQ(record.status, "Done");
  EXPECT_FALSE(record.error);
  EXPECT_EQ(record.duration_ms, 50000u);
  EXPECT_EQ(*read_file_text(path),
            "{\n  \"run_id\": \"" + run_id +
                "\",\n  \"task_id\": \"t\",\n  \"task_name\": \"Task\",\n  \"trigger_source\": \"manual\",\n"
                "  \"scheduled_at\": \"2030-01-15T08:00:00Z\",\n  \"triggered_at\": \"2030-01-15T08:00:00Z\",\n"
                "  \"status\": \"Done\",\n  \"request_id\": \"req-1\",\n  \"started_at\": \"2030-01-15T08:00:00Z\",\n"
                "  \"finished_at\": \"2030-01-15T08:00:50Z\",\n  \"duration_ms\": 50000\n}");
}

TEST_F(SchedulerCommandsTest, FinishStatusesAndRecordsOfMissingRunsAndTasks) {
  // Only the first element spells out std::pair: the list's type is deduced from it, and the other
  // braces convert to it. Blank becomes "unknown", and a status outside the known words is kept
  // after trimming.
  for (auto [given, stored_as] : {std::pair{"done", "completed"}, {"error", "failed"}, {"  ", "unknown"}, {" x ", "x"}}) {
    create("t", daily(9, 30));
    auto queued = *run_scheduled_task_now(ctx_, "t");
    ASSERT_TRUE(finish_scheduled_run(ctx_, {"t", queued->run_id, given, {}}));
    const auto record = *read_run_record(ctx_, "t", queued->run_id);
    EXPECT_EQ(record.status, stored_as);
    EXPECT_FALSE(record.duration_ms);  // never started
    // The next round creates "t" again, which would be refused as a duplicate if this one stayed.
    ASSERT_TRUE(delete_scheduled_task(ctx_, "t"));
  }
  // Empty ids still give a path inside the runs folder: the task's folder falls away and the file
  // name falls back to "run".
  const auto missing = *run_record_path(ctx_, "", "");
  EXPECT_EQ(missing, dir_.path() / "scheduler" / "runs" / "run.json");
  EXPECT_TRUE(mark_scheduled_run_started(ctx_, {"", "", ""}).error().starts_with("Failed to read scheduler run " +
                                                                                 missing.string() + ": "));
  // Ids are cleaned before they become path parts: "../x" is reduced to "x", so it cannot climb
  // out of the runs folder, and the dot in "r.1" becomes an underscore.
  EXPECT_EQ(*run_record_path(ctx_, "../x", "r.1"), dir_.path() / "scheduler" / "runs" / "x" / "r_1.json");
}

}  // namespace
}  // namespace halvet
