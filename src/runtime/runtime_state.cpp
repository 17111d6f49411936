/*
 * Turns the runtime's state records into JSON text and back, and replaces the files that hold
 * them. A read goes from file text through parse_record, which parses into a small wrapper struct
 * and hands out the record inside it; the field checks sit in the from_json functions. A write
 * goes the other way: a field function builds ordered JSON, serialize prints it and replace_file
 * stores it. The two writers at the end fill their records from a workspace layout plus a sync
 * plan or a system Python runtime, and stamp them with the current time.
 */
#include "runtime/runtime_state.h"

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr JsonParseOptions kStateParse{.position_in_errors = true};

// T needs a static deserialize that answers Result<T>. A file that cannot be read ends here with
// the read error, so deserialize sees only whole texts.
template <class T>
Result<T> read_state_file(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return fail(std::move(text.error()));
  return T::deserialize(*text);
}

// Feeds both serialize and active_runtime_state_json, so a key added here appears in the file and
// in the JSON value alike. The order of the assignments is the key order of the file. A new field
// also has to be added to active_from_json, or it is lost on the next read.
OrderedJson active_fields(const ActiveRuntimeState& s) {
  OrderedJson out = OrderedJson::object();
  out["workspace_id"] = s.workspace_id;
  out["workspace_path"] = s.workspace_path;
  out["python_version"] = s.python_version;
  out["revision"] = s.revision;
  out["env_path"] = s.env_path;
  out["python_path"] = s.python_path;
  out["synced_at"] = s.synced_at;
  out["synced_dependencies"] = json_text_array<OrderedJson>(s.synced_dependencies);
  // These tests ask whether a value is present, not whether it has text: an optional holding an
  // empty string is still written.
  if (s.runtime_mode) out["runtime_mode"] = *s.runtime_mode;
  if (s.shared_env_key) out["shared_env_key"] = *s.shared_env_key;
  if (s.shared_env_path) out["shared_env_path"] = *s.shared_env_path;
  return out;
}

// Shared by serialize and workspace_runtime_manifest_json; manifest_from_json must name the same
// keys for a written manifest to read back equal.
OrderedJson manifest_fields(const WorkspaceRuntimeManifest& m) {
  return OrderedJson{{"workspace_id", m.workspace_id},
                     {"workspace_path", m.workspace_path},
                     {"python_version", m.python_version},
                     {"direct_dependencies", json_text_array<OrderedJson>(m.direct_dependencies)},
                     {"skill_dependencies", json_text_array<OrderedJson>(m.skill_dependencies)},
                     {"updated_at", m.updated_at}};
}

// Keep the chain in the struct's field order, because the array form matches fields by position.
// Files without synced_dependencies or the last three keys still load; a missing required key is
// an error.
Result<ActiveRuntimeState> active_from_json(const Json& value) {
  ActiveRuntimeState s;
  JsonObjectReader in(value, "struct ActiveRuntimeState", kPositional);
  in.required("workspace_id", s.workspace_id)
      .required("workspace_path", s.workspace_path)
      .required("python_version", s.python_version)
      .required("revision", s.revision)
      .required("env_path", s.env_path)
      .required("python_path", s.python_path)
      .required("synced_at", s.synced_at)
      .optional_not_null("synced_dependencies", s.synced_dependencies)
      .optional("runtime_mode", s.runtime_mode)
      .optional("shared_env_key", s.shared_env_key)
      .optional("shared_env_path", s.shared_env_path);
  // The chain itself is not checked step by step; finish decides whether the filled record or an
  // error comes out.
  return in.finish(std::move(s));
}

// The two dependency lists may be missing and then stay empty, while updated_at after them is
// required.
Result<WorkspaceRuntimeManifest> manifest_from_json(const Json& value) {
  WorkspaceRuntimeManifest m;
  JsonObjectReader in(value, "struct WorkspaceRuntimeManifest", kPositional);
  in.required("workspace_id", m.workspace_id)
      .required("workspace_path", m.workspace_path)
      .required("python_version", m.python_version)
      .optional_not_null("direct_dependencies", m.direct_dependencies)
      .optional_not_null("skill_dependencies", m.skill_dependencies)
      .required("updated_at", m.updated_at);
  return in.finish(std::move(m));
}

// The readers go through these wrappers so read_json can find a from_json.
struct ActiveRead {
  ActiveRuntimeState value;
  static Result<ActiveRead> from_json(const Json& v) {
    auto r = active_from_json(v);
    if (!r) return fail(std::move(r.error()));
    return ActiveRead{std::move(*r)};
  }
};
struct ManifestRead {
  WorkspaceRuntimeManifest value;
  static Result<ManifestRead> from_json(const Json& v) {
    auto r = manifest_from_json(v);
    if (!r) return fail(std::move(r.error()));
    return ManifestRead{std::move(*r)};
  }
};
// Builds the record in place, as no other function needs to read this manifest from a parsed
// value. The fingerprint and both lists may be missing, which leaves them empty.
struct SharedRead {
  SharedWorkspaceEnvManifest value;
  static Result<SharedRead> from_json(const Json& v) {
    SharedWorkspaceEnvManifest m;
    JsonObjectReader in(v, "struct SharedWorkspaceEnvManifest", kPositional);
    in.required("key", m.key)
        .required("target_triple", m.target_triple)
        .required("python_version", m.python_version)
        .required("revision", m.revision)
        .optional_not_null("dependency_fingerprint", m.dependency_fingerprint)
        .optional_not_null("requested_dependencies", m.requested_dependencies)
        .optional_not_null("package_names", m.package_names)
        .required("created_at", m.created_at);
    if (Status s = in.finish(); !s) return fail(std::move(s.error()));
    return SharedRead{std::move(m)};
  }
};
struct SharedRefRead {
  SharedWorkspaceEnvManifestRef value;
  static Result<SharedRefRead> from_json(const Json& v) {
    SharedWorkspaceEnvManifestRef m;
    JsonObjectReader in(v, "struct SharedWorkspaceEnvManifestRef", kPositional);
    // An object such as {} therefore reads successfully and leaves revision empty, so success here
    // does not mean that a revision was given.
    in.optional_not_null("revision", m.revision);
    if (Status s = in.finish(); !s) return fail(std::move(s.error()));
    return SharedRefRead{std::move(m)};
  }
};

// The result type is taken from the wrapper's value member, so ActiveRead yields
// Result<ActiveRuntimeState>. A new record type needs only a wrapper with value and from_json.
template <class Wrapper>
auto parse_record(std::string_view text) -> Result<decltype(Wrapper::value)> {
  auto r = parse_json_as<Wrapper>(text, kStateParse);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->value);
}

// The parent folder is created first, so the first write into a new workspace does not fail for
// want of it.
Status replace_file(const fs::path& path, std::string_view bytes) {
  if (Status made = create_dir_all(path.parent_path()); !made) return made;
  return write_file_atomic(path, bytes);
}

}  // namespace

// The views returned point at the constants, never into mode, so they stay valid after the
// argument is gone. " shared " gives workspace_shared, while "Shared" falls through to
// workspace_local because case counts.
std::string_view runtime_env_kind_name(const std::optional<std::string>& mode) {
  if (!mode) return kWorkspaceLocal;
  const std::string_view m = trim(*mode);
  if (m == "shared" || m == kWorkspaceShared) return kWorkspaceShared;
  if (m == "system_python" || m == kWorkspaceSystemPython) return kWorkspaceSystemPython;
  return kWorkspaceLocal;
}

Result<ActiveRuntimeState> ActiveRuntimeState::deserialize(std::string_view text) { return parse_record<ActiveRead>(text); }
std::string ActiveRuntimeState::serialize() const { return to_json_pretty(active_fields(*this)); }

Result<WorkspaceRuntimeManifest> WorkspaceRuntimeManifest::deserialize(std::string_view text) {
  return parse_record<ManifestRead>(text);
}
// Drops the error text; use deserialize where the reason for a refusal matters.
std::optional<WorkspaceRuntimeManifest> WorkspaceRuntimeManifest::from_value(const Json& value) {
  auto r = manifest_from_json(value);
  if (!r) return std::nullopt;
  return std::move(*r);
}
std::string WorkspaceRuntimeManifest::serialize() const { return to_json_pretty(manifest_fields(*this)); }

Result<SharedWorkspaceEnvManifest> SharedWorkspaceEnvManifest::deserialize(std::string_view text) {
  return parse_record<SharedRead>(text);
}
Result<SharedWorkspaceEnvManifestRef> SharedWorkspaceEnvManifestRef::deserialize(std::string_view text) {
  return parse_record<SharedRefRead>(text);
}

Json active_runtime_state_json(const ActiveRuntimeState& state) { return Json(active_fields(state)); }
Json workspace_runtime_manifest_json(const WorkspaceRuntimeManifest& manifest) { return Json(manifest_fields(manifest)); }

Result<ActiveRuntimeState> read_active_runtime_state(const fs::path& path) {
  return read_state_file<ActiveRuntimeState>(path);
}
Result<WorkspaceRuntimeManifest> read_workspace_runtime_manifest(const fs::path& path) {
  return read_state_file<WorkspaceRuntimeManifest>(path);
}

Json WorkspaceSyncPlan::to_json() const {
  return Json{{"workspace_id", layout.workspace_id},
              {"workspace_path", path_to_string_lossy(layout.workspace_path)},
              {"python_version", python_version},
              {"direct_dependencies", direct_dependencies},
              {"skill_dependencies", skill_dependencies},
              {"combined_dependencies", combined_dependencies},
              {"requirements_in_preview", requirements_in},
              {"requirements_txt_preview", requirements_txt}};
}

// Depends on the identity alone: status, paths and used_previous_runtime stay out, so the same
// build keeps its revision when it moves to another folder. Triple "t", Python "3.12", baseline
// "b", packages numpy and pandas, alias "a" and extras "e" hash the text
// "t::3.12::b::numpy|pandas::a::e". Package order changes the hash, hence the sorted list the
// identity asks for.
std::string system_runtime_revision(const SystemPythonRuntimeInfo& runtime) {
  const auto& id = runtime.identity;
  std::string packages;
  for (std::size_t i = 0; i < id.extension_packages.size(); ++i) {
    if (i > 0) packages += '|';
    packages += id.extension_packages[i];
  }
  return "system-" + sha256_hex12(id.triple + "::" + id.python_version + "::" + id.baseline_revision + "::" + packages +
                                  "::" + id.import_alias_revision + "::" + id.extras_registry_revision);
}

// Stops at the first failure. Each file is replaced atomically, but the three are not one
// transaction: if requirements.in cannot be written, the new manifest.json is already in place.
Status write_workspace_runtime_manifest(const WorkspaceRuntimeLayout& layout, const WorkspaceSyncPlan& plan,
                                        std::string_view python_version) {
  if (Status made = create_dir_all(layout.locks_dir); !made) return made;
  // The Python version comes from the argument, not from plan.python_version, so the caller
  // decides which one is recorded.
  const WorkspaceRuntimeManifest manifest{.workspace_id = layout.workspace_id,
                                          .workspace_path = path_to_string_lossy(layout.workspace_path),
                                          .python_version = std::string(python_version),
                                          .direct_dependencies = plan.direct_dependencies,
                                          .skill_dependencies = plan.skill_dependencies,
                                          .updated_at = rfc3339_utc_offset(now())};
  if (Status s = replace_file(layout.manifest_path, manifest.serialize()); !s) return s;
  if (Status s = replace_file(layout.requirements_in_path, plan.requirements_in); !s) return s;
  return replace_file(layout.requirements_txt_path, plan.requirements_txt);
}

Result<ActiveRuntimeState> write_system_python_active_state(const WorkspaceRuntimeLayout& layout,
                                                            std::string_view python_version,
                                                            const std::vector<std::string>& dependencies,
                                                            const SystemPythonRuntimeInfo& runtime) {
  // The shared_env fields are left unset, and so the file has no keys for them. The revision comes
  // from the same function as the one in system_python_sync_receipt, which keeps the two equal for
  // one runtime.
  ActiveRuntimeState state{.workspace_id = layout.workspace_id,
                           .workspace_path = path_to_string_lossy(layout.workspace_path),
                           .python_version = std::string(python_version),
                           .revision = system_runtime_revision(runtime),
                           .env_path = path_to_string_lossy(runtime.env_path),
                           .python_path = path_to_string_lossy(runtime.python_path),
                           .synced_at = rfc3339_utc_offset(now()),
                           .synced_dependencies = dependencies,
                           .runtime_mode = std::string(kWorkspaceSystemPython)};
  // The state is handed back only once it is on disk.
  if (Status s = replace_file(layout.active_path, state.serialize()); !s) return fail(std::move(s.error()));
  return state;
}

}  // namespace halvet
