// The one-shot channel: value, close by dropping the sender, stop, deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "infra/one_shot.h"

namespace halvet {
namespace {

using SteadyClock = std::chrono::steady_clock;

TEST(OneShot, EachEndingIsReportedAsItself) {
  {  // a value sent before the wait, even with the deadline already past, is taken
    auto [tx, rx] = make_one_shot<std::string>();
    EXPECT_TRUE(tx.send("yes"));
    auto out = rx.wait({}, SteadyClock::now() - std::chrono::seconds(1));
    EXPECT_EQ(out.end, OneShotEnd::value);
    EXPECT_EQ(out.value, "yes");
  }
  {  // dropping the sender closes the channel
    auto [tx, rx] = make_one_shot<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.wait({}, SteadyClock::now() + std::chrono::hours(1)).end, OneShotEnd::closed);
  }
  {  // replacing a sender by assignment closes the one replaced
    auto [tx, rx] = make_one_shot<int>();
    OneShotSender<int> slot = std::move(tx);
    auto [tx2, rx2] = make_one_shot<int>();
    slot = std::move(tx2);
    EXPECT_EQ(rx.wait({}, SteadyClock::now() + std::chrono::hours(1)).end, OneShotEnd::closed);
    EXPECT_TRUE(slot.send(4));
    EXPECT_EQ(rx2.wait({}, SteadyClock::now()).value, 4);
  }
  {  // a stop requested before the wait
    auto [tx, rx] = make_one_shot<int>();
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(rx.wait(stop.get_token(), SteadyClock::now() + std::chrono::hours(1)).end, OneShotEnd::stopped);
  }
  {  // nothing arrives before the deadline
    auto [tx, rx] = make_one_shot<int>();
    EXPECT_EQ(rx.wait({}, SteadyClock::now()).end, OneShotEnd::timed_out);
  }
  {  // a receiver that has gone refuses the value
    auto [tx, rx] = make_one_shot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
}

TEST(OneShot, AWaitWakesForAValueOrAStopFromAnotherThread) {
  auto [tx, rx] = make_one_shot<int>();
  std::thread sender([&tx] { tx.send(7); });
  auto out = rx.wait({}, SteadyClock::now() + std::chrono::hours(1));
  sender.join();
  EXPECT_EQ(out.value, 7);

  auto [tx2, rx2] = make_one_shot<int>();
  std::stop_source a, b;
  LinkedStop linked(a.get_token(), b.get_token());
  std::thread stopper([&b] { b.request_stop(); });
  EXPECT_EQ(rx2.wait(linked.token(), SteadyClock::now() + std::chrono::hours(1)).end, OneShotEnd::stopped);
  stopper.join();
}

}  // namespace
}  // namespace halvet
