#pragma once
// The update steps: the check task, the download it goes on to, and the install the
// "apply" command asks for. They change the record only through app/app_update_state.h.
#include <stop_token>
#include <string>

#include "app/app_update_state.h"
#include "app/app_updates/updater.h"
#include "infra/result.h"

namespace halvet {

// The selected region's manifest URL with the platform key in place of the placeholder.
std::string update_endpoint_for_selected_region();

// The updater for the selected region, from the state's settings and the running version.
Result<Updater> build_region_updater(const UpdateContext& ctx);

// Checks, and downloads a newer release in the same task. Every branch logs before its
// transition.
void run_update_check(const UpdateContext& ctx, std::stop_token stop);
void download_update(const UpdateContext& ctx, const UpdateDescriptor& update, std::stop_token stop);

// The held archive to the updater. On this platform the install always fails, which puts
// the record in "error" with the classified text and answers that text; the release and
// archive stay held.
Status install_ready_update(const UpdateContext& ctx);

}  // namespace halvet
