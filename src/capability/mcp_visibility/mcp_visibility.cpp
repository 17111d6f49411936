/*
 * Picks the MCP servers whose tools a turn offers the model, then applies and logs that choice.
 * decide_mcp_visibility splits the active servers into a fixed set and candidates, ranks the
 * candidates, and stores the resulting names, tool aliases and counts in one McpVisibility value.
 * The filter functions and the log function read that value, so the decision has to come first. An
 * error on the semantic path ends up as fallback_reason beside a lexical ranking, not as an error
 * to the caller.
 */
#include "capability/mcp_visibility/mcp_visibility.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/llm/side_calls/embeddings.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "mcp/capability_registry/capability_registry.h"
#include "mcp/mcp_schema_index/domain_signals.h"
#include "mcp/mcp_schema_index/schema_index_db.h"
#include "mcp/mcp_schema_index/schema_index_refresh.h"
#include "mcp/mcp_schema_index/schema_ranking.h"
#include "tools/results/summary_values.h"

namespace halvet {
namespace {

// A semantic ranking, or none when the path settled on the lexical one without a fallback
// reason (a blank ranking text, no stored rows).
using SemanticOutcome = Result<std::optional<std::vector<RankedMcpServer>>>;

// Ends in one of three ways the caller tells apart: an error, which becomes the fallback reason;
// no value, which means lexical ranking without a reason; or a ranked list, which may be empty.
// Each step returns at its first failure, so later steps can rely on the earlier ones.
SemanticOutcome rank_candidates_semantically(const LlmConfig& config, std::span<const McpSchemaServer> candidates,
                                             std::span<const ToolDefinition> definitions,
                                             std::string_view query_text, const http::Options& client,
                                             const std::stop_token& stop) {
  // Runs before the blank-text test below, so a turn whose ranking text is blank still syncs the
  // index, and a failing sync is then reported as the fallback reason.
  if (auto synced = sync_schema_index(config, candidates, definitions, client, stop); !synced)
    return fail(std::move(synced.error()));
  const std::string ranking_text = domain_signals(query_text);
  if (trim(ranking_text).empty()) return std::optional<std::vector<RankedMcpServer>>{};
  const std::vector<std::string> texts{ranking_text};
  auto vectors = embed_texts_as_returned(config, client, kSchemaIndexCaller, texts, stop);
  if (!vectors) return fail(std::move(vectors.error()));
  // Has to precede front(), which is undefined on an empty vector.
  if (vectors->empty()) return fail("Embedding API returned no query vector for MCP schema ranking");
  const std::vector<float>& query = vectors->front();
  if (query.empty()) return fail("Embedding API returned an empty query vector for MCP schema ranking");
  auto db = open_schema_index();
  if (!db) return fail(std::move(db.error()));
  // The model name and the length of the query vector are checked against the index before stored
  // rows are loaded and ranked with that vector.
  if (auto checked = check_schema_model_meta(*db, config.embedding.model, query.size()); !checked)
    return fail(std::move(checked.error()));
  std::set<std::string> names;
  for (const McpSchemaServer& server : candidates) names.insert(server.name);
  auto rows = load_schema_embeddings(*db, names);
  if (!rows) return fail(std::move(rows.error()));
  // No stored rows is kept apart from a ranking that comes out empty: this case leaves
  // fallback_reason unset, the other sets it to kEmptySemanticRank.
  if (rows->empty()) return std::optional<std::vector<RankedMcpServer>>{};
  auto ranked = rank_servers_by_embedding(query, tokenize_for_recall(ranking_text), ranking_text, *rows,
                                          kMcpRankedServers);
  if (!ranked) return fail(std::move(ranked.error()));
  return std::optional<std::vector<RankedMcpServer>>{std::move(*ranked)};
}

}  // namespace

McpVisibility decide_mcp_visibility(const LlmConfig& config, std::span<const McpSchemaServer> servers,
                                    std::span<const ToolDefinition> definitions, std::string_view query_text,
                                    const http::Options& client, std::stop_token stop) {
  std::vector<McpSchemaServer> active;
  std::set<std::string> always_visible;
  for (const McpSchemaServer& server : servers) {
    if (!is_active_schema_server(server)) continue;
    active.push_back(server);
    // The set holds names, so an active server that shares its name with a built-in or broker-like
    // one is also kept out of the candidates and shown.
    if (server.builtin || format_mcp_role_counts_of(server.tools).broker_like) always_visible.insert(server.name);
  }
  const std::vector<McpSchemaServer> candidates = semantic_candidate_servers(active, always_visible);
  std::set<std::string> candidate_names;
  for (const McpSchemaServer& candidate : candidates) candidate_names.insert(candidate.name);

  McpVisibility visibility;
  std::vector<RankedMcpServer> ranked;
  // Up to three candidates all fit, so neither the index nor the embedding request is touched. The
  // 1.0 is a filler: the code below reads just the server name of an entry.
  if (candidates.size() < kMcpSemanticCandidateMinimum) {
    for (const McpSchemaServer& candidate : candidates) ranked.push_back({candidate.name, 1.0f});
  } else {
    auto lexical = [&] { return rank_schema_candidates(candidates, definitions, query_text, kMcpRankedServers); };
    SemanticOutcome semantic =
        rank_candidates_semantically(config, candidates, definitions, query_text, client, stop);
    // The order of the tests matters: the result may be dereferenced only once it is known to hold
    // no error, and the inner list only once the optional is known to hold one.
    if (!semantic) {
      ranked = lexical();
      visibility.fallback_reason = std::move(semantic.error());
    } else if (!*semantic) {
      ranked = lexical();
    } else if ((*semantic)->empty()) {
      ranked = lexical();
      visibility.fallback_reason = std::string(kEmptySemanticRank);
    } else {
      ranked = std::move(**semantic);
      // The lexical ranking only fills places the semantic one left open.
      if (ranked.size() < kMcpRankedServers) {
        for (RankedMcpServer& entry : lexical()) {
          if (ranked.size() >= kMcpRankedServers) break;
          const bool present = std::any_of(ranked.begin(), ranked.end(),
                                           [&](const RankedMcpServer& r) { return r.server == entry.server; });
          if (!present) ranked.push_back(std::move(entry));
        }
      }
      if (ranked.size() > kMcpRankedServers) ranked.resize(kMcpRankedServers);
    }
  }

  visibility.visible_servers = always_visible;
  for (const RankedMcpServer& entry : ranked) {
    if (visibility.semantic_visible_servers >= kMcpRankedServers) break;
    // Drops a ranked name that is not a candidate of this turn. Such a name, like a repeated one
    // that insert() rejects, does not use up one of the three places.
    if (!candidate_names.contains(entry.server)) continue;
    if (visibility.visible_servers.insert(entry.server).second) ++visibility.semantic_visible_servers;
  }
  for (const McpSchemaServer& server : active) {
    if (!visibility.visible_servers.contains(server.name)) continue;
    for (const McpSchemaTool& tool : server.tools) visibility.visible_tools.insert(tool.alias_name);
  }
  // active_servers counts list entries, while the other counts are of distinct names or aliases,
  // so they can differ when names repeat.
  visibility.active_servers = active.size();
  visibility.always_visible_servers = always_visible.size();
  visibility.semantic_candidate_servers = candidate_names.size();
  visibility.visible_servers_count = visibility.visible_servers.size();
  visibility.visible_tools_count = visibility.visible_tools.size();
  return visibility;
}

std::vector<McpSchemaServer> semantic_candidate_servers(std::span<const McpSchemaServer> rows,
                                                        const std::set<std::string>& always_visible) {
  std::vector<McpSchemaServer> kept;
  for (const McpSchemaServer& row : rows)
    if (!always_visible.contains(row.name)) kept.push_back(row);
  return kept;
}

std::vector<ToolDefinition> filter_turn_tools_by_visibility(std::span<const ToolDefinition> tools,
                                                            const McpVisibility& visibility) {
  std::vector<ToolDefinition> kept;
  for (const ToolDefinition& tool : tools)
    if (!summary::is_mcp_tool_name(tool.name) || visibility.visible_tools.contains(tool.name)) kept.push_back(tool);
  // Stable, so tools with equal names keep their input order and the same input gives the same
  // list.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
  return kept;
}

std::vector<McpSchemaServer> visible_mcp_servers(std::span<const McpSchemaServer> servers,
                                                 const McpVisibility& visibility) {
  std::vector<McpSchemaServer> kept;
  for (const McpSchemaServer& server : servers)
    if (visibility.visible_servers.contains(server.name)) kept.push_back(server);
  return kept;
}

void log_mcp_visibility(std::string_view request_id, const McpVisibility& visibility) {
  const bool fallback = visibility.fallback_reason.has_value();
  // The counts come from the stored fields, not from the sets. The text line says
  // semantic_candidates where the event below says semantic_candidate_servers, which matters to
  // anything that searches the logs by key.
  write_log_line(kLogInfo, concat("[mcp-visibility] request=", request_id,
                                  " active_servers=", visibility.active_servers,
                                  " always_visible_servers=", visibility.always_visible_servers,
                                  " semantic_candidates=", visibility.semantic_candidate_servers,
                                  " semantic_visible_servers=", visibility.semantic_visible_servers,
                                  " visible_servers=", visibility.visible_servers_count,
                                  " visible_tools=", visibility.visible_tools_count,
                                  " fallback=", bool_text(fallback)));
  emit_log_event(kLogInfo, "mcp.visibility",
                 nlohmann::json{{"request_id", request_id},
                                {"active_servers", visibility.active_servers},
                                {"always_visible_servers", visibility.always_visible_servers},
                                {"semantic_candidate_servers", visibility.semantic_candidate_servers},
                                {"semantic_visible_servers", visibility.semantic_visible_servers},
                                {"visible_servers", visibility.visible_servers_count},
                                {"visible_tools", visibility.visible_tools_count},
                                {"fallback", fallback}});
}

}  // namespace halvet
