#pragma once
// What a turn's system prompt says about the installed skills, the connected MCP servers,
// the registered tools' capabilities, the mounted folders' working rules, the Python
// runtime and the user's global rules; rendered full and minimal.
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capability/prompt.h"
#include "chat/setup/setup_neighbours.h"
#include "infra/llm/tool_definition.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "runtime/session/live_session.h"

namespace halvet {

// One server row as the prompt lists it: "stdio via <launcher>" or "<transport> transport",
// the role counts and the broker flag of its tools.
PromptMcpServerSummary summarize_mcp_server_for_prompt(const McpServerSummary& summary);

// The enabled servers without a last error and with at least one tool, in their order.
std::vector<PromptMcpServerSummary> collect_prompt_mcp_servers(std::vector<McpServerSummary> summaries);

// The alias and description of a SKILL.md front matter block; nothing of a file that cannot
// be opened, has no "---" first line, no closing "---" within 65,536 bytes, bad YAML, or a
// `name` (non-blank) other than `registered_name`.
struct SkillFrontMatterTexts {
  std::optional<std::string> alias;
  std::optional<std::string> description;
};
SkillFrontMatterTexts read_skill_front_matter(const std::filesystem::path& skill_md, std::string_view registered_name);

struct TurnPromptInputs {
  const PromptSkillService* skill_service = nullptr;  // null: no skills and no MCP servers listed
  const LiveSessionRuntime* runtime = nullptr;
  std::optional<TurnRuntimeStatus> runtime_status;
  std::span<const ToolDefinition> tools;
  std::vector<McpServerSummary> mcp_summaries;
  std::function<std::optional<std::string>(const std::filesystem::path& root)> folder_rules_text;
  std::optional<std::string> global_rules;
  std::optional<std::string> chat_language;
  std::string date;     // "%Y-%m-%d", local
  std::string weekday;  // "%A", local
};

struct TurnSystemPrompts {
  SystemPromptContext context;
  std::string system_prompt;
  std::string minimal_system_prompt;
};

// The prompt context without skills and MCP servers: capability rows, working contexts,
// runtime facts (kManagedPythonVersion) and global rules.
SystemPromptContext collect_prompt_capabilities(const TurnPromptInputs& inputs);

TurnSystemPrompts build_turn_system_prompts(const TurnPromptInputs& inputs);

}  // namespace halvet
