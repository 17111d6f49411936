/*
 * Tests the rule that one process per run folder becomes the holder, while later launches hand it
 * their arguments and working folder over a Unix socket and step back. acquire() decides the role
 * through a lock file and does the hand-over itself; the holder must call listen() before launches
 * can be delivered. LaunchInbox collects what the holder's callback receives, DiagCapture collects
 * its warnings, and raw_exchange() bypasses acquire() to send arbitrary bytes. The remaining tests
 * cover the message format and the checks on the run folder.
 */
#include "platform/shell/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

#include "infra/diagnostics.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects what the holder hands to its callback.
class LaunchInbox {
 public:
  // The callback may run on a thread of the holder's, so it stores the launch under the lock and
  // wakes a waiting next().
  std::function<void(SecondLaunch)> callback() {
    return [this](SecondLaunch launch) {
      std::lock_guard lock(mutex_);
      launches_.push_back(std::move(launch));
      cv_.notify_all();
    };
  }
  // Takes the oldest launch out of the queue, so each one is returned once. The predicate also
  // covers a launch that came in before the call; nullopt means that none arrived in time.
  std::optional<SecondLaunch> next(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, wait, [&] { return !launches_.empty(); })) return std::nullopt;
    auto launch = std::move(launches_.front());
    launches_.pop_front();
    return launch;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<SecondLaunch> launches_;
};

// Captures warnings for the life of the object.
class DiagCapture {
 public:
  DiagCapture() {
    // set_diag_sink() hands back the sink it replaces, which the destructor puts back. The new
    // sink captures this, so a capture has to outlive whatever may still log through it.
    previous_ = set_diag_sink([this](DiagLevel level, std::string_view message) {
      std::lock_guard lock(mutex_);
      if (level == DiagLevel::warn) warnings_.emplace_back(message);
    });
  }
  ~DiagCapture() { set_diag_sink(previous_); }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mutex_);
    return warnings_;
  }

 private:
  DiagSink previous_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

// Writes raw bytes to the holder's socket and returns what it answered before closing.
std::string raw_exchange(const fs::path& socket_path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // gtest's ASSERT macros need a function returning void, so this helper has to use EXPECT.
  EXPECT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zeroed and one byte is held back from the copy, so the path stays NUL-terminated.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  // With these limits a holder that neither reads nor closes makes the test fail after ten seconds
  // instead of hanging it.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may accept just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return, where SIGPIPE would kill the test process.
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the holder may close early on an oversize message
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The write side is shut by now, so the holder sees the end of the message. Reading goes on
  // until it closes, and an empty result means that nothing was acknowledged.
  std::string answer;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof(buf), 0)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return answer;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  // run is computed from tmp, so tmp must be declared first. The run folder itself is not created
  // here; acquire() or the test does that.
  testing::TempDir tmp;
  fs::path run = tmp.path() / "run";
};

TEST_F(SingleInstanceTest, SecondLaunchHandsOverExactArgumentsAndCwd) {
  auto holder = SingleInstance::acquire(run, {"/usr/bin/halvet"}, "/");
  ASSERT_TRUE(holder.has_value()) << holder.error();
  EXPECT_EQ(holder->role(), SingleInstance::Role::holder);
  LaunchInbox inbox;
  ASSERT_TRUE(holder->listen(inbox.callback()).has_value());

  // The arguments cover what a text-based format would damage: spaces, invalid UTF-8, a newline,
  // an empty string and an inner NUL, whose length of 10 is given so the string does not end at
  // "nul". The literal before "byte" is split because b is a hex digit and would extend the \xfe
  // escape.
  const SecondLaunch sent{
      {"/opt/halvet dir/halvet", "halvet-desktop://open?x=1", std::string("bad\xff\xfe" "byte"), "line1\nline2", "",
       std::string("nul\0inside", 10)},
      std::string("/home/u/caf\xe9 folder")};
  auto second = SingleInstance::acquire(run, sent.args, sent.cwd);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);

  auto got = inbox.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, sent);

  // The holder keeps serving: a third launch arrives too.
  auto third = SingleInstance::acquire(run, {"halvet", "again"}, "/tmp");
  ASSERT_TRUE(third.has_value()) << third.error();
  auto got_third = inbox.next();
  ASSERT_TRUE(got_third.has_value());
  EXPECT_EQ(got_third->args, (std::vector<std::string>{"halvet", "again"}));
}

TEST_F(SingleInstanceTest, HolderFilesAndFolderArePrivate) {
  // The folder starts out with a wider mode, so acquire() has to tighten an existing folder and
  // not just create a private one.
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  auto holder = SingleInstance::acquire(run, {"halvet"}, "/");
  ASSERT_TRUE(holder.has_value()) << holder.error();
  struct stat st{};
  ASSERT_EQ(::stat(run.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((run / "instance.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((run / "instance.lock").c_str(), &st), 0);
  // For the lock file only the group and other bits are checked; the owner's bits are left open.
  EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(SingleInstanceTest, StaleSocketAndLockFromCrashedHolderDoNotBlock) {
  ASSERT_TRUE(prepare_run_dir(run).has_value());
  // A crashed holder leaves both files behind but no lock is held and nobody listens.
  { std::ofstream(run / "instance.lock") << "old"; }
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (run / "instance.sock").c_str(), sizeof(addr.sun_path) - 1);
  // bind() creates the socket file and closing the descriptor does not remove it, which leaves the
  // same remains as a crash.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(stale);

  auto holder = SingleInstance::acquire(run, {"halvet"}, "/");
  ASSERT_TRUE(holder.has_value()) << holder.error();
  // The role must follow from the lock being free, not from which files exist.
  ASSERT_EQ(holder->role(), SingleInstance::Role::holder);
  LaunchInbox inbox;
  ASSERT_TRUE(holder->listen(inbox.callback()).has_value());
  // A completed hand-over proves that the stale socket file was replaced by one that is being
  // listened on.
  auto second = SingleInstance::acquire(run, {"halvet", "x"}, "/");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(second->role(), SingleInstance::Role::handed_over);
  EXPECT_TRUE(inbox.next().has_value());
}

TEST_F(SingleInstanceTest, StopReleasesTheLockAndRemovesTheSocket) {
  auto first = SingleInstance::acquire(run, {"halvet"}, "/");
  ASSERT_TRUE(first.has_value()) << first.error();
  LaunchInbox inbox;
  ASSERT_TRUE(first->listen(inbox.callback()).has_value());
  first->stop();
  // symlink_status() does not follow links, so even a dangling link at this path would count as
  // still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(run / "instance.sock")));

  // first is still alive here, so the lock was released by stop() and not by the destructor.
  auto next = SingleInstance::acquire(run, {"halvet"}, "/");
  ASSERT_TRUE(next.has_value()) << next.error();
  EXPECT_EQ(next->role(), SingleInstance::Role::holder);
}

TEST_F(SingleInstanceTest, HolderThatDoesNotAnswerIsAnError) {
  ASSERT_TRUE(prepare_run_dir(run).has_value());
  // Another process holds the lock but has no socket (starting up or dying).
  int lock = ::open((run / "instance.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  // An flock() lock belongs to the open file description, so this descriptor can play the other
  // process even though it lives in this one.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);

  // The lock descriptor stays open across this call, because closing it would free the lock and
  // let acquire() become the holder.
  auto second = SingleInstance::acquire(run, {"halvet"}, "/");
  ::close(lock);
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("does not answer"), std::string::npos) << second.error();
}

TEST_F(SingleInstanceTest, BadMessagesAreDroppedAndTheHolderKeepsServing) {
  // Declared before the holder so that it is destroyed after it, and the sink stays valid while
  // the holder may still log.
  DiagCapture diags;
  auto holder = SingleInstance::acquire(run, {"halvet"}, "/");
  ASSERT_TRUE(holder.has_value()) << holder.error();
  LaunchInbox inbox;
  ASSERT_TRUE(holder->listen(inbox.callback()).has_value());
  const fs::path sock = run / "instance.sock";

  // One argument alone already fills the limit, so the whole message is over it. encode_launch()
  // does not refuse this itself.
  const std::string oversize = encode_launch({{"halvet", std::string(kMaxLaunchMessage, 'a')}, "/"});
  std::string truncated = encode_launch({{"halvet", "x"}, "/"});
  // The length field still counts the removed byte, so the holder meets the end of the stream one
  // byte early.
  truncated.pop_back();
  const std::string cases[] = {oversize, truncated, "garbage that is not a launch"};
  for (const auto& bytes : cases) {
    EXPECT_EQ(raw_exchange(sock, bytes), "") << "a bad message was acknowledged";
  }
  // Proving that nothing arrives costs the full wait, so it is kept short.
  EXPECT_FALSE(inbox.next(200ms).has_value());
  // Each bad message must leave exactly one warning.
  EXPECT_EQ(diags.warnings().size(), std::size(cases));

  // A well-formed message sent the same raw way is acknowledged and delivered.
  const SecondLaunch good{{"halvet", "ok"}, "/srv"};
  EXPECT_EQ(raw_exchange(sock, encode_launch(good)), "OK");
  auto got = inbox.next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, good);
}

TEST_F(SingleInstanceTest, ArgumentsOverTheLimitAreRefusedBySender) {
  // This holder is not listening, so the "too long" error must come from the sender's own check
  // before anything is delivered.
  auto holder = SingleInstance::acquire(run, {"halvet"}, "/");
  ASSERT_TRUE(holder.has_value()) << holder.error();
  auto second = SingleInstance::acquire(run, {"halvet", std::string(kMaxLaunchMessage, 'a')}, "/");
  ASSERT_FALSE(second.has_value());
  EXPECT_NE(second.error().find("too long"), std::string::npos) << second.error();
}

TEST_F(SingleInstanceTest, ListenIsForTheHolderOnly) {
  auto holder = SingleInstance::acquire(run, {"halvet"}, "/");
  ASSERT_TRUE(holder.has_value()) << holder.error();
  // The holder must be listening for the next acquire() to complete its hand-over; without an
  // answer it would return an error.
  ASSERT_TRUE(holder->listen([](SecondLaunch) {}).has_value());
  auto second = SingleInstance::acquire(run, {"halvet"}, "/");
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_FALSE(second->listen([](SecondLaunch) {}).has_value());
  EXPECT_FALSE(holder->listen([](SecondLaunch) {}).has_value()) << "second listen on one holder";
}

TEST(LaunchMessage, DecodeRejectsMalformedMessages) {
  const std::string good = encode_launch({{"a", "bc"}, "/d"});
  ASSERT_TRUE(decode_launch(good).has_value());
  // Bytes 4 to 7 hold the payload length, highest byte first: 300 becomes 00 00 01 2c. The payload
  // begins after these 8 header bytes, which is why the cases below subtract 8.
  auto with_length = [&](std::uint32_t payload_length) {
    std::string m = good;
    for (int i = 0; i < 4; ++i) m[4 + i] = static_cast<char>((payload_length >> (24 - 8 * i)) & 0xff);
    return m;
  };
  std::string huge_count = good;
  huge_count[8] = '\x7f';  // argument count far beyond what the payload can hold
  // In the trailing byte and short payload cases the stated length matches the actual size, so
  // only parsing the payload can reveal the error. In the length mismatch case the header promises
  // 5 bytes more than there are.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"bad magic", "XXXX" + good.substr(4)},
      {"trailing byte", with_length(good.size() - 8 + 1) + "!"},
      {"short payload", with_length(good.size() - 8 - 1).substr(0, good.size() - 1)},
      {"length mismatch", with_length(good.size() - 8 + 5)},
      {"huge count", huge_count},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_FALSE(decode_launch(bytes).has_value()) << name;
  }
}

TEST(RunDir, PrepareRefusesWhatIsNotAPrivateRealFolder) {
  testing::TempDir tmp;
  const fs::path real = tmp.path() / "real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(real, link);
  const fs::path file = tmp.path() / "file";
  { std::ofstream(file) << "x"; }

  // The link points to a folder that would pass by itself, so the refusal can only be due to the
  // link.
  auto via_link = SingleInstance::acquire(link, {"halvet"}, "/");
  ASSERT_FALSE(via_link.has_value());
  EXPECT_NE(via_link.error().find("symbolic link"), std::string::npos) << via_link.error();
  // The refusal must come before anything is created in the link's target.
  EXPECT_FALSE(fs::exists(real / "instance.lock"));

  auto on_file = prepare_run_dir(file);
  ASSERT_FALSE(on_file.has_value());
  EXPECT_NE(on_file.error().find("not a directory"), std::string::npos) << on_file.error();

  // Only the last folder of the path may be created; a missing parent is an error.
  EXPECT_FALSE(prepare_run_dir(tmp.path() / "missing-parent" / "run").has_value());
}

TEST(RunDir, PrepareRefusesFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another uid";
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "theirs";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto prepared = prepare_run_dir(dir);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_NE(prepared.error().find("another user"), std::string::npos) << prepared.error();
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the mode of a foreign folder must not change";
}

TEST(RunDir, PathFollowsAbsoluteXdgRuntimeDirOnly) {
  const fs::path fallback = fs::path("/tmp") / ("halvet-desktop-" + std::to_string(::geteuid()));
  // Only an absolute value is used, with "halvet-desktop" appended. A relative, empty or unset
  // value leads to the folder under /tmp, whose name ends in the effective user id, such as
  // /tmp/halvet-desktop-1000 for user 1000.
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {"/run/user/1000", "/run/user/1000/halvet-desktop"},
      {"relative/dir", fallback},
      {"", fallback},
      {std::nullopt, fallback},
  };
  for (const auto& [value, expected] : cases) {
    // Declared inside the loop so that each row gets a setting of its own.
    ScopedEnv env("XDG_RUNTIME_DIR", value);
    EXPECT_EQ(runtime_dir_path(), expected) << value.value_or("<unset>");
  }

  testing::TempDir tmp;
  ScopedEnv env("XDG_RUNTIME_DIR", tmp.path().string());
  // Unlike the path checks above, this call also prepares the folder: it did not exist in the
  // fresh temporary folder and must now have mode 0700.
  auto dir = runtime_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  EXPECT_EQ(*dir, tmp.path() / "halvet-desktop");
  struct stat st{};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

}  // namespace
}  // namespace halvet::shell
