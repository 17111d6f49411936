#pragma once
// Python distribution names as the runtime compares them, and the assets kept with the
// program that the system Python runtime is built from: the baseline with its lockfile,
// the import alias registry and the extras registry. Nothing is cached: every load reads
// its files afresh below system_python_asset_root().
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet {

// Trimmed; ASCII letters lowered, digits kept, each run of "-", "_" and "." one "-", every
// other character dropped without ending a run ("a-!-b" gives "a-b"); no leading or trailing
// "-". May be empty.
std::string canonicalize_package_name(std::string_view text);

// The canonical name of a simple requirement: a name of ASCII letters, digits, "-", "." and
// "_", optional extras in balanced brackets, then nothing or a version specifier beginning
// with one of "!<=>~" that holds no ";" and none of "/:@[\". Anything else (comments,
// options, markers, direct references) gives none.
std::optional<std::string> normalize_requirement_name(std::string_view requirement);

// import-aliases.json: keys trimmed and ASCII-lowered (of keys folding together, the one
// last in byte order wins), values as written.
struct ImportAliasRegistry {
  std::string revision;
  std::map<std::string, std::string> aliases;
};
// extras-compat.json as read.
struct ExtrasCompatRegistryFile {
  std::string revision;
  std::map<std::string, std::vector<std::string>> profiles;
};
struct SystemPythonBaseline {
  std::string revision;
  std::string python_version;
  std::vector<std::string> packages;  // the requirement lines, in file order
  std::filesystem::path lockfile_path;  // locks/<target>.requirements.txt (exists, not read)
  ImportAliasRegistry import_aliases;
  ExtrasCompatRegistryFile extras_registry;
};

// Errors: "failed to read <path>: <reason>", "failed to parse <path>: <reason>".
Result<ImportAliasRegistry> load_import_alias_registry();
Result<ExtrasCompatRegistryFile> load_extras_compat_registry();
// baseline.json, then the target's lockfile must exist ("unsupported system python
// lockfile target: <target>"), then both registries; the first failure ends the load.
Result<SystemPythonBaseline> load_system_python_baseline(std::string_view target);

// The distribution an import name's top-level module comes from (trimmed, the part before
// the first ".", ASCII-lowered, looked up exactly); none when the registry does not list it.
std::optional<std::string> distribution_for_import(std::string_view import_name, const ImportAliasRegistry& registry);

}  // namespace halvet
