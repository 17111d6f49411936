#include "infra/failure.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "infra/hook_slot.h"

namespace halvet {
namespace {

HookSlot<FailureHook>& hook_slot() {
  static HookSlot<FailureHook> slot;
  return slot;
}

// The thread that is running fatal(); a second caller must not run the hooks again.
std::atomic<std::thread::id> fatal_owner{};

}  // namespace

FailureHook set_failure_hook(FailureHook hook) {
  return hook_slot().exchange(std::move(hook));
}

FailureHook current_failure_hook() {
  return hook_slot().get();
}

std::string source_location_text(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

void fatal(std::string_view message, std::source_location where) {
  // One line: line breaks inside the message become spaces.
  std::string line = "fatal error: ";
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  std::fflush(stderr);
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;

  std::thread::id none{};
  const auto self = std::this_thread::get_id();
  if (!fatal_owner.compare_exchange_strong(none, self)) {
    // A hook called fatal() again: exit now. Another thread is already exiting: wait for it.
    if (none == self) std::_Exit(kFatalExitCode);
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  FailureHook hook = current_failure_hook();
  if (hook) {
    try {
      hook(message, source_location_text(where));
    } catch (...) {
      // The process is going down either way; a throwing hook must not change that.
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(kFatalExitCode);
}

void install_terminate_handler() {
  std::set_terminate([] {
    if (auto error = std::current_exception()) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        fatal(e.what());
      } catch (...) {
        fatal("uncaught exception of unknown type");
      }
    }
    fatal("terminate called without an active exception");
  });
}

}  // namespace halvet
