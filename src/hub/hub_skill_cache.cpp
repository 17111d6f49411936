/*
 * Serves the hub catalogue from memory while the slot's key equals the current hub base URL, so a
 * changed base URL turns the old list into a miss even without a clear. A miss in
 * list_hub_skills_cached goes to fetch_hub_skill_list, which stores its result back here on
 * success. The base URL is resolved before either lookup touches the slot, so an invalid address
 * fails even when a list is cached.
 */
#include "hub/hub_skill_cache.h"

#include <mutex>
#include <utility>

#include "infra/time.h"

namespace halvet {

namespace {

struct HubSkillCacheEntry {
  std::string key;
  std::vector<HubSkillRemoteItem> items;
  MonoTime fetched_at;
};

struct HubSkillCacheSlot {
  std::mutex mutex;
  std::optional<HubSkillCacheEntry> entry;
};

HubSkillCacheSlot& hub_cache_slot() {
  static HubSkillCacheSlot slot;
  return slot;
}

}  // namespace

Result<std::vector<HubSkillRemoteItem>> list_hub_skills_cached(const HubHttpClient& client, std::stop_token stop) {
  Result<std::string> key = hub_base_url();
  if (!key) return fail(std::move(key.error()));
  {
    // The lock must end with this block: the fetch below stores through store_hub_skill_cache,
    // which takes the same non-recursive mutex and would deadlock.
    HubSkillCacheSlot& slot = hub_cache_slot();
    std::lock_guard lock(slot.mutex);
    // Age is cut to whole seconds: 1,799,999 ms gives 1799 and is served, 1,800,000 ms gives 1800
    // and is fetched again.
    if (slot.entry && slot.entry->key == *key &&
        static_cast<long long>(elapsed_ms_since(slot.entry->fetched_at) / 1000) <= kHubCacheMaxAgeSeconds) {
      return slot.entry->items;
    }
  }
  return fetch_hub_skill_list(client, *key, std::move(stop));
}

Result<std::optional<std::vector<HubSkillRemoteItem>>> peek_hub_skill_cache() {
  Result<std::string> key = hub_base_url();
  if (!key) return fail(std::move(key.error()));
  HubSkillCacheSlot& slot = hub_cache_slot();
  std::lock_guard lock(slot.mutex);
  if (slot.entry && slot.entry->key == *key) return std::optional(slot.entry->items);
  return std::optional<std::vector<HubSkillRemoteItem>>();
}

void clear_hub_skill_cache() {
  HubSkillCacheSlot& slot = hub_cache_slot();
  std::lock_guard lock(slot.mutex);
  slot.entry.reset();
}

void store_hub_skill_cache(const std::string& key, const std::vector<HubSkillRemoteItem>& items) {
  // The list is copied before the lock is taken, so other callers wait only for the move.
  HubSkillCacheEntry entry{key, items, mono_now()};
  HubSkillCacheSlot& slot = hub_cache_slot();
  std::lock_guard lock(slot.mutex);
  slot.entry = std::move(entry);
}

}  // namespace halvet
