#pragma once
// The system prompt of an agent step and its pieces.
#include <string>
#include <string_view>

namespace halvet {

// The system prompt cut at its two group headings, so that providers can cache the part
// that does not change between steps.
struct SystemPromptParts {
  std::string stable;   // before "## DYNAMIC CAPABILITIES"
  std::string dynamic;  // from "## DYNAMIC CAPABILITIES" up to "## RUNTIME"
  std::string runtime;  // from "## RUNTIME" to the end
};

// Trims the prompt (Unicode white space), then cuts it at the first "\n\n## DYNAMIC
// CAPABILITIES" and, after that heading only, at the first "\n\n## RUNTIME". The two line
// feeds before a heading belong to no part; each heading starts its part; nothing inside
// is trimmed. A missing heading leaves its text in the part before it: without the first
// heading everything is `stable`. A blank prompt gives three empty parts.
SystemPromptParts split_system_prompt(std::string_view prompt);

}  // namespace halvet
