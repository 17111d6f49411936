#pragma once
// Unrecoverable failures: one path that every fatal condition takes.
#include <functional>
#include <string>
#include <string_view>

namespace halvet {

// A process failure hook receives the failure message. Hooks are chained by their
// installer: a new hook keeps the previous one and calls it.
using FailureHook = std::function<void(std::string_view message)>;

// Replaces the process failure hook and returns the previous one.
FailureHook set_failure_hook(FailureHook hook);
FailureHook current_failure_hook();

// Writes one line to stderr, runs the failure hook and exits with status 101.
[[noreturn]] void fatal(std::string_view message);

// Installs std::terminate handling that routes uncaught exceptions through fatal().
void install_terminate_handler();

inline constexpr int kFatalExitCode = 101;

}  // namespace halvet
