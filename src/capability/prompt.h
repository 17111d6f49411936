#pragma once
// Model-facing prompt texts of the capability layer: the system prompt of a chat turn, in
// a full and a minimal variant, and the scheduler intent router request.
//
// The system prompt is three groups joined with "\n\n": a stable group (identity, contract
// sections, routing rules, the user's global rules), a dynamic group opening with
// "## DYNAMIC CAPABILITIES" (skills, capability bindings, MCP servers, working contexts) and a
// runtime group opening with "## RUNTIME" (runtime facts, language directive, date), so that
// split_system_prompt can cache the stable group.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capability/prompt_texts.h"

namespace halvet {

struct PromptSkillSummary {
  std::string name;
  std::string alias;
  std::string description;
  std::string status;  // listed when "enabled" or "active" (trimmed, any ASCII case)
};

// One capability binding as the prompt lists it.
struct CapabilityPromptRow {
  std::string capability;
  std::string tool;
  std::string provider;
  std::string source;
  std::string summary;
  std::string follow_up;
  std::string content_format;
};

struct PromptMcpServerSummary {
  std::string name;
  std::string status;            // "active" for every listed server
  std::string transport;         // "stdio" or "streamable_http"
  std::string transport_detail;  // "stdio via npx", "streamable_http transport"
  std::string role_counts;       // "discovery=1, execute=2"; may be empty
  std::uint64_t tool_count = 0;
  bool broker_like = false;
};

// A mounted folder with its working rules.
struct WorkingContextEntry {
  std::string name;           // the folder's label
  std::string folder_handle;  // "@folder:<id>"
  std::string rules_text;     // the folder's rules file; blank when it has none
};

// What a turn's system prompt says about the turn.
struct SystemPromptContext {
  std::vector<PromptSkillSummary> skills;
  std::vector<CapabilityPromptRow> capability_rows;  // sorted by capability, then tool
  std::vector<PromptMcpServerSummary> mcp_servers;
  std::vector<WorkingContextEntry> working_contexts;  // sorted by folder handle, then name
  std::optional<std::string> managed_python_version;
  std::optional<std::string> runtime_issue;
  bool session_runtime_ready = false;
  bool bootstrap_ready = false;
  bool managed_python_installed = false;
  bool isolated_runtime_support = false;
  std::optional<std::string> global_rules;
};

enum class SystemPromptVariant { Full, Minimal };
enum class RoutingMode { Full, Compact };

// The text trimmed, cut to `max_chars` characters with "..." appended when cut, and every
// line feed turned into a blank.
std::string compact_line(std::string_view text, std::size_t max_chars);

// The identity block that opens every system prompt.
std::string build_identity_block();

// The heading, then for each group with rules in this mode an empty line, "<title>:" and
// its rules as "- " lines; joined with "\n", no final line feed.
std::string build_routing_section(std::string_view heading, RoutingMode mode);

// The user-written rule blocks of the prompt.
struct WorkingContextBlocks {
  // "## WORKING CONTEXTS" with a "### <name> [<handle>]" heading and the trimmed rules of
  // every folder whose rules are not blank; absent when none has rules.
  std::optional<std::string> working_contexts;
  // "## GLOBAL HALVET RULES" with the trimmed global rules, ending with a line feed; absent
  // when there are none or they are blank.
  std::optional<std::string> global_rules;
};
WorkingContextBlocks build_working_contexts_block(const SystemPromptContext& context);

// The system prompt of one variant. `chat_language` absent: no language directive; blank,
// "mixed" or "unknown" (any case): the directive says the language is unavailable. `date`
// is "%Y-%m-%d" and `weekday` "%A" of the local time. Never fails.
std::string build_system_prompt(const SystemPromptContext& context, SystemPromptVariant variant,
                                std::optional<std::string_view> chat_language, std::string_view date,
                                std::string_view weekday);

struct SchedulerIntentPrompt {
  std::string system_text;
  std::string user_text;
};

// The scheduler intent router request: a fixed system text fixing the JSON answer, and a
// user text giving the fallback UI language ("unknown" when absent or blank), the local
// date and time, the time zone, the latest user turn and the earlier turns numbered from
// 1, each turn cut to 1000 characters. `user_turns` is oldest first.
SchedulerIntentPrompt scheduler_intent_router_prompt(std::optional<std::string_view> ui_language,
                                                     std::string_view local_datetime, std::string_view time_zone,
                                                     std::span<const std::string> user_turns);

}  // namespace halvet
