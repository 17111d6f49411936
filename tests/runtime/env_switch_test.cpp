/*
 * Checks two functions that run a probe in the background and write a warning event to the log
 * when it fails. The same steps run for both through the kSpawners table, which holds the event
 * name and status that differ. The tests look only from outside: at the log text of the isolated
 * home, and at a weak_ptr that expires once the task has dropped what it captured.
 */
#include "runtime/env_switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The log of a private home in the debug profile, so every event is written.
class ReprobeTest : public testing::IsolatedHomeTest {
 protected:
  ReprobeTest() : IsolatedHomeTest({.log_profile = "debug"}) {}

  std::string log_text() const { return home_.log_text(); }

  // Lines naming `event`, waiting up to 10 s for at least one.
  std::vector<std::string> wait_for_event_lines(const std::string& event) const {
    // The key and both quotes belong to the needle, so an event whose longer name merely begins
    // the same way does not match.
    const std::string needle = "\"event\":\"" + event + "\"";
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      std::vector<std::string> lines;
      std::istringstream in(log_text());
      for (std::string line; std::getline(in, line);) {
        if (line.find(needle) != std::string::npos) lines.push_back(line);
      }
      // The first pass that finds a line returns. At the deadline the list comes back empty, so
      // the caller's size check fails and the test does not hang.
      if (!lines.empty() || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(10ms);
    }
  }
};

struct Spawner {
  const char* name;
  void (*spawn)(McpReprobeFn);
  const char* event;
  const char* failed_status;
};

const Spawner kSpawners[] = {
    {"env switch", spawn_env_switch_reprobe, "config.env_switch", "mcp_reprobing_failed"},
    {"credential", spawn_credential_reprobe, "auth.lumetra_credential", "mcp_credential_provider_reprobe_failed"},
};

// Waits until `handle` is released by the task that held it.
bool released(const std::weak_ptr<int>& handle) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!handle.expired()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST_F(ReprobeTest, TaskReturnsAtOnceAndLogsOneWarningWithTheWholeError) {
  const std::string error = "probe of server `alpha` failed: connection refused (os error 111); 2 of 3 servers down";
  for (const Spawner& s : kSpawners) {
    SCOPED_TRACE(s.name);
    std::promise<void> gate;
    // A shared_future can be copied into the lambda, which therefore stays copyable; a plain
    // future could only be moved in.
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> finished{false};
    auto manager = std::make_shared<int>(1);
    std::weak_ptr<int> manager_seen = manager;

    // Moving the manager in leaves the callable as its sole owner, so manager_seen expires only
    // when the callable is destroyed.
    s.spawn([manager = std::move(manager), opened, &finished, error]() -> Status {
      opened.wait();  // a slow probe
      finished = true;
      return fail(error);
    });
    EXPECT_FALSE(finished.load());  // the caller did not wait for the probe
    gate.set_value();

    const auto lines = wait_for_event_lines(s.event);
    ASSERT_EQ(lines.size(), 1u) << log_text();
    EXPECT_NE(lines[0].find("[WARN] [event] "), std::string::npos) << lines[0];
    // A text prefix with the level stands before the JSON object, so parsing starts at the first
    // brace.
    const auto json = nlohmann::json::parse(lines[0].substr(lines[0].find('{')));
    EXPECT_EQ(json["fields"], (nlohmann::json{{"status", s.failed_status}, {"error_code", error}}));
    EXPECT_TRUE(released(manager_seen));
  }
}

TEST_F(ReprobeTest, SuccessLogsNothing) {
  for (const Spawner& s : kSpawners) {
    SCOPED_TRACE(s.name);
    auto manager = std::make_shared<int>(1);
    std::weak_ptr<int> manager_seen = manager;
    s.spawn([manager = std::move(manager)]() -> Status { return {}; });
    ASSERT_TRUE(released(manager_seen));
  }
  // A failing task afterwards proves the log is being written while the others stayed quiet.
  spawn_env_switch_reprobe([] () -> Status { return fail("down"); });
  const auto lines = wait_for_event_lines("config.env_switch");
  // A count of one shows that the earlier success of this same spawner left no event behind.
  EXPECT_EQ(lines.size(), 1u);
  EXPECT_EQ(log_text().find("auth.lumetra_credential"), std::string::npos);
}

}  // namespace
}  // namespace halvet
