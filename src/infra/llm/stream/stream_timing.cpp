/*
 * Turns timing settings into wait lengths: a variable is read from the environment, replaced by
 * its default if invalid, and clamped to its range. The callbacks built at the end keep no value,
 * so each call reads the environment again.
 */
#include "infra/llm/stream/stream_timing.h"

#include <algorithm>

#include "infra/llm/llm_config.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

// With the initial timeout's range of 30 to 600, a value of 10 gives 30 and 1000 gives 600. The
// fallback for an invalid value is returned without clamping, so default_secs must itself lie in
// the range.
std::uint64_t stream_chunk_timeout_secs(std::string_view primary, std::string_view alias,
                                        std::uint32_t default_secs, std::uint32_t min_secs,
                                        std::uint32_t max_secs, std::string_view label) {
  auto value = alias.empty() ? read_env_u32(primary, default_secs, label)
                             : read_env_u32_with_alias(primary, alias, default_secs, label);
  if (!value) {
    emit_log_event(kLogWarn, "api.stream_config",
                   nlohmann::json{{"label", std::string(label)},
                                  {"status", "invalid_env_fallback"},
                                  {"reason", truncate_with_marker(value.error(), 160)},
                                  {"default", default_secs}});
    return default_secs;
  }
  return std::clamp(*value, min_secs, max_secs);
}

std::uint64_t stream_timing_secs(const StreamTimingSetting& s) {
  return stream_chunk_timeout_secs(s.primary, s.alias, s.default_secs, s.min_secs, s.max_secs, s.label);
}

std::uint64_t stream_heartbeat_interval_secs() { return stream_timing_secs(kHeartbeatInterval); }

StreamTiming environment_stream_timing() {
  using std::chrono::seconds;
  return StreamTiming{
      [](bool saw_payload) {
        // With nothing set, this gives 90 seconds before the first payload and 120 after it.
        const auto secs = stream_timing_secs(saw_payload ? kFollowupChunkTimeout : kInitialChunkTimeout);
        return std::chrono::milliseconds(seconds(secs));
      },
      [] { return std::chrono::milliseconds(seconds(stream_heartbeat_interval_secs())); }};
}

}  // namespace halvet
