#pragma once
// The process-wide cache of the hub catalogue: one slot holding the last list fetched, with
// the hub base URL it was fetched for and the monotonic time it was stored. One mutex
// guards the slot and is never held across a request: two callers that miss together both
// fetch, and the one that stores last wins. C++ mutexes do not poison, so the
// lock-poisoned texts of the cache have no path here.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "hub/hub_skill_client.h"
#include "infra/result.h"
#include "skills/hub_skill_state.h"

namespace halvet {

// An entry is reused while less than this many whole seconds old.
inline constexpr long long kHubCacheMaxAgeSeconds = 1799;

// The cached list when it was stored for the current hub base URL at most 1799 whole
// seconds ago (monotonic clock), else fetch_hub_skill_list. Fails with hub_base_url's text
// before anything else.
Result<std::vector<HubSkillRemoteItem>> list_hub_skills_cached(const HubHttpClient& client, std::stop_token stop = {});
// The cached list for the current hub base URL whatever its age; none when the slot is
// empty or holds another key. Never touches the network.
Result<std::optional<std::vector<HubSkillRemoteItem>>> peek_hub_skill_cache();
// Empties the slot (the region switch calls it).
void clear_hub_skill_cache();
// Replaces the slot's entry, stamped now (fetch_hub_skill_list calls it on success).
void store_hub_skill_cache(const std::string& key, const std::vector<HubSkillRemoteItem>& items);

}  // namespace halvet
