#include "tools/skills/control_plane_broadcast.h"

namespace halvet {

HookSlot<ControlPlaneBroadcast>& control_plane_broadcaster() {
  // Never destroyed: a late broadcast during shutdown still finds the slot.
  static auto* slot = new HookSlot<ControlPlaneBroadcast>;
  return *slot;
}

void broadcast_control_plane_update(const shell::App* app) {
  if (ControlPlaneBroadcast broadcast = control_plane_broadcaster().get()) broadcast(app);
}

}  // namespace halvet
