#include "infra/llm/anthropic_adapter/cache_blocks.h"

#include <array>
#include <string>

#include "infra/llm/system_prompt.h"
#include "infra/text.h"

namespace halvet {

namespace {

// Context-pack labels whose messages change every step, so a breakpoint on them would
// never be reused.
constexpr std::array<std::string_view, 4> kVolatileContextLabels = {
    "progress_v1", "transcript_v1", "working_set_v1", "skill_resource_directive_v1"};

bool has_volatile_context_part(const LlmMessage& message) {
  for (const LlmContentPart& part : message.parts) {
    const auto* context = part.get<LlmContextPart>();
    if (context == nullptr) continue;
    for (std::string_view label : kVolatileContextLabels) {
      if (context->label == label) return true;
    }
  }
  return false;
}

}  // namespace

Json ephemeral_cache_control() { return Json{{"type", "ephemeral"}}; }

void mark_cache_breakpoint(Json& block) {
  if (block.is_object()) block["cache_control"] = ephemeral_cache_control();
}

std::optional<Json> anthropic_text_block(std::string_view text, bool cache) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  Json block = {{"type", "text"}, {"text", std::string(trimmed)}};
  if (cache) mark_cache_breakpoint(block);
  return block;
}

std::vector<Json> anthropic_system_blocks(std::string_view system_prompt) {
  const SystemPromptParts parts = split_system_prompt(system_prompt);
  std::vector<Json> blocks;
  const std::array<std::pair<const std::string*, bool>, 3> sections = {
      std::pair{&parts.stable, true}, std::pair{&parts.dynamic, true}, std::pair{&parts.runtime, false}};
  for (const auto& [section, cache] : sections) {
    if (auto block = anthropic_text_block(*section, cache)) blocks.push_back(std::move(*block));
  }
  // The split keeps the first character of a non-blank prompt in the stable prefix, so
  // this only guards against a split that loses the whole text.
  if (blocks.empty()) {
    if (auto block = anthropic_text_block(system_prompt, true)) blocks.push_back(std::move(*block));
  }
  return blocks;
}

void mark_history_cache_breakpoint(const std::vector<LlmMessage>& messages, std::vector<Json>& converted) {
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (i >= converted.size()) return;
    auto content = converted[i].find("content");
    if (content == converted[i].end() || !content->is_array()) return;
    // A message without blocks is not sent, so it cannot hold the marker.
    if (content->empty() || has_volatile_context_part(messages[i])) continue;
    mark_cache_breakpoint(content->back());
    return;
  }
}

}  // namespace halvet
