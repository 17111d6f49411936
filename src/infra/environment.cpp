#include "infra/environment.h"

#include <cstdlib>
#include <mutex>

#include "infra/text.h"

extern char** environ;

namespace halvet {
namespace {

// getenv/setenv are not thread-safe against each other; every access goes through here.
std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

// A name the C library can hold: non-empty, no '=' and no NUL.
bool usable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<std::string> get_raw_locked(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> env_get_raw(std::string_view name) {
  if (!usable_name(name)) return std::nullopt;
  std::string key(name);
  std::lock_guard lock(env_mutex());
  return get_raw_locked(key);
}

std::optional<std::string> env_get(std::string_view name) {
  auto value = env_get_raw(name);
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void env_set(std::string_view name, std::string_view value) {
  if (!usable_name(name)) return;
  std::string key(name);
  // A value cannot carry NUL through the C interface; it ends at the first one.
  std::string val(value.substr(0, value.find('\0')));
  std::lock_guard lock(env_mutex());
  ::setenv(key.c_str(), val.c_str(), 1);
}

void env_unset(std::string_view name) {
  if (!usable_name(name)) return;
  std::string key(name);
  std::lock_guard lock(env_mutex());
  ::unsetenv(key.c_str());
}

std::map<std::string, std::string> env_snapshot() {
  std::map<std::string, std::string> out;
  std::lock_guard lock(env_mutex());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view line(*entry);
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    auto name = line.substr(0, eq);
    auto value = line.substr(eq + 1);
    if (!is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    out.emplace(std::string(name), std::string(value));  // the first of duplicate entries wins, as getenv
  }
  return out;
}

void with_env_locked(const std::function<void()>& fn) {
  std::lock_guard lock(env_mutex());
  fn();
}

}  // namespace halvet
