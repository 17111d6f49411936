#pragma once
// The content of a skills create or update, prepared from its arguments before anything is
// drafted, approved or written: a staged folder read in, file patches checked and read,
// explicit documents, removals, and the resource files SKILL.md names that this request
// wrote into the session.
#include <optional>
#include <string>

#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/skills/skill_mutation_content.h"
#include "tools/skills/skills_args.h"

namespace halvet {

// Builds the content from `skill_md`, `skill_manifest`, `source_dir_ref`, `files`,
// `remove_paths` and, when `with_edits`, `edits` of the arguments. Handles resolve for
// reading; the folder's regular files (links skipped) are taken in byte order of their
// relative paths and must pass the skill write rule and be UTF-8; patches win over folder
// files of the same path, removals over everything. Folder errors come before patch errors
// and the first failing file wins. Reads only; one error text with its code on failure.
Result<SkillMutationContent> prepare_skill_mutation_content(const LiveSessionRuntime& runtime,
                                                            const std::optional<std::string>& request_id,
                                                            const SkillsArgs& args, bool with_edits);

// Appends the resource files SKILL.md names that the content neither carries nor removes,
// where exactly one session file ends with the reference's components. With a request id
// the candidates are the outputs of that request's stored results (and the path and dest
// of its files-tool results); without one, every file of the session folder. Candidates
// lie inside the session folder with links resolved and outside payload_dumps,
// tool_results and skill-drafts. Never fails: what cannot be used is left out.
void attach_referenced_skill_files(SkillMutationContent& content, const LiveSessionRuntime& runtime,
                                   const std::optional<std::string>& request_id);

}  // namespace halvet
