#pragma once
// Changes of long-term memory as a whole: switching it on and off, clearing it, removing
// the older memory store's leftovers and recording a failed rebuild. Each runs under the
// write lock of lock_semantic_memory and releases it on every path.
#include <filesystem>
#include <string>

#include "chat/semantic_memory/memory_state.h"
#include "infra/result.h"

namespace halvet {

// Meta `enabled` "true", the preference on, the older store removed; "ready", or "failed"
// with the model check's message when the indexed model is another one.
Result<SemanticMemoryStatus> enable_semantic_memory();
// Advances the index generation, switches the preference off and records "disabled"; the
// database is left as it is.
Result<SemanticMemoryStatus> disable_semantic_memory();
// The preference changed in config.json; an unreadable file fails and nothing is written.
Status save_semantic_memory_preference(bool enabled);
// Advances the index generation and empties the database: compacted while memory is on,
// deleted with its -wal and -shm files while it is off.
Result<SemanticMemoryStatus> clear_semantic_memory();
Status remove_memory_database_files(const std::filesystem::path& db_path);
// Removes `db`, `lancedb_worker.py` and `runtime_workspace` from the long-term memory
// folder where they exist; the first failure stops.
Status remove_legacy_memory_store();
// "failed" with the rebuild's error and the fragments now in the database (0 when it
// cannot be counted).
Result<SemanticMemoryStatus> mark_memory_rebuild_failed(std::string error);

}  // namespace halvet
