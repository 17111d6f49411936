#pragma once
// The process environment, read and changed only through these calls under one mutex.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

// Value of a variable; absent when unset or not valid UTF-8.
std::optional<std::string> env_get(std::string_view name);
// Raw bytes of a variable, even when not UTF-8.
std::optional<std::string> env_get_raw(std::string_view name);
void env_set(std::string_view name, std::string_view value);
void env_unset(std::string_view name);
// Every variable with a UTF-8 name and value.
std::map<std::string, std::string> env_snapshot();

// Moves every variable `is_secret` names out of the process environment into memory only
// this program reads, and keeps later ones there: env_get and env_get_raw still answer
// them and env_set of such a name stores it there, but env_snapshot (what children start
// from) no longer holds them, and the start-up environment block's bytes that carried them
// are overwritten, so /proc/<pid>/environ does not show them either. An empty predicate
// puts the held variables back and ends the holding. Returns the names moved.
std::vector<std::string> env_hold_secrets(std::function<bool(std::string_view)> is_secret);

// Runs fn while holding the environment mutex, for library calls that read the
// environment themselves (tzset, localtime_r). fn must not call the env_* functions.
void with_env_locked(const std::function<void()>& fn);

}  // namespace halvet
