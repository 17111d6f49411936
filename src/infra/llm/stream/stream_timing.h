#pragma once
// How long the streamed model call waits: the chunk timeouts before and after the first
// payload and the heartbeat interval, read from the environment in whole seconds before
// every wait, and the timing source the call consults (tests give milliseconds).
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

namespace halvet {

// One clamped timing variable read under a primary name and an alias.
struct StreamTimingSetting {
  std::string_view primary;
  std::string_view alias;  // empty: none
  std::uint32_t default_secs;
  std::uint32_t min_secs;
  std::uint32_t max_secs;
  std::string_view label;
};

inline constexpr StreamTimingSetting kInitialChunkTimeout{
    "LLM_INITIAL_STREAM_CHUNK_TIMEOUT_SECS", "INITIAL_STREAM_CHUNK_TIMEOUT_SECS", 90, 30, 600,
    "initial stream chunk timeout seconds"};
inline constexpr StreamTimingSetting kFollowupChunkTimeout{
    "LLM_FOLLOWUP_STREAM_CHUNK_TIMEOUT_SECS", "FOLLOWUP_STREAM_CHUNK_TIMEOUT_SECS", 120, 60, 3600,
    "followup stream chunk timeout seconds"};
inline constexpr StreamTimingSetting kHeartbeatInterval{
    "LLM_STREAM_PROGRESS_HEARTBEAT_INTERVAL_SECS", "", 15, 5, 60, "stream progress heartbeat interval seconds"};

// The setting's value clamped to its range; unset or blank gives the default silently.
// An invalid value gives the default and one WARN event `api.stream_config` per call
// (label, status "invalid_env_fallback", reason cut to 160 characters, default).
std::uint64_t stream_chunk_timeout_secs(std::string_view primary, std::string_view alias,
                                        std::uint32_t default_secs, std::uint32_t min_secs,
                                        std::uint32_t max_secs, std::string_view label);
std::uint64_t stream_timing_secs(const StreamTimingSetting& setting);
// The heartbeat interval in whole seconds (5 to 60, default 15).
std::uint64_t stream_heartbeat_interval_secs();

// What the streamed call asks before every wait.
struct StreamTiming {
  // The chunk timeout; `saw_payload` selects the follow-up setting.
  std::function<std::chrono::milliseconds(bool saw_payload)> chunk_timeout;
  std::function<std::chrono::milliseconds()> heartbeat_interval;
};

// The environment readers above, in seconds.
StreamTiming environment_stream_timing();

}  // namespace halvet
