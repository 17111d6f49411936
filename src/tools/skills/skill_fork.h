#pragma once
// Forking an official skill (hub skills included) into a new user skill: the official
// folder copied under the new name, SKILL.md renamed, the product's own manifest block
// dropped, then the model's changes written on the copy. The official files are only read.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "skills/skill_manifest.h"
#include "skills/skill_roots.h"
#include "tools/skills/skill_mutation_content.h"
#include "tools/skills/skill_templates.h"

namespace halvet {

// The bytes as text, or the decoder's description of the first bad sequence
// ("invalid utf-8 sequence of 1 bytes from index 4").
Result<std::string> decode_utf8_text(std::string bytes);

// <user root>/<fork name>, or "SKILL_FORK_NAME_CONFLICT_OFFICIAL: '<fork>' is reserved by
// official skill" (the official name itself, an official folder or an installed hub
// skill), "User skills directory unavailable", "SKILL_FORK_NAME_CONFLICT_USER: '<fork>'
// already exists" (anything at the path).
Result<std::filesystem::path> resolve_fork_target_dir(const SkillManager& manager, std::string_view official_name,
                                                      std::string_view fork_name);

// The given manifest, else the fork folder's (validated against the official name), else
// none; a read or validation error counts as none.
std::optional<SkillManifestDocument> fork_manifest_or_load(std::optional<SkillManifestDocument> given,
                                                           const std::filesystem::path& fork_dir,
                                                           std::string_view official_name);

// The fork, in order: the name rule, a change scope with a non-blank entry
// ("SKILL_FORK_SCOPE_REQUIRED"), the official record ("SKILL_NOT_FOUND: '<name>'", the
// SKILL_UPDATE_FORBIDDEN text for a user skill, the system-capability text), its manifest,
// the target; then under skill_store_write_mutex the copy, the resource folders, SKILL.md
// (the content's, else the copied one with its front-matter name set to the fork name),
// the manifest (the content's or the copied one, without a top-level "halvet" key and,
// when it names the official skill, named after the fork) and the write. Once the target
// folder exists, any failure removes it again.
Result<CreatedSkill> fork_official_skill(const SkillManager& manager, std::string_view official_name,
                                         std::string_view fork_name, SkillMutationContent content,
                                         const std::vector<std::string>& change_scope,
                                         const SkillWriteProgress& progress = {});

}  // namespace halvet
