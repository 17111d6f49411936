#pragma once
// The control-plane broadcast every successful skill mutation ends with, so that the front
// end's view of the skills is current. The control plane lies above the tools, so it fills
// the slot at start-up; until then (and in tests that install nothing) the broadcast does
// nothing. A failing broadcast is the control plane's to log: callers see no result.
#include <functional>

#include "infra/hook_slot.h"

namespace halvet {

namespace shell {
class App;
}

using ControlPlaneBroadcast = std::function<void(const shell::App* app)>;

// Empty by default.
HookSlot<ControlPlaneBroadcast>& control_plane_broadcaster();

// Calls the installed broadcast with the application context and returns once it has
// finished; nothing when the slot is empty.
void broadcast_control_plane_update(const shell::App* app);

}  // namespace halvet
