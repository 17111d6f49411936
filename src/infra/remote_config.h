#pragma once
// The request profile pushed from remote configuration and its application: setting
// overrides, remote chat models and the rate-limit configuration.
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// A setting's value: the pushed override when one is in force, else the environment.
std::optional<std::string> read_config_env(std::string_view name);

}  // namespace halvet
