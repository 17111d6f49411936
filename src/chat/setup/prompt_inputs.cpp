/*
 * Gathers what a turn's system prompt has to state and renders it in two variants from one shared
 * context. build_turn_system_prompts first lets collect_prompt_capabilities fill in capability
 * rows, folder rules, runtime facts and global rules. With a skill service present it then adds
 * skills, whose texts are merged from manifest and SKILL.md front matter, and usable MCP servers.
 * Each list is sorted before rendering, so entries with distinct sort keys appear in the same
 * order however they arrive.
 */
#include "chat/setup/prompt_inputs.h"

#include <algorithm>
#include <array>
#include <fstream>

#include "infra/text.h"
#include "infra/version.h"
#include "infra/yaml_reader.h"
#include "mcp/capability_registry/capability_registry.h"
#include "mcp/capability_registry/capability_rows.h"
#include "skills/skill_store.h"

namespace halvet {

namespace {

// Counts every byte read, including both marker lines and their line ends.
constexpr std::size_t kFrontMatterReadLimit = 65536;
constexpr std::size_t kFrontMatterBufferBytes = 8192;

// Reads SKILL.md line by line through a fixed buffer, never past the read limit. Gives the
// lines between the "---" markers, or none.
std::optional<std::string> skill_front_matter_yaml(const std::filesystem::path& path) {
  // Binary mode keeps line ends as stored, so the count matches the file's bytes; strip_eol copes
  // with CR LF.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::array<char, kFrontMatterBufferBytes> buffer{};
  std::size_t consumed = 0;
  std::string line;
  std::size_t buffered = 0;
  std::size_t pos = 0;
  bool at_end = false;
  // One line with its line feed; false at the end of the file or past the limit.
  const auto next_line = [&]() -> bool {
    line.clear();
    while (true) {
      if (pos == buffered) {
        // A last line without a line feed is still handed out once; the next call finds the line
        // empty and reports the end.
        if (at_end) return !line.empty() && consumed <= kFrontMatterReadLimit;
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        buffered = static_cast<std::size_t>(in.gcount());
        pos = 0;
        if (buffered == 0) {
          at_end = true;
          continue;
        }
      }
      const char c = buffer[pos++];
      ++consumed;
      // Crossing the limit drops even a half-read line, so an overlong file cannot yield a cut-off
      // block.
      if (consumed > kFrontMatterReadLimit) return false;
      line += c;
      if (c == '\n') return true;
    }
  };
  const auto strip_eol = [](std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    return text;
  };
  // Only line ends are stripped, so "--- " with a trailing space does not open a block.
  if (!next_line() || strip_eol(line) != "---") return std::nullopt;
  std::string yaml;
  while (next_line()) {
    if (strip_eol(line) == "---") return yaml;
    yaml += line;
  }
  // An unclosed block gives nothing, which keeps the document's body from being parsed as YAML.
  return std::nullopt;
}

// A blank value counts as absent, so the caller can turn to its next source.
std::optional<std::string> frontmatter_text_field(const YAML::Node& document, std::string_view key) {
  const auto text = yaml_text_member(document, key);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> prompt_non_blank_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

PromptMcpServerSummary summarize_mcp_server_for_prompt(const McpServerSummary& summary) {
  PromptMcpServerSummary out;
  out.name = summary.name;
  out.status = summary.status;
  out.transport = summary.transport;
  // A launcher decides the wording whatever the transport field says: "npx" gives "stdio via npx",
  // while no launcher with "http" gives "http transport".
  out.transport_detail =
      summary.launcher ? "stdio via " + *summary.launcher : summary.transport + " transport";
  const McpRoleCounts counts = format_mcp_role_counts_of(summary.tools);
  out.role_counts = counts.text;
  out.broker_like = counts.broker_like;
  out.tool_count = summary.tool_count;
  return out;
}

std::vector<PromptMcpServerSummary> collect_prompt_mcp_servers(std::vector<McpServerSummary> summaries) {
  std::vector<PromptMcpServerSummary> out;
  for (const McpServerSummary& summary : summaries) {
    if (!summary.enabled || summary.last_error || summary.tool_count == 0) continue;
    out.push_back(summarize_mcp_server_for_prompt(summary));
  }
  return out;
}

SkillFrontMatterTexts read_skill_front_matter(const std::filesystem::path& skill_md, std::string_view registered_name) {
  const auto yaml = skill_front_matter_yaml(skill_md);
  if (!yaml) return {};
  const auto document = parse_yaml_document(*yaml);
  if (!document) return {};
  // A missing or blank name passes. A different one discards alias and description together, so a
  // skill is not described with another's text; the comparison is case-sensitive.
  if (const auto name = frontmatter_text_field(*document, "name"); name && *name != registered_name) return {};
  return {frontmatter_text_field(*document, "alias"), frontmatter_text_field(*document, "description")};
}

SystemPromptContext collect_prompt_capabilities(const TurnPromptInputs& inputs) {
  SystemPromptContext context;
  for (CapabilityBinding& row : capability_summary_rows(inputs.tools)) {
    // The braces fill the row by position, so this order has to follow that of
    // CapabilityPromptRow.
    context.capability_rows.push_back({std::move(row.capability), std::move(row.tool), std::move(row.provider),
                                       std::move(row.source), std::move(row.summary), std::move(row.follow_up),
                                       std::move(row.content_format)});
  }
  std::stable_sort(context.capability_rows.begin(), context.capability_rows.end(),
                   [](const CapabilityPromptRow& a, const CapabilityPromptRow& b) {
                     return std::tie(a.capability, a.tool) < std::tie(b.capability, b.tool);
                   });
  // Both are optional, and calling an empty std::function would throw.
  if (inputs.runtime && inputs.folder_rules_text) {
    for (const SessionFolderMount& mount : inputs.runtime->folder_mounts) {
      const std::filesystem::path root(mount.root_path);
      std::error_code ec;
      // A relative root would depend on the process's current directory, so it is skipped, as is a
      // folder that is gone or cannot be examined.
      if (!root.is_absolute() || !std::filesystem::is_directory(root, ec)) continue;
      auto rules = inputs.folder_rules_text(root);
      if (!rules) continue;
      context.working_contexts.push_back(
          {mount.label, "@folder:" + std::string(trim(mount.mount_id)), std::move(*rules)});
    }
  }
  std::stable_sort(context.working_contexts.begin(), context.working_contexts.end(),
                   [](const WorkingContextEntry& a, const WorkingContextEntry& b) {
                     return std::tie(a.folder_handle, a.name) < std::tie(b.folder_handle, b.name);
                   });
  context.managed_python_version = std::string(kManagedPythonVersion);
  context.isolated_runtime_support = true;
  // Without a status the context keeps its default values for these four fields.
  if (inputs.runtime_status) {
    context.runtime_issue = inputs.runtime_status->runtime_issue;
    context.session_runtime_ready = inputs.runtime_status->session_runtime_ready;
    context.bootstrap_ready = inputs.runtime_status->bootstrap_ready;
    context.managed_python_installed = inputs.runtime_status->managed_python_installed;
  }
  context.global_rules = inputs.global_rules;
  return context;
}

TurnSystemPrompts build_turn_system_prompts(const TurnPromptInputs& inputs) {
  TurnSystemPrompts out;
  out.context = collect_prompt_capabilities(inputs);
  if (inputs.skill_service) {
    // Sorting pointers leaves the service's own list in its order and avoids copying the skills.
    std::vector<const PromptSkillSource*> skills;
    for (const PromptSkillSource& skill : inputs.skill_service->skills) skills.push_back(&skill);
    std::stable_sort(skills.begin(), skills.end(),
                     [](const PromptSkillSource* a, const PromptSkillSource* b) { return a->name < b->name; });
    for (const PromptSkillSource* skill : skills) {
      // None for a missing manifest; one that fails to load or validate leaves the skill out.
      Result<std::optional<SkillManifestDocument>> loaded =
          load_skill_manifest(skill->folder, skill->folder.filename().string());
      if (!loaded) continue;
      const std::optional<SkillManifestDocument>& manifest = *loaded;
      const SkillFrontMatterTexts front = read_skill_front_matter(skill->folder / "SKILL.md", skill->name);
      PromptSkillSummary entry;
      entry.name = skill->name;
      // The manifest's alias wins over the front matter's, the reverse of the description below.
      // With both texts in both places, the entry takes its alias from the manifest and its
      // description from SKILL.md.
      if (auto alias = manifest ? prompt_non_blank_trimmed(manifest->alias) : std::nullopt) {
        entry.alias = std::move(*alias);
      } else if (front.alias) {
        entry.alias = *front.alias;
      }
      if (front.description) {
        entry.description = *front.description;
      } else if (auto description = manifest ? prompt_non_blank_trimmed(manifest->description) : std::nullopt) {
        entry.description = std::move(*description);
      } else {
        entry.description = "No description available";
      }
      // Disabled skills stay in the list with their status, whereas disabled MCP servers are left
      // out.
      entry.status = skill->disabled ? "disabled" : "enabled";
      out.context.skills.push_back(std::move(entry));
    }
    out.context.mcp_servers = collect_prompt_mcp_servers(inputs.mcp_summaries);
    std::stable_sort(out.context.mcp_servers.begin(), out.context.mcp_servers.end(),
                     [](const PromptMcpServerSummary& a, const PromptMcpServerSummary& b) { return a.name < b.name; });
  }
  // The view points into inputs.chat_language, which outlives both render calls; a view of a
  // temporary copy would dangle.
  const std::optional<std::string_view> language =
      inputs.chat_language ? std::optional<std::string_view>(*inputs.chat_language) : std::nullopt;
  // Both variants use the same context, language and date, so they differ only by what the variant
  // selects.
  out.system_prompt =
      build_system_prompt(out.context, SystemPromptVariant::Full, language, inputs.date, inputs.weekday);
  out.minimal_system_prompt =
      build_system_prompt(out.context, SystemPromptVariant::Minimal, language, inputs.date, inputs.weekday);
  return out;
}

}  // namespace halvet
