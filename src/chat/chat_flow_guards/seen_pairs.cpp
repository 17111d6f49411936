/*
 * Numbers the distinct items under each key, returning the stored number for an item already
 * known.
 */
#include "chat/chat_flow_guards/seen_pairs.h"

#include <algorithm>
#include <string>

#include "infra/text.h"

namespace halvet {

std::uint32_t mark_seen_pair(ToolCallAttemptTable& table, std::string_view key, std::string_view item) {
  key = trim(key);
  item = trim(item);
  if (key.empty() || item.empty()) return 1;
  auto& numbers = table[std::string(key)];
  if (auto found = numbers.find(std::string(item)); found != numbers.end()) return found->second;
  // Stored numbers 1 and 2 make the next one 3; at UINT32_MAX the number stays there instead of
  // wrapping to 0.
  std::uint32_t largest = 0;
  for (const auto& [_, number] : numbers) largest = std::max(largest, number);
  const std::uint32_t next = largest == UINT32_MAX ? largest : largest + 1;
  numbers.emplace(std::string(item), next);
  return next;
}

}  // namespace halvet
