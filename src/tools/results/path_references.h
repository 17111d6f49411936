#pragma once
// The one path reference under which a stored tool result is shown: the least, in byte
// order, of the session handles of its paths and of its usable path handles.
#include <optional>
#include <span>
#include <string>

#include <cstdint>
#include <vector>

#include "runtime/session/live_session.h"

namespace halvet {

// Texts of `paths` and `handle_paths` inside the session become their "@session/..."
// handles (others are dropped); `path_handles` are taken as given; each kept when
// path_reference_text accepts it; the least in byte order, none without a candidate.
std::optional<std::string> least_path_reference(const LiveSessionRuntime& session, std::span<const std::string> paths,
                                                std::span<const std::string> path_handles,
                                                std::span<const std::string> handle_paths);

// One row of the handle_roots projection: the session root, mounted folders, skill
// workspaces ("@skillws:...") and skill sources ("@skillfs:...").
struct HandleRootRow {
  std::string handle;
  std::string kind;            // session, mounted_folder, skill_workspace, skill
  std::string recoverability;  // hot_handle for an entry that expires with the turn, else durable_path
  std::optional<std::string> path;

  bool operator==(const HandleRootRow&) const = default;
};

// The rows of the kept entries in the table's iteration order; `hide_paths` leaves every
// path out. Paths that are not valid Unicode have the bad bytes replaced.
std::vector<HandleRootRow> handle_root_rows(const PathHandleTable& table, bool hide_paths);

// One skill resource state as a row of the skill projection.
struct SkillResourceStateRow {
  std::string skill_name;
  std::string resource_id;
  std::string status;  // read or materialized
  std::optional<std::string> content_sha256;
  std::uint64_t updated_at = 0;

  bool operator==(const SkillResourceStateRow&) const = default;
};

// One row per state, in the map's iteration order (the projection sorts them).
std::vector<SkillResourceStateRow> skill_resource_state_rows(
    const std::unordered_map<std::string, SkillResourceState>& states);

}  // namespace halvet
