#pragma once
// The turn's telemetry events ("chat.started", "chat.completed", "skill.used") and the
// start-of-turn unloading of system and disabled skills from a session.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/turn_services.h"
#include "skills/skill_store_view.h"
#include "infra/json.h"
#include "infra/llm/llm_config.h"
#include "runtime/session/live_session.h"

namespace halvet {

// Sends "chat.completed" with the model fields, "step" and "dur_ms".
void track_chat_completed(const TurnServices& services, std::string_view session_id, const LlmConfig& config,
                          const std::optional<std::string>& requested_model_id, std::uint64_t step,
                          std::uint64_t duration_ms);

// Sends "skill.used" when the session has an active skill: "skill_name", "usage_mode"
// "active", "source" ("user", "official", or "unknown" when there is no store or the skill
// is not in it) and "skill_author" when the store gives a non-blank author.
void track_skill_used(const TurnServices& services, std::string_view session_id, const LlmConfig& config,
                      const std::optional<std::string>& requested_model_id, const SkillStoreView* store,
                      const LiveSessionRuntime& runtime);

// Whether the store holds `name` as a system skill (never a user skill).
bool is_system_skill(const SkillStoreView& store, std::string_view name);
// The loaded skills (ascending) that the store reports as system skills.
std::vector<std::string> collect_system_skill_names(const SkillStoreView& store, const LiveSessionRuntime& runtime);
// Unloads each of them; nothing without a store.
void unload_system_skills(const SkillStoreView* store, LiveSessionRuntime& runtime);
// Unloads each loaded skill the store reports as disabled; skills it does not know stay.
void unload_disabled_session_skills(const SkillStoreView* store, LiveSessionRuntime& runtime);

}  // namespace halvet
