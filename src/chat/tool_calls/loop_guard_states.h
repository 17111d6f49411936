#pragma once
// The per-turn states of the two tool-call loop guards. The turn owns them; the checks read
// them before a call is dispatched and the updates run after each call has been closed.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace halvet {

// Repeated-call guard: consecutive failures per call signature. A signature has an entry
// only while its failure streak is at least 1.
struct ToolLoopGuardState {
  std::map<std::string, std::uint64_t> failure_streaks;
  bool operator==(const ToolLoopGuardState&) const = default;
};

// MCP discovery guard: what the turn's discovery and inspect calls have listed so far.
struct McpDiscoveryGuardState {
  std::optional<std::string> last_names_signature;     // names the previous result listed
  std::optional<std::string> last_result_fingerprint;  // the previous result's compact summary
  std::set<std::string> seen_tools;                    // only grows during the turn
  std::uint64_t discovery_calls = 0;
  std::uint64_t inspect_calls = 0;
  std::uint64_t broad_query_streak = 0;
  std::uint64_t low_yield_streak = 0;
  bool operator==(const McpDiscoveryGuardState&) const = default;
};

}  // namespace halvet
