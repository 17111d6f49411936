/*
 * Sends the usage events of a chat turn and drops skills that should not stay loaded in a session.
 * Both event functions start from the shared model fields, add their own, and send only if the
 * services supply a track_event callback. The unload functions look up loaded names in the skill
 * store, gather the matches, and then remove them from the session runtime that the caller passes
 * in.
 */
#include "chat/turn/turn_telemetry.h"

#include <nlohmann/json.hpp>

#include "chat/tool_calls/tool_completion.h"
#include "infra/text.h"
#include "runtime/session/loaded_skills.h"

namespace halvet {
namespace {

std::optional<std::string> telemetry_session(std::string_view session_id) {
  // A blank id such as "  " becomes no session at all; any other id is passed on untrimmed.
  if (trim(session_id).empty()) return std::nullopt;
  return std::string(session_id);
}

}  // namespace

void track_chat_completed(const TurnServices& services, std::string_view session_id, const LlmConfig& config,
                          const std::optional<std::string>& requested_model_id, std::uint64_t step,
                          std::uint64_t duration_ms) {
  Json properties = model_event_fields(config.chat.model, requested_model_id);
  properties["step"] = step;
  properties["dur_ms"] = duration_ms;
  if (services.track_event) services.track_event("chat.completed", telemetry_session(session_id), std::move(properties));
}

void track_skill_used(const TurnServices& services, std::string_view session_id, const LlmConfig& config,
                      const std::optional<std::string>& requested_model_id, const SkillStoreView* store,
                      const LiveSessionRuntime& runtime) {
  if (!runtime.active_skill) return;
  Json properties = model_event_fields(config.chat.model, requested_model_id);
  properties["skill_name"] = *runtime.active_skill;
  properties["usage_mode"] = "active";
  // A missing store and a name the store doesn't know both give null, and both are reported with
  // source "unknown".
  const SkillStoreRecord* record = store ? store->find(*runtime.active_skill) : nullptr;
  if (record) {
    properties["source"] = record->origin == SkillOrigin::user ? "user" : "official";
    if (record->author && !trim(*record->author).empty()) properties["skill_author"] = *record->author;
  } else {
    properties["source"] = "unknown";
  }
  if (services.track_event) services.track_event("skill.used", telemetry_session(session_id), std::move(properties));
}

bool is_system_skill(const SkillStoreView& store, std::string_view name) {
  const SkillStoreRecord* record = store.find(name);
  return record && is_system_skill_record(*record);
}

std::vector<std::string> collect_system_skill_names(const SkillStoreView& store, const LiveSessionRuntime& runtime) {
  std::vector<std::string> names;
  // Copies the names out, so the caller can unload skills without changing the set it is walking.
  for (const std::string& name : runtime.loaded_skills)
    if (is_system_skill(store, name)) names.push_back(name);
  return names;
}

void unload_system_skills(const SkillStoreView* store, LiveSessionRuntime& runtime) {
  if (!store) return;
  for (const std::string& name : collect_system_skill_names(*store, runtime)) unload_skill_from_session(runtime, name);
}

void unload_disabled_session_skills(const SkillStoreView* store, LiveSessionRuntime& runtime) {
  if (!store) return;
  std::vector<std::string> names;
  for (const std::string& name : runtime.loaded_skills)
    if (const SkillStoreRecord* record = store->find(name); record && record->disabled) names.push_back(name);
  // Unloading waits for this second loop, since removing names during the first could invalidate
  // its iterator.
  for (const std::string& name : names) unload_skill_from_session(runtime, name);
}

}  // namespace halvet
