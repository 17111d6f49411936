#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional pre-release after
// "-" and optional build metadata after "+".
#include <cstdint>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // dot-separated identifiers, empty when none
  std::string build;        // dot-separated identifiers, empty when none
};

// Reads the whole text strictly: the three numbers are decimal without leading zeros and
// fit 64 bits; pre-release identifiers are non-empty runs of [0-9A-Za-z-], numeric ones
// without leading zeros; build identifiers are non-empty runs of [0-9A-Za-z-]. Anything
// else fails with "invalid semantic version `<text>`: <reason>".
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence (semver.org 2.0.0, rule 11): below 0 when a comes first, 0 when equal, above 0
// when a comes after b. Build metadata plays no part; a pre-release comes before its
// release; numeric identifiers compare as numbers and before alphanumeric ones.
int compare_semantic_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace halvet
