#include "infra/environment.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>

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

// Variables moved out of the environment, and the rule that names them.
struct HeldSecrets {
  std::function<bool(std::string_view)> is_secret;
  std::map<std::string, std::string, std::less<>> values;
};
HeldSecrets& held() {
  static HeldSecrets h;
  return h;
}

// The bounds of the environment block the kernel gave the process at start
// (/proc/self/stat fields 50 and 51), which /proc/<pid>/environ shows.
std::optional<std::pair<std::uintptr_t, std::uintptr_t>> startup_env_block() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 50) start = static_cast<std::uintptr_t>(std::strtoull(field.c_str(), nullptr, 10));
    if (index == 51) {
      end = static_cast<std::uintptr_t>(std::strtoull(field.c_str(), nullptr, 10));
      break;
    }
  }
  if (start == 0 || end <= start) return std::nullopt;
  return std::pair{start, end};
}

std::optional<std::string> get_raw_locked(const std::string& name) {
  if (auto it = held().values.find(name); it != held().values.end()) return it->second;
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
  if (held().is_secret && held().is_secret(key)) {
    held().values[key] = std::move(val);
    return;
  }
  ::setenv(key.c_str(), val.c_str(), 1);
}

void env_unset(std::string_view name) {
  if (!usable_name(name)) return;
  std::string key(name);
  std::lock_guard lock(env_mutex());
  held().values.erase(key);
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

std::vector<std::string> env_hold_secrets(std::function<bool(std::string_view)> is_secret) {
  std::vector<std::string> moved;
  std::lock_guard lock(env_mutex());
  HeldSecrets& h = held();
  if (!is_secret) {
    for (const auto& [name, value] : h.values) ::setenv(name.c_str(), value.c_str(), 1);
    h.values.clear();
    h.is_secret = {};
    return moved;
  }
  h.is_secret = std::move(is_secret);
  const auto block = startup_env_block();
  std::vector<char*> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view line(*entry);
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string name(line.substr(0, eq));
    if (!h.is_secret(name)) continue;
    h.values.emplace(name, std::string(line.substr(eq + 1)));  // the first of duplicates, as getenv
    moved.push_back(name);
    entries.push_back(*entry);
  }
  for (const std::string& name : moved) {
    while (std::getenv(name.c_str()) != nullptr) ::unsetenv(name.c_str());
  }
  // Only the start-up block is wiped: a string setenv made belongs to the C library.
  for (char* entry : entries) {
    const auto at = reinterpret_cast<std::uintptr_t>(entry);
    const std::size_t size = std::strlen(entry);
    if (block && at >= block->first && at + size <= block->second) std::memset(entry, 0, size);
  }
  std::sort(moved.begin(), moved.end());
  moved.erase(std::unique(moved.begin(), moved.end()), moved.end());
  return moved;
}

void with_env_locked(const std::function<void()>& fn) {
  std::lock_guard lock(env_mutex());
  fn();
}

}  // namespace halvet
