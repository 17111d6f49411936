/*
 * Applies a patch of alias, author and description to one skill. The skill's record is looked up
 * first and decides which fields may change; the manifest is then loaded, or started empty,
 * patched in memory, validated and turned into text. A non-blank author or description also goes
 * into the front matter of SKILL.md. The manifest is written before SKILL.md, each through the
 * same locked write helper, and a second look-up gives the caller the record as it stands after
 * the writes.
 */
#include "skills/skill_metadata.h"

#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/time.h"
#include "skills/skill_documents.h"
#include "skills/skill_manifest.h"

namespace halvet {

namespace fs = std::filesystem;

std::string skill_manifest_temp_name(const fs::path& target, long pid, unsigned __int128 nanos) {
  std::string name = target.filename().string();
  // A path that ends in "/" has no file name, so it falls back to "file" as a name that is not
  // UTF-8 does. For skill.manifest.json, pid 42 and nanos 7 the result is
  // ".skill.manifest.json.42.7.tmp".
  if (name.empty() || !is_valid_utf8(name)) name = "file";
  return concat(".", name, ".", pid, ".", u128_decimal(nanos), ".tmp");
}

namespace {

// Another enabled, non-system skill already carries the alias (exact bytes).
Status check_alias_unique(const SkillManager& manager, std::string_view name, const std::string& alias) {
  for (const auto& [other, record] : list_all_skill_names(manager)) {
    // Passing over the skill itself lets it be saved again with the alias it already has.
    if (other == name) continue;
    Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(record.dir, other);
    // One manifest that fails to load fails the whole check, because its alias cannot be compared.
    if (!manifest) return fail(std::move(manifest.error()));
    if (*manifest && (*manifest)->alias && *(*manifest)->alias == alias)
      return fail(concat("SKILL_ALIAS_AMBIGUOUS: '", alias, "'"));
  }
  return ok();
}

Status write_skill_file_text(const fs::path& target, std::string_view text) {
  if (!target.has_parent_path()) return fail(concat("No parent directory for ", target.string()));
  // The lock is held until the return, so it covers both the making of the folder and the
  // replacing of the file.
  std::lock_guard lock(skill_store_write_mutex());
  if (Status made = create_dir_all(target.parent_path()); !made) return made;
  return write_file_atomic_as(target, text,
                              skill_manifest_temp_name(target, static_cast<long>(::getpid()), epoch_ns_clamped(now())));
}

// SKILL.md with each non-blank patched author or description set in its front matter;
// none when neither changes it. A blank value clears only the manifest's field.
Result<std::optional<std::string>> patched_skill_md(const fs::path& skill_dir, const std::optional<std::string>& author,
                                                    const std::optional<std::string>& description) {
  // Blank values become none here, so a patch holding only blank values returns before SKILL.md is
  // read.
  const std::optional<std::string> new_author = author ? trim_optional_string(author) : std::nullopt;
  const std::optional<std::string> new_description = description ? trim_optional_string(description) : std::nullopt;
  if (!new_author && !new_description) return std::optional<std::string>();
  Result<std::string> text = read_file_bytes(skill_dir / kSkillMdFileName);
  if (!text) return fail(std::move(text.error()));
  if (new_author) {
    text = set_frontmatter_string(*text, "author", *new_author);
    if (!text) return fail(std::move(text.error()));
  }
  // This starts from the text that already holds the new author, so both changes survive in one
  // result.
  if (new_description) {
    text = set_frontmatter_string(*text, "description", *new_description);
    if (!text) return fail(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<SkillRecord> apply_skill_metadata_patch(const SkillManager& manager, std::string_view name,
                                               const std::optional<std::string>& alias,
                                               const std::optional<std::string>& author,
                                               const std::optional<std::string>& description) {
  const std::optional<SkillRecord> record = refresh_skill_entry(manager, name);
  if (!record) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  if (record->system) return fail(skill_system_capability_text(name));
  // A blank author or description still counts as given, so it is refused on an official skill
  // too; an alias alone passes.
  if ((author || description) && !record->user)
    return fail(concat("SKILL_MODIFY_FORBIDDEN: '", name, "' is official and cannot be modified"));

  Result<std::optional<SkillManifestDocument>> loaded = load_skill_manifest(record->dir, name);
  if (!loaded) return fail(std::move(loaded.error()));
  SkillManifestDocument manifest = *loaded ? std::move(**loaded) : empty_skill_manifest();
  // The name comes from the argument and replaces whatever the loaded manifest held.
  manifest.name = std::string(name);
  if (alias) {
    std::string trimmed = trimmed_or_empty(alias);
    if (std::optional<std::string> bad = check_manifest_aliases(trimmed)) return fail(std::move(*bad));
    // An empty alias skips the comparison: several skills may store "", and they would otherwise
    // clash with each other.
    if (!trimmed.empty()) {
      if (Status unique = check_alias_unique(manager, name, trimmed); !unique) return fail(std::move(unique.error()));
    }
    manifest.alias = std::move(trimmed);
  }
  if (author) manifest.author = trimmed_or_empty(author);
  if (description) manifest.description = trim_optional_string(description);

  // The whole manifest is validated, not just the patched fields, and the text is made from what
  // the validation returns.
  Result<SkillManifestDocument> valid = validate_skill_manifest(name, manifest);
  if (!valid) return fail(std::move(valid.error()));
  Result<std::string> text = write_skill_manifest_json(*valid);
  if (!text) return fail(std::move(text.error()));
  // Listings read SKILL.md's front matter before the manifest, so a new author or
  // description goes there too; it is prepared before anything is written.
  Result<std::optional<std::string>> skill_md = patched_skill_md(record->dir, author, description);
  if (!skill_md) return fail(std::move(skill_md.error()));
  if (Status written = write_skill_file_text(record->dir / kSkillManifestFileName, *text); !written)
    return fail(std::move(written.error()));
  if (*skill_md) {
    const fs::path md_path = record->dir / kSkillMdFileName;
    if (Status written = write_skill_file_text(md_path, **skill_md); !written)
      return fail(std::move(written.error()));
  }

  std::optional<SkillRecord> updated = refresh_skill_entry(manager, name);
  // The skill can disappear between the writes and this look-up, which is then reported as not
  // found.
  if (!updated) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  return std::move(*updated);
}

}  // namespace halvet
