#pragma once
// A fixable problem at a skill package's root, as the package check reports it and a chat
// request's skill flow carries it back (its reader, object or six-element array, lives with
// the chat request reader).
#include <optional>
#include <string>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct SkillPackageIssue {
  std::string kind = "root_package_issue";
  std::optional<std::string> repair_kind;  // legacy_manifest_alias, legacy_manifest_alias_conflict, unsupported_root_file
  std::string failing_path;                // the root entry's file name
  std::optional<std::string> suggested_path;
  std::string hint;
  std::optional<std::string> reason;

  // Object, or the six fields as an array.
  static Result<SkillPackageIssue> from_json(const Json& value);
  bool operator==(const SkillPackageIssue&) const = default;
};

}  // namespace halvet
