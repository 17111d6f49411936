#pragma once
// The module a failed run could not import, read from its whole standard error, and the
// package that provides it according to the shipped import alias registry.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "runtime/python_package_registry.h"

namespace halvet {

struct MissingImport {
  std::string import_name;  // as written in the error text
  std::string package;
  bool operator==(const MissingImport&) const = default;
};

// Non-empty pieces between dots, each of ASCII letters, digits and "_".
bool is_valid_module_path(std::string_view text);

// The first module name after "ModuleNotFoundError: No module named " (tried first) or
// "ImportError: No module named " on any line, quoted or bare, that is a valid module path.
std::optional<std::string> missing_module_name(std::string_view stderr_full);

// The missing module and its package; none without a name, when the registry cannot be
// loaded, or when it does not list the module's top-level name. Nothing is reported.
std::optional<MissingImport> detect_missing_import(std::string_view stderr_full,
                                                   const std::function<Result<ImportAliasRegistry>()>& load_registry);

}  // namespace halvet
