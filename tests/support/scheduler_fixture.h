/*
 * Each test gets a SchedulerContext whose callbacks lead back into the fixture: the data folder is
 * dir_, and emitted events land in events_ as JSON text. Tests arrange state through create, which
 * runs the real creation call, or through write_tasks, which puts raw text into the task file.
 * They then look at the outcome through stored, stored_task and tasks_text, which read from
 * storage anew on each call.
 */
#pragma once
// The scheduler over a temporary data folder for in-process tests: a fake wake-up adapter,
// a recording event sink, a runtime state of its own, the clock seam at a chosen instant and
// the zone of central Europe (2030-03-31 02:30 does not exist there; 2030-10-27 02:30 occurs
// twice).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infra/files.h"
#include "infra/time.h"
#include "platform/wakeup/fake_wakeup.h"
#include "scheduler/scheduler.h"
#include "support/test_support.h"

namespace halvet::testing {

// A POSIX zone rule, where the offset sign is reversed: CET-1 is UTC+1. Summer time runs from the
// last Sunday of March at 02:00, the default hour, to the last Sunday of October at 03:00.
inline constexpr const char* kCentralEuropeTz = "CET-1CEST,M3.5.0,M10.5.0/3";

// Throws instead of asserting, because gtest's fatal assertions need a function that returns void.
inline SystemTime at_utc(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  if (!t) throw std::runtime_error("bad time in test: " + std::string(rfc3339));
  return *t;
}

class SchedulerTest : public ::testing::Test {
 protected:
  // The start instant is 09:00 local time, since the zone is one hour ahead of UTC in January.
  SchedulerTest() : zone_(kCentralEuropeTz), clock_(at_utc("2030-01-15T08:00:00Z")) {
    wakeup_ = std::make_shared<platform::FakeWakeupAdapter>();
    ctx_.app_data_dir = [this]() -> Result<std::filesystem::path> { return dir_.path(); };
    ctx_.wakeup = wakeup_;
    ctx_.current_exe = []() -> Result<std::string> { return std::string("/opt/halvet/halvet"); };
    ctx_.emit = [this](std::string_view event, const OrderedJson& payload) -> Status {
      events_.push_back({std::string(event), to_json_text(payload)});
      return {};
    };
    // ctx_ keeps a plain pointer and lambdas that capture this, so a copy of it must not outlive
    // the fixture.
    ctx_.runtime = &runtime_;
  }

  std::filesystem::path tasks_file() const { return dir_.path() / "scheduler" / "tasks.json"; }
  std::string tasks_text() const { return read_file_text(tasks_file()).value_or("<missing>"); }
  // A failed assertion leaves this helper but not the calling test, which goes on unless it checks
  // for fatal failures.
  void write_tasks(std::string_view text) {
    ASSERT_TRUE(create_dir_all(tasks_file().parent_path()));
    ASSERT_TRUE(write_file_atomic(tasks_file(), text));
  }
  // A load error is recorded as a test failure and yields an empty list, so the caller can carry
  // on.
  std::vector<SchedulerTask> stored() {
    auto tasks = load_scheduler_tasks(ctx_);
    EXPECT_TRUE(tasks) << tasks.error();
    return tasks ? *tasks : std::vector<SchedulerTask>{};
  }
  SchedulerTask stored_task(std::string_view id) {
    for (SchedulerTask& t : stored()) {
      if (t.id == id) return t;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  // A task as the create command stores it.
  SchedulerTask create(std::string id, ScheduleSpec schedule, std::optional<std::string> one_time_at = std::nullopt,
                       bool enabled = true) {
    SchedulerCreateTaskRequest request;
    request.id = std::move(id);
    request.name = "Task";
    request.prompt = "Do it";
    request.schedule = std::move(schedule);
    request.enabled = enabled;
    request.one_time_at = std::move(one_time_at);
    auto task = create_scheduled_task(ctx_, request);
    EXPECT_TRUE(task) << task.error();
    return task ? *task : SchedulerTask{};
  }
  static ScheduleSpec daily(int hour, int minute) {
    return ScheduleSpec{ScheduleKind::daily, static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute), {}};
  }
  static ScheduleSpec hourly(int minute) {
    // An hourly schedule has no hour, only the minute within each hour.
    return ScheduleSpec{ScheduleKind::hourly, std::nullopt, static_cast<std::uint8_t>(minute), {}};
  }
  static ScheduleSpec weekly(int hour, int minute, std::vector<std::uint8_t> days) {
    return ScheduleSpec{ScheduleKind::weekly, static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(minute),
                        std::move(days)};
  }

  struct Event {
    std::string name;
    std::string payload;
  };

  // Members are built in this order and destroyed in reverse: ctx_ goes before the state it points
  // to, and the fake clock is undone before the zone.
  ScopedTimeZone zone_;
  ScopedFakeClock clock_;
  TempDir dir_;
  std::shared_ptr<platform::FakeWakeupAdapter> wakeup_;
  SchedulerRuntimeState runtime_;
  std::vector<Event> events_;
  SchedulerContext ctx_;
};

}  // namespace halvet::testing
