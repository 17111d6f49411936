#include "app/app_update_state.h"

namespace halvet {

Result<AppUpdateSnapshot> app_update_state_snapshot(AppUpdateRuntimeState& state, std::string_view running_version) {
  std::lock_guard lock(state.mutex);
  state.snapshot.current_version = std::string(running_version);
  return state.snapshot;
}

}  // namespace halvet
