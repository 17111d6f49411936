#pragma once
// Sets (or unsets) one process environment variable for a scope, through the program's
// own environment calls, and puts the previous value back on destruction. Tests and
// benchmarks only: the program itself never changes a variable only for a while.
#include <optional>
#include <string>
#include <utility>

#include "infra/environment.h"

namespace halvet {

class ScopedEnv {
 public:
  // nullopt unsets the variable; a value (even empty) sets it.
  ScopedEnv(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), previous_(env_get_raw(name_)) {
    if (value)
      env_set(name_, *value);
    else
      env_unset(name_);
  }
  ~ScopedEnv() {
    if (previous_)
      env_set(name_, *previous_);
    else
      env_unset(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace halvet
