/*
 * Changes long-term memory as a whole while keeping three stores in agreement: the SQLite database
 * with its meta rows, the saved state file and the user preference. The operations that return a
 * status take the memory lock and finish by saving a new state, from which that status is built.
 * An error on the way returns early and undoes nothing, so the order of the steps decides what a
 * half-finished change leaves behind. Switching off and clearing also move the index generation,
 * which marks index tasks started earlier as stale.
 */
#include "chat/semantic_memory/memory_settings.h"

#include <system_error>

#include "chat/semantic_memory/memory_db.h"
#include "infra/files.h"
#include "runtime/app_paths.h"
#include "runtime/prefs.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Looks at the entry itself and does not follow links, so a link whose target is gone still counts
// as present.
bool path_present(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// Takes no memory lock of its own; enable and disable call it while they already hold it.
Status save_semantic_memory_preference(bool enabled) {
  return update_user_preferences([enabled](UserPreferences& prefs) -> Status {
    prefs.semantic_memory_enabled = enabled;
    return ok();
  });
}

Result<SemanticMemoryStatus> enable_semantic_memory() {
  const SemanticMemoryGuard guard = lock_semantic_memory();
  auto db = open_session_memory_db();
  if (!db) return fail(std::move(db.error()));
  if (Status meta = upsert_memory_meta(*db, kMetaEnabled, "true"); !meta) return fail(std::move(meta.error()));
  auto fragments = count_memory_fragments(*db);
  if (!fragments) return fail(std::move(fragments.error()));
  if (Status legacy = remove_legacy_memory_store(); !legacy) return fail(std::move(legacy.error()));
  // Comes after the database has opened and been counted and the older store is gone, so a failure
  // in any of those steps leaves the preference as it was.
  if (Status pref = save_semantic_memory_preference(true); !pref) return fail(std::move(pref.error()));
  auto sessions = count_memory_sessions(*db);
  if (!sessions) return fail(std::move(sessions.error()));
  const std::string model = current_embedding_model();
  if (*sessions > 0) {
    // Stored vectors belong to the model that made them, so its name is compared here and not
    // overwritten. A mismatch is returned as a "failed" status, not as an error, and the
    // preference stays on.
    if (Status signature = check_memory_model_signature(*db, model); !signature)
      return update_memory_state("failed", *fragments, std::move(signature.error()));
    return update_memory_state("ready", *fragments, std::nullopt);
  }
  // With no sessions indexed, no vector ties the database to a model, so the current name can be
  // recorded.
  if (Status meta = upsert_memory_meta(*db, kMetaEmbeddingModel, model); !meta) return fail(std::move(meta.error()));
  return update_memory_state("ready", *fragments, std::nullopt);
}

Result<SemanticMemoryStatus> disable_semantic_memory() {
  const SemanticMemoryGuard guard = lock_semantic_memory();
  // Moved before any step that can fail, so running index tasks become stale even if the
  // preference cannot be saved.
  memory_index_generation().fetch_add(1);
  if (Status pref = save_semantic_memory_preference(false); !pref) return fail(std::move(pref.error()));
  auto stored = load_memory_state();
  // A damaged state file must not prevent switching off, so the defaults stand in for it.
  if (!stored) stored = default_memory_state();
  if (!stored) return fail(std::move(stored.error()));
  auto state = fresh_memory_state("disabled", stored->entry_count, std::nullopt);
  if (!state) return fail(std::move(state.error()));
  state->last_updated_at = stored->last_updated_at;  // switching off keeps the time
  if (Status saved = save_memory_state(*state); !saved) return fail(std::move(saved.error()));
  return build_memory_status(*state, false);
}

Result<SemanticMemoryStatus> clear_semantic_memory() {
  const bool enabled = semantic_memory_preference();
  auto path = memory_db_path();
  if (!path) return fail(std::move(path.error()));
  const SemanticMemoryGuard guard = lock_semantic_memory();
  memory_index_generation().fetch_add(1);
  {
    auto db = open_session_memory_db();
    if (!db) return fail(std::move(db.error()));
    if (Status cleared = clear_session_memory_tables(*db); !cleared) return fail(std::move(cleared.error()));
    if (Status meta = upsert_memory_meta(*db, kMetaEnabled, enabled ? "true" : "false"); !meta)
      return fail(std::move(meta.error()));
    if (enabled) {
      // Deleted rows leave free pages in an SQLite file, and VACUUM rebuilds it without them.
      // SQLite refuses it inside a transaction, so it is a step of its own after the clearing.
      if (Status vacuum = db->execute_batch("VACUUM"); !vacuum) return fail(std::move(vacuum.error()));
    }
  }  // closed before its files are removed
  if (!enabled) {
    if (Status removed = remove_memory_database_files(*path); !removed) return fail(std::move(removed.error()));
  }
  if (Status legacy = remove_legacy_memory_store(); !legacy) return fail(std::move(legacy.error()));
  return update_memory_state(enabled ? "ready" : "disabled", 0, std::nullopt);
}

Status remove_memory_database_files(const fs::path& db_path) {
  std::vector<fs::path> paths{db_path};
  const std::string name = db_path.filename().string();
  if (!name.empty()) {
    // SQLite appends the suffix to the whole file name, so `m.db` has `m.db-wal` and `m.db-shm`
    // beside it.
    paths.push_back(db_path.parent_path() / (name + "-wal"));
    paths.push_back(db_path.parent_path() / (name + "-shm"));
  }
  for (const fs::path& path : paths) {
    if (!path_present(path)) continue;
    std::error_code ec;
    // A false result without an error code means the file had already gone, which is no failure.
    if (!fs::remove(path, ec) && ec) return fail(os_error_text(ec));
  }
  return ok();
}

Status remove_legacy_memory_store() {
  for (std::string_view item : {"db", "lancedb_worker.py", "runtime_workspace"}) {
    auto dir = long_term_memory_dir();
    if (!dir) return fail(std::move(dir.error()));
    const fs::path path = *dir / item;
    if (!path_present(path)) continue;
    std::error_code ec;
    // Handles a single file as well as a folder with its contents.
    fs::remove_all(path, ec);
    if (ec) return fail(os_error_text(ec));
  }
  return ok();
}

Result<SemanticMemoryStatus> mark_memory_rebuild_failed(std::string error) {
  const SemanticMemoryGuard guard = lock_semantic_memory();
  std::uint64_t fragments = 0;
  // Errors of the database are dropped here so that the rebuild's own error still reaches the
  // state file.
  if (auto db = open_session_memory_db()) {
    if (auto count = count_memory_fragments(*db)) fragments = *count;
  }
  return update_memory_state("failed", fragments, std::move(error));
}

}  // namespace halvet
