/*
 * Turns a session continuity snapshot into the JSON object that is handed on.
 * serialize_continuity_snapshot builds the object section by section with the smaller converters,
 * then has the whole result checked as text before returning it. Empty strings and lists that go
 * through the two put helpers leave no key behind, while directly assigned members appear even
 * when empty. A reader must therefore take a missing key as "nothing to tell", not as an error.
 */
#include "chat/progress_pack/continuity_snapshot.h"

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

void put_if_not_empty(Json& out, const char* key, const std::string& text) {
  if (!text.empty()) out[key] = text;
}

void put_list_if_not_empty(Json& out, const char* key, const std::vector<std::string>& items) {
  if (!items.empty()) out[key] = items;
}

}  // namespace

Json mission_snapshot_json(const MissionSnapshot& mission) {
  Json out = Json::object();
  // Objective and revision are written unconditionally, so a mission object has both keys even
  // with an empty objective or revision 0.
  out["objective"] = mission.objective;
  put_if_not_empty(out, "latest_intent", mission.latest_intent);
  put_if_not_empty(out, "status", mission.status);
  put_if_not_empty(out, "current_focus", mission.current_focus);
  out["revision"] = mission.revision;
  return out;
}

Json settled_snapshot_json(const SettledSnapshot& settled) {
  Json out = Json::object();
  put_list_if_not_empty(out, "confirmed_decisions", settled.confirmed_decisions);
  put_list_if_not_empty(out, "durable_constraints", settled.durable_constraints);
  return out;
}

Json recovery_section_json(const RecentToolRecoverySection& section) {
  Json out = Json::object();
  if (section.request_id) out["request_id"] = *section.request_id;
  // Written even when empty: a snapshot without recovery gives {"entries":[]}, with no request_id.
  out["entries"] = section.entries;
  return out;
}

Json recovery_artifact_json(const RecoveryArtifactEntry& entry) {
  Json out = Json::object();
  out["handle"] = entry.handle;
  out["kind"] = entry.kind;
  if (entry.path) out["path"] = *entry.path;
  out["recoverability"] = entry.recoverability;
  if (entry.structured_data_source) {
    out["structured_data_source"] = Json{{"kind", entry.structured_data_source->kind},
                                         {"preferred_use", entry.structured_data_source->preferred_use},
                                         {"scope_note", entry.structured_data_source->scope_note}};
  }
  if (entry.provenance) out["provenance"] = *entry.provenance;
  return out;
}

Json skill_resource_state_json(const SkillResourceState& state) {
  Json out = Json::object();
  out["skill_name"] = state.skill_name;
  out["resource_id"] = state.resource_id;
  out["status"] = std::string(json_enum_name(state.status));
  if (state.content_sha256) out["content_sha256"] = *state.content_sha256;
  out["updated_at"] = state.updated_at;
  return out;
}

Result<Json> serialize_continuity_snapshot(const SessionContinuitySnapshot& snapshot) {
  Json out = Json::object();
  out["mode"] = snapshot.mode;
  out["emphasis"] = snapshot.emphasis;
  if (snapshot.mission) out["mission"] = mission_snapshot_json(*snapshot.mission);
  put_list_if_not_empty(out, "next_actions", snapshot.next_actions);
  put_list_if_not_empty(out, "blockers", snapshot.blockers);
  out["recent_tool_recovery"] = recovery_section_json(snapshot.recent_tool_recovery);
  out["task_breadcrumbs"] = snapshot.task_breadcrumbs;
  out["key_refs"] = snapshot.key_refs;
  // The list is built only when there is something to put in it, so an empty one leaves no
  // "resources" key; the artifacts below follow the same rule.
  if (!snapshot.resources.empty()) {
    Json list = Json::array();
    for (const SkillResourceState& s : snapshot.resources) list.push_back(skill_resource_state_json(s));
    out["resources"] = std::move(list);
  }
  if (!snapshot.recovery_artifacts.empty()) {
    Json list = Json::array();
    for (const RecoveryArtifactEntry& e : snapshot.recovery_artifacts) list.push_back(recovery_artifact_json(e));
    out["recovery_artifacts"] = std::move(list);
  }
  if (snapshot.settled) out["settled"] = settled_snapshot_json(*snapshot.settled);
  // The checked text itself is dropped; only its success matters here. The check comes last so
  // that it covers the strings of every section, and on failure the error is passed on instead of
  // a partial object.
  if (Result<std::string> checked = checked_json_text(out); !checked) return fail(std::move(checked.error()));
  return out;
}

}  // namespace halvet
