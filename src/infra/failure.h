#pragma once
// Unrecoverable failures: one path that every fatal condition takes.
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace halvet {

// A process failure hook receives the failure message and where it arose
// ("file:line:column"). Hooks are chained by their installer: a new hook keeps the
// previous one and calls it.
using FailureHook = std::function<void(std::string_view message, std::string_view location)>;

// Replaces the process failure hook and returns the previous one.
FailureHook set_failure_hook(FailureHook hook);
FailureHook current_failure_hook();

// Writes one line to stderr, runs the failure hook with the caller's location and exits
// with status 1 (kFatalExitCode).
[[noreturn]] void fatal(std::string_view message, std::source_location where = std::source_location::current());

// "file:line:column" of a source location.
std::string source_location_text(const std::source_location& where);

// Installs std::terminate handling that routes uncaught exceptions through fatal(), with
// the terminate handler's own location.
void install_terminate_handler();

// A failed start or a fatal error: the plain failure status of a Linux program.
inline constexpr int kFatalExitCode = 1;

}  // namespace halvet
