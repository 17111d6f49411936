#pragma once
// Open transactional writes of the files tool, kept in a session's live record between
// tool calls and never saved: each names its target and the temp file that collects the
// numbered pieces until it is renamed onto the target.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "infra/json.h"

namespace halvet {

struct TransactionalWrite {
  std::string write_id;
  std::string target_ref;              // the path_ref text as the model gave it
  std::filesystem::path target_path;   // resolved with write intent
  std::filesystem::path temp_path;     // beside the target
  std::optional<std::string> content_type;  // trimmed, ASCII lower case; absent when blank
  std::optional<std::string> source_ref;
  Json lineage = Json::object();       // lineage members for the results
  std::uint64_t next_sequence = 1;
  std::uint64_t bytes_written = 0;
  std::uint64_t chunks_written = 0;
  std::uint64_t created_at_ms = 0;
  bool target_existed = false;

  bool operator==(const TransactionalWrite&) const = default;
};

// Keyed by write_id.
using PendingWrites = std::unordered_map<std::string, TransactionalWrite>;

}  // namespace halvet
