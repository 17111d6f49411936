#include "tools/skills/skill_resources.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/llm/stream/sse.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "skills/skill_names.h"
#include "skills/skill_paths.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdInvalid = "SKILL_RESOURCE_ID_INVALID: ";

}  // namespace

std::string format_skill_resource_id(std::string_view skill, std::string_view kind, std::string_view path) {
  std::string_view prefix;
  if (kind == "asset") prefix = "assets/";
  if (kind == "script") prefix = "scripts/";
  if (kind == "reference") prefix = "references/";
  if (!prefix.empty() && starts_with(path, prefix)) path.remove_prefix(prefix.size());
  return concat(skill, ":", kind, ":", path);
}

Result<ResolvedSkillResource> resolve_skill_resource_id(const SkillManager& store,
                                                        const std::set<std::string>& loaded_skills,
                                                        std::string_view resource_id) {
  const std::string_view text = trim(resource_id);
  const std::size_t first = text.find(':');
  const std::string_view skill = trim(text.substr(0, first));
  if (skill.empty()) return fail("SKILL_RESOURCE_ID_REQUIRED: resource_id is required");
  std::string_view kind;
  std::string_view suffix;
  if (first != std::string_view::npos) {
    const std::string_view rest = text.substr(first + 1);
    const std::size_t second = rest.find(':');
    kind = trim(rest.substr(0, second));
    if (second != std::string_view::npos) suffix = trim(rest.substr(second + 1));
  }
  if (kind.empty() || suffix.empty()) return fail(concat(kIdInvalid, "expected <skill>:<kind>:<path>"));
  if (!is_valid_skill_name(skill)) return fail("INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'");
  if (!loaded_skills.contains(std::string(skill)))
    return fail(concat("SKILL_NOT_LOADED: read_resource requires skill '", skill,
                       "' to be loaded with skills.load first"));
  suffix = trim(suffix);
  while (!suffix.empty() && suffix.front() == '/') suffix.remove_prefix(1);
  if (suffix.empty()) return fail(concat(kIdInvalid, "resource_id suffix is required"));
  // Both separators split; a leading "\" is a root and a component ending in ":" after a
  // drive letter (or holding one, as "a:b.png") is a drive form, both traversal here.
  fs::path normalized;
  std::size_t start = 0;
  bool first_component = true;
  while (start <= suffix.size()) {
    std::size_t stop = start;
    while (stop < suffix.size() && !is_skill_path_separator(suffix[stop])) ++stop;
    const std::string_view part = suffix.substr(start, stop - start);
    const bool leading_root = first_component && part.empty() && stop < suffix.size();
    start = stop + 1;
    const bool drive = first_component && part.size() >= 2 && std::isalpha(static_cast<unsigned char>(part[0])) &&
                       part[1] == ':';
    first_component = false;
    if (leading_root) return fail(concat(kIdInvalid, "resource_id suffix must not contain traversal"));
    if (drive && part.size() == 2 && stop < suffix.size())
      return fail(concat(kIdInvalid, "resource_id suffix must be relative"));
    if (part == ".." || drive) return fail(concat(kIdInvalid, "resource_id suffix must not contain traversal"));
    if (part.empty() || part == ".") continue;
    normalized /= std::string(part);
  }
  fs::path relative;
  if (kind == "skill_md" || kind == "manifest") {
    const std::string_view file = kind == "skill_md" ? "SKILL.md" : "skill.manifest.json";
    if (normalized != fs::path(file))
      return fail(concat(kIdInvalid, kind, " resource suffix must be '", file, "'"));
    relative = file;
  } else if (kind == "reference" || kind == "asset" || kind == "script") {
    const std::string_view folder = kind == "reference" ? "references" : kind == "asset" ? "assets" : "scripts";
    relative = fs::path(std::string(folder)) / normalized;
    if (normalized.empty()) relative = fs::path(std::string(folder));
  } else {
    return fail(concat("SKILL_RESOURCE_KIND_INVALID: unsupported resource kind '", kind, "'"));
  }
  if (Result<SkillPathKind> ok_kind = check_skill_file_target(relative, SkillFileMode::sidebar_read); !ok_kind)
    return fail(std::move(ok_kind.error()));
  const std::string slash = path_to_slash_string(relative);
  ResolvedSkillResource out{std::string(skill), std::string(kind), format_skill_resource_id(skill, kind, slash),
                            relative, concat(skillfs_handle(skill), "/", slash), {}};
  const std::map<std::string, SkillRecord> skills = scan_skills(store);
  const auto found = skills.find(out.skill_name);
  if (found == skills.end()) {
    std::string names;
    for (const auto& [name, record] : skills)
      if (!record.system) names += (names.empty() ? "" : ", ") + name;
    return fail(concat("SKILL_NOT_FOUND: ", skill, ". Available: ", names));
  }
  if (found->second.system) return fail(skill_system_capability_text(skill));
  if (found->second.disabled)
    return fail(concat("SKILL_DISABLED: '", skill, "'. Use skills action='enable' to reactivate."));
  out.absolute_path = found->second.dir / relative;
  if (!is_regular_file_followed(out.absolute_path))
    return fail(concat("SKILL_RESOURCE_NOT_FOUND: '", out.resource_id, "' resolved to missing bundled resource '",
                       out.absolute_path.string(), "'"));
  // A link may point anywhere: what is read or copied is the resolved file, and only inside.
  Result<fs::path> inside = resolve_file_within_skill_root(found->second.dir, relative);
  if (!inside) return fail(std::move(inside.error()));
  out.absolute_path = std::move(*inside);
  return out;
}

std::vector<OrderedJson> build_reference_descriptors(const std::vector<std::string>& paths, std::string_view base_handle,
                                                     std::string_view folder, std::string_view skill_name) {
  std::vector<OrderedJson> out;
  for (const std::string& path : paths) {
    OrderedJson d = OrderedJson::object();
    d["name"] = path;
    d["path_ref"] = concat(base_handle, "/", path);
    if (folder == "references") {
      OrderedJson read = OrderedJson::object();
      read["action"] = "read_resource";
      read["resource_id"] = format_skill_resource_id(skill_name, "reference", path);
      d["read_action"] = std::move(read);
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::string> filter_unprovided_referenced_paths(const std::vector<std::string>& referenced,
                                                            const std::set<std::string>& written,
                                                            const std::vector<std::string>& removed) {
  std::vector<std::string> out;
  for (const std::string& raw : referenced) {
    std::optional<std::string> path = normalize_slash_path(raw);
    if (!path || *path == "SKILL.md" || *path == "skill.manifest.json" || written.contains(*path)) continue;
    if (std::any_of(removed.begin(), removed.end(), [&](const std::string& r) { return same_normalized_path(r, *path); }))
      continue;
    out.push_back(std::move(*path));
  }
  return out;
}

void record_skill_resource_state(LiveSessionRuntime& runtime, std::string_view skill_name,
                                 std::string_view resource_id, std::string_view content_sha256,
                                 std::uint64_t updated_at, SkillResourceStatus status) {
  const std::string skill(trim(skill_name));
  const std::string id(trim(resource_id));
  const std::string digest(trim(content_sha256));
  if (skill.empty() || id.empty() || digest.empty()) return;
  runtime.skill_resource_states[concat(skill, "::", id)] = SkillResourceState{skill, id, status, digest, updated_at};
}

Result<OrderedJson> read_skill_resource(const SkillManager& store, LiveSessionRuntime& runtime,
                                        std::string_view resource_id) {
  Result<ResolvedSkillResource> r = resolve_skill_resource_id(store, runtime.loaded_skills, resource_id);
  if (!r) return fail(std::move(r.error()));
  auto read_failed = [&](std::string_view cause) {
    return fail(concat("SKILL_RESOURCE_READ_FAILED: failed to read '", r->absolute_path.string(), "' as UTF-8 text: ",
                       cause));
  };
  Result<std::string> bytes = read_file_bytes(r->absolute_path);
  if (!bytes) return read_failed(bytes.error());
  if (std::optional<Utf8Fault> fault = find_utf8_fault(*bytes)) return read_failed(fault->description);
  const std::string digest = sha256_hex(*bytes);
  const std::uint64_t chars = scalar_count(*bytes);
  const std::string slash = path_to_slash_string(r->relative_path);
  OrderedJson out = OrderedJson::object();
  out["success"] = true;
  out["action"] = "read_resource";
  out["tool_action"] = "read_resource";
  out["status"] = "ready";
  out["skill"] = r->skill_name;
  out["resource_id"] = r->resource_id;
  out["kind"] = r->kind;
  out["path"] = slash;
  out["path_ref"] = r->path_ref;
  out["content"] = *bytes;
  out["content_chars"] = chars;
  out["content_sha256"] = digest;
  runtime.skill_content_entries[r->resource_id] = SkillContentEntry{std::move(*bytes), digest, chars};
  if (r->kind == "reference")
    record_skill_resource_state(runtime, r->skill_name, r->resource_id, digest, now_epoch_ms_clamped(),
                                SkillResourceStatus::read);
  return out;
}

Result<OrderedJson> materialize_skill_resource(const SkillManager& store, LiveSessionRuntime& runtime,
                                               std::string_view resource_id, std::string_view dest_ref) {
  Result<ResolvedSkillResource> r = resolve_skill_resource_id(store, runtime.loaded_skills, resource_id);
  if (!r) return fail(std::move(r.error()));
  if (r->kind != "asset")
    return fail(concat("SKILL_RESOURCE_MATERIALIZE_UNSUPPORTED: materialize_resource only supports asset resources, got '",
                       r->kind, "'"));
  Result<fs::path> dest = resolve_path_handle(runtime, dest_ref, FsPathIntent::write);
  if (!dest) return fail(std::move(dest.error()));
  const std::string_view failed = "SKILL_RESOURCE_MATERIALIZE_FAILED: failed to ";
  if (dest->has_parent_path()) {
    if (Status s = create_dir_all(dest->parent_path()); !s)
      return fail(concat(failed, "create '", dest->parent_path().string(), "': ", s.error()));
  }
  Result<std::string> bytes = read_file_bytes(r->absolute_path);
  if (!bytes) return fail(concat(failed, "read '", r->absolute_path.string(), "': ", bytes.error()));
  if (Status s = write_file_atomic(*dest, *bytes); !s)
    return fail(concat(failed, "write '", dest->string(), "': ", s.error()));
  const std::string digest = sha256_hex(*bytes);
  record_skill_resource_state(runtime, r->skill_name, r->resource_id, digest, now_epoch_ms_clamped(),
                              SkillResourceStatus::materialized);
  OrderedJson out = OrderedJson::object();
  out["success"] = true;
  out["action"] = "materialize_resource";
  out["tool_action"] = "materialize_resource";
  out["status"] = "ready";
  out["skill"] = r->skill_name;
  out["resource_id"] = r->resource_id;
  out["kind"] = r->kind;
  out["source_path"] = path_to_slash_string(r->relative_path);
  out["source_ref"] = r->path_ref;
  out["dest_ref"] = std::string(dest_ref);
  out["absolute_dest_path"] = sanitize_utf8(dest->string());
  out["content_sha256"] = digest;
  out["bytes_written"] = bytes->size();
  return out;
}

}  // namespace halvet
