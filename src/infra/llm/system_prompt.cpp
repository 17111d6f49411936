/*
 * Cuts a system prompt into stable, dynamic and runtime text by searching for two headings in
 * sequence, copying each piece into its own string.
 */
#include "infra/llm/system_prompt.h"

#include "infra/text.h"

namespace halvet {

SystemPromptParts split_system_prompt(std::string_view prompt) {
  static constexpr std::string_view kDynamicMarker = "\n\n## DYNAMIC CAPABILITIES";
  static constexpr std::string_view kRuntimeMarker = "\n\n## RUNTIME";
  static constexpr std::size_t kBreak = 2;  // the two line feeds before a heading

  SystemPromptParts parts;
  const std::string_view text = trim(prompt);
  const std::size_t dynamic_at = text.find(kDynamicMarker);
  if (dynamic_at == std::string_view::npos) {
    parts.stable = text;
    return parts;
  }
  parts.stable = text.substr(0, dynamic_at);
  // Skips the two line feeds but keeps the heading. Later offsets count from here, not from the
  // full text; a runtime heading that comes earlier stays in the stable part.
  const std::string_view rest = text.substr(dynamic_at + kBreak);
  const std::size_t runtime_at = rest.find(kRuntimeMarker);
  if (runtime_at == std::string_view::npos) {
    parts.dynamic = rest;
    return parts;
  }
  parts.dynamic = rest.substr(0, runtime_at);
  parts.runtime = rest.substr(runtime_at + kBreak);
  return parts;
}

}  // namespace halvet
