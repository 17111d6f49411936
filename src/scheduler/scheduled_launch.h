#pragma once
// The command line of a scheduled launch. The operating system's wake-up entries start the
// program with "--scheduled-task-id", "--scheduled-trigger-source" and
// "--scheduled-trigger-ts", or with the flag "--scheduled-scan" (fire every task due at the
// slot); a running program gets the same arguments from a second launch.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

inline constexpr std::string_view kScheduledTaskIdArg = "--scheduled-task-id";
inline constexpr std::string_view kScheduledTriggerSourceArg = "--scheduled-trigger-source";
inline constexpr std::string_view kScheduledTriggerTsArg = "--scheduled-trigger-ts";
inline constexpr std::string_view kScheduledScanArg = "--scheduled-scan";

// The value of a value option, looked for in order: an argument equal to `name` takes the
// next argument (whatever it looks like), one that starts with `name` and "=" takes the
// rest. The value is trimmed; an empty value, or `name` as the last argument, is absent.
// The first argument that names the option decides, even when its value is absent.
std::optional<std::string> scheduled_arg_value(const std::vector<std::string>& args, std::string_view name);

// True when the arguments ask for a firing: an argument that is exactly "--scheduled-scan",
// or a "--scheduled-task-id" with a value. Anything else is an ordinary launch, whatever
// other scheduler options it carries.
bool is_scheduled_launch(const std::vector<std::string>& args);

}  // namespace halvet
