/*
 * Scores tools against the user's message and folds the tool scores into one score per server,
 * either from keyword overlap or from stored vectors with small additions. Both rankings take the
 * overlap from the same function, which keeps the token sets of tool texts in a process-wide cache
 * behind a mutex, and both end in the same sort and cut. The lexical path builds its rows from the
 * given servers and definitions, while the semantic one works on rows the caller has already
 * loaded.
 */
#include "mcp/mcp_schema_index/schema_ranking.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "infra/llm/embedding.h"
#include "infra/text.h"
#include "mcp/mcp_schema_index/domain_signals.h"

namespace halvet {
namespace {

// The semantic additions are small beside a cosine, which is at most 1: full overlap adds 0.08, an
// alias match 0.03 and five or more rows 0.05.
constexpr float kOverlapWeight = 0.08f;
constexpr float kAliasMatchBonus = 0.03f;
constexpr float kPerRowBonus = 0.01f;
constexpr std::size_t kRowsCounted = 5;
constexpr float kBlankQueryFloor = 0.01f;

void order_and_cut_ranking(std::vector<RankedMcpServer>& ranked, std::size_t wanted) {
  std::sort(ranked.begin(), ranked.end(), [](const RankedMcpServer& a, const RankedMcpServer& b) {
    if (a.score != b.score) return a.score > b.score;
    // Equal scores fall back to the name, so the result does not depend on the order of the input.
    return a.server < b.server;
  });
  if (ranked.size() > wanted) ranked.resize(wanted);
}

// The tokens of the tools' embedding texts, kept across turns: the texts change only with
// the registry, while every turn ranks them again. Emptied whole once it holds more texts
// than a large registry has tools.
std::shared_ptr<const TokenSet> embedding_text_tokens(std::string_view text) {
  constexpr std::size_t kKeptTexts = 4096;
  // Looked up by view, so a hit copies no text.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  struct TokenCache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<const TokenSet>, TextHash, std::equal_to<>> by_text;
  };
  // Allocated once and never deleted, so a thread still ranking while the process exits finds a
  // valid cache.
  static auto* cache = new TokenCache;
  {
    std::lock_guard held(cache->mutex);
    if (auto found = cache->by_text.find(text); found != cache->by_text.end()) return found->second;
  }
  // Tokenizing runs outside the lock, so two threads may work on the same text at once; emplace
  // then keeps the entry that came first, and each caller uses its own equal set.
  auto tokens = std::make_shared<const TokenSet>(tokenize_for_recall(text));
  std::lock_guard held(cache->mutex);
  // Clearing drops only the cache's references; sets in use live on through the callers' shared
  // pointers.
  if (cache->by_text.size() >= kKeptTexts) cache->by_text.clear();
  cache->by_text.emplace(std::string(text), tokens);
  return tokens;
}

}  // namespace

float keyword_overlap_score(const TokenSet& query_tokens, std::string_view embedding_text) {
  if (query_tokens.empty()) return 0.0f;
  const std::shared_ptr<const TokenSet> tokens = embedding_text_tokens(embedding_text);
  const TokenSet& tool_tokens = *tokens;
  if (tool_tokens.empty()) return 0.0f;
  std::size_t shared = 0;
  for (const std::string& token : query_tokens)
    if (tool_tokens.contains(token)) ++shared;
  // With 3 of 4 query tokens found the score is 0.75; further tokens in the tool text do not lower
  // it.
  return static_cast<float>(shared) / static_cast<float>(query_tokens.size());
}

std::vector<RankedMcpServer> rank_schema_candidates(std::span<const McpSchemaServer> servers,
                                                    std::span<const ToolDefinition> definitions,
                                                    std::string_view message, std::size_t wanted) {
  if (servers.empty() || wanted == 0) return {};
  const std::string ranking_text = domain_signals(message);
  const bool blank_query = trim(ranking_text).empty();
  const TokenSet query_tokens = tokenize_for_recall(ranking_text);
  std::map<std::string, float> best;
  for (const SchemaIndexRow& row : schema_embedding_text(servers, definitions, SchemaHashes::skipped)) {
    const float overlap = keyword_overlap_score(query_tokens, row.embedding_text);
    const float bonus = domain_signal_bonus(query_tokens, row.server_name, row.embedding_text);
    // An overlap of 0.5 with a bonus of 0.1 gives 0.6; without overlap a non-blank query leaves
    // the bonus alone. The floor for a blank query puts servers that have tools above those
    // without, which get 0.
    const float score = overlap > 0.0f ? overlap + bonus : (blank_query ? kBlankQueryFloor : bonus);
    auto [it, inserted] = best.try_emplace(row.server_name, score);
    if (!inserted) it->second = std::max(it->second, score);
  }
  std::vector<RankedMcpServer> ranked;
  // The keys are views of the names in `servers`, which outlives this map.
  std::map<std::string_view, bool> seen;
  for (const McpSchemaServer& server : servers) {
    if (!seen.try_emplace(server.name, true).second) continue;  // one entry per name
    auto found = best.find(server.name);
    ranked.push_back(RankedMcpServer{server.name, found == best.end() ? 0.0f : found->second});
  }
  order_and_cut_ranking(ranked, wanted);
  return ranked;
}

Result<std::vector<RankedMcpServer>> rank_servers_by_embedding(const std::vector<float>& query_vector,
                                                               const TokenSet& query_tokens,
                                                               std::string_view ranking_text,
                                                               std::span<const SchemaEmbeddingRow> rows,
                                                               std::size_t wanted) {
  struct ServerScore {
    float best = 0.0f;
    std::size_t rows = 0;
  };
  std::map<std::string, ServerScore> per_server;
  for (const SchemaEmbeddingRow& row : rows) {
    if (row.embedding.size() != query_vector.size())
      return fail(concat("MCP schema index contains embeddings that do not match the active embedding dimension ",
                         query_vector.size(), ". Rebuild MCP schema index."));
    // Where no cosine can be computed the similarity counts as 0, and the row can still score
    // through the other parts.
    const float cosine = cosine_similarity(query_vector, row.embedding).value_or(0.0f);
    const float overlap = keyword_overlap_score(query_tokens, row.embedding_text);
    const float bonus = domain_signal_bonus(query_tokens, row.server_name, row.embedding_text);
    const float alias_match =
        row.alias_name.find(ranking_text) != std::string::npos ? kAliasMatchBonus : 0.0f;
    const float score = cosine + kOverlapWeight * overlap + bonus + alias_match;
    // Seeded with the first row's score, so a server whose scores are all negative keeps its best
    // one instead of 0. The row count starts at 0 because the increment below also runs for the
    // first row.
    auto [it, inserted] = per_server.try_emplace(row.server_name, ServerScore{score, 0});
    if (!inserted) it->second.best = std::max(it->second.best, score);
    ++it->second.rows;
  }
  std::vector<RankedMcpServer> ranked;
  ranked.reserve(per_server.size());
  // A best row of 0.70 gives 0.73 with 3 rows and 0.75 with 8, as the count stops at 5.
  for (const auto& [server, score] : per_server)
    ranked.push_back(RankedMcpServer{
        server, score.best + kPerRowBonus * static_cast<float>(std::min(score.rows, kRowsCounted))});
  order_and_cut_ranking(ranked, wanted);
  return ranked;
}

}  // namespace halvet
