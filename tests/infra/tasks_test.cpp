/*
 * Runs the task pool, named threads, indexed parallel calls, interruptible sleep and threads with
 * a chosen stack against real threads. The tests share one pool per process, so those that depend
 * on its size or on a finished shutdown first wait for that state. Progress is passed through
 * counters, promises and atomics, and the long time limits only bound a failure. Spawned work
 * mostly owns its state through shared pointers, so it stays valid if a failed assertion ends the
 * test early. Settings such as the diagnostic sink and the idle linger outlive a test and are set
 * again before it ends.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "infra/diagnostics.h"
#include "infra/tasks.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts events and lets a test wait for a number of them.
class Counter {
 public:
  void add() {
    std::lock_guard lock(m_);
    ++n_;
    // Wakes all waiters, since each may wait for a different number.
    cv_.notify_all();
  }
  bool wait_for_at_least(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    // The condition is tested before sleeping, so a count reached earlier returns at once. The
    // count never falls, so no event can be missed; false means the timeout passed first.
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(m_);
    return n_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int n_ = 0;
};

TEST(Tasks, BlockedTasksDoNotStarveQueuedOnes) {
  constexpr int kTasks = 40;
  // With a cap below 40 some tasks would stay queued while the running ones waited for them, and
  // the test could not pass.
  ASSERT_GE(task_pool_cap(), static_cast<std::size_t>(kTasks));
  auto started = std::make_shared<Counter>();
  auto finished = std::make_shared<Counter>();
  auto all_seen = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kTasks; ++i) {
    spawn([=](std::stop_token) {
      started->add();
      // Each task holds its worker until every task is running at once.
      if (started->wait_for_at_least(kTasks, 20s)) ++*all_seen;
      finished->add();
    });
  }
  // The limit is longer than the 20 s a task may wait, so tasks that gave up still count as
  // finished and the failure shows in all_seen.
  ASSERT_TRUE(finished->wait_for_at_least(kTasks, 30s));
  EXPECT_EQ(all_seen->load(), kTasks);
}

TEST(Tasks, EscapingExceptionEndsOnlyThatTask) {
  std::mutex m;
  std::condition_variable reported;
  std::vector<std::string> errors;
  // The sink runs on worker threads, hence the lock. It refers to locals of this test, so the
  // previous sink must be back before they go out of scope.
  DiagSink previous = set_diag_sink([&](DiagLevel level, std::string_view message) {
    std::lock_guard lock(m);
    if (level == DiagLevel::error) errors.emplace_back(message);
    reported.notify_all();
  });
  auto done = std::make_shared<Counter>();
  for (int i = 0; i < 4; ++i) spawn([](std::stop_token) { throw std::runtime_error("task exploded"); });
  // A thrown int has no message text. It must still be reported, which makes five errors of which
  // four contain "task exploded".
  spawn([](std::stop_token) { throw 42; });
  for (int i = 0; i < 8; ++i) spawn([done](std::stop_token) { done->add(); });
  // Not an ASSERT: returning here would leave the sink pointing at dead locals.
  EXPECT_TRUE(done->wait_for_at_least(8, 10s));
  {
    std::unique_lock lock(m);
    // The eight counting tasks can finish before the throwing ones are reported, so the errors
    // need a wait of their own. A timeout shows up in the size check below.
    reported.wait_for(lock, 10s, [&] { return errors.size() >= 5; });
  }
  set_diag_sink(previous);
  std::lock_guard lock(m);
  ASSERT_EQ(errors.size(), 5u);
  int exploded = 0;
  for (const auto& e : errors) exploded += e.find("task exploded") != std::string::npos;
  EXPECT_EQ(exploded, 4);
}

TEST(RunIndexedOnPool, CallsEveryIndexOnceAndRethrowsTheFirstError) {
  // The pairs cover no work at all, fewer indexes than helpers, no helpers so that the caller does
  // everything, and many more indexes than threads.
  for (const auto& [count, helpers] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {1, 3}, {7, 0}, {100, 3}}) {
    std::vector<std::atomic<int>> calls(count);
    run_indexed_on_pool(count, helpers, [&calls](std::size_t i) { ++calls[i]; });
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i].load(), 1) << count << " " << i;
  }
  std::vector<std::atomic<int>> calls(20);
  EXPECT_THROW(run_indexed_on_pool(20, 3,
                                   [&calls](std::size_t i) {
                                     // Counting comes before the throw, so index 5 also reads 1.
                                     // The loop below shows that the error did not keep the other
                                     // 19 indexes from being called.
                                     ++calls[i];
                                     if (i == 5) throw std::runtime_error("five");
                                   }),
               std::runtime_error);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].load(), 1) << i;
}

TEST(RunIndexedOnPool, HelpersWorkBesideTheCaller) {
  // Each call waits until both are running: one thread alone would wait out the margin.
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  std::atomic<int> met{0};
  run_indexed_on_pool(2, 1, [&](std::size_t) {
    std::unique_lock lock(m);
    ++running;
    cv.notify_all();
    // Waiting releases the mutex, which lets the second call in. Run one after the other, the
    // first call would time out with running at 1 and only the second would see 2, so met would
    // end at 1.
    if (cv.wait_for(lock, 10s, [&] { return running == 2; })) ++met;
  });
  EXPECT_EQ(met.load(), 2);
}

TEST(SleepFor, FullDurationOrStop) {
  std::stop_source never;
  const auto t0 = Clock::now();
  // True means the whole duration passed, false that a stop cut it short.
  EXPECT_TRUE(sleep_for(30ms, never.get_token()));
  EXPECT_GE(Clock::now() - t0, 30ms);

  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(sleep_for(10s, stopped.get_token()));

  std::stop_source source;
  std::promise<Clock::time_point> requested_at;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    // The time is stored before the stop is requested, so it cannot lie after the wake-up it is
    // compared with.
    requested_at.set_value(Clock::now());
    source.request_stop();
  });
  EXPECT_FALSE(sleep_for(60s, source.get_token()));
  const auto woke = Clock::now();
  EXPECT_LT(woke - requested_at.get_future().get(), 5s);  // the stop, not the 60 s, ended it
}

// True once `done` holds, polling until `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    // The condition is checked before the clock, so it is tried at least once even with a limit of
    // zero.
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(Tasks, PoolGrowsOnDemandToItsCapAndKeepsNoIdleWorker) {
  set_task_pool_idle_linger_for_tests(50ms);
  // Earlier tests may have left idle workers, and the size check below needs a known start. The
  // linger is shortened first so that they leave soon.
  ASSERT_TRUE(eventually([] { return task_pool_size() == 0; }, 10s)) << task_pool_size();

  // More tasks than the cap, each holding its worker until released: the cap run at once,
  // the rest wait in the queue for a worker to come free.
  const std::size_t cap = task_pool_cap();
  const std::size_t tasks = cap + 8;
  auto started = std::make_shared<Counter>();
  auto finished = std::make_shared<Counter>();
  std::promise<void> release;
  // Each task copies the shared future, so one set_value frees them all. Should the test return
  // early, the destroyed promise also makes the future ready and no worker stays blocked.
  std::shared_future<void> released = release.get_future().share();
  for (std::size_t i = 0; i < tasks; ++i) {
    spawn([=](std::stop_token) {
      started->add();
      released.wait();
      finished->add();
    });
  }
  ASSERT_TRUE(started->wait_for_at_least(static_cast<int>(cap), 30s));
  EXPECT_EQ(task_pool_size(), cap);
  // All started tasks are still held, so exactly the cap can have begun; the other 8 are in the
  // queue.
  EXPECT_EQ(started->value(), static_cast<int>(cap));
  release.set_value();
  EXPECT_TRUE(finished->wait_for_at_least(static_cast<int>(tasks), 30s));

  // Idle workers leave once the linger has passed.
  EXPECT_TRUE(eventually([] { return task_pool_size() == 0; }, 10s)) << task_pool_size();
  set_task_pool_idle_linger_for_tests(0ms);
}

TEST(Tasks, ShutdownStopsThreadsAndPoolTasksAndAllowsRestart) {
  auto thread_name = std::make_shared<std::promise<std::string>>();
  auto thread_exited = std::make_shared<std::atomic<bool>>(false);
  spawn_thread("halvet-long-running-loop", [=](std::stop_token stop) {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name->set_value(name);
    // Only a stop makes sleep_for return false, so the exit flag is set through a stop and in no
    // other way.
    while (sleep_for(10s, stop)) {
    }
    *thread_exited = true;
  });
  auto task_started = std::make_shared<Counter>();
  // -1 means the task has not ended, 1 that it slept through, 0 that a stop woke it.
  auto task_result = std::make_shared<std::atomic<int>>(-1);
  spawn([=](std::stop_token stop) {
    task_started->add();
    *task_result = sleep_for(60s, stop) ? 1 : 0;
  });
  // Waiting for the name also proves that the thread is running before the shutdown begins. Linux
  // keeps 15 bytes and a terminating NUL.
  EXPECT_EQ(thread_name->get_future().get(), "halvet-long-run");  // 15 bytes kept
  ASSERT_TRUE(task_started->wait_for_at_least(1, 10s));

  const auto t0 = Clock::now();
  shutdown_tasks();
  EXPECT_LT(Clock::now() - t0, 5s);
  // Read without any wait: the shutdown must have let the thread finish before it returned.
  EXPECT_TRUE(*thread_exited);
  EXPECT_EQ(task_result->load(), 0);

  // Work spawned after a shutdown runs with a fresh, unstopped token.
  auto after = std::make_shared<std::promise<bool>>();
  spawn([after](std::stop_token stop) { after->set_value(stop.stop_requested()); });
  auto f = after->get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(f.get());
}

// Whether a thread of this process carries the name `name`.
bool thread_named(const std::string& name) {
  std::error_code ec;
  // Linux lists each thread of the process as a folder here. With the error code passed in, a
  // folder that cannot be opened gives an empty loop instead of an exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    // A thread that ended in the meantime leaves comm empty and does not match. Names longer than
    // 15 bytes could not match either; "halvet-shutdown" has exactly 15.
    if (comm == name) return true;
  }
  return false;
}

// Work that ignores its stop holds the shutdown past its grace: the wait gives up, and the
// shutdown ends once that work does; cooperative work ends within the grace.
TEST(Tasks, ShutdownWithinAGraceGivesUpOnWorkThatIgnoresItsStop) {
  auto started = std::make_shared<Counter>();
  auto finished = std::make_shared<Counter>();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  spawn([=](std::stop_token) {
    started->add();
    released.wait();
    finished->add();
  });
  ASSERT_TRUE(started->wait_for_at_least(1, 10s));
  EXPECT_FALSE(shutdown_tasks_within(50ms));
  // The task is still blocked, so the false above came from the grace running out.
  EXPECT_EQ(finished->value(), 0);
  release->set_value();
  ASSERT_TRUE(finished->wait_for_at_least(1, 30s));
  // The task counts itself finished while still on its worker, so the pool is awaited separately.
  EXPECT_TRUE(eventually([] { return task_pool_size() == 0; }, 30s)) << task_pool_size();
  // The given-up shutdown goes on in its own thread until that work ended; work spawned
  // before that thread is gone could meet its half-done shutdown.
  EXPECT_TRUE(eventually([] { return !thread_named("halvet-shutdown"); }, 30s));

  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto cooperative = std::make_shared<Counter>();
  spawn([=](std::stop_token stop) {
    cooperative->add();
    *stopped = !sleep_for(600s, stop);
  });
  ASSERT_TRUE(cooperative->wait_for_at_least(1, 10s));
  // The grace is far shorter than the 600 s sleep, so success means that the stop ended the sleep.
  EXPECT_TRUE(shutdown_tasks_within(60s));
  EXPECT_TRUE(*stopped);
}

TEST(RunWithStack, ProvidesTheRequestedStack) {
  constexpr std::size_t kStack = 64u << 20;
  std::size_t seen = 0;
  std::uintptr_t low = 0, high = 0;
  auto run = run_with_stack(kStack, [&] {
    pthread_attr_t attr;
    // A failed ASSERT leaves only this lambda, not the test. seen then stays 0 and the size check
    // after the run fails too.
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void* base = nullptr;
    pthread_attr_getstack(&attr, &base, &seen);
    pthread_attr_destroy(&attr);
    // The reported base is the lowest address of the stack; adding the size gives its upper end.
    low = reinterpret_cast<std::uintptr_t>(base);
    high = low + seen;
    // Touch memory 40 MiB below the current frame: beyond any default stack.
    volatile char big[40u << 20];
    // Writing both ends reaches across the whole array, and volatile keeps the writes from being
    // optimised away.
    big[0] = 1;
    big[sizeof big - 1] = 2;
    EXPECT_GE(reinterpret_cast<std::uintptr_t>(&big[0]), low);
  });
  ASSERT_TRUE(run) << run.error();
  // At least, not equal, because the system may round the size up.
  EXPECT_GE(seen, kStack);
  EXPECT_GT(high, low);
}

TEST(RunWithStack, ReportsCreationFailureAndPassesExceptions) {
  auto run = run_with_stack(std::size_t{1} << 50, [] {});
  ASSERT_FALSE(run);
  // 2^50 bytes divided by 2^20 is 2^30, hence 1073741824 MiB, far more than a thread can be given.
  EXPECT_EQ(run.error(), "unable to create thread with 1073741824MiB stack");

  // The exception is thrown on the new thread and must come out of the call on this one.
  EXPECT_THROW((void)run_with_stack(8u << 20, [] { throw std::runtime_error("inside"); }), std::runtime_error);
}

}  // namespace
}  // namespace halvet
