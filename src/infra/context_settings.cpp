/*
 * Reads limits and injection modes from environment variables, several of which have alternative
 * names in order of precedence. The read_ functions work on a snapshot passed in and have no
 * state; the accessors at the end call them once with the process environment and keep the result
 * in a function-local static. Lookup picks one value first and parsing judges it afterwards, so a
 * bad value leads to the default and not to the next name.
 */
#include "infra/context_settings.h"

#include <array>
#include <span>

#include "infra/environment.h"
#include "infra/text.h"

namespace halvet {
namespace {

using Names = std::span<const std::string_view>;

// Order matters in these lists: the first name present wins. In the mode lists the first name is
// also passed on separately from the rest.
constexpr std::array<std::string_view, 2> kToolRecoveryMaxNames = {"TURN_TOOL_RECOVERY_MAX_CHARS", "TOOL_LEDGER_MAX_CHARS"};
constexpr std::array<std::string_view, 3> kContinuityMaxNames = {"TURN_CONTEXT_PACK_MAX_CHARS", "SESSION_CONTINUITY_MAX_CHARS",
                                       "ROLLING_SUMMARY_MARKDOWN_MAX_CHARS"};
constexpr std::array<std::string_view, 2> kToolRecoveryModeNames = {"TURN_TOOL_RECOVERY_INJECT_MODE", "TOOL_LEDGER_INJECT_MODE"};
constexpr std::array<std::string_view, 3> kContinuityModeNames = {"TURN_CONTEXT_PACK_INJECT_MODE", "SESSION_CONTINUITY_INJECT_MODE",
                                        "ROLLING_SUMMARY_INJECT_MODE"};

// The view points into the snapshot's own string, so `env` must outlive it. A value that is not
// valid UTF-8 is treated as if the variable were not set, which lets the next name be tried.
std::optional<std::string_view> setting_value(const EnvironmentSnapshot& env, std::string_view name) {
  const auto it = env.find(std::string(name));
  if (it == env.end() || !is_valid_utf8(it->second)) return std::nullopt;
  return std::string_view(it->second);
}

// The value of the first present name.
std::optional<std::string_view> first_present(const EnvironmentSnapshot& env, Names names) {
  for (std::string_view name : names) {
    if (auto value = setting_value(env, name)) return value;
  }
  return std::nullopt;
}

// A value below the floor is not raised to it but replaced by the default: with a floor of 500 and
// a default of 2200, "499" gives 2200. Likewise "abc" under the first name gives 2200 even if the
// second holds "3000".
std::uint64_t count_setting(const EnvironmentSnapshot& env, Names names, std::uint64_t fallback,
                            std::uint64_t floor) {
  return parse_count_setting(first_present(env, names), floor).value_or(fallback);
}

// The first name's value and the first present value among the others.
InjectMode mode_setting(const EnvironmentSnapshot& env, Names names) {
  const auto first = setting_value(env, names.front());
  const std::optional<std::string_view> fallback = first_present(env, names.subspan(1));
  return parse_inject_mode(first, fallback);
}

}  // namespace

std::string_view inject_mode_name(InjectMode mode) {
  switch (mode) {
    case InjectMode::on:
      return "on";
    case InjectMode::off:
      return "off";
    case InjectMode::automatic:
      break;
  }
  // Placed after the switch so that the function returns a string on each path, with automatic
  // breaking out to reach it.
  return "auto";
}

InjectMode parse_inject_mode(std::optional<std::string_view> first, std::optional<std::string_view> fallback) {
  // Chosen by presence, not by content: an empty first value still hides the fallback.
  const std::optional<std::string_view> chosen = first ? first : fallback;
  if (!chosen) return InjectMode::automatic;
  const std::string word = ascii_lower(trim(*chosen));
  if (word == "on" || word == "true" || word == "always") return InjectMode::on;
  if (word == "off" || word == "false" || word == "never" || word == "disabled") return InjectMode::off;
  return InjectMode::automatic;
}

std::optional<std::uint64_t> parse_count_setting(std::optional<std::string_view> value, std::uint64_t floor) {
  if (!value) return std::nullopt;
  const auto parsed = parse_decimal_u64(trim(*value));
  if (!parsed || *parsed < floor) return std::nullopt;
  return parsed;
}

std::uint64_t read_tool_recovery_max_chars(const EnvironmentSnapshot& env) {
  return count_setting(env, kToolRecoveryMaxNames, kDefaultToolRecoveryMaxChars, 500);
}

std::uint64_t read_continuity_max_chars(const EnvironmentSnapshot& env) {
  return count_setting(env, kContinuityMaxNames, kDefaultContinuityMaxChars, 600);
}

// Unlike the other limits this one has no default; the caller gets nothing when the variable is
// absent, malformed or below 500 and must handle that case.
std::optional<std::uint64_t> read_memory_context_max_chars(const EnvironmentSnapshot& env) {
  return parse_count_setting(setting_value(env, "MEMORY_CONTEXT_MAX_CHARS"), 500);
}

std::uint64_t read_tool_result_raw_context_max_chars(const EnvironmentSnapshot& env) {
  // A one-name list, so that this setting goes through the same count_setting path as those with
  // several names.
  constexpr std::array<std::string_view, 1> kNames = {"TOOL_RESULT_RAW_CONTEXT_MAX_CHARS"};
  return count_setting(env, kNames, kDefaultToolResultRawContextMaxChars, 1200);
}

InjectMode read_tool_recovery_inject_mode(const EnvironmentSnapshot& env) {
  return mode_setting(env, kToolRecoveryModeNames);
}

InjectMode read_continuity_inject_mode(const EnvironmentSnapshot& env) { return mode_setting(env, kContinuityModeNames); }

// Each static is initialised once, thread-safely, on the first call.
std::uint64_t tool_recovery_max_chars() {
  // The snapshot is a temporary that lives until the initialisation ends. That is enough, since
  // the result is a plain number or mode and holds no view into it.
  static const std::uint64_t value = read_tool_recovery_max_chars(env_snapshot());
  return value;
}

std::uint64_t continuity_max_chars() {
  static const std::uint64_t value = read_continuity_max_chars(env_snapshot());
  return value;
}

std::optional<std::uint64_t> memory_context_max_chars() {
  static const std::optional<std::uint64_t> value = read_memory_context_max_chars(env_snapshot());
  return value;
}

std::uint64_t tool_result_raw_context_max_chars() {
  static const std::uint64_t value = read_tool_result_raw_context_max_chars(env_snapshot());
  return value;
}

InjectMode tool_recovery_inject_mode() {
  static const InjectMode value = read_tool_recovery_inject_mode(env_snapshot());
  return value;
}

InjectMode continuity_inject_mode() {
  static const InjectMode value = read_continuity_inject_mode(env_snapshot());
  return value;
}

}  // namespace halvet
