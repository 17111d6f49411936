#include "scheduler/scheduled_launch.h"

#include <algorithm>

#include "infra/text.h"

namespace halvet {

std::optional<std::string> scheduled_arg_value(const std::vector<std::string>& args, std::string_view name) {
  const auto present = [](std::string_view value) -> std::optional<std::string> {
    value = trim(value);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == name) return i + 1 < args.size() ? present(args[i + 1]) : std::nullopt;
    if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
      return present(arg.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

bool is_scheduled_launch(const std::vector<std::string>& args) {
  if (std::find(args.begin(), args.end(), kScheduledScanArg) != args.end()) return true;
  return scheduled_arg_value(args, kScheduledTaskIdArg).has_value();
}

}  // namespace halvet
