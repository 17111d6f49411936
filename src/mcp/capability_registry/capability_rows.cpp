#include "mcp/capability_registry/capability_rows.h"

#include <algorithm>
#include <array>

namespace halvet {
namespace {

constexpr std::array<LogicalCapability, 5> kLogicalCapabilityTable = {{
    {"patent.search", "Search patent prior art, assignees, IPC, and filing metadata.", "prompt_view_rows",
     "structured_rows"},
    {"paper.search", "Search technical papers and literature records.", "prompt_view_rows", "structured_rows"},
    {"patent.fetch", "Fetch patent markdown/full text by Lumetra URL or patent number.", "files_after_fetch",
     "markdown"},
    {"paper.fetch", "Fetch paper markdown by Lumetra URL or other supported keys.", "files_after_fetch", "markdown"},
    {"web.search", "Search the public web for news, company pages, and other non-patent materials.",
     "prompt_view_rows", "structured_rows"},
}};

int capability_selection_rank(const ToolCapability& capability) {
  if (!capability.is_mcp) return 3;
  if (!capability.role) return 2;
  return *capability.role == McpToolRole::Discovery ? 0 : 1;
}

CapabilityBinding bind_capability(const ToolCapability& tool, const LogicalCapability& logical) {
  return CapabilityBinding{
      tool.name,
      tool.is_mcp ? tool.server.value_or(std::string()) : std::string("local_tool"),
      tool.is_mcp ? "mcp_server" : "tool",
      std::string(logical.capability),
      std::string(logical.summary),
      std::string(logical.follow_up),
      std::string(logical.content_format),
  };
}

}  // namespace

std::span<const LogicalCapability> logical_capabilities() { return kLogicalCapabilityTable; }

const ToolCapability* select_best_capability(std::span<const ToolCapability> capabilities, CapabilityTrait trait) {
  const ToolCapability* best = nullptr;
  std::uint32_t best_score = 0;
  for (const ToolCapability& candidate : capabilities) {
    const TraitMatch match = trait(candidate);
    if (!match.matched) continue;
    bool replaces = best == nullptr || match.score > best_score;
    if (!replaces && match.score == best_score) {
      const int rank = capability_selection_rank(candidate);
      const int best_rank = capability_selection_rank(*best);
      replaces = rank < best_rank || (rank == best_rank && candidate.name <= best->name);
    }
    if (replaces) {
      best = &candidate;
      best_score = match.score;
    }
  }
  return best;
}

std::vector<CapabilityBinding> capability_summary_rows(std::span<const ToolDefinition> tools) {
  std::vector<ToolCapability> capabilities = capabilities_from_tools(tools);
  std::stable_sort(capabilities.begin(), capabilities.end(),
                   [](const ToolCapability& a, const ToolCapability& b) { return a.name < b.name; });
  const ToolCapability* search = select_best_capability(capabilities, &is_search_capability);
  const ToolCapability* fetch = select_best_capability(capabilities, &has_fetch_key_arguments);

  // The web-search choice has no rank step: the score, then the name, decide.
  const ToolCapability* web = nullptr;
  std::uint32_t web_score = 0;
  for (const ToolCapability& candidate : capabilities) {
    if ((search != nullptr && candidate.name == search->name) || (fetch != nullptr && candidate.name == fetch->name))
      continue;
    const TraitMatch match = is_web_search_capability(candidate);
    if (!match.matched) continue;
    if (web == nullptr || match.score > web_score || (match.score == web_score && candidate.name <= web->name)) {
      web = &candidate;
      web_score = match.score;
    }
  }

  std::vector<CapabilityBinding> rows;
  const auto& table = kLogicalCapabilityTable;
  if (search != nullptr) {
    rows.push_back(bind_capability(*search, table[0]));
    rows.push_back(bind_capability(*search, table[1]));
  }
  if (fetch != nullptr) {
    rows.push_back(bind_capability(*fetch, table[2]));
    rows.push_back(bind_capability(*fetch, table[3]));
  }
  if (web != nullptr) rows.push_back(bind_capability(*web, table[4]));
  return rows;
}

}  // namespace halvet
