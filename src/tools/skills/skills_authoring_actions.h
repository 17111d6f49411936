#pragma once
// The skills actions that do their own work before or instead of one handler: create and
// update prepare their content and stage a draft before the authoring runner takes over,
// and run_script loads the skill and runs one of its scripts as an inner exec or python
// call.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/skills/skill_mutation_content.h"
#include "tools/skills/skills_tool.h"

namespace halvet {

// What the authoring runner gets once a create or update has its content and its draft.
struct SkillAuthoringRequest {
  const SkillsActionCall& call;
  std::string action;                        // "create" or "update"
  bool python_template = false;              // create only
  std::optional<std::string> from_official;  // create only, trimmed, blank as absent
  std::optional<std::string> fork_name;      // update only, trimmed, blank as absent
  std::vector<std::string> change_scope;     // trimmed, blanks dropped, byte order, each once
  SkillMutationContent content;
  SkillMutationDraft draft;
};
using SkillAuthoringRunner = std::function<Result<Json>(const SkillAuthoringRequest&)>;

// create and update: template flag, trimmed names, change scope, the prepared content
// (no edits for create) and the draft, then the runner (the context's stand-in, else
// run_skill_authoring). The draft stays whatever the runner answers.
Result<Json> run_skills_mutation_action(const SkillsActionCall& call);

// run_script: loads the skill, selects the script, runs it through its runner as the
// inner call <tool call id>::skills::run_script and merges the load fields into the
// outcome. Plain texts for a load failure, "SKILL_NOT_FOUND: <name>" after the second scan
// and a find_skill failure; every script failure is one JSON object text with the load
// fields. The skill stays loaded.
Result<Json> run_skills_run_script_action(const SkillsActionCall& call);

}  // namespace halvet
