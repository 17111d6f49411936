#pragma once
// Where each script written in a session came from, and the cleaning rules every stored
// list of those records obeys.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/path_handles.h"

namespace halvet {

enum class ScriptProvenanceKind {
  official_skill_source,
  agent_authored,
  user_managed_skill_source,
  user_uploaded,
  user_selected_existing,
  tool_materialized,
  unknown,
};

template <>
struct JsonEnumNames<ScriptProvenanceKind> {
  static constexpr std::string_view names[] = {"official_skill_source", "agent_authored",
                                               "user_managed_skill_source", "user_uploaded",
                                               "user_selected_existing", "tool_materialized",
                                               "unknown"};
};

// official_skill_source and agent_authored.
bool is_trusted_script_provenance_kind(ScriptProvenanceKind kind);

struct SessionScriptProvenanceRecord {
  std::string path;
  ScriptProvenanceKind kind = ScriptProvenanceKind::unknown;
  std::string content_sha256;
  std::uint64_t updated_at = 0;
  std::optional<std::string> derived_from;
  std::optional<PathHandleKind> source_handle_kind;
  bool has_untrusted_origin = false;

  // path, kind, content_sha256 and updated_at are required; object or seven-element array.
  static Result<SessionScriptProvenanceRecord> from_json(const Json& value);
  // All seven keys; absent optionals as null.
  OrderedJson to_json() const;
  bool operator==(const SessionScriptProvenanceRecord&) const = default;
};

// Trims path, hash and derived_from; drops blank paths and hashes; forces
// has_untrusted_origin for untrusted kinds; one record per path (the newest updated_at,
// the later one on a tie); sorted by path.
std::vector<SessionScriptProvenanceRecord> normalize_script_provenance(
    std::vector<SessionScriptProvenanceRecord> records);

}  // namespace halvet
