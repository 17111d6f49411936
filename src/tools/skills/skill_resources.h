#pragma once
// Skill resource identifiers ("<skill>:<kind>:<path>") of loaded skills, resolved to one
// file of the skill, read whole into the session or copied to a writable handle.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "skills/skill_roots.h"

namespace halvet {

struct ResolvedSkillResource {
  std::string skill_name;
  std::string kind;                     // skill_md, manifest, reference, asset, script
  std::string resource_id;              // canonical
  std::filesystem::path relative_path;  // inside the skill folder
  std::string path_ref;                 // @skillfs:<skill>/<path>
  std::filesystem::path absolute_path;
};

// "<skill>:<kind>:<path>" with the kind's folder prefix (assets/, scripts/, references/)
// taken off the path once when it matches the kind. Not trimmed.
std::string format_skill_resource_id(std::string_view skill, std::string_view kind, std::string_view path);

// The identifier checked in order (form, skill name, loaded in this session, suffix, kind,
// the read rule of skill files) before the store is scanned for the skill and the file.
Result<ResolvedSkillResource> resolve_skill_resource_id(const SkillManager& store,
                                                        const std::set<std::string>& loaded_skills,
                                                        std::string_view resource_id);

// {name, path_ref, read_action?} per listed path; read_action only for "references".
std::vector<OrderedJson> build_reference_descriptors(const std::vector<std::string>& paths, std::string_view base_handle,
                                                     std::string_view folder, std::string_view skill_name);

// The referenced paths (normalised) that the update neither writes nor removes, SKILL.md
// and the manifest left out.
std::vector<std::string> filter_unprovided_referenced_paths(const std::vector<std::string>& referenced,
                                                            const std::set<std::string>& written,
                                                            const std::vector<std::string>& removed);

// The file whole as UTF-8 text with its digest and length, remembered in the session's
// content registry; a reference also records the state "read".
Result<OrderedJson> read_skill_resource(const SkillManager& store, LiveSessionRuntime& runtime,
                                        std::string_view resource_id);

// An asset copied byte for byte to the destination handle (resolved with write intent);
// the state "materialized" is recorded. A copy that fails leaves the destination as it was.
Result<OrderedJson> materialize_skill_resource(const SkillManager& store, LiveSessionRuntime& runtime,
                                               std::string_view resource_id, std::string_view dest_ref);

// Stores the state under "<skill>::<resource_id>"; nothing when a trimmed text is blank.
void record_skill_resource_state(LiveSessionRuntime& runtime, std::string_view skill_name,
                                 std::string_view resource_id, std::string_view content_sha256,
                                 std::uint64_t updated_at, SkillResourceStatus status);

}  // namespace halvet
