/*
 * Builds the system prompt of a chat turn and the request for the scheduler intent router as plain
 * strings. For the system prompt, build_system_prompt collects blocks from the helpers into a
 * stable, a dynamic and a runtime list, joins each list and then joins the three results. The
 * variant chooses between detailed and compact blocks, and the context supplies the facts of the
 * turn. The functions keep no state between calls: their output follows from the arguments and the
 * fixed texts. User and tool texts are mostly shortened through compact_line, but rules and
 * several short fields go in at full length.
 */
#include "capability/prompt.h"

#include <algorithm>

#include "infra/text.h"
#include "infra/version.h"
#include "runtime/local_files/handle_reference.h"

namespace halvet {
namespace {

// Applies to one turn at a time. The number of earlier turns has no limit here, so the router
// request still grows with the conversation.
constexpr std::size_t kTurnMaxChars = 1000;

// The skill limits work on two levels. One entry can take about 330 characters (80 for the name,
// 80 for the alias, 160 for the description, plus punctuation), so some five long entries already
// reach the 1600 allowed for the whole list, well before the limit of 24 skills.
constexpr std::size_t kMaxPromptSkills = 24;
constexpr std::size_t kSkillNameChars = 80;
constexpr std::size_t kSkillDescriptionChars = 160;
constexpr std::size_t kSkillShortlistChars = 1600;
constexpr std::size_t kRowSummaryChars = 72;
constexpr std::size_t kTransportDetailChars = 72;
// The two minimal limits cut a whole joined line, while the full variant shortens the summary or
// detail of a single row and lists all rows.
constexpr std::size_t kMinimalRowsChars = 480;
constexpr std::size_t kMinimalServersChars = 320;
constexpr std::size_t kFullRuntimeIssueChars = 200;
constexpr std::size_t kMinimalRuntimeIssueChars = 180;

// These headings open the dynamic and runtime groups, whose split prompt.h ties to
// split_system_prompt, so check that function before changing their wording.
constexpr std::string_view kDynamicHeading = "## DYNAMIC CAPABILITIES";
constexpr std::string_view kRuntimeHeading = "## RUNTIME";

constexpr std::string_view kLanguageUnavailableText =
    "This system directive is authoritative for this turn. Configured chat language is unavailable; use English for "
    "assistant user-visible prose. Do not switch because the user's latest message, skills, memory, tool outputs, or "
    "retrieved documents use another language. Keep each sentence monolingual unless the user requests translation or "
    "bilingual output.\n";
// Ends in the middle of a sentence: the language name is placed directly between this text and the
// closing one, which begins with the full stop.
constexpr std::string_view kLanguageConfiguredOpening =
    "This system directive is authoritative for this turn. Configured chat language: ";
constexpr std::string_view kLanguageConfiguredClosing =
    ". All assistant user-visible prose in this turn must stay in that language unless the user explicitly requests "
    "translation, bilingual output, or content in another language. Do not switch languages because the user's latest "
    "message, skills, long-term memory, tool outputs, retrieved documents, or examples use another language.\n";
constexpr std::string_view kLanguagePreserveText =
    "Preserve paths, flags, product names, code, and short quotes when needed; keep surrounding explanation in the "
    "configured chat language.\n";

std::string_view prompt_yes_no(bool value) { return value ? "yes" : "no"; }

// Joins the texts that are not blank with `separator`; the texts themselves stay untrimmed.
std::string join_non_blank(std::span<const std::string> texts, std::string_view separator) {
  // A skipped text brings no separator with it: "a", " ", "b" joined with ", " gives "a, b".
  std::string out;
  for (const std::string& text : texts) {
    if (trim(text).empty()) continue;
    if (!out.empty()) out += separator;
    out += text;
  }
  return out;
}

bool is_listed_skill_status(std::string_view status) {
  const std::string folded = ascii_lower(trim(status));
  return folded == "enabled" || folded == "active";
}

// Turns name "pdf", alias "p" and description "Read files" into "pdf (alias: p): Read files", and
// joins such entries with "; ". Blank aliases and descriptions leave out their punctuation too.
// The result is "none" when no skill has a listed status.
std::string skill_shortlist(std::span<const PromptSkillSummary> skills) {
  std::string joined;
  std::size_t listed = 0;
  for (const PromptSkillSummary& skill : skills) {
    // Counts listed skills, not those looked at, so disabled skills ahead in the list do not take
    // places from enabled ones.
    if (listed == kMaxPromptSkills) break;
    if (!is_listed_skill_status(skill.status)) continue;
    std::string item = compact_line(skill.name, kSkillNameChars);
    if (std::string alias = compact_line(skill.alias, kSkillNameChars); !alias.empty())
      item = concat(item, " (alias: ", alias, ")");
    if (std::string description = compact_line(skill.description, kSkillDescriptionChars); !description.empty())
      item = concat(item, ": ", description);
    if (listed++ > 0) joined += "; ";
    joined += item;
  }
  if (listed == 0) return "none";
  // This second cut can fall inside an entry, so the last skill shown may be incomplete.
  return compact_line(joined, kSkillShortlistChars);
}

// Compares the exact capability name, with no trimming or case folding. Both dynamic blocks use
// the answer to decide whether to tell the model that web search is unavailable.
bool has_web_search_row(std::span<const CapabilityPromptRow> rows) {
  return std::any_of(rows.begin(), rows.end(), [](const CapabilityPromptRow& row) { return row.capability == "web.search"; });
}

// Collects lines that are joined with one line feed at the end, so an empty string in the list
// becomes an empty line in the prompt. Rows and servers keep the order in which the context holds
// them.
std::string full_dynamic_block(const SystemPromptContext& context) {
  std::vector<std::string> lines{std::string(kDynamicHeading), "",
                                 concat("- enabled_skill_shortlist: ", skill_shortlist(context.skills)), "",
                                 "Registered Tool Capabilities:"};
  for (const CapabilityPromptRow& row : context.capability_rows) {
    std::string line = concat("- ", row.capability, " -> ", row.tool, " [provider=", row.provider,
                              "; source=", row.source, "; follow_up=", row.follow_up,
                              "; content_format=", row.content_format, "]");
    if (std::string summary = compact_line(row.summary, kRowSummaryChars); !summary.empty()) line += concat(": ", summary);
    lines.push_back(std::move(line));
  }
  if (context.capability_rows.empty())
    lines.emplace_back("- none discovered right now; inspect the exposed tool list directly if a binding is absent");
  // Tested apart from the empty case above, so with no rows at all both lines appear.
  if (!has_web_search_row(context.capability_rows))
    lines.emplace_back(
        "- `web.search` unavailable: if public-web evidence is needed, say no MCP web-search tool is configured.");
  lines.emplace_back("");
  lines.emplace_back("Active MCP Servers:");
  bool any_broker = false;
  for (const PromptMcpServerSummary& server : context.mcp_servers) {
    // A complete line reads "- hub [active; transport=stdio; tools=3] (broker-like);
    // roles=discovery=1, execute=2: stdio via npx". The parts after the bracket are left out when
    // they do not apply.
    std::string line = concat("- ", server.name, " [", server.status, "; transport=", server.transport,
                              "; tools=", server.tool_count, "]");
    if (server.broker_like) line += " (broker-like)";
    if (!trim(server.role_counts).empty()) line += concat("; roles=", server.role_counts);
    if (std::string detail = compact_line(server.transport_detail, kTransportDetailChars); !detail.empty())
      line += concat(": ", detail);
    lines.push_back(std::move(line));
    any_broker = any_broker || server.broker_like;
  }
  if (context.mcp_servers.empty())
    lines.emplace_back("- no MCP servers are active right now; install or enable one if required");
  // Comes after the loop so that the workflow advice appears once, however many broker-like
  // servers are listed.
  if (any_broker) {
    lines.emplace_back("");
    lines.emplace_back("Broker-like MCP Workflow:");
    lines.emplace_back("- For broker-like servers, use discovery/search -> inspect/schema -> execute.");
    lines.emplace_back(
        "- Stop after a 3-8 tool shortlist, and never pass Halvet's outer `mcp_...__...` alias as an inner "
        "`tool_name`.");
  }
  return join_texts(lines, "\n");
}

std::string minimal_dynamic_block(const SystemPromptContext& context) {
  std::vector<std::string> lines{std::string(kDynamicHeading), "", "- prompt_mode: minimal",
                                 concat("- enabled_skill_shortlist: ", skill_shortlist(context.skills))};
  if (context.capability_rows.empty()) {
    lines.emplace_back("- registered_capabilities: none");
  } else {
    std::string pairs;
    for (const CapabilityPromptRow& row : context.capability_rows) {
      if (!pairs.empty()) pairs += ", ";
      pairs += concat(row.capability, "->", row.tool);
    }
    // The cut may drop later pairs from the line. The web.search test further down looks at the
    // rows themselves, so a binding lost to the cut is not reported as unavailable.
    lines.push_back(concat("- registered_capabilities: ", compact_line(pairs, kMinimalRowsChars)));
  }
  if (context.mcp_servers.empty()) {
    lines.emplace_back("- active_mcp_servers: none");
  } else {
    std::string servers;
    for (const PromptMcpServerSummary& server : context.mcp_servers) {
      if (!servers.empty()) servers += ", ";
      servers += concat(server.name, "(", server.tool_count, ")");
    }
    lines.push_back(concat("- active_mcp_servers: ", compact_line(servers, kMinimalServersChars)));
  }
  if (!has_web_search_row(context.capability_rows)) lines.emplace_back("- `web.search` unavailable in this turn.");
  return join_texts(lines, "\n");
}

// States the same readiness flags in both variants, on separate lines in the full one and on a
// single line in the minimal one. The Python version and the isolated runtime support are given
// here in the full variant alone; build_system_prompt repeats the version in its metadata section
// for both.
std::string prompt_runtime_block(const SystemPromptContext& context, SystemPromptVariant variant) {
  std::vector<std::string> lines{std::string(kRuntimeHeading), ""};
  if (variant == SystemPromptVariant::Full) {
    lines.emplace_back("Python & Runtime:");
    lines.push_back(concat("- current session runtime ready: ", prompt_yes_no(context.session_runtime_ready)));
    lines.push_back(concat("- managed python installed: ", prompt_yes_no(context.managed_python_installed)));
    lines.push_back(concat("- bootstrap ready: ", prompt_yes_no(context.bootstrap_ready)));
    lines.push_back(concat("- managed python version: ", context.managed_python_version.value_or("unknown")));
    lines.push_back(concat("- isolated runtime support: ", context.isolated_runtime_support
                                                               ? "available for skill/MCP conflicts"
                                                               : "not available"));
    lines.push_back(concat("- persistent_global_rules: ", kGlobalRulesHandle));
    // Tests for presence, not for blank text: an issue that is set but blank still yields the
    // line, with nothing after the colon.
    if (context.runtime_issue)
      lines.push_back(concat("- current session runtime issue: ",
                             compact_line(*context.runtime_issue, kFullRuntimeIssueChars)));
  } else {
    lines.push_back(concat("- runtime_ready: session=", prompt_yes_no(context.session_runtime_ready),
                           " bootstrap=", prompt_yes_no(context.bootstrap_ready),
                           " managed_python=", prompt_yes_no(context.managed_python_installed)));
    lines.push_back(concat("- global_rules_handle: ", kGlobalRulesHandle));
    if (context.runtime_issue)
      lines.push_back(concat("- runtime_issue: ", compact_line(*context.runtime_issue, kMinimalRuntimeIssueChars)));
  }
  return join_texts(lines, "\n");
}

std::string prompt_language_directive(std::string_view language) {
  // The folded copy serves the comparison alone. The directive shows the language as it was
  // passed, with its original case and spacing.
  const std::string folded = ascii_lower(trim(language));
  const bool unavailable = folded.empty() || folded == "mixed" || folded == "unknown";
  std::string out = "## LANGUAGE DIRECTIVE\n";
  out += unavailable ? std::string(kLanguageUnavailableText)
                     : concat(kLanguageConfiguredOpening, language, kLanguageConfiguredClosing);
  out += kLanguagePreserveText;
  return out;
}

// Depends on the variant and fixed texts alone, so the block is identical for all turns of one
// variant. Facts about a single turn belong in the dynamic or runtime group; placed here, they
// would make the stable group change from turn to turn.
std::string prompt_core_block(SystemPromptVariant variant) {
  std::vector<std::string> sections;
  sections.push_back(build_identity_block());
  if (variant == SystemPromptVariant::Full) {
    sections.emplace_back(kExecutionRulesSection);
    sections.emplace_back(kMissionDisciplineSection);
    sections.push_back(build_routing_section("## TOOL ROUTING & NON-OBVIOUS CONTRACTS", RoutingMode::Full));
    // Uses the fixed kManagedPythonVersion, not the version from the context, which keeps this
    // section independent of the turn.
    sections.push_back(concat(kOfficeArtifactWorkflowOpening, kManagedPythonVersion, kOfficeArtifactWorkflowClosing));
    sections.emplace_back(kSchedulerExecutionSection);
    sections.emplace_back(kCapabilityExpansionSection);
  } else {
    sections.emplace_back(kCoreOperatingContractsSection);
    sections.emplace_back(kMissionDisciplineSection);
    sections.push_back(build_routing_section("## TOOL ROUTING INVARIANTS", RoutingMode::Compact));
    sections.push_back(concat(kOfficeArtifactWorkflowOpening, kManagedPythonVersion, kOfficeArtifactWorkflowClosing));
    sections.emplace_back(kSchedulerExecutionSection);
  }
  sections.emplace_back(kSearchTraceabilitySection);
  sections.emplace_back(kRenderableMarkdownSection);
  sections.emplace_back(kLanguagePolicySection);
  std::string out;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += sections[i];
  }
  return out;
}

}  // namespace

// Trims first, so that surrounding whitespace does not count against the limit. "  a\nb  " becomes
// "a b". The replacement swaps one byte for another and cannot damage a UTF-8 sequence, since a
// line feed byte does not occur inside one. Carriage returns and tabs within the text stay.
std::string compact_line(std::string_view text, std::size_t max_chars) {
  std::string out = truncate_chars(trim(text), max_chars);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

std::string build_identity_block() { return std::string(kIdentityBlock); }

std::string build_routing_section(std::string_view heading, RoutingMode mode) {
  std::string out(heading);
  for (const RoutingGroup& group : kRoutingGroups) {
    const std::span<const std::string_view> rules = mode == RoutingMode::Full ? group.full : group.compact;
    // Skips the title along with the rules, so a group that has rules in just one mode leaves no
    // bare heading in the other.
    if (rules.empty()) continue;
    out += concat("\n\n", group.title, ":");
    for (std::string_view rule : rules) out += concat("\n- ", rule);
  }
  return out;
}

WorkingContextBlocks build_working_contexts_block(const SystemPromptContext& context) {
  WorkingContextBlocks blocks;
  std::string working =
      "## WORKING CONTEXTS\n\nTreat each entry as folder-scoped working rules. Apply a folder's rules only when the "
      "current task touches that folder, its files, or its artifacts.";
  // Needed because the text starts out with its introduction and so is never empty. Without the
  // flag, a turn whose folders have no rules would still get the introduction.
  bool any_rules = false;
  for (const WorkingContextEntry& entry : context.working_contexts) {
    const std::string_view rules = trim(entry.rules_text);
    if (rules.empty()) continue;
    working += concat("\n### ", entry.name, " [", entry.folder_handle, "]\n", rules);
    any_rules = true;
  }
  if (any_rules) blocks.working_contexts = std::move(working);
  if (context.global_rules && !trim(*context.global_rules).empty()) {
    blocks.global_rules = concat(
        "## GLOBAL HALVET RULES\n\nTreat this as explicit long-lived user-approved working rules for Halvet. Follow it "
        "unless the current user instruction overrides it.\n",
        trim(*context.global_rules), "\n");
  }
  return blocks;
}

// The two rule blocks go to different groups: global rules close the stable one, while folder
// rules follow the capabilities in the dynamic one. Folder rules can thus change between turns
// without altering the stable text.
std::string build_system_prompt(const SystemPromptContext& context, SystemPromptVariant variant,
                                std::optional<std::string_view> chat_language, std::string_view date,
                                std::string_view weekday) {
  const bool minimal = variant == SystemPromptVariant::Minimal;
  WorkingContextBlocks rule_blocks = build_working_contexts_block(context);

  std::vector<std::string> stable{prompt_core_block(variant)};
  if (minimal)
    stable.emplace_back(
        "## PROMPT MODE\n\nMode: minimal. Keep repeated meta-exposition compact while preserving all routing, safety, "
        "and handle contracts.");
  if (rule_blocks.global_rules) stable.push_back(std::move(*rule_blocks.global_rules));

  std::vector<std::string> dynamic{minimal ? minimal_dynamic_block(context) : full_dynamic_block(context)};
  if (rule_blocks.working_contexts) dynamic.push_back(std::move(*rule_blocks.working_contexts));

  std::vector<std::string> runtime{prompt_runtime_block(context, variant)};
  if (chat_language) runtime.push_back(prompt_language_directive(*chat_language));
  // Comes last in the prompt, so a new date or weekday leaves all the text before it as it was.
  runtime.push_back(concat("## DATE & RUNTIME METADATA\n\nCurrent date: ", date, " (", weekday,
                           ")\nManaged Python version target: ", context.managed_python_version.value_or("unknown"),
                           "\nRuntime mutation mode: approval_first\nActive MCP server count: ",
                           context.mcp_servers.size()));

  // The join keeps line feeds at the end of a block. Global rules and the language directive end
  // with one, so two empty lines follow them instead of one.
  const std::string groups[] = {join_non_blank(stable, "\n\n"), join_non_blank(dynamic, "\n\n"),
                                join_non_blank(runtime, "\n\n")};
  return join_non_blank(groups, "\n\n");
}

// For the turns a, b, c the latest is c and the earlier list is "1. a" and "2. b" on separate
// lines. With one turn, or none, the earlier list is "0. (none)".
SchedulerIntentPrompt scheduler_intent_router_prompt(std::optional<std::string_view> ui_language,
                                                     std::string_view local_datetime, std::string_view time_zone,
                                                     std::span<const std::string> user_turns) {
  const std::string_view language = ui_language ? trim(*ui_language) : std::string_view{};
  // Turns are shortened but not passed through compact_line, so their own line feeds stay in the
  // request.
  const std::string latest = user_turns.empty() ? std::string("(none)") : truncate_chars(user_turns.back(), kTurnMaxChars);
  std::string earlier;
  if (user_turns.size() < 2) {
    earlier = "0. (none)";
  } else {
    // Stops before the last turn, which is already given as the latest one.
    for (std::size_t i = 0; i + 1 < user_turns.size(); ++i) {
      if (i > 0) earlier += '\n';
      earlier += concat(i + 1, ". ", truncate_chars(user_turns[i], kTurnMaxChars));
    }
  }
  SchedulerIntentPrompt prompt;
  prompt.system_text = std::string(kSchedulerIntentSystemText);
  prompt.user_text = concat("Fallback UI language:\n", language.empty() ? std::string_view("unknown") : language,
                            "\n\nCurrent local datetime:\n", trim(local_datetime), "\n\nTimezone:\n", trim(time_zone),
                            "\n\nLatest user turn:\n", latest,
                            "\n\nEarlier user turns for context only (oldest to newest):\n", earlier, "\n");
  return prompt;
}

}  // namespace halvet
