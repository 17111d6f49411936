#pragma once
// The session continuity snapshot handed to the model as the `progress_v1` context part:
// mission, open actions, blockers, the previous request's recovery entries, breadcrumbs,
// key references, skill resources, recoverable artifacts and settled items. Serialised as
// a JSON value (keys sorted at every level), optional fields and empty optional lists
// left out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/skill_resources/recovery_artifact.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/runtime_records.h"

namespace halvet {

struct MissionSnapshot {
  std::string objective;
  std::string latest_intent;  // left out when empty, as are status and current_focus
  std::string status;
  std::string current_focus;
  std::uint32_t revision = 0;
  bool operator==(const MissionSnapshot&) const = default;
};

struct SettledSnapshot {
  std::vector<std::string> confirmed_decisions;
  std::vector<std::string> durable_constraints;
  bool operator==(const SettledSnapshot&) const = default;
};

struct RecentToolRecoverySection {
  std::optional<std::string> request_id;
  std::vector<std::string> entries;
  bool operator==(const RecentToolRecoverySection&) const = default;
};

struct SessionContinuitySnapshot {
  std::string mode = "progress_v1";
  std::string emphasis = "task_continuity";
  std::optional<MissionSnapshot> mission;
  std::vector<std::string> next_actions;
  std::vector<std::string> blockers;
  RecentToolRecoverySection recent_tool_recovery;
  std::vector<std::string> task_breadcrumbs;
  std::vector<std::string> key_refs;
  std::vector<SkillResourceState> resources;
  std::vector<RecoveryArtifactEntry> recovery_artifacts;
  std::optional<SettledSnapshot> settled;
  bool operator==(const SessionContinuitySnapshot&) const = default;
};

Json mission_snapshot_json(const MissionSnapshot& mission);
Json settled_snapshot_json(const SettledSnapshot& settled);
Json recovery_section_json(const RecentToolRecoverySection& section);
Json recovery_artifact_json(const RecoveryArtifactEntry& entry);
Json skill_resource_state_json(const SkillResourceState& state);

// The snapshot as a JSON object; fails with the writer's text when a text is not valid
// UTF-8 (the part could not be sent), and the caller then leaves the part out.
Result<Json> serialize_continuity_snapshot(const SessionContinuitySnapshot& snapshot);

}  // namespace halvet
