#pragma once
// What a create, fork or update result tells the model about writing skills: a Markdown
// text of a header for the mutation and the fixed authoring guides (SKILL.md, runtime
// policy and, after a create, scripts), and the structural check of the written folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "infra/json.h"
#include "skills/skill_validator.h"

namespace halvet {

struct AuthoringGuidanceMode {
  enum class Kind : std::uint8_t { create, update, fork };
  Kind kind = Kind::create;
  std::string name;  // update: the updated skill; fork: the official skill forked
};

// The guides, each ending in one line feed; the JSON examples name the managed Python.
const std::string& skill_md_authoring_guide();
const std::string& runtime_policy_guide();
const std::string& script_best_practices_guide();

// The header of the mode, without a final line break.
std::string authoring_guidance_header(const AuthoringGuidanceMode& mode);

// "Skill structure is valid.", or "Skill structure validation failed:" and one
// "[ERROR <code>] <message>" line per error, joined by line feeds.
std::string structure_validation_summary(const SkillStructureReport& report);
// [{code, message}] in the report's order.
Json validation_issues_to_json(const std::vector<SkillStructureIssue>& issues);

// On an object result: authoring_guidance (the header, the SKILL.md and runtime guides and,
// for create, the script guide, joined by "\n\n---\n\n") and structure_validation {pass,
// summary, errors, warnings} of the folder, replacing members of those names. Anything
// else is left alone and the folder is not checked.
void add_authoring_guidance(Json& result, const AuthoringGuidanceMode& mode, const std::filesystem::path& skill_dir);

}  // namespace halvet
