#pragma once
// The modules a python script can import from its own folder: every source module and
// package below it (a folder whose name is an identifier is a namespace package), each with
// its hash and provenance record, and every compiled module (bytecode or an extension),
// which no record can vouch for. The walk is bounded: past the bound the set is incomplete
// and the run cannot be called trusted.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/session/live_session.h"

namespace halvet {

// Entries looked at below the folder before the walk gives up.
inline constexpr std::size_t kLocalModuleWalkLimit = 5000;

struct LocalModule {
  std::filesystem::path path;  // canonical
  std::string sha256;          // lower-case hex; empty when the file could not be read
  std::optional<SessionScriptProvenanceRecord> provenance;
};

struct LocalModules {
  std::vector<LocalModule> sources;
  std::vector<std::filesystem::path> compiled;
  bool incomplete = false;  // the walk stopped at its bound or could not read a folder
};

// Whether the name is an importable module file: an identifier plus ".py" (source) or
// ".pyc" / ".so" (compiled; extension tags such as ".cpython-311-x86_64-linux-gnu.so" count).
bool is_python_source_module_name(std::string_view name);
bool is_python_compiled_module_name(std::string_view name);

// The script itself is left out; "__pycache__" folders are skipped (the runs read bytecode
// from a private cache only). Provenance is looked up in the runtime when given.
LocalModules scan_local_modules(const std::filesystem::path& folder, const std::filesystem::path& script,
                                const LiveSessionRuntime* runtime);

// The source modules' paths, in scan order.
std::vector<std::filesystem::path> local_module_paths(const LocalModules& modules);

// Empty when every source module still has the hash it had when scanned and no module was
// added; else the first changed path's text.
std::optional<std::string> local_modules_changed(const LocalModules& scanned, const std::filesystem::path& folder,
                                                 const std::filesystem::path& script);

}  // namespace halvet
