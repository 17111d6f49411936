#pragma once
// The memory state file state.json beside the database, the status the front end and turn
// setup read (with its repairs of states that can no longer be true), the checks that
// stored and fresh vectors come from one embedding model, and the sidebar's overview.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chat/global_rules/global_rules.h"
#include "infra/json.h"
#include "infra/result.h"
#include "infra/sqlite.h"

namespace halvet {

inline constexpr std::string_view kMemoryBackend = "sqlite_session_index_v1";
inline constexpr std::string_view kDefaultEmbeddingModel = "qwen3-embedding-0.6b";
inline constexpr std::string_view kMemoryStateFileName = "state.json";

inline constexpr std::string_view kInterruptedRebuildMessage =
    "Previous semantic memory rebuild did not complete. Click Rebuild to try again.";
inline constexpr std::string_view kEmptyIndexVectorMessage =
    "Embedding service returned an empty vector for semantic memory indexing.";

// The content of state.json.
struct LongTermMemoryState {
  std::string setup_state;  // "disabled", "ready", "rebuilding" or "failed"
  std::string backend;
  std::string model_name;
  std::string storage_path;
  std::uint64_t entry_count = 0;
  std::optional<std::string> last_updated_at;
  std::optional<std::string> last_error;

  static Result<LongTermMemoryState> from_json(const Json& value);
  // Fields in order, absent optionals as null.
  OrderedJson to_json() const;
  bool operator==(const LongTermMemoryState&) const = default;
};

// What the front end receives, and what turn setup reads before it recalls.
struct SemanticMemoryStatus {
  bool enabled = false;
  bool initialized = false;
  std::string setup_state;
  std::string backend;
  std::string model_name;
  std::uint64_t entry_count = 0;
  std::optional<std::string> last_updated_at;
  std::string storage_path;
  std::uint64_t disk_usage_bytes = 0;
  std::optional<std::string> last_error;

  bool ready() const { return setup_state == "ready"; }
  // Keys in order; the two optionals left out when absent.
  OrderedJson to_json() const;
};

struct EmbeddingSignature {
  std::string model;
  std::uint64_t dimensions = 0;
};

struct MemoryOverview {
  GlobalRulesOverview global_rules;
  SemanticMemoryStatus semantic_memory;
  // {"summary": {...}, "global_rules": {...}, "semantic_memory": {...}}.
  OrderedJson to_json() const;
};

// LLM_EMBEDDING_MODEL trimmed, else "qwen3-embedding-0.6b".
std::string current_embedding_model();
Result<std::filesystem::path> memory_db_path();
Result<std::filesystem::path> memory_state_path();
Result<LongTermMemoryState> default_memory_state();
Result<LongTermMemoryState> normalize_memory_state(LongTermMemoryState state);
// The stored state normalised; the default ("disabled") when the file does not exist.
Result<LongTermMemoryState> load_memory_state();
// Normalises a copy and replaces state.json atomically: two-space indent, no final newline.
Status save_memory_state(const LongTermMemoryState& state);
Result<SemanticMemoryStatus> build_memory_status(const LongTermMemoryState& state, bool enabled);
// A state of the given setup state with the current model and path, stamped now.
Result<LongTermMemoryState> fresh_memory_state(std::string_view setup_state, std::uint64_t entry_count,
                                               std::optional<std::string> error);
// A fresh state (now, the current model) saved, and its status.
Result<SemanticMemoryStatus> update_memory_state(std::string_view setup_state, std::uint64_t entry_count,
                                                 std::optional<std::string> error);
// The status, repairing an interrupted rebuild, a model that no longer matches and an
// entry count that no longer follows the database first (only while memory is enabled).
Result<SemanticMemoryStatus> semantic_memory_status();

// The `semantic_memory_enabled` preference; false when unset or unreadable.
bool semantic_memory_preference();

Result<std::optional<EmbeddingSignature>> read_embedding_signature(sqlite::Database& db);
Status check_memory_model_signature(sqlite::Database& db, std::string_view model);
Status check_embedding_vector(sqlite::Database& db, std::string_view model, std::size_t length);
Result<std::optional<std::uint64_t>> infer_stored_embedding_dimension(sqlite::Database& db);
Result<std::uint64_t> parse_embedding_dimension(std::string_view text);

Result<MemoryOverview> load_memory_overview(std::optional<std::string_view> ui_language);

}  // namespace halvet
