#pragma once
// Recall of past sessions into a turn: the recall query of a turn's text, the candidate
// sessions by full-text match and recency, their scores (embedding similarity, recency,
// shared tokens), the fragments of the best sessions with their own scores, and the
// untrusted "<long_term_memory>" block. Recall only reads the database.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llm/recall_tokens.h"
#include "infra/result.h"
#include "infra/sqlite.h"

namespace halvet {

struct MemoryRecallQuery {
  std::string search_text;  // embedded by turn setup; tokenised for the fragment scores
  std::string context_text;  // tokenised for the session scores
  std::optional<std::string> fts_match_query;
};

// One recalled fragment, best first.
struct RecalledFragment {
  std::string session_id;
  std::string title;
  std::string skill_context;
  std::string updated_at;
  std::int64_t fragment_index = 0;
  std::string user_text;
  std::string assistant_text;
  std::vector<float> fragment_embedding;
  std::uint64_t session_rank = 0;
  float score = 0.0f;
};

struct RecallCandidate {
  std::string session_id;
  std::string updated_at;
  std::string summary_text;
  std::vector<float> summary_embedding;
};

struct ScoredRecallCandidate {
  RecallCandidate candidate;
  std::uint64_t rank = 0;
  float score = 0.0f;
};

using RecencyPositions = std::map<std::string, std::uint64_t, std::less<>>;

struct MemoryBlock {
  std::string text;
  std::size_t lines = 0;
};

inline constexpr std::string_view kEmptyQueryVectorMessage =
    "Embedding service returned an empty query vector for semantic memory recall.";

bool is_recall_token(std::string_view token);
MemoryRecallQuery build_fts_match_query(std::optional<std::string_view> query, std::optional<std::string_view> context);

// The cosine of the Part's arithmetic: 32-bit sums in index order, 0 for an empty query,
// unequal lengths or a squared norm at most float epsilon.
float recall_cosine(const std::vector<float>& stored, const std::vector<float>& query);

RecencyPositions index_recency_positions(const std::vector<RecallCandidate>& newest_first, std::uint64_t start);
std::vector<ScoredRecallCandidate> score_recalled_session(std::vector<RecallCandidate> candidates,
                                                          const std::vector<float>& query_vector,
                                                          const RecencyPositions& recency,
                                                          const TokenSet& query_tokens);
std::vector<RecalledFragment> score_session_fragments(std::vector<RecalledFragment> fragments,
                                                      const std::vector<float>& query_vector,
                                                      const std::vector<ScoredRecallCandidate>& sessions,
                                                      std::string_view search_text);

// At most min(max(limit, 1), 3) fragments, best first.
Result<std::vector<RecalledFragment>> recall_session_memory(sqlite::Database& db, const MemoryRecallQuery& query,
                                                            const std::vector<float>& query_vector,
                                                            std::uint64_t fragment_limit);

// The block of the lines that fit `budget` characters with its frame; none when none fits.
std::optional<MemoryBlock> render_long_term_memory_block(const std::vector<std::string>& lines,
                                                         std::uint64_t budget);

}  // namespace halvet
