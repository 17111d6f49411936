#pragma once
// The six process-wide settings that bound how much continuity, tool-recovery, long-term
// memory and raw tool-result text a step may carry, and whether the progress pack is forced
// to read the turn context index or stress tool recovery.
//
// Each accessor reads the environment once, at its first call from any thread, and keeps
// that value until the process ends. The parse functions take an environment snapshot so
// that they can be tested without touching the process environment. A variable counts as
// present when it is defined with a valid UTF-8 value; the first present name of a setting
// decides, even when its value is invalid. Nothing here fails or logs.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

using EnvironmentSnapshot = std::map<std::string, std::string>;

enum class InjectMode { automatic, on, off };

// "auto", "on" or "off".
std::string_view inject_mode_name(InjectMode mode);

// The first argument when present (even empty), else the fallback; trimmed and ASCII
// lower-cased: "on"/"true"/"always" give on, "off"/"false"/"never"/"disabled" give off,
// anything else (and neither present) gives automatic.
InjectMode parse_inject_mode(std::optional<std::string_view> first, std::optional<std::string_view> fallback);

inline constexpr std::uint64_t kDefaultToolRecoveryMaxChars = 2200;
inline constexpr std::uint64_t kDefaultContinuityMaxChars = 2600;
inline constexpr std::uint64_t kDefaultToolResultRawContextMaxChars = 32000;

// A count setting's value: trimmed, an optional "+" and ASCII digits that fit 64 bits, at
// least `floor`; anything else (no value included) gives nothing.
std::optional<std::uint64_t> parse_count_setting(std::optional<std::string_view> value, std::uint64_t floor);

// Pure readers over a snapshot.
std::uint64_t read_tool_recovery_max_chars(const EnvironmentSnapshot& env);
std::uint64_t read_continuity_max_chars(const EnvironmentSnapshot& env);
std::optional<std::uint64_t> read_memory_context_max_chars(const EnvironmentSnapshot& env);
std::uint64_t read_tool_result_raw_context_max_chars(const EnvironmentSnapshot& env);
InjectMode read_tool_recovery_inject_mode(const EnvironmentSnapshot& env);
InjectMode read_continuity_inject_mode(const EnvironmentSnapshot& env);

// Process-wide values, read from the environment at first use.
std::uint64_t tool_recovery_max_chars();
std::uint64_t continuity_max_chars();
std::optional<std::uint64_t> memory_context_max_chars();
std::uint64_t tool_result_raw_context_max_chars();
InjectMode tool_recovery_inject_mode();
InjectMode continuity_inject_mode();

}  // namespace halvet
