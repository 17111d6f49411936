// The side-call runner: the four ways a call ends, and the stop it hands the call.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "infra/llm/side_calls/side_call.h"
#include "support/side_call_waits.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;

// Blocks until its token stops; the latch tells the test that the call is running.
Result<int> block_until_stopped(std::stop_token stop, std::latch* running) {
  if (running) running->count_down();
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, stop, [] { return false; });
  return fail("E_REQUEST_CANCELLED");
}

TEST(SideCallRunner, ValueAndErrorPassThrough) {
  auto value = run_side_call<int>({}, 10s, [](std::stop_token) -> Result<int> { return 7; });
  EXPECT_EQ(value.end, SideCallEnd::value);
  EXPECT_EQ(value.value, 7);

  auto error = run_side_call<int>({}, std::nullopt, [](std::stop_token) -> Result<int> { return fail("boom"); });
  EXPECT_EQ(error.end, SideCallEnd::error);
  EXPECT_EQ(error.error, "boom");
  EXPECT_FALSE(error.value);
}

TEST(SideCallRunner, CallerStopEndsAsCancelled) {
  std::stop_source caller;
  std::latch running(1);
  std::jthread stopper([&] {
    running.wait();
    caller.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_side_call<int>(caller.get_token(), 30s, [&](std::stop_token stop) {
    return block_until_stopped(std::move(stop), &running);
  });
  EXPECT_EQ(outcome.end, SideCallEnd::cancelled);
  EXPECT_TRUE(outcome.error.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // A token stopped beforehand never runs the call.
  bool ran = false;
  auto early = run_side_call<int>(caller.get_token(), std::nullopt, [&](std::stop_token) -> Result<int> {
    ran = true;
    return 1;
  });
  EXPECT_EQ(early.end, SideCallEnd::cancelled);
  EXPECT_FALSE(ran);
}

TEST(SideCallRunner, DeadlineStopsTheCallAsTimedOut) {
  std::stop_source caller;
  auto outcome = run_side_call<int>(caller.get_token(), 50ms, [](std::stop_token stop) {
    return block_until_stopped(std::move(stop), nullptr);
  });
  EXPECT_EQ(outcome.end, SideCallEnd::timed_out);
  EXPECT_FALSE(caller.stop_requested());  // the caller's own token is left alone
}

TEST(SideCallRunner, RetryWaitGoesThroughTheReplaceableHook) {
  {
    testing::RecordedSideCallWaits waits;
    EXPECT_TRUE(side_call_wait(3s, {}));
    EXPECT_TRUE(side_call_wait(8s, {}));
    EXPECT_EQ(waits.delays(), (std::vector<std::chrono::milliseconds>{3s, 8s}));
  }
  // The default wait is cut short by a stop.
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(side_call_wait(60s, stopped.get_token()));
}

}  // namespace
}  // namespace halvet
