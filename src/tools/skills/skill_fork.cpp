/*
 * Builds a new user skill from a copy of an official one. The request is checked against a fresh
 * scan, then the store's write lock is taken, a free target folder is chosen, and the copy is
 * filled and edited in place. SKILL.md and the manifest come from the caller's content when given,
 * else from the copied folder, so the copy has to exist before either is settled. A failure while
 * the folder is being filled removes it, which is sound only because the target is known not to
 * exist beforehand.
 */
#include "tools/skills/skill_fork.h"

#include <map>
#include <mutex>
#include <system_error>

#include "infra/files.h"
#include "infra/llm/stream/sse.h"
#include "infra/text.h"
#include "skills/skill_documents.h"
#include "skills/skill_names.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// The fork's steps once its target folder exists; the caller removes the folder on failure.
Result<SkillChangeOutcome> fill_fork_folder(const SkillRecord& official, std::string_view fork_name,
                                            const fs::path& target, SkillMutationContent content,
                                            const SkillWriteProgress& progress) {
  // The copy comes before everything else, since the steps below read SKILL.md and the manifest
  // from the target, not from the official folder.
  if (Status copied = copy_skill_dir(official.dir, target); !copied) return fail(std::move(copied.error()));
  if (std::optional<std::string> refused = ensure_skill_resource_dirs(target)) return fail(std::move(*refused));
  // A SKILL.md from the caller is passed on without a rename. Only the copied text gets the fork's
  // name set, and a copy that is not valid UTF-8 fails the fork.
  if (!content.skill_md) {
    Result<std::string> bytes = read_file_bytes(target / kSkillMdFileName);
    if (!bytes) return fail(std::move(bytes.error()));
    Result<std::string> text = decode_utf8_text(std::move(*bytes));
    if (!text) return fail(std::move(text.error()));
    Result<std::string> renamed = set_frontmatter_name(*text, fork_name);
    if (!renamed) return fail(std::move(renamed.error()));
    content.skill_md = std::move(*renamed);
  }
  // The copied manifest still carries the official name, so it is loaded against that name and not
  // the fork's. With no manifest from either source an empty one is used, so the change set always
  // carries a manifest.
  SkillManifestDocument manifest =
      fork_manifest_or_load(std::move(content.skill_manifest), target, official.name).value_or(empty_skill_manifest());
  manifest.extra.erase("halvet");
  // The copied manifest names the official skill; the fork's must name the fork, or the
  // write's check of the manifest against the skill name refuses every such fork.
  if (trim_optional_string(manifest.name) == official.name) manifest.name = std::string(fork_name);
  content.skill_manifest = std::move(manifest);
  return apply_skill_edits(fork_name, target, skill_change_set_of(std::move(content)), std::nullopt, {}, progress);
}

}  // namespace

// Valid bytes come back unchanged; nothing is replaced or repaired.
Result<std::string> decode_utf8_text(std::string bytes) {
  if (std::optional<Utf8Fault> fault = find_utf8_fault(bytes)) return fail(std::move(fault->description));
  return bytes;
}

Result<fs::path> resolve_fork_target_dir(const SkillManager& manager, std::string_view official_name,
                                         std::string_view fork_name) {
  // Comparing with the official name first refuses a fork of "pdf" called "pdf" without asking the
  // store.
  if (fork_name == official_name || is_skill_name_taken(manager, fork_name))
    return fail(concat("SKILL_FORK_NAME_CONFLICT_OFFICIAL: '", fork_name, "' is reserved by official skill"));
  if (!manager.user_dir) return fail(std::string("User skills directory unavailable"));
  fs::path target = *manager.user_dir / std::string(fork_name);
  // The target must be absent, not merely empty: when a later step fails, fork_official_skill
  // deletes this path with everything below it.
  if (path_entry_exists(target)) return fail(concat("SKILL_FORK_NAME_CONFLICT_USER: '", fork_name, "' already exists"));
  return target;
}

std::optional<SkillManifestDocument> fork_manifest_or_load(std::optional<SkillManifestDocument> given,
                                                           const fs::path& fork_dir, std::string_view official_name) {
  // A given manifest is returned without any check here. A load error turns into none, so a caller
  // that must tell a broken manifest from a missing one has to load it itself beforehand.
  if (given) return given;
  Result<std::optional<SkillManifestDocument>> loaded = load_skill_manifest(fork_dir, official_name);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

Result<CreatedSkill> fork_official_skill(const SkillManager& manager, std::string_view official_name,
                                         std::string_view fork_name, SkillMutationContent content,
                                         const std::vector<std::string>& change_scope,
                                         const SkillWriteProgress& progress) {
  if (!is_valid_skill_name(fork_name)) return fail(std::string(kInvalidSkillNameText));
  bool scoped = false;
  // One entry with text is enough: {"", "docs"} passes, while an empty list or {"", "  "} is
  // refused.
  for (const std::string& entry : change_scope) scoped = scoped || !trim(entry).empty();
  if (!scoped) return fail(std::string("SKILL_FORK_SCOPE_REQUIRED"));

  const std::map<std::string, SkillRecord> scanned = scan_skills(manager);
  const auto found = scanned.find(std::string(official_name));
  if (found == scanned.end()) return fail(concat("SKILL_NOT_FOUND: '", official_name, "'"));
  // This refers into the scanned map, so the map has to stay alive until the fork is filled.
  const SkillRecord& official = found->second;
  if (official.user) return fail(concat("SKILL_UPDATE_FORBIDDEN: '", official_name, "' is not an official skill"));
  if (official.system) return fail(skill_system_capability_text(official_name));
  // Loaded only for its error. Without this step a broken official manifest would pass through
  // fork_manifest_or_load as none, and the fork would silently start from an empty one.
  if (Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(official.dir, official.name);
      !manifest)
    return fail(std::move(manifest.error()));

  // Held from the choice of the target through the write and any clean-up, so no other holder of
  // this mutex can take the same name between the existence check and the copy.
  std::lock_guard lock(skill_store_write_mutex());
  Result<fs::path> target = resolve_fork_target_dir(manager, official_name, fork_name);
  if (!target) return fail(std::move(target.error()));
  Result<SkillChangeOutcome> written = fill_fork_folder(official, fork_name, *target, std::move(content), progress);
  if (!written) {
    std::error_code ignored;
    // The overload with an error code keeps a failed removal from throwing, so the caller still
    // gets the error that stopped the fork.
    fs::remove_all(*target, ignored);
    return fail(std::move(written.error()));
  }
  return CreatedSkill{.name = std::string(fork_name),
                      .path = *target,
                      .outcome = std::move(*written),
                      .forked_from = std::string(official_name)};
}

}  // namespace halvet
