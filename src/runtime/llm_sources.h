#pragma once
// Connects the model configuration loader (infra/llm/llm_config.h) to what it reads from
// this layer: the selected service region, the search-service credentials and the user's
// own endpoint from the preferences.
#include <optional>

#include "infra/llm/llm_config.h"
#include "runtime/prefs.h"

namespace halvet {

// The user's endpoint and key as the preferences hold them; none without preferences or
// without an endpoint.
std::optional<LlmUserEndpoint> llm_user_endpoint(const std::optional<UserPreferences>& prefs);

// Installs the loader's sources: the selected region's name, gateway base URL and key and
// the two credential slots, read at each load; and the user's endpoint from the
// preferences loaded at each request (a load failure counts as no preferences).
void install_llm_config_sources();

}  // namespace halvet
