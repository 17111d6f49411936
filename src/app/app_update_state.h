#pragma once
// The update state machine's record, behind one lock.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "infra/result.h"

namespace halvet {

struct AppUpdateSnapshot {
  bool enabled = true;
  std::string phase = "idle";
  std::string current_version;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> download_size;
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::string> error;
  std::optional<std::string> last_checked_at;
};

struct AppUpdateRuntimeState {
  std::mutex mutex;
  AppUpdateSnapshot snapshot;
  bool has_downloaded_update = false;
};

// Brings the record up to date with the running version and copies it.
Result<AppUpdateSnapshot> app_update_state_snapshot(AppUpdateRuntimeState& state, std::string_view running_version);

}  // namespace halvet
