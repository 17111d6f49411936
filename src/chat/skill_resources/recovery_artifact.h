#pragma once
// A recoverable artifact the step-message builder knows of: a handle the model can read
// again, with its kind, path, how it can be recovered and where structured data comes from.
#include <optional>
#include <string>

#include "infra/json.h"

namespace halvet {

struct RecoveryStructuredDataSource {
  std::string kind;
  std::string preferred_use;
  std::string scope_note;
  bool operator==(const RecoveryStructuredDataSource&) const = default;
};

struct RecoveryArtifactEntry {
  std::string handle;
  std::string kind;
  std::optional<std::string> path;
  std::string recoverability;
  std::optional<RecoveryStructuredDataSource> structured_data_source;
  std::optional<Json> provenance;
  bool operator==(const RecoveryArtifactEntry&) const = default;
};

}  // namespace halvet
