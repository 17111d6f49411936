/*
 * Stateless helpers for a turn that work from their arguments alone and keep nothing between
 * calls.
 */
#include "chat/turn/turn_utilities.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

std::string mcp_visibility_query_text(const std::vector<ChatMessageInput>& messages) {
  // Role outranks recency: a user's "hi" followed by an assistant's "hello" gives "hi". The second
  // pass matters only when no user message has text.
  for (auto m = messages.rbegin(); m != messages.rend(); ++m)
    if (ascii_iequals(m->role, "user") && !trim(m->content).empty()) return std::string(trim(m->content));
  for (auto m = messages.rbegin(); m != messages.rend(); ++m)
    if (!trim(m->content).empty()) return std::string(trim(m->content));
  return {};
}

std::optional<std::string> image_state_persist_error(const Status& saved, std::string_view session_id) {
  if (saved) return std::nullopt;
  return concat("Failed to persist image runtime state for ", session_id, ": ", saved.error());
}

std::vector<ToolDefinition> order_turn_tools(std::vector<ToolDefinition> tools, bool scheduled_run) {
  if (scheduled_run)
    std::erase_if(tools, [](const ToolDefinition& tool) { return ascii_iequals(trim(tool.name), "scheduler"); });
  // Definitions sharing a name keep their incoming order, so equal input gives an equal list.
  std::stable_sort(tools.begin(), tools.end(),
                   [](const ToolDefinition& a, const ToolDefinition& b) { return a.name < b.name; });
  return tools;
}

}  // namespace halvet
