#pragma once
// Drafts of skill mutations: before a create or update changes a skill, every file it
// would write is laid out under <session>/skill-drafts/<draft ref>/entries, with a
// metadata.json describing the attempt. Drafts stay in the session whatever becomes of the
// mutation.
#include <string_view>

#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/skills/skill_mutation_content.h"

namespace halvet {

// Writes the draft of one attempt (the tool call id is the attempt id): the folder is
// skill-drafts/<slug(name)>-<slug(attempt id)> in the session workspace, its entries
// folder emptied first so a second write of the same attempt leaves only its own files.
// File paths are trimmed and must be safe relative paths ("." components skipped; a root,
// drive or ".." refused): "SKILL_DRAFT_PATH_INVALID: path must not be empty" or
// "SKILL_DRAFT_PATH_INVALID: '<path>' must be a safe relative path". A failure part-way
// leaves what was written before it.
Result<SkillMutationDraft> stage_skill_draft(const LiveSessionRuntime& runtime, std::string_view request_id,
                                             std::string_view attempt_id, std::string_view action,
                                             std::string_view name, const SkillMutationContent& content);

}  // namespace halvet
