/*
 * Compares the schema hashes of the current tools with the stored ones, deletes rows of tools that
 * are gone, and has only new or changed tools embedded and stored. The order of steps matters: the
 * tables are made first, then the model is checked, which may empty them, and only then are the
 * hashes read, so that after a model change every tool counts as new. The background entry gathers
 * servers, definitions and configuration, runs the same sync and turns its result into one log
 * line.
 */
#include "mcp/mcp_schema_index/schema_index_refresh.h"

#include <algorithm>
#include <chrono>

#include "infra/llm/side_calls/embeddings.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "mcp/mcp_paths.h"
#include "mcp/mcp_schema_index/schema_index_db.h"
#include "mcp/mcp_servers/mcp_registry.h"

namespace halvet {
namespace {

constexpr std::size_t kSkippedReasonChars = 180;

// Embeds and stores one batch of changed rows; adds each stored row to `embedded`.
Status embed_schema_batch(sqlite::Database& db, const LlmConfig& config, std::span<const SchemaIndexRow> batch,
                          const http::Options& client, const std::stop_token& stop, std::size_t& embedded) {
  std::vector<std::string> texts;
  texts.reserve(batch.size());
  for (const SchemaIndexRow& row : batch) texts.push_back(row.embedding_text);
  auto vectors = embed_texts_as_returned(config, client, kSchemaIndexCaller, texts, stop);
  if (!vectors) return fail(std::move(vectors.error()));
  // Vectors are matched to rows by position alone, so a differing count fails the batch before any
  // of its rows is stored.
  if (vectors->size() != texts.size())
    return fail(concat("Embedding API returned ", vectors->size(), " vectors for ", texts.size(),
                       " MCP schema texts"));
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::vector<float>& vector = (*vectors)[i];
    if (vector.empty()) return fail("Embedding API returned an empty vector for MCP schema indexing");
    // The first vector stored in an empty index records the length that later ones must match. The
    // check runs per vector, so a mismatch midway leaves the batch's earlier rows in place.
    if (auto checked = check_schema_dimension_meta(db, vector.size()); !checked) return checked;
    if (auto stored = upsert_schema_tool(db, batch[i], vector); !stored) return stored;
    ++embedded;
  }
  return ok();
}

}  // namespace

http::Options schema_index_http_client() {
  http::Options options;
  options.connect_timeout = std::chrono::seconds{15};
  options.total_timeout = std::chrono::seconds{120};
  return options;
}

Result<SchemaIndexCounts> sync_schema_index(const LlmConfig& config, std::span<const McpSchemaServer> servers,
                                            std::span<const ToolDefinition> definitions,
                                            const http::Options& client, std::stop_token stop) {
  // The hashes tell which tools changed; only those need their embedding text.
  const std::vector<SchemaIndexRow> rows =
      schema_embedding_text(servers, definitions, SchemaHashes::computed, SchemaTexts::skipped);
  auto db = open_schema_index();
  if (!db) return fail(std::move(db.error()));
  if (auto created = create_schema_index_tables(*db); !created) return fail(std::move(created.error()));
  if (auto reset = reset_schema_index_for_model(*db, config.embedding.model); !reset)
    return fail(std::move(reset.error()));
  // One read of the stored hashes serves the pruning and the change check.
  auto stored = load_schema_hashes(*db);
  if (!stored) return fail(std::move(stored.error()));
  // Runs even when there are no rows: every stored tool is then deleted and the run ends without
  // an embedding request.
  auto pruned = prune_schema_tools(*db, rows, *stored);
  if (!pruned) return fail(std::move(pruned.error()));
  SchemaIndexCounts counts;
  counts.pruned_tools = *pruned;
  if (rows.empty()) return counts;

  std::vector<std::size_t> changed_at;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto found = stored->find(rows[i].alias_name);
    // Hash and vector are stored together, so after a run that failed midway the tools already
    // stored compare equal here and the next run embeds only the rest.
    if (found == stored->end() || found->second != rows[i].schema_hash) changed_at.push_back(i);
  }
  std::vector<SchemaIndexRow> changed;
  if (!changed_at.empty()) {
    // The same tools again, in the same order, now with their texts: row i is rows[i]'s tool.
    std::vector<SchemaIndexRow> with_texts =
        schema_embedding_text(servers, definitions, SchemaHashes::skipped, SchemaTexts::computed);
    for (std::size_t i : changed_at) {
      // The hash comes from the first pass, since the second computes none; only the text is taken
      // from the second.
      changed.push_back(rows[i]);
      changed.back().embedding_text = std::move(with_texts.at(i).embedding_text);
    }
  }
  // With 35 changed rows the batches start at 0, 16 and 32 and hold 16, 16 and 3 rows.
  for (std::size_t start = 0; start < changed.size(); start += kSchemaEmbeddingBatch) {
    const std::size_t size = std::min(kSchemaEmbeddingBatch, changed.size() - start);
    if (auto batch = embed_schema_batch(*db, config, std::span(changed).subspan(start, size), client, stop,
                                        counts.embedded_tools);
        !batch)
      return fail(std::move(batch.error()));
  }
  // Counts unchanged rows too, so a run with nothing to embed reports all its rows as indexed and
  // 0 as embedded.
  counts.indexed_tools = rows.size();
  return counts;
}

void refresh_mcp_schema_index(std::stop_token stop) {
  // Gathers each early failure into one Result, so that either outcome is logged in a single place
  // below.
  auto run = [&]() -> Result<SchemaIndexCounts> {
    auto state_path = mcp_state_path();
    if (!state_path) return fail(std::move(state_path.error()));
    const std::vector<McpSchemaServer> servers =
        schema_servers_from_summaries(list_mcp_server_summaries(*state_path));
    const std::vector<ToolDefinition> definitions =
        schema_tool_definitions(collect_enabled_tool_snapshots(*state_path));
    // The user's endpoint comes from the preferences; unreadable preferences count as none.
    auto config = load_llm_config_for_request(std::nullopt);
    if (!config) return fail(std::move(config.error()));
    return sync_schema_index(*config, servers, definitions, schema_index_http_client(), stop);
  };
  auto counts = run();
  if (counts) {
    write_log_line(kLogInfo, concat("[mcp-schema-index] refreshed indexed_tools=", counts->indexed_tools,
                                    " embedded_tools=", counts->embedded_tools,
                                    " pruned_tools=", counts->pruned_tools));
  } else {
    write_log_line(kLogInfo, concat("[mcp-schema-index] refresh skipped: ",
                                    truncate_with_marker(counts.error(), kSkippedReasonChars)));
  }
}

void spawn_mcp_schema_index_refresh() {
  // The task's stop token travels through the sync to the embedding requests, so a stop reaches a
  // run in progress.
  spawn([](std::stop_token stop) { refresh_mcp_schema_index(std::move(stop)); });
}

}  // namespace halvet
