#include "tools/skills/install_source.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/logger.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "skills/error_code.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRepairPackageHandle = "@package";

void put_trimmed_install_field(Json& object, std::string_view key, const std::optional<std::string>& value) {
  if (!value) return;
  const std::string_view trimmed = trim(*value);
  if (!trimmed.empty()) object[std::string(key)] = std::string(trimmed);
}

}  // namespace

Result<fs::path> resolve_package_ref(const LiveSessionRuntime& runtime, std::string_view package_ref) {
  const std::string_view ref = trim(package_ref);
  if (ref.empty()) return fail(std::string("SKILL_PACKAGE_REF_REQUIRED"));
  if (ref.front() == '@') {
    Result<fs::path> resolved = resolve_path_handle(runtime, ref, FsPathIntent::read);
    if (resolved) return resolved;
    if (error_code_of(resolved.error()) != "PATH_HANDLE_NOT_FOUND") return resolved;
    if (ref == kRepairPackageHandle) {
      emit_log_event(kLogWarn, "skill.package.repair.handle_error",
                     {{"reason", "missing_repair_flow_context"}, {"requested", kRepairPackageHandle}});
      return fail(std::string(
          "SKILL_PACKAGE_HANDLE_NOT_FOUND: '@package' is not registered for this turn. The package repair flow "
          "context may be missing; restart the repair flow from the Skills sidebar or pass a valid absolute package "
          "path"));
    }
    if (runtime.path_handles.contains(std::string(kRepairPackageHandle))) {
      emit_log_event(kLogWarn, "skill.package.repair.handle_error",
                     {{"hint_ref", kRepairPackageHandle}, {"requested", std::string(ref)}});
      return fail(std::string(
          "SKILL_PACKAGE_HANDLE_NOT_FOUND: use '@package' for the current repair flow package, or pass a valid "
          "absolute package path"));
    }
    return resolved;
  }
  if (Status text_ok = check_path_text(ref); !text_ok) return fail(std::move(text_ok.error()));
  const fs::path path = expand_home_path(ref);
  if (is_regular_file_followed(path)) return path;
  return fail(concat("SKILL_PACKAGE_NOT_FOUND: ", sanitize_utf8(path.string())));
}

Result<InstallSource> resolve_install_source(const LiveSessionRuntime& runtime, const std::optional<std::string>& package_ref,
                                             const std::optional<std::string>& source_dir_ref, std::string_view action) {
  const std::string_view package = package_ref ? trim(*package_ref) : std::string_view();
  const std::string_view dir = source_dir_ref ? trim(*source_dir_ref) : std::string_view();
  if (!package.empty() && !dir.empty())
    return fail(concat("SKILL_INSTALL_SOURCE_AMBIGUOUS: provide either package_ref or source_dir_ref for ", action,
                       ", not both"));
  if (!package.empty()) {
    Result<fs::path> path = resolve_package_ref(runtime, package);
    if (!path) return fail(std::move(path.error()));
    return InstallSource{SkillInstallSourceKind::package, std::string(package), std::move(*path)};
  }
  if (!dir.empty()) {
    if (dir.front() != '@')
      return fail(concat("PATH_HANDLE_REQUIRED: source_dir_ref '", dir, "' must use a handle reference"));
    Result<fs::path> path = resolve_path_handle(runtime, dir, FsPathIntent::read);
    if (!path) return fail(std::move(path.error()));
    std::string folded = sanitize_utf8(path->string());
    std::replace(folded.begin(), folded.end(), '\\', '/');
    if (ascii_lower(folded).find("/source_index/") != std::string::npos)
      return fail(concat("SOURCE_INDEX_INTERNAL_ONLY: source_dir_ref '", dir,
                         "' resolves to Halvet's internal source_index runtime directory"));
    if (!is_directory_followed(*path))
      return fail(concat("SKILL_SOURCE_DIR_REF_INVALID: '", dir, "' must resolve to a directory"));
    return InstallSource{SkillInstallSourceKind::directory, std::string(dir), std::move(*path)};
  }
  return fail(concat("Either package_ref or source_dir_ref is required for ", action));
}

Json install_source_json(const InstallSource& source) {
  const std::string path = sanitize_utf8(source.path.string());
  if (source.kind == SkillInstallSourceKind::package) return Json{{"package_path", path}, {"package_ref", source.ref}};
  return Json{{"source_dir_path", path}, {"source_dir_ref", source.ref}};
}

Json install_target_fields(const std::optional<std::string>& target, const std::optional<std::string>& skill,
                           const InstallSource& source) {
  Json fields = Json::object();
  put_trimmed_install_field(fields, "target_name", target ? target : skill);
  put_trimmed_install_field(fields, "skill", skill);
  put_trimmed_install_field(fields, source.kind == SkillInstallSourceKind::package ? "package_ref" : "source_dir_ref",
                            source.ref);
  return fields;
}

}  // namespace halvet
