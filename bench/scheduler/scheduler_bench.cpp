// Scheduler costs over a store of 1,000 tasks: one timer tick when none is due, one
// create_scheduled_task (load, append, fsynced rewrite of tasks.json), one load, and the
// reading of a chat message that asks for no task (at most five pattern matches).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/wakeup/fake_wakeup.h"
#include "scheduler/scheduler.h"
#include "scheduler/scheduler_chat.h"
#include "scheduler/scheduler_timer.h"

namespace {

namespace fs = std::filesystem;
using namespace halvet;

// Times the scheduler's tick, create, load and chat-reading calls against a task store on disk in
// the temp directory. Each benchmark builds its own SchedulerBenchStore under a name of its own,
// so the tasks one benchmark writes are not read by another. The constructor fills the context
// first, because seeding saves the tasks through it. That context points back into the struct
// (app_data_dir captures this, runtime is a member's address), so the object must stay where it
// was built while the context is in use.
struct SchedulerBenchStore {
  fs::path root;
  SchedulerRuntimeState runtime;
  SchedulerContext ctx;
  std::vector<SchedulerTask> tasks;

  explicit SchedulerBenchStore(const std::string& name, int count = 1000) {
    root = fs::temp_directory_path() / ("halvet-bench-scheduler-" + name + "-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left, so the store starts from the
    // seeded tasks alone.
    fs::remove_all(root);
    ctx.app_data_dir = [this]() -> Result<fs::path> { return root; };
    ctx.wakeup = std::make_shared<platform::FakeWakeupAdapter>();
    ctx.current_exe = []() -> Result<std::string> { return std::string("/opt/halvet/halvet"); };
    ctx.emit = [](std::string_view, const OrderedJson&) -> Status { return {}; };
    ctx.runtime = &runtime;
    // Daily tasks twelve hours away from now: none is due while the benchmark runs.
    const int hour = (std::stoi(format_local(now(), "%H")) + 12) % 24;
    for (int i = 0; i < count; ++i) {
      SchedulerTask t;
      t.id = "task-" + std::to_string(i);
      t.name = "Daily report " + std::to_string(i);
      t.prompt = "Summarise the new filings of the day and list the three most cited ones.";
      // The minute i % 60 spreads the tasks over one hour: run at 15:30, hour is (15 + 12) % 24 =
      // 3 and the tasks fall between 03:00 and 03:59.
      t.schedule = ScheduleSpec{ScheduleKind::daily, static_cast<std::uint8_t>(hour), static_cast<std::uint8_t>(i % 60), {}};
      t.created_at = t.updated_at = "2026-01-01T00:00:00Z";
      t.armed_at = t.created_at;
      tasks.push_back(std::move(t));
    }
    // The vector stays in the struct after this save, because the create benchmark writes it back
    // before each timed call.
    if (!save_scheduler_tasks(ctx, tasks)) std::fprintf(stderr, "could not seed the store\n");
  }
  ~SchedulerBenchStore() { fs::remove_all(root); }
};

void BM_SchedulerTickOver1000TasksNoneDue(benchmark::State& state) {
  SchedulerBenchStore store("tick");
  for (auto _ : state) {
    benchmark::DoNotOptimize(scheduler_timer_tick(store.ctx));
  }
}
BENCHMARK(BM_SchedulerTickOver1000TasksNoneDue)->Unit(benchmark::kMillisecond);

void BM_SchedulerCreateInto1000Tasks(benchmark::State& state) {
  // 999 stored: the create makes the thousandth, the most the store holds.
  SchedulerBenchStore store("create", 999);
  int n = 0;
  for (auto _ : state) {
    // The store is put back to 999 tasks outside the timer; otherwise the second create would
    // start from the 1,000 left by the first.
    state.PauseTiming();
    (void)save_scheduler_tasks(store.ctx, store.tasks);
    // The counter gives each request of a run a new id, and the ids cannot clash with the seeded
    // "task-" ones.
    SchedulerCreateTaskRequest request{"new-" + std::to_string(n++), "New", "Prompt",
                                       ScheduleSpec{ScheduleKind::hourly, std::nullopt, 5, {}}, {}, {}, {}};
    state.ResumeTiming();
    auto created = create_scheduled_task(store.ctx, request);
    if (!created) state.SkipWithError(created.error().c_str());
  }
}
BENCHMARK(BM_SchedulerCreateInto1000Tasks)->Unit(benchmark::kMillisecond);

void BM_SchedulerLoad1000Tasks(benchmark::State& state) {
  SchedulerBenchStore store("load");
  for (auto _ : state) {
    auto loaded = load_scheduler_tasks(store.ctx);
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_SchedulerLoad1000Tasks)->Unit(benchmark::kMillisecond);

void BM_SchedulerChatTextWithoutATask(benchmark::State& state) {
  SchedulerBenchStore store("chat");
  const SchedulerTryCreateFromChatRequest messages[] = {
      {"帮我写一封邮件，说明明天的会议改到下午", std::nullopt},
      {"10:60执行：汇总华为本月申请", std::string("zh")},
      {"明天10点执行", std::string("zh")},
      {"Please summarise the attached report in three bullet points.", std::string("en")},
  };
  std::size_t i = 0;
  for (auto _ : state) {
    // The messages take turns, so the figure is a mean over the four: calls 0, 4 and 8 read the
    // first one.
    auto answer = try_create_schedule_from_chat(store.ctx, messages[i++ % 4]);
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SchedulerChatTextWithoutATask)->Unit(benchmark::kMicrosecond);

}  // namespace
