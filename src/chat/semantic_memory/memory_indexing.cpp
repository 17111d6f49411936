/*
 * Turns session chats into rows of the memory database, either one session per task or all of them
 * in a rebuild. Both paths read chat.md, parse it, embed the texts, build a snapshot and replace
 * the session's rows in one transaction. Embedding runs without the write lock or a connection, so
 * a task checks under the lock that its generation, the state and the file still match before it
 * writes. Embedding faults put the request on an in-memory retry list, while store faults mark
 * memory failed. A rebuild advances the generation first, so older tasks drop their results.
 */
#include "chat/semantic_memory/memory_indexing.h"

#include <sys/stat.h>

#include <algorithm>
#include <expected>
#include <map>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "chat/semantic_memory/memory_db.h"
#include "chat/semantic_memory/memory_settings.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/llm/embedding.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"
#include "runtime/llm_sources.h"
#include "runtime/prefs.h"
#include "runtime/session/session_runtime_state.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCatalogInsertSql =
    "INSERT INTO session_catalog(session_id, chat_path, title, skill_context, created_at, updated_at, "
    "content_hash, turn_count, summary_text, summary_embedding)\n"
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)";
// A file made before skill_context may still declare active_skill NOT NULL without a
// default: both columns get the skill context.
constexpr std::string_view kLegacyCatalogInsertSql =
    "INSERT INTO session_catalog(session_id, chat_path, title, active_skill, skill_context, created_at, "
    "updated_at, content_hash, turn_count, summary_text, summary_embedding)\n"
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
constexpr std::string_view kFtsInsertSql = "INSERT INTO session_catalog_fts(session_id, summary_text) VALUES(?1, ?2)";
// fragment_id is the table's primary key and this insert has no conflict clause, so a repeated id
// within a snapshot fails the statement and with it the session's whole replacement.
constexpr std::string_view kFragmentInsertSql =
    "INSERT INTO session_fragments(fragment_id, session_id, fragment_index, user_text, assistant_text, "
    "fragment_text, fragment_embedding, created_at, updated_at)\n"
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
constexpr std::string_view kMetaUpsertSql =
    "INSERT INTO meta(key, value) VALUES(?1, ?2)\nON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Binds the values to ?1, ?2 and so on in the order given, so each call must list them exactly as
// its SQL numbers them. Covers statements that return no rows.
Status run_cached(sqlite::Database& db, std::string_view sql, const auto&... values) {
  auto statement = db.prepare_cached(sql);
  if (!statement) return fail(std::move(statement.error()));
  if (Status bound = (*statement)->bind_all(values...); !bound) return bound;
  return (*statement)->run();
}

// Replaces all rows of one session and must run inside the caller's transaction: the deletes come
// first, and a later failure would otherwise leave the session without its old rows.
Status write_session_rows(sqlite::Database& db, const IndexedSessionSnapshot& s, bool legacy_column,
                          std::string_view model, std::size_t dimension) {
  // The full-text table has no unique key, so without its delete each new indexing would add a
  // second summary for the same session. The other two deletes keep the plain inserts below from
  // hitting existing primary keys.
  for (std::string_view sql : {"DELETE FROM session_fragments WHERE session_id = ?1",
                               "DELETE FROM session_catalog WHERE session_id = ?1",
                               "DELETE FROM session_catalog_fts WHERE session_id = ?1"}) {
    if (Status deleted = run_cached(db, sql, s.session_id); !deleted) return deleted;
  }
  const std::string summary_blob = f32_vec_to_blob(s.summary_embedding);
  const sqlite::Statement::Blob summary{summary_blob};
  Status catalog = legacy_column
                       ? run_cached(db, kLegacyCatalogInsertSql, s.session_id, s.chat_path, s.title, s.skill_context,
                                    s.skill_context, s.created_at, s.updated_at, s.content_hash, s.turn_count,
                                    s.summary_text, summary)
                       : run_cached(db, kCatalogInsertSql, s.session_id, s.chat_path, s.title, s.skill_context,
                                    s.created_at, s.updated_at, s.content_hash, s.turn_count, s.summary_text, summary);
  if (!catalog) return catalog;
  if (Status fts = run_cached(db, kFtsInsertSql, s.session_id, s.summary_text); !fts) return fts;
  for (const IndexedFragment& f : s.fragments) {
    const std::string blob = f32_vec_to_blob(f.fragment_embedding);
    if (Status inserted = run_cached(db, kFragmentInsertSql, f.fragment_id, f.session_id, f.fragment_index,
                                     f.user_text, f.assistant_text, f.fragment_text, sqlite::Statement::Blob{blob},
                                     f.created_at, f.updated_at);
        !inserted)
      return inserted;
  }
  // The model and dimension are written in the same transaction as the vectors, so the stored
  // signature and the rows change together or not at all.
  if (Status meta = run_cached(db, kMetaUpsertSql, kMetaEmbeddingModel, model); !meta) return meta;
  return run_cached(db, kMetaUpsertSql, kMetaEmbeddingDimensions, std::to_string(dimension));
}

// Where an index task failed. The embedding service (a provider answer, the network, a
// timeout, the endpoint settings) is a passing fault: memory stays usable and the session
// waits for the next task. Anything else concerns the database or its files, which a
// rebuild must set right.
enum class IndexFault { embedding, store };

// The fault decides what happens next, a retry or the failed state; the text goes to the log and
// into the stored memory state.
struct IndexTaskError {
  IndexFault fault = IndexFault::store;
  std::string text;
};

using IndexOutcome = std::expected<std::optional<std::uint64_t>, IndexTaskError>;

std::unexpected<IndexTaskError> store_fault(std::string text) {
  return std::unexpected<IndexTaskError>(IndexTaskError{IndexFault::store, std::move(text)});
}

std::unexpected<IndexTaskError> embedding_fault(std::string text) {
  return std::unexpected<IndexTaskError>(IndexTaskError{IndexFault::embedding, std::move(text)});
}

// The sessions whose last task met an embedding fault, kept in memory only: the next task
// of any session indexes them after its own. A newer request of the same session replaces
// its entry; an entry from before a clear or rebuild is dropped.
struct PendingIndexRetry {
  SessionMemoryIndexRequest request;
  // The generation the request was scheduled under. It is kept through every retry, so a clear or
  // rebuild in between still invalidates the request.
  std::uint64_t generation = 0;
};

// Guards the retry list alone. record_index_failure takes it while holding the semantic memory
// lock, so code holding this one must not ask for that lock; the three helpers below keep to this
// by touching nothing but the map and the atomic generation.
std::mutex& pending_index_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, PendingIndexRetry>& pending_index_retries() {
  static std::map<std::string, PendingIndexRetry> retries;
  return retries;
}

void remember_index_retry(const SessionMemoryIndexRequest& request, std::uint64_t generation) {
  const std::lock_guard lock(pending_index_mutex());
  pending_index_retries().insert_or_assign(request.session_id, PendingIndexRetry{request, generation});
}

void forget_index_retry(const std::string& session_id) {
  const std::lock_guard lock(pending_index_mutex());
  pending_index_retries().erase(session_id);
}

// Empties the list in one step under its mutex, so two tasks finishing together cannot both retry
// the same session. The caller owns what it gets and must put back whatever it does not try.
std::vector<PendingIndexRetry> take_index_retries() {
  const std::lock_guard lock(pending_index_mutex());
  std::vector<PendingIndexRetry> out;
  const std::uint64_t current = memory_index_generation().load();
  for (auto& [id, retry] : pending_index_retries())
    if (retry.generation == current) out.push_back(std::move(retry));
  pending_index_retries().clear();
  return out;
}

// The fragment count the database holds now, else the one last stored, else 0.
std::uint64_t memory_fragment_count_or_stored() {
  if (auto db = open_session_memory_db()) {
    if (auto fragments = count_memory_fragments(*db)) return *fragments;
  }
  auto state = load_memory_state();
  return state ? state->entry_count : 0;
}

// Logs the failure, then updates list and state under the write lock. A store fault sets the state
// to "failed", after which schedule_memory_index_task starts nothing until it is "ready" again. An
// embedding fault keeps "ready", records the text and queues the request for a later task.
void record_index_failure(const SessionMemoryIndexRequest& request, std::uint64_t generation,
                          const IndexTaskError& error) {
  write_log_line(kLogInfo, concat("[memory] Failed to index chat.md into SQLite memory: ", error.text));
  emit_log_event(kLogWarn, "memory.update",
                 {{"status", "index_failed"}, {"error_code", truncate_with_marker(error.text, 120)}});
  const SemanticMemoryGuard guard = lock_semantic_memory();
  if (error.fault == IndexFault::store) {
    (void)update_memory_state("failed", memory_fragment_count_or_stored(), error.text);
    return;
  }
  // Checked under the lock that also covers each advance of the generation, so no rebuild can slip
  // in between this test and the entry being stored.
  if (memory_index_generation().load() != generation) return;  // a clear or rebuild came since
  remember_index_retry(request, generation);
  auto state = load_memory_state();
  if (!state || state->setup_state != "ready") return;  // a rebuild or switch-off owns the state now
  (void)update_memory_state("ready", memory_fragment_count_or_stored(), error.text);
}

// Steps 9 to 12 of the task, under the write lock; none when the snapshot is stale.
IndexOutcome write_snapshot(const IndexedSessionSnapshot& snapshot, std::uint64_t generation,
                            const fs::path& chat_path) {
  // Held from the staleness check to the state update. If it were released between them, a clear
  // or rebuild could run in the gap and old rows would be written over its result.
  const SemanticMemoryGuard guard = lock_semantic_memory();
  auto stale = memory_snapshot_is_stale(generation, chat_path, snapshot.content_hash);
  if (!stale) return store_fault(std::move(stale.error()));
  if (*stale) return std::optional<std::uint64_t>();
  auto db = open_session_memory_db();
  if (!db) return store_fault(std::move(db.error()));
  if (Status replaced = replace_session_memory_rows(*db, snapshot); !replaced)
    return store_fault(std::move(replaced.error()));
  if (Status meta = upsert_memory_meta(*db, kMetaEnabled, "true"); !meta) return store_fault(std::move(meta.error()));
  auto fragments = count_memory_fragments(*db);
  if (!fragments) return store_fault(std::move(fragments.error()));
  if (auto state = update_memory_state("ready", *fragments, std::nullopt); !state)
    return store_fault(std::move(state.error()));
  // None means nothing was written, while 0 means the session was stored with a summary but no
  // fragments.
  return std::optional<std::uint64_t>(snapshot.fragments.size());
}

// Runs the cheap checks first and calls the embedding service last. Memory that is off or not
// ready, a missing chat.md, unchanged content and a chat without exchanges all end with none,
// which is not a failure. A file that exists but cannot be read is a store fault.
IndexOutcome run_index_task(const SessionMemoryIndexRequest& request, std::uint64_t generation, std::stop_token stop) {
  using Out = std::optional<std::uint64_t>;
  auto status = semantic_memory_status();
  if (!status) return store_fault(std::move(status.error()));
  if (!status->enabled || !status->ready()) return Out{};
  const fs::path chat_path = request.folder / "chat.md";
  struct stat st {};
  if (::stat(chat_path.c_str(), &st) != 0) return Out{};
  auto text = read_file_text(chat_path);
  if (!text) return store_fault(std::move(text.error()));
  const std::string hash = memory_content_hash(*text);
  {
    auto db = open_session_memory_db();
    if (!db) return store_fault(std::move(db.error()));
    auto stored = stored_content_hash(*db, request.session_id);
    if (!stored) return store_fault(std::move(stored.error()));
    // A session not yet in the catalogue has no stored hash; an empty optional never equals a
    // string, so the task goes on and indexes it.
    if (*stored == hash) return Out{};
  }  // no connection is held while the embedding service is called
  auto parsed = parse_chat_markdown_fragments(request.session_id, chat_path, *text, request.title,
                                              request.loaded_skills);
  if (!parsed) return Out{};
  auto config = embedding_client_from_settings();
  if (!config) return embedding_fault(std::move(config.error()));
  const http::Options client = memory_embedding_http_client();
  auto vectors = embed_session_texts(*config, client, *parsed, stop);
  if (!vectors) return embedding_fault(std::move(vectors.error()));
  auto snapshot = indexed_snapshot_of(std::move(*parsed), std::move(*vectors));
  // A count mismatch between texts and vectors comes from the service's answer, so it is treated
  // as an embedding fault and retried.
  if (!snapshot) return embedding_fault(std::move(snapshot.error()));
  auto written = write_snapshot(*snapshot, generation, chat_path);
  if (!written) return written;
  if (*written && **written > 0) {
    // The session id is written to the log as a short hash, not in clear.
    write_log_line(kLogInfo, concat("[memory] Indexed session chat.md into SQLite memory (session=",
                                    short_sha256_hex(request.session_id), ", fragments=", **written, ")"));
    emit_log_event(kLogInfo, "memory.update", {{"status", "indexed"}, {"fragments", **written}});
  }
  return written;
}

// One task with its failure logged and recorded.
IndexOutcome run_and_record_index_task(const SessionMemoryIndexRequest& request, std::uint64_t generation,
                                       std::stop_token stop) {
  IndexOutcome outcome = run_index_task(request, generation, std::move(stop));
  if (!outcome) record_index_failure(request, generation, outcome.error());
  return outcome;
}

// The sessions left by earlier embedding faults, one after another; the first new
// embedding fault puts it and every one not yet tried back on the list.
void retry_pending_index_tasks(std::stop_token stop) {
  // The list is empty from here on, so each early return has to restore the remainder.
  std::vector<PendingIndexRetry> retries = take_index_retries();
  for (std::size_t i = 0; i < retries.size(); ++i) {
    if (stop.stop_requested()) {
      // Entry i has not been tried yet, so the restore starts at i itself.
      for (std::size_t j = i; j < retries.size(); ++j) remember_index_retry(retries[j].request, retries[j].generation);
      return;
    }
    IndexOutcome outcome = run_and_record_index_task(retries[i].request, retries[i].generation, stop);
    if (!outcome && outcome.error().fault == IndexFault::embedding) {
      // Entry i was already put back by record_index_failure, so this starts one later. With A, B
      // and C pending and B failing, A is done, B is back through the failure record and C through
      // this loop.
      for (std::size_t j = i + 1; j < retries.size(); ++j)
        remember_index_retry(retries[j].request, retries[j].generation);
      return;
    }
  }
}

// ---- The rebuild ----

struct RebuildCounts {
  // Filled through a reference as sessions are written; sessions skipped as unreadable or without
  // an exchange are not counted.
  std::uint64_t sessions = 0;
  std::uint64_t fragments = 0;
};

// The generation moves before anything else, so a task already embedding finds its number outdated
// when it comes to write. The "rebuilding" state then keeps new tasks from being scheduled, and
// the count saved with it is that of the rows still present.
Status mark_rebuild_start() {
  const SemanticMemoryGuard guard = lock_semantic_memory();
  memory_index_generation().fetch_add(1);
  auto db = open_session_memory_db();
  if (!db) return fail(std::move(db.error()));
  auto fragments = count_memory_fragments(*db);
  if (!fragments) return fail(std::move(fragments.error()));
  auto state = fresh_memory_state("rebuilding", *fragments, std::nullopt);
  if (!state) return fail(std::move(state.error()));
  return save_memory_state(*state);
}

// Settings and the session list are fetched before the tables are cleared, so a bad endpoint or an
// unlistable folder leaves the old rows in place. After that, unreadable or empty chats are
// skipped, but the first embedding or database failure ends the rebuild with the rows written so
// far.
Status rebuild_all_sessions(RebuildCounts& counts, std::stop_token stop) {
  if (Status started = mark_rebuild_start(); !started) return started;
  auto config = embedding_client_from_settings();
  if (!config) return fail(std::move(config.error()));
  auto targets = list_session_chat_files();
  if (!targets) return fail(std::move(targets.error()));
  {
    const SemanticMemoryGuard guard = lock_semantic_memory();
    auto db = open_session_memory_db();
    if (!db) return fail(std::move(db.error()));
    if (Status cleared = clear_session_memory_tables(*db); !cleared) return cleared;
    if (Status meta = upsert_memory_meta(*db, kMetaEnabled, "true"); !meta) return meta;
  }
  for (const SessionChatFile& target : *targets) {
    auto text = read_file_text(target.chat_path);
    if (!text) {
      write_log_line(kLogInfo, concat("[memory] Skipping rebuild target ", short_sha256_hex(target.session_id),
                                      " because chat.md could not be read: ", text.error()));
      continue;
    }
    auto parsed = parse_chat_markdown_fragments(target.session_id, target.chat_path, *text, std::nullopt,
                                                target.skills);
    if (!parsed) continue;
    const http::Options client = memory_embedding_http_client();
    auto vectors = embed_session_texts(*config, client, *parsed, stop);
    if (!vectors) return fail(std::move(vectors.error()));
    auto snapshot = indexed_snapshot_of(std::move(*parsed), std::move(*vectors));
    if (!snapshot) return fail(std::move(snapshot.error()));
    {
      // The lock is taken per session and just for the write, so other users of it are not held up
      // for the length of the embedding calls.
      const SemanticMemoryGuard guard = lock_semantic_memory();
      auto db = open_session_memory_db();
      if (!db) return fail(std::move(db.error()));
      if (Status replaced = replace_session_memory_rows(*db, *snapshot); !replaced) return replaced;
    }
    counts.sessions += 1;
    counts.fragments += snapshot->fragments.size();
  }
  // Comes last, so the legacy store is removed only after every listed session has been written or
  // skipped.
  return remove_legacy_memory_store();
}

// Clears the running flag on every way out, a throw included.
struct RebuildFlagReset {
  ~RebuildFlagReset() { semantic_memory_rebuild_running().store(false); }
};

}  // namespace

// Preferences that fail to load are passed on as absent rather than as an error, leaving
// load_llm_config to decide whether a usable configuration remains.
Result<LlmConfig> embedding_client_from_settings() {
  auto prefs = load_user_preferences();
  const std::optional<UserPreferences> stored = prefs ? std::optional(std::move(*prefs)) : std::nullopt;
  return load_llm_config(llm_user_endpoint(stored), std::nullopt, std::nullopt);
}

http::Options memory_embedding_http_client() {
  http::Options options;
  options.connect_timeout = std::chrono::seconds{15};
  options.total_timeout = std::chrono::seconds{120};
  return options;
}

// Returns one vector per text in a fixed order, the summary first and then the fragments;
// indexed_snapshot_of pairs them by that position. The first failed batch discards the vectors
// already received.
Result<EmbeddingVectors> embed_session_texts(const LlmConfig& config, const http::Options& client,
                                             const ParsedSessionChat& chat, std::stop_token stop) {
  std::vector<std::string> texts;
  texts.reserve(chat.fragments.size() + 1);
  texts.push_back(chat.summary_text);
  for (const ChatFragment& fragment : chat.fragments) texts.push_back(fragment.fragment_text);
  EmbeddingVectors vectors;
  for (std::size_t start = 0; start < texts.size(); start += kMemoryEmbeddingBatch) {
    // The last batch may be short: with a batch size of 10, 23 texts would go out as 10, 10 and 3.
    // The batch size must be above zero, or start would not advance.
    const std::size_t count = std::min(kMemoryEmbeddingBatch, texts.size() - start);
    auto batch = embed_texts_as_returned(config, client, std::nullopt,
                                         std::span<const std::string>(texts).subspan(start, count), stop);
    if (!batch) return fail(std::move(batch.error()));
    for (auto& vector : *batch) vectors.push_back(std::move(vector));
  }
  // Batches are not checked singly, so this total is what catches an answer with too few or too
  // many vectors before they are paired with the wrong texts.
  if (vectors.size() != texts.size()) return fail(std::string(kSnapshotSizeMismatch));
  return vectors;
}

// Takes both arguments by value and moves their strings and vectors into the snapshot. Vector 0
// belongs to the summary and vector i + 1 to fragment i, so two fragments need exactly three
// vectors.
Result<IndexedSessionSnapshot> indexed_snapshot_of(ParsedSessionChat chat, EmbeddingVectors vectors) {
  if (vectors.size() != chat.fragments.size() + 1) return fail(std::string(kSnapshotSizeMismatch));
  if (vectors.empty()) return fail("Missing summary embedding");
  IndexedSessionSnapshot snapshot;
  snapshot.session_id = std::move(chat.session_id);
  snapshot.chat_path = std::move(chat.chat_path);
  snapshot.title = std::move(chat.title);
  snapshot.skill_context = std::move(chat.skill_context);
  snapshot.created_at = std::move(chat.created_at);
  snapshot.updated_at = std::move(chat.updated_at);
  snapshot.content_hash = std::move(chat.content_hash);
  snapshot.summary_text = std::move(chat.summary_text);
  snapshot.summary_embedding = std::move(vectors.front());
  snapshot.turn_count = static_cast<std::int64_t>(chat.turn_count);
  for (std::size_t i = 0; i < chat.fragments.size(); ++i) {
    ChatFragment& f = chat.fragments[i];
    // The session id is copied from the snapshot because chat.session_id has already been moved
    // from.
    snapshot.fragments.push_back({std::move(f.fragment_id), snapshot.session_id,
                                  static_cast<std::int64_t>(f.fragment_index), std::move(f.user_text),
                                  std::move(f.assistant_text), std::move(f.fragment_text), std::move(vectors[i + 1]),
                                  std::move(f.created_at), std::move(f.updated_at)});
  }
  return snapshot;
}

// Does all its checking before the transaction begins, so a rejected snapshot leaves the stored
// rows untouched. The callers here hold the write lock around it.
Status replace_session_memory_rows(sqlite::Database& db, const IndexedSessionSnapshot& snapshot) {
  const std::string model = current_embedding_model();
  const std::size_t dimension = snapshot.summary_embedding.size();
  if (dimension == 0) return fail(std::string(kEmptyIndexVectorMessage));
  // The summary's length sets the dimension for the whole snapshot: a summary of 768 values with a
  // fragment of 384 is refused here.
  for (const IndexedFragment& fragment : snapshot.fragments) {
    if (fragment.fragment_embedding.size() != dimension)
      return fail(concat("Semantic memory index contains fragment embeddings that do not match the active embedding "
                         "dimension ",
                         dimension, ". Rebuild semantic memory."));
  }
  // Has to run before the write, because write_session_rows overwrites the stored model and
  // dimension with the new ones.
  if (Status checked = check_embedding_vector(db, model, dimension); !checked) return checked;
  // Decides which catalogue insert fits the file: one that still has active_skill needs a value
  // for that column too.
  auto columns = session_catalog_columns(db);
  if (!columns) return fail(std::move(columns.error()));
  auto transaction = sqlite::Transaction::begin(db);
  if (!transaction) return fail(std::move(transaction.error()));
  if (Status written = write_session_rows(db, snapshot, columns->contains("active_skill"), model, dimension); !written)
    return written;  // the guard rolls back
  return transaction->commit();
}

// Compares the present with what the task saw when it began, cheapest tests first and the file's
// hash last. A chat.md that has vanished or cannot be read counts as stale; only a state that
// fails to load is an error. The answer holds for the write only while the caller keeps the write
// lock.
Result<bool> memory_snapshot_is_stale(std::uint64_t generation, const fs::path& chat_path,
                                      std::string_view content_hash) {
  if (memory_index_generation().load() != generation) return true;
  if (!semantic_memory_preference()) return true;
  auto state = load_memory_state();
  if (!state) return fail(std::move(state.error()));
  if (state->setup_state != "ready") return true;
  struct stat st {};
  if (::stat(chat_path.c_str(), &st) != 0) return true;
  auto text = read_file_text(chat_path);
  if (!text) return true;
  return memory_content_hash(*text) != content_hash;
}

Result<std::vector<SessionChatFile>> list_session_chat_files() {
  auto dir = sessions_dir();
  if (!dir) return fail(std::move(dir.error()));
  std::vector<SessionChatFile> files;
  struct stat st {};
  // A sessions folder that does not exist yet gives an empty list, so a rebuild on a new
  // installation succeeds with no sessions.
  if (::stat(dir->c_str(), &st) != 0) return files;
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return fail(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    // Kept apart from ec so that an entry whose type cannot be read is skipped instead of ending
    // the listing.
    std::error_code type_ec;
    if (!it->is_directory(type_ec)) continue;
    const fs::path chat = it->path() / "chat.md";
    if (::stat(chat.c_str(), &st) != 0) continue;
    const std::string name = it->path().filename().string();
    // The id is the trimmed folder name, while the paths keep the name as it is on disk: a folder
    // " a1 " gives the id "a1". The view points into name, so it is copied into a string when
    // stored.
    const std::string_view id = trim(name);
    if (id.empty() || !is_valid_utf8(name)) continue;
    files.push_back({std::string(id), chat, session_runtime_names_text(it->path())});
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop without
  // another pass; the error is caught here, so a partial list is not returned as complete.
  if (ec) return fail(os_error_text(ec));
  // Directory order is unspecified; sorting makes rebuilds process the sessions in the same order.
  std::sort(files.begin(), files.end(),
            [](const SessionChatFile& a, const SessionChatFile& b) { return a.session_id < b.session_id; });
  return files;
}

// Indexes the requested session first and tries the pending ones only if that went without a
// failure, so a service that is down is not called again for each of them. The result is that of
// the requested session; faults in the retries are recorded but not returned.
Result<std::optional<std::uint64_t>> index_session_memory(const SessionMemoryIndexRequest& request,
                                                          std::uint64_t generation, std::stop_token stop) {
  forget_index_retry(request.session_id);  // this newer request stands for it
  IndexOutcome outcome = run_and_record_index_task(request, generation, stop);
  if (!outcome) return fail(std::move(outcome.error().text));
  retry_pending_index_tasks(std::move(stop));
  return *outcome;
}

// Does nothing when the state cannot be loaded, memory is switched off or the state is not
// "ready". The same conditions are tested again in the task, since they can change before it runs.
void schedule_memory_index_task(const SessionMemoryIndexRequest& request) {
  auto state = load_memory_state();
  if (!state) return;
  if (!semantic_memory_preference()) return;
  if (state->setup_state != "ready") return;
  // Read here and not inside the task, so a clear or rebuild that comes before the task starts
  // still makes it stale. The request is captured by copy because the task can outlive the
  // caller's object.
  const std::uint64_t generation = memory_index_generation().load();
  spawn([request, generation](std::stop_token stop) { (void)index_session_memory(request, generation, stop); });
}

// Rebuilds everything and returns the resulting status. With preferences unreadable, memory
// disabled or another rebuild running it changes nothing and returns the current status.
Result<SemanticMemoryStatus> rebuild_semantic_memory(std::stop_token stop) {
  auto prefs = load_user_preferences();
  if (!prefs || !prefs->semantic_memory_enabled) return semantic_memory_status();
  bool expected = false;
  if (!semantic_memory_rebuild_running().compare_exchange_strong(expected, true)) return semantic_memory_status();
  // Created only after this call has won the flag; placed earlier, a losing caller would clear the
  // flag of the rebuild still running.
  const RebuildFlagReset reset;
  RebuildCounts counts;
  Status rebuilt = rebuild_all_sessions(counts, std::move(stop));
  if (rebuilt) {
    write_log_line(kLogInfo, concat("[memory] Rebuilt SQLite session memory index (sessions=", counts.sessions,
                                    ", fragments=", counts.fragments, ")"));
    // The lambda limits the guard to the state update, so the lock is free again before the
    // failure path below.
    auto status = [&] {
      const SemanticMemoryGuard guard = lock_semantic_memory();
      return update_memory_state("ready", counts.fragments, std::nullopt);
    }();
    if (status) return status;
    // A finished rebuild whose state could not be saved is turned into a failed one, so both cases
    // share the reporting below.
    rebuilt = fail(std::move(status.error()));
  }
  const std::string& error = rebuilt.error();
  write_log_line(kLogInfo, concat("[memory] Failed to rebuild SQLite session memory index: ", error));
  emit_log_event(kLogWarn, "memory.maintenance",
                 {{"status", "rebuild_failed"}, {"error_code", truncate_with_marker(error, 120)}});
  return mark_memory_rebuild_failed(error);
}

}  // namespace halvet
