#pragma once
// Lineage declarations of derived outputs (files begin_write, python, exec): where an
// output came from, as three bounded lists of refs and a confidence text written into the
// tool's result object, at its top level and inside its result_summary.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::size_t kLineageRefLimit = 12;
inline constexpr std::size_t kLineageConfidenceChars = 120;

// The ten optional members read from the tool's own arguments object. Ref members take any
// JSON value (only strings and arrays contribute); lineage_confidence must be a string or
// null, else the whole record fails with the reader's invalid-type text.
struct ArtifactLineageArgs {
  std::optional<Json> source_artifact_ref;
  std::optional<Json> source_artifact_refs;
  std::optional<Json> upstream_artifact_ref;
  std::optional<Json> upstream_artifact_refs;
  std::optional<Json> input_artifact_ref;
  std::optional<Json> input_artifact_refs;
  std::optional<Json> derived_from_ref;
  std::optional<Json> derived_from_refs;
  std::optional<Json> derived_from;
  std::optional<std::string> lineage_confidence;

  static Result<ArtifactLineageArgs> from_json(const Json& value);
};

// The member's existing refs first, then `refs`, written back as an array; nothing when
// `refs` is empty.
void merge_artifact_refs(Json& object, std::string_view key, const std::vector<std::string>& refs,
                         std::optional<std::size_t> limit);

// Writes the trimmed text (cut to 120 characters plus "...") unless a string is there.
void set_lineage_confidence(Json& object, std::string_view text);

// Nothing at all when no list and no confidence is given.
void attach_artifact_lineage(Json& result, const ArtifactLineageArgs& lineage);

}  // namespace halvet
