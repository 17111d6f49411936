#pragma once
// The process environment, read and changed only through these calls under one mutex.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// Value of a variable; absent when unset or not valid UTF-8.
std::optional<std::string> env_get(std::string_view name);
// Raw bytes of a variable, even when not UTF-8.
std::optional<std::string> env_get_raw(std::string_view name);
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);
// Every variable with a UTF-8 name and value.
std::map<std::string, std::string> env_snapshot();

// Runs fn while holding the environment mutex, for library calls that read the
// environment themselves (tzset, localtime_r). fn must not call the env_* functions.
void with_env_locked(const std::function<void()>& fn);

}  // namespace halvet
