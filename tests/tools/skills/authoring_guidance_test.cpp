// The authoring guidance and structural check a create, fork or update result carries.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/version.h"
#include "support/isolated_home.h"
#include "support/skill_packages.h"
#include "tools/skills/authoring_guidance.h"

namespace halvet {
namespace {

using nlohmann::json;

std::string with_managed_python(std::string text) {
  return replace_all_text(std::move(text), "@PY@", kManagedPythonVersion);
}

const std::string kSkillMdGuideText = R"(# SKILL.md Authoring Guide

## Required Frontmatter

Every SKILL.md must begin with a YAML frontmatter block:

```yaml
---
name: your-skill-name
description: One-sentence description of when this skill should trigger and what it does.
---
```

### Frontmatter Rules

- `name`: must match the skill directory name, format `^[a-z0-9][a-z0-9_-]{1,63}$`
- `description`: required, max 1024 chars, no angle brackets, agent-neutral language
- Optional: `context_policy`, `compatibility`, `license`, `metadata`

## Recommended Body Structure

```markdown
# Skill Title

Brief overview of what this skill does.

## When to Use

Describe the user intent and task boundaries that should trigger this skill.

## Workflow

Step-by-step instructions for the agent.

## Output Format

Describe expected outputs.

## Examples

Realistic usage examples.
```

## Good Patterns

- Put almost all trigger guidance in the frontmatter `description`
- Keep descriptions agent-neutral; describe user intent and task boundaries
- Keep SKILL.md readable in-context; move long material into `references/`
- Explain why a step matters instead of stacking rigid MUSTs
- Bundle repeated, deterministic work into scripts instead of prose
- Use realistic examples
- Remove instructions that do not change behavior
)";

const std::string kRuntimeGuideText = R"(# Runtime Policy

Use this decision tree whenever you write `skill.manifest.json`.

## Goal

Keep runtime choices deterministic. `runtime.isolated_env` is platform policy, not a creative preference.

## Decision Tree

1. Does the skill actually need Halvet-managed Python?
   - If no, omit the `runtime` block.
   - MCP-only skills, browser-only skills, or skills that rely on external CLIs should not invent Python runtime metadata.
2. Does the skill declare reusable Python code or concrete Python requirement entries?
   - If no, omit the `runtime` block.
   - Do not add `runtime` just because the skill mentions analysis, files, MCP, or credentials.
3. If the skill needs managed Python, should it use the shared session runtime?
   - Default answer: yes.
   - Use:
     ```json
     "runtime": {
       "python_version": "@PY@",
       "dependencies": [
         "package-a",
         "package-b"
       ],
       "isolated_env": false
     }
     ```
   - Choose shared runtime when the dependencies are ordinary Python requirements and the skill benefits from session-level reuse.
4. When is `isolated_env: true` allowed?
   - Only when the skill declares concrete Python dependencies and the runtime should behave like a separate tool environment.
   - Typical reasons:
     - dependency trees are likely to conflict with other skills
     - packages are heavyweight, native, binary, or toolchain-like
     - reproducibility and isolation matter more than session reuse
   - If those reasons are not clearly true, keep `isolated_env` false.

## Guardrails

- `mcp_dependencies` are not Python dependencies.
- `credentials` are not runtime dependencies.
- Never put shell install instructions such as `pip install ...` inside `SKILL.md`.
- `runtime.dependencies` must contain single-line Python requirement entries, not pip commands or pip options.
- Version constraints, extras, environment markers, and direct URL requirements are allowed when written as requirement entries.
- Do not set `isolated_env: true` when `runtime.dependencies` is empty.

## Preferred Defaults

- No Python need: omit `runtime`
- Python skill with normal requirement entries: `isolated_env: false`
- Python skill with strong isolation need: `isolated_env: true`
)";

const std::string kScriptGuideText = R"(# Script Best Practices

## Structure

- Place all Python scripts under `scripts/`
- Use `scripts/requirements.txt` for dependencies (PEP 508 format)
- Add `scripts/__init__.py` if using module imports

## Running Scripts in Halvet

Use `python.run` with `script_ref` and `cwd_ref`, not raw paths.

## Dependency Declaration

Declare Python dependencies in `skill.manifest.json`:

```json
{
  "runtime": {
    "python_version": "@PY@",
    "dependencies": [
      "pandas>=2.0",
      "requests"
    ],
    "isolated_env": false
  }
}
```

- Use single-line PEP 508 requirement entries
- Do NOT put `pip install` steps inside SKILL.md
- Default to `isolated_env: false`

## Script Design

- Scripts should be deterministic helpers
- Accept CLI arguments for flexibility
- Write outputs to paths passed as arguments
- Print progress to stderr, results to stdout
)";

constexpr std::string_view kGuideSeparator = "\n\n---\n\n";

class AuthoringGuidanceTest : public testing::IsolatedHomeTest {};

TEST_F(AuthoringGuidanceTest, SectionsPerModeByteForByte) {
  const std::filesystem::path dir = home_.path() / "notes";
  testing::write_tree(dir, {{"SKILL.md", testing::skill_md_text("notes")}});
  const std::string guides = concat(kSkillMdGuideText, kGuideSeparator, with_managed_python(kRuntimeGuideText));
  struct Case {
    AuthoringGuidanceMode mode;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{AuthoringGuidanceMode::Kind::create, ""},
       concat("## Skill Authoring Guidance\n\nThe following standards apply when creating a new skill.",
              kGuideSeparator, guides, kGuideSeparator, with_managed_python(kScriptGuideText))},
      {{AuthoringGuidanceMode::Kind::update, "notes"},
       concat("## Skill Authoring Guidance (updating: notes)\n\n"
              "When updating an existing skill, apply the same standards as creation.\n"
              "Focus on the changed files and ensure they remain consistent with the rest of the skill.",
              kGuideSeparator, guides)},
      {{AuthoringGuidanceMode::Kind::fork, "pdf"},
       concat("## Skill Authoring Guidance (forking: pdf)\n\n"
              "When forking an official skill, apply only the changes described in `change_scope`.\n"
              "Do not rename the skill or alter files outside the declared scope.\n"
              "The forked skill must still pass all structural validation rules.",
              kGuideSeparator, guides)}};
  for (const Case& c : cases) {
    json result = {{"authoring_guidance", "old"}, {"success", true}};
    add_authoring_guidance(result, c.mode, dir);
    EXPECT_EQ(result["authoring_guidance"].get<std::string>(), c.expected);
    EXPECT_EQ(result["structure_validation"], json({{"errors", json::array()},
                                                    {"pass", true},
                                                    {"summary", "Skill structure is valid."},
                                                    {"warnings", json::array()}}));
    EXPECT_TRUE(result["success"]);
  }
}

TEST_F(AuthoringGuidanceTest, AMissingSkillMdAndResultsThatAreNoObject) {
  const std::filesystem::path dir = home_.path() / "empty";
  std::filesystem::create_directories(dir);
  json result = json::object();
  add_authoring_guidance(result, {}, dir);
  EXPECT_EQ(result["structure_validation"],
            json({{"errors", json::array({{{"code", "SKILL_MD_MISSING"}, {"message", "SKILL.md not found"}}})},
                  {"pass", false},
                  {"summary", "Skill structure validation failed:\n[ERROR SKILL_MD_MISSING] SKILL.md not found"},
                  {"warnings", json::array()}}));

  for (json other : {json("SKILL_NOT_FOUND: 'x'"), json::array({1}), json(nullptr)}) {
    const json before = other;
    add_authoring_guidance(other, {}, dir);
    EXPECT_EQ(other, before);
  }
}

}  // namespace
}  // namespace halvet
