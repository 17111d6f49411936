/*
 * Cuts the entries of a skills listing down to a fixed choice of keys, through one helper shared
 * by both kinds of entry.
 */
#include "skills/skill_entries.h"

#include <initializer_list>
#include <string>
#include <string_view>

namespace halvet {

namespace {

std::optional<Json> copy_present(const Json& entry, std::initializer_list<std::string_view> keys) {
  if (!entry.is_object()) return std::nullopt;
  Json out = Json::object();
  for (std::string_view key : keys) {
    const Json* value = json_member(entry, key);
    // Null counts as missing, but false, 0 and an empty string are kept, so "loaded": false stays
    // in the summary.
    if (value != nullptr && !value->is_null()) out[std::string(key)] = *value;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Json> summarize_skill_list_entry(const Json& entry) {
  return copy_present(entry, {"name", "source", "status", "loaded", "can_disable", "can_delete", "can_export"});
}

std::optional<Json> summarize_skill_conflict_entry(const Json& entry) {
  return copy_present(entry, {"name", "winner_source", "shadowed_source", "reason"});
}

}  // namespace halvet
