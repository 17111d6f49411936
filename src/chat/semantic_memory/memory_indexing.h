#pragma once
// Keeps the memory database in step with the sessions' chat.md files: the background index
// task that a synced chat schedules, the staleness check under the write lock, the row
// replacement of one session, the list of every session's chat.md and the full rebuild.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "chat/semantic_memory/chat_fragments.h"
#include "chat/semantic_memory/memory_state.h"
#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/side_calls/embeddings.h"
#include "infra/result.h"
#include "infra/sqlite.h"
#include "runtime/session/chat_store.h"

namespace halvet {

inline constexpr std::size_t kMemoryEmbeddingBatch = 8;
inline constexpr std::string_view kSnapshotSizeMismatch =
    "Embedding response size does not match indexed session snapshot";

struct IndexedFragment {
  std::string fragment_id;
  std::string session_id;
  std::int64_t fragment_index = 0;
  std::string user_text;
  std::string assistant_text;
  std::string fragment_text;
  std::vector<float> fragment_embedding;
  std::string created_at;
  std::string updated_at;
};

struct IndexedSessionSnapshot {
  std::string session_id;
  std::string chat_path;
  std::string title;
  std::string skill_context;
  std::string created_at;
  std::string updated_at;
  std::string content_hash;
  std::string summary_text;
  std::vector<float> summary_embedding;
  std::vector<IndexedFragment> fragments;
  std::int64_t turn_count = 0;
};

struct SessionChatFile {
  std::string session_id;
  std::filesystem::path chat_path;
  std::optional<std::string> skills;
};

// The model configuration whose embedding role the indexer uses; unreadable preferences
// count as none.
Result<LlmConfig> embedding_client_from_settings();
// The http client of one index task or rebuilt session.
http::Options memory_embedding_http_client();

// The summary text, then every fragment text, in batches of at most 8, one after another.
Result<EmbeddingVectors> embed_session_texts(const LlmConfig& config, const http::Options& client,
                                             const ParsedSessionChat& chat, std::stop_token stop = {});
// The parse with its vectors; the two size failures of the Part.
Result<IndexedSessionSnapshot> indexed_snapshot_of(ParsedSessionChat chat, EmbeddingVectors vectors);

// In one transaction; a failure rolls back and keeps the session's earlier rows.
Status replace_session_memory_rows(sqlite::Database& db, const IndexedSessionSnapshot& snapshot);
// True when the task must not write: the generation moved, memory is off or not ready, or
// chat.md changed since the snapshot was taken.
Result<bool> memory_snapshot_is_stale(std::uint64_t generation, const std::filesystem::path& chat_path,
                                      std::string_view content_hash);
Result<std::vector<SessionChatFile>> list_session_chat_files();

// The index task: fragments written, none for a quiet end, or the failure (already logged
// and recorded). A fault of the embedding service keeps memory "ready" with its count and
// the text as last_error, and the session is indexed again by the next task that succeeds
// or ends quietly; a fault of the database or its files records "failed" with the count.
Result<std::optional<std::uint64_t>> index_session_memory(const SessionMemoryIndexRequest& request,
                                                          std::uint64_t generation, std::stop_token stop = {});
// The scheduler the session store calls after a sync: spawns the task while memory is on
// and ready; never blocks.
void schedule_memory_index_task(const SessionMemoryIndexRequest& request);

// The sidebar's full rebuild, one at a time; its answer is the status ("failed" with the
// cause when it failed). Only a status that cannot be produced is an error.
Result<SemanticMemoryStatus> rebuild_semantic_memory(std::stop_token stop = {});

}  // namespace halvet
