#pragma once
// Replay folders of searches: a web search through an MCP tool and a structured patent or
// paper search each leave <session>/downloads/web/search/<stamp>_<slug> or
// <session>/downloads/document-search/<stamp>_<slug> (stamp: UTC to the millisecond,
// "%Y%m%dT%H%M%S.mmmZ", so names sort by time; slug: sanitize_slug of the tool call id)
// with the rows as results.ndjson (compact JSON, each line ended by "\n") and
// search_trace.json (how the search ran, pretty JSON, keys in byte order). The writers hand
// back the file references and guidance that the callers merge into the tool result; a
// failure leaves what was written before it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct SearchReplayBundle {
  std::vector<std::string> read_guide;  // three guidance texts
  std::string bundle_dir;
  Json result_files = Json::object();  // bundle_dir, search_trace_json, results_ndjson
  Json quick_access = Json::object();  // recommended_order, the two files, tip
  bool operator==(const SearchReplayBundle&) const = default;
};

// What the structured search path hands over: its counts, query, sources, the tool called,
// the rows (`results`), warnings, retries and the arguments as sent.
struct StructuredSearchOutcome {
  std::optional<std::uint64_t> matched_total;
  std::optional<std::uint64_t> topk_limit;
  std::string query;
  std::vector<std::string> sources;
  std::string tool_name;
  std::vector<Json> results;
  std::vector<std::string> warnings;
  std::vector<Json> retry_trace;
  Json executed_input;
  std::uint64_t returned_count = 0;
};

// The web search replay of one call; `search_type` is "web" from the turn.
Result<SearchReplayBundle> persist_web_search_bundle(const std::filesystem::path& session_folder,
                                                     std::string_view tool_call_id, const Json& raw_input,
                                                     std::string_view query, std::string_view search_type,
                                                     std::span<const Json> rows, std::uint32_t total_available,
                                                     std::uint64_t latency_ms);

// The structured search replay of one call; its trace holds the route decision too.
Result<SearchReplayBundle> persist_document_search_replay(const std::filesystem::path& session_folder,
                                                          std::string_view tool_call_id, const Json& raw_input,
                                                          const StructuredSearchOutcome& outcome,
                                                          std::uint64_t latency_ms);

// An existing folder holding results.ndjson.
bool is_replay_folder(const std::filesystem::path& path);

// Sets result_files, quick_access, read_guide and bundle_dir of an object result.
void merge_search_replay_keys(Json& result, const SearchReplayBundle& bundle);

}  // namespace halvet
