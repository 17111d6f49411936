#pragma once
// Where a package install or preview takes its skill from: a package file named by
// `package_ref` (a path handle such as "@package" or "@upload:...", or a local path) or a
// staged skill folder named by the path handle in `source_dir_ref`; and the source and
// target fields the results and the progress reports carry.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/skills/mutation_approval.h"

namespace halvet {

struct InstallSource {
  SkillInstallSourceKind kind = SkillInstallSourceKind::package;
  std::string ref;              // the trimmed ref
  std::filesystem::path path;   // the package file or the folder
};

// The package file `package_ref` names. Trimmed; blank: "SKILL_PACKAGE_REF_REQUIRED". A
// handle resolves for reading and its path is used unchanged; an unknown "@package" (no
// repair running in this turn) or, while "@package" is registered, another unknown handle,
// fails with its SKILL_PACKAGE_HANDLE_NOT_FOUND text and a WARN
// "skill.package.repair.handle_error"; other handle failures are the resolver's text. A
// local path ("~" expanded) must be an existing regular file (links followed), else
// "SKILL_PACKAGE_NOT_FOUND: <path>".
Result<std::filesystem::path> resolve_package_ref(const LiveSessionRuntime& runtime, std::string_view package_ref);

// Both refs trimmed (absent counts as empty): both given "SKILL_INSTALL_SOURCE_AMBIGUOUS:
// ...", a package through resolve_package_ref, a folder only as a handle
// ("PATH_HANDLE_REQUIRED: ..."), never inside the program's source_index folder
// ("SOURCE_INDEX_INTERNAL_ONLY: ...") and only an existing folder
// ("SKILL_SOURCE_DIR_REF_INVALID: ..."); neither: "Either package_ref or source_dir_ref is
// required for <action>".
Result<InstallSource> resolve_install_source(const LiveSessionRuntime& runtime, const std::optional<std::string>& package_ref,
                                             const std::optional<std::string>& source_dir_ref, std::string_view action);

// {package_path, package_ref} or {source_dir_path, source_dir_ref}.
Json install_source_json(const InstallSource& source);

// {target_name: T or else S, skill: S, package_ref or source_dir_ref: the ref}, each value
// trimmed and left out when blank.
Json install_target_fields(const std::optional<std::string>& target, const std::optional<std::string>& skill,
                           const InstallSource& source);

}  // namespace halvet
