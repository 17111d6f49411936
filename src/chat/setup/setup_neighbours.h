#pragma once
// What turn setup receives from the neighbours it asks (TurnSetupNeighbours): the task
// strategy of the messages, the long-term memory store and the runtime status of the
// session folder. Fields only; the neighbours fill them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat/semantic_memory/memory_state.h"
#include "chat/semantic_memory/recall.h"
#include "infra/result.h"
#include "skills/skill_store_view.h"

namespace halvet {

// The strategy detected from a turn's newest user message (chat/setup/turn_task_strategy.h).
struct TurnTaskStrategy {
  std::vector<std::string> github_urls;  // links to GitHub, in order of appearance
  std::vector<std::string> local_paths;  // words that look like local paths, stripped
  std::vector<std::string> signals;      // the names of the signals that fired, in fixed order
  bool skill_package_attachment = false;
  bool skill_package_path = false;
  bool mcp_servers_json = false;
  bool json_like_block = false;
  bool mentions_skill_token = false;
  bool mentions_mcp_token = false;
  bool operator==(const TurnTaskStrategy&) const = default;
};

// The rendered "<long_term_memory>" block and how many lines it took in.
struct LongTermMemoryBlock {
  std::string text;
  std::size_t lines_taken = 0;
};

// The session-memory store of the long-term memory subsystem. Every operation a recall
// needs after the query vector is known; each one opens and closes what it uses.
struct MemoryRecallStore {
  // Turn setup recalls only when the status is enabled and "ready".
  std::function<Result<SemanticMemoryStatus>()> status;
  // The recall query of a query text (cut to 800) and a scope hint (cut to 220); its
  // `search_text` is what turn setup embeds.
  std::function<MemoryRecallQuery(std::string_view query, std::optional<std::string_view> scope_hint)>
      fts_match_query;
  // Opens the database, counts its sessions (none for an empty memory), checks the vector
  // against the embedding model and recalls at most `session_limit` sessions; a failed check
  // or recall is recorded in the memory state before its error is returned.
  std::function<Result<std::optional<std::vector<RecalledFragment>>>(
      const MemoryRecallQuery& query, const std::vector<float>& query_vector, std::string_view embedding_model,
      std::uint64_t session_limit)>
      recall;
  std::function<std::string(std::string_view text)> sanitize_text;
  // The fragment's time stamp in local time to the minute.
  std::function<std::string(std::string_view rfc3339)> format_local_minute;
  std::function<std::optional<LongTermMemoryBlock>(const std::vector<std::string>& lines, std::uint64_t budget_chars)>
      render_block;
};

// The managed runtime status of a session folder.
struct TurnRuntimeStatus {
  std::optional<std::string> runtime_issue;
  bool session_runtime_ready = false;
  bool bootstrap_ready = false;
  bool managed_python_installed = false;
};

}  // namespace halvet
