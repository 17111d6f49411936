// The real program: address line, placeholder page, single instance and SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "infra/environment.h"
#include "platform/process.h"
#include "support/loopback_client.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using namespace std::chrono_literals;

struct Output {
  std::mutex mutex;
  std::condition_variable cv;
  std::string text;
  void add(std::string_view chunk) {
    std::lock_guard lock(mutex);
    text.append(chunk);
    cv.notify_all();
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return text.find(needle) != std::string::npos; });
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
};

class ProgramTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const {
    auto e = env_snapshot();
    e["HOME"] = home_.path().string();
    e["XDG_RUNTIME_DIR"] = run_.path().string();
    e["XDG_DATA_HOME"] = (home_.path() / "data").string();
    e["HALVET_SHELL_PORT"] = "0";
    return e;
  }
  Result<platform::Process> start(std::vector<std::string> extra, Output* out, Output* err,
                                  std::optional<std::filesystem::path> cwd = {}) const {
    platform::SpawnOptions o;
    o.argv = {std::string(HALVET_BINARY_DIR) + "/bin/halvet", "--no-browser"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.env = env();
    o.cwd = cwd;
    if (out) o.on_stdout = [out](std::string_view c) { out->add(c); };
    if (err) o.on_stderr = [err](std::string_view c) { err->add(c); };
    return platform::Process::spawn(o);
  }
  testing::TempDir home_;
  testing::TempDir run_;
};

TEST_F(ProgramTest, ServesPageHandsOverSecondLaunchAndExitsOnSigterm) {
  Output out, err;
  auto first = start({}, &out, &err);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(out.wait_for("#token=", 20s)) << err.get();
  const std::string line = out.get();
  ASSERT_TRUE(line.starts_with("Halvet Desktop: http://127.0.0.1:")) << line;
  EXPECT_NE(line.find("/#token="), std::string::npos) << line;
  const std::size_t port_start = std::string("Halvet Desktop: http://127.0.0.1:").size();
  const int port = std::stoi(line.substr(port_start));
  const std::string token = line.substr(line.find("#token=") + 7, 64);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  testing::LoopbackClient client(port);
  auto page = client.send("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Halvet Desktop"), std::string::npos);
  EXPECT_EQ(client.send("POST", "/ipc/anything", {{"X-Halvet-Token", token}}, "{}").status, 404);

  // A second launch hands its arguments to the running instance and leaves with 0.
  testing::TempDir elsewhere;
  auto second = start({"halvet-desktop://open?x=1", "two words"}, nullptr, nullptr, elsewhere.path());
  ASSERT_TRUE(second.has_value()) << second.error();
  auto second_status = second->wait_for(20s);
  ASSERT_TRUE(second_status.has_value());
  EXPECT_EQ(second_status->code, 0);
  EXPECT_TRUE(err.wait_for("second launch handed over: 4 arguments from " + elsewhere.path().string(), 10s))
      << err.get();

  ASSERT_TRUE(first->kill_group(SIGTERM).has_value());
  auto status = first->wait_for(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0) << status->describe() << "\n" << err.get();
}

}  // namespace
}  // namespace halvet
