#include "tools/results/path_references.h"

#include "infra/text.h"
#include "infra/tool_result/result_digest.h"
#include "tools/results/session_path_handle.h"

namespace halvet {

std::optional<std::string> least_path_reference(const LiveSessionRuntime& session, std::span<const std::string> paths,
                                                std::span<const std::string> path_handles,
                                                std::span<const std::string> handle_paths) {
  std::optional<std::string> least;
  const auto offer = [&](std::string_view text) {
    auto kept = path_reference_text(text);
    if (kept && (!least || *kept < *least)) least = std::move(kept);
  };
  SessionPathHandleIndex index(session);
  for (auto list : {paths, handle_paths}) {
    for (const std::string& path : list) {
      if (auto handle = index.handle_for(path)) offer(*handle);
    }
  }
  for (const std::string& handle : path_handles) offer(handle);
  return least;
}

std::vector<HandleRootRow> handle_root_rows(const PathHandleTable& table, bool hide_paths) {
  std::vector<HandleRootRow> rows;
  for (const auto& [handle, entry] : table.path_handles) {
    std::string kind;
    switch (entry.kind) {
      case PathHandleKind::session: kind = "session"; break;
      case PathHandleKind::mounted_folder: kind = "mounted_folder"; break;
      case PathHandleKind::skill_workspace:
        if (handle.starts_with("@skillws:")) kind = "skill_workspace";
        break;
      case PathHandleKind::skill:
        if (handle.starts_with("@skillfs:")) kind = "skill";
        break;
      default: break;
    }
    if (kind.empty()) continue;
    HandleRootRow row{handle, std::move(kind), entry.expires_with_turn ? "hot_handle" : "durable_path", std::nullopt};
    if (!hide_paths) row.path = sanitize_utf8(entry.resolved_path.string());
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<SkillResourceStateRow> skill_resource_state_rows(
    const std::unordered_map<std::string, SkillResourceState>& states) {
  std::vector<SkillResourceStateRow> rows;
  rows.reserve(states.size());
  for (const auto& [key, state] : states) {
    rows.push_back({state.skill_name, state.resource_id, std::string(json_enum_name(state.status)),
                    state.content_sha256, state.updated_at});
  }
  return rows;
}

}  // namespace halvet
