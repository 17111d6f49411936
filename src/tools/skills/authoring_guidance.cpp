#include "tools/skills/authoring_guidance.h"

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/version.h"

namespace halvet {

namespace {

// A JSON example inside a Markdown fence, each line indented by `indent`.
std::string guide_fenced_json(std::string_view body, std::string_view indent) {
  std::string out = concat(indent, "```json\n");
  for (std::string_view line : text_lines(body)) out += concat(indent, line, "\n");
  return out + concat(indent, "```\n");
}

std::string guide_runtime_block_lines(std::string_view first, std::string_view second) {
  std::string lines = concat("  \"python_version\": \"", kManagedPythonVersion, "\",\n");
  lines += concat("  \"dependencies\": [\n", "    \"", first, "\",\n", "    \"", second, "\"\n", "  ],\n");
  return lines + "  \"isolated_env\": false\n";
}

// Every line of `text` indented by `indent` (empty lines stay empty).
std::string guide_indented_lines(std::string_view text, std::string_view indent) {
  std::string out;
  for (std::string_view line : text_lines(text)) out += line.empty() ? "\n" : concat(indent, line, "\n");
  return out;
}

}  // namespace

const std::string& skill_md_authoring_guide() {
  static const std::string guide = concat(
      "# SKILL.md Authoring Guide\n"
      "\n"
      "## Required Frontmatter\n"
      "\n"
      "Every SKILL.md must begin with a YAML frontmatter block:\n"
      "\n"
      "```yaml\n"
      "---\n"
      "name: your-skill-name\n"
      "description: One-sentence description of when this skill should trigger and what it does.\n"
      "---\n"
      "```\n"
      "\n"
      "### Frontmatter Rules\n"
      "\n"
      "- `name`: must match the skill directory name, format `^[a-z0-9][a-z0-9_-]{1,63}$`\n"
      "- `description`: required, max 1024 chars, no angle brackets, agent-neutral language\n"
      "- Optional: `context_policy`, `compatibility`, `license`, `metadata`\n"
      "\n"
      "## Recommended Body Structure\n"
      "\n"
      "```markdown\n"
      "# Skill Title\n"
      "\n"
      "Brief overview of what this skill does.\n"
      "\n"
      "## When to Use\n"
      "\n"
      "Describe the user intent and task boundaries that should trigger this skill.\n"
      "\n"
      "## Workflow\n"
      "\n"
      "Step-by-step instructions for the agent.\n"
      "\n"
      "## Output Format\n"
      "\n"
      "Describe expected outputs.\n"
      "\n"
      "## Examples\n"
      "\n"
      "Realistic usage examples.\n"
      "```\n"
      "\n"
      "## Good Patterns\n"
      "\n"
      "- Put almost all trigger guidance in the frontmatter `description`\n"
      "- Keep descriptions agent-neutral; describe user intent and task boundaries\n"
      "- Keep SKILL.md readable in-context; move long material into `references/`\n"
      "- Explain why a step matters instead of stacking rigid MUSTs\n"
      "- Bundle repeated, deterministic work into scripts instead of prose\n"
      "- Use realistic examples\n"
      "- Remove instructions that do not change behavior\n");
  return guide;
}

const std::string& runtime_policy_guide() {
  static const std::string guide = concat(
      "# Runtime Policy\n"
      "\n"
      "Use this decision tree whenever you write `skill.manifest.json`.\n"
      "\n"
      "## Goal\n"
      "\n"
      "Keep runtime choices deterministic. `runtime.isolated_env` is platform policy, not a creative preference.\n"
      "\n"
      "## Decision Tree\n"
      "\n"
      "1. Does the skill actually need Halvet-managed Python?\n"
      "   - If no, omit the `runtime` block.\n"
      "   - MCP-only skills, browser-only skills, or skills that rely on external CLIs should not invent Python "
      "runtime metadata.\n"
      "2. Does the skill declare reusable Python code or concrete Python requirement entries?\n"
      "   - If no, omit the `runtime` block.\n"
      "   - Do not add `runtime` just because the skill mentions analysis, files, MCP, or credentials.\n"
      "3. If the skill needs managed Python, should it use the shared session runtime?\n"
      "   - Default answer: yes.\n"
      "   - Use:\n",
      guide_fenced_json(concat("\"runtime\": {\n", guide_runtime_block_lines("package-a", "package-b"), "}\n"),
                        "     "),
      "   - Choose shared runtime when the dependencies are ordinary Python requirements and the skill benefits "
      "from session-level reuse.\n"
      "4. When is `isolated_env: true` allowed?\n"
      "   - Only when the skill declares concrete Python dependencies and the runtime should behave like a "
      "separate tool environment.\n"
      "   - Typical reasons:\n"
      "     - dependency trees are likely to conflict with other skills\n"
      "     - packages are heavyweight, native, binary, or toolchain-like\n"
      "     - reproducibility and isolation matter more than session reuse\n"
      "   - If those reasons are not clearly true, keep `isolated_env` false.\n"
      "\n"
      "## Guardrails\n"
      "\n"
      "- `mcp_dependencies` are not Python dependencies.\n"
      "- `credentials` are not runtime dependencies.\n"
      "- Never put shell install instructions such as `pip install ...` inside `SKILL.md`.\n"
      "- `runtime.dependencies` must contain single-line Python requirement entries, not pip commands or pip "
      "options.\n"
      "- Version constraints, extras, environment markers, and direct URL requirements are allowed when written "
      "as requirement entries.\n"
      "- Do not set `isolated_env: true` when `runtime.dependencies` is empty.\n"
      "\n"
      "## Preferred Defaults\n"
      "\n"
      "- No Python need: omit `runtime`\n"
      "- Python skill with normal requirement entries: `isolated_env: false`\n"
      "- Python skill with strong isolation need: `isolated_env: true`\n");
  return guide;
}

const std::string& script_best_practices_guide() {
  static const std::string guide = concat(
      "# Script Best Practices\n"
      "\n"
      "## Structure\n"
      "\n"
      "- Place all Python scripts under `scripts/`\n"
      "- Use `scripts/requirements.txt` for dependencies (PEP 508 format)\n"
      "- Add `scripts/__init__.py` if using module imports\n"
      "\n"
      "## Running Scripts in Halvet\n"
      "\n"
      "Use `python.run` with `script_ref` and `cwd_ref`, not raw paths.\n"
      "\n"
      "## Dependency Declaration\n"
      "\n"
      "Declare Python dependencies in `skill.manifest.json`:\n"
      "\n",
      guide_fenced_json(
          concat("{\n  \"runtime\": {\n",
                 guide_indented_lines(guide_runtime_block_lines("pandas>=2.0", "requests"), "  "), "  }\n}\n"),
          ""),
      "\n"
      "- Use single-line PEP 508 requirement entries\n"
      "- Do NOT put `pip install` steps inside SKILL.md\n"
      "- Default to `isolated_env: false`\n"
      "\n"
      "## Script Design\n"
      "\n"
      "- Scripts should be deterministic helpers\n"
      "- Accept CLI arguments for flexibility\n"
      "- Write outputs to paths passed as arguments\n"
      "- Print progress to stderr, results to stdout\n");
  return guide;
}

std::string authoring_guidance_header(const AuthoringGuidanceMode& mode) {
  switch (mode.kind) {
    case AuthoringGuidanceMode::Kind::update:
      return concat("## Skill Authoring Guidance (updating: ", mode.name, ")\n\n",
                    "When updating an existing skill, apply the same standards as creation.\n",
                    "Focus on the changed files and ensure they remain consistent with the rest of the skill.");
    case AuthoringGuidanceMode::Kind::fork:
      return concat("## Skill Authoring Guidance (forking: ", mode.name, ")\n\n",
                    "When forking an official skill, apply only the changes described in `change_scope`.\n",
                    "Do not rename the skill or alter files outside the declared scope.\n",
                    "The forked skill must still pass all structural validation rules.");
    case AuthoringGuidanceMode::Kind::create:
      break;
  }
  return "## Skill Authoring Guidance\n\nThe following standards apply when creating a new skill.";
}

std::string structure_validation_summary(const SkillStructureReport& report) {
  if (report.valid) return "Skill structure is valid.";
  std::string summary = "Skill structure validation failed:";
  for (const SkillStructureIssue& issue : report.errors)
    summary += concat("\n[ERROR ", issue.code, "] ", issue.message);
  return summary;
}

Json validation_issues_to_json(const std::vector<SkillStructureIssue>& issues) {
  Json list = Json::array();
  for (const SkillStructureIssue& issue : issues)
    list.push_back(Json{{"code", issue.code}, {"message", issue.message}});
  return list;
}

void add_authoring_guidance(Json& result, const AuthoringGuidanceMode& mode, const std::filesystem::path& skill_dir) {
  if (!result.is_object()) return;
  constexpr std::string_view kSeparator = "\n\n---\n\n";
  std::string text = concat(authoring_guidance_header(mode), kSeparator, skill_md_authoring_guide(), kSeparator,
                            runtime_policy_guide());
  if (mode.kind == AuthoringGuidanceMode::Kind::create) text += concat(kSeparator, script_best_practices_guide());
  result["authoring_guidance"] = std::move(text);
  const SkillStructureReport report = validate_skill_structure(skill_dir);
  result["structure_validation"] = Json{{"errors", validation_issues_to_json(report.errors)},
                                        {"pass", report.valid},
                                        {"summary", structure_validation_summary(report)},
                                        {"warnings", validation_issues_to_json(report.warnings)}};
}

}  // namespace halvet
