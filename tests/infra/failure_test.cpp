/*
 * Checks how a fatal error ends the process: what is printed, which hooks run and with which exit
 * status. fatal() does not return, so the cases that reach it run as death tests, where a child
 * process executes the statement and the parent compares its exit code and standard error. Hooks
 * and the terminate handler are process-wide state, so those cases install them inside the
 * death-test statement, which changes the child alone.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "infra/failure.h"

namespace halvet {
namespace {

using ::testing::ExitedWithCode;

// Joins text and newline first so that both go out in a single write(). Writing to the descriptor
// directly leaves nothing in a buffer that an abrupt exit could drop.
void say(std::string_view text) {
  std::string line(text);
  line += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

class Failure : public ::testing::Test {
 protected:
  // Other tests in this binary start threads; fork-and-exec keeps death tests sound.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Failure, FatalPrintsOneLineAndExitsWithTheFailureStatus) {
  EXPECT_EXIT(fatal("disk on fire"), ExitedWithCode(kFatalExitCode), "^fatal error: disk on fire\n$");
  // A newline inside the message comes out as a space, so one failure stays one line.
  EXPECT_EXIT(fatal("two\nlines"), ExitedWithCode(kFatalExitCode), "^fatal error: two lines\n$");
}

TEST_F(Failure, ChainedHooksRunInInstallOrder) {
  EXPECT_EXIT(
      {
        set_failure_hook([](std::string_view m, std::string_view) { say("first hook: " + std::string(m)); });
        FailureHook previous = current_failure_hook();
        FailureHook replaced = set_failure_hook([previous](std::string_view m, std::string_view at) {
          // fatal() calls only the newest hook; the older one runs because this lambda captured a
          // copy and passes the call on. Hence "second hook" is printed before "first hook".
          say("second hook: " + std::string(m));
          previous(m, at);
        });
        if (!replaced) say("previous hook lost");
        fatal("boom");
      },
      ExitedWithCode(kFatalExitCode), "^fatal error: boom\nsecond hook: boom\nfirst hook: boom\n$");
}

// The constant below takes its own line number minus one, so it must stay directly under this
// function with nothing between them.
[[noreturn]] void fail_here() { fatal("here"); }
constexpr int kFailHereLine = __LINE__ - 1;

// The hook learns where fatal() was called: this file, the calling line, a column.
TEST_F(Failure, HookReceivesTheCallersLocation) {
  EXPECT_EXIT(
      {
        set_failure_hook([](std::string_view, std::string_view at) { say("at " + std::string(at)); });
        fail_here();
      },
      ExitedWithCode(kFatalExitCode), "at .*failure_test\\.cpp:" + std::to_string(kFailHereLine) + ":[0-9]+\n$");
}

TEST_F(Failure, MisbehavingHooksStillExit) {
  EXPECT_EXIT(
      {
        set_failure_hook([](std::string_view, std::string_view) { throw std::runtime_error("hook threw"); });
        fatal("first");
      },
      ExitedWithCode(kFatalExitCode), "fatal error: first");
  // A hook that calls fatal() again must not run a second time: the end anchor allows just one
  // "again" line after "outer".
  EXPECT_EXIT(
      {
        set_failure_hook([](std::string_view, std::string_view) { fatal("again"); });
        fatal("outer");
      },
      ExitedWithCode(kFatalExitCode), "fatal error: outer\nfatal error: again\n$");
}

TEST_F(Failure, SetHookReturnsPrevious) {
  FailureHook original = set_failure_hook([](std::string_view, std::string_view) {});
  EXPECT_TRUE(static_cast<bool>(current_failure_hook()));
  // This test runs in the parent process, so it puts the original hook back for the tests that
  // follow.
  FailureHook mine = set_failure_hook(original);
  EXPECT_TRUE(static_cast<bool>(mine));
  EXPECT_EQ(static_cast<bool>(current_failure_hook()), static_cast<bool>(original));
}

TEST_F(Failure, TerminateRoutesThroughFatal) {
  // An exception that leaves a thread's function makes the runtime call std::terminate, and the
  // printed message is the exception's what() text.
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::thread([] { throw std::runtime_error("escaped from a thread"); }).join();
      },
      ExitedWithCode(kFatalExitCode), "fatal error: escaped from a thread");
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::terminate();
      },
      ExitedWithCode(kFatalExitCode), "fatal error: terminate called without an active exception");
}

}  // namespace
}  // namespace halvet
