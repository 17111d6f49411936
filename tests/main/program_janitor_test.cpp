// The real program: a stop while the start-up janitor waits for its delay ends the program
// promptly, and the janitor neither runs nor records anything.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include "infra/environment.h"
#include "platform/process.h"
#include "support/isolated_home.h"
#include "support/program_output.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ProgramJanitorTest : public testing::IsolatedHomeTest {
 protected:
  // The debug profile writes every event, so a janitor event could not hide in the log.
  ProgramJanitorTest() : IsolatedHomeTest({.log_profile = "debug", .own_data_home = true}) {}
  testing::TempDir run_;
};

TEST_F(ProgramJanitorTest, ASigtermDuringTheStartUpDelayEndsTheProgramBeforeTheJanitorRuns) {
  platform::SpawnOptions options;
  options.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
  auto env = env_snapshot();
  env["XDG_RUNTIME_DIR"] = run_.path().string();
  env["HALVET_SHELL_PORT"] = "0";
  env["HALVET_RESOURCE_DIR"] = std::string(HALVET_BINARY_DIR) + "/bin/resources";
  env.erase("HALVET_DEV_SOURCE_DIR");
  options.env = std::move(env);
  testing::ProgramOutput out;
  options.on_stdout = [&out](std::string_view c) { out.add(c); };
  auto process = platform::Process::spawn(options);
  ASSERT_TRUE(process) << process.error();
  ASSERT_TRUE(out.wait_for("#token=", 60s)) << "no address line";

  // The janitor is claimed right after the skill lifecycle step; its delay is 60 s.
  bool claimed = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s; !claimed && std::chrono::steady_clock::now() < deadline;) {
    claimed = home_.log_text().find("skill_lifecycle_ready") != std::string::npos;
    if (!claimed) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(claimed) << home_.log_text();

  ASSERT_TRUE(process->kill_group(SIGTERM));
  auto status = process->wait_for(6s);
  ASSERT_TRUE(status) << "still running 6 s after SIGTERM";
  EXPECT_EQ(status->code, 0) << status->describe();

  EXPECT_FALSE(home_.log_events("resource.init").empty()) << home_.log_text();
  EXPECT_TRUE(home_.log_events("runtime.janitor").empty()) << home_.log_text();
  EXPECT_FALSE(fs::exists(home_.app_data() / "runtime/cache/janitor-state.json"));
}

}  // namespace
}  // namespace halvet
