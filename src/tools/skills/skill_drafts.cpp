/*
 * Lays the prepared content of one mutation out on disk in the session workspace. The draft's
 * identity is worked out first. The entries folder is then checked, emptied, recreated and checked
 * again before SKILL.md, the manifest and the text files go into it. The metadata record is
 * written last, from the same draft value that is returned to the caller. The first error ends the
 * work and nothing is rolled back.
 */
#include "tools/skills/skill_drafts.h"

#include "infra/files.h"
#include "infra/json.h"
#include "infra/text.h"
#include "infra/walk_tree.h"
#include "runtime/local_files/path_handle_resolver.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDraftPathInvalid = "SKILL_DRAFT_PATH_INVALID: ";

// The plain names of a draft file path ("/" and "\" both separate), or the refusal.
Result<fs::path> draft_relative_path(std::string_view raw) {
  const std::string_view path = trim(raw);
  if (path.empty()) return fail(concat(kDraftPathInvalid, "path must not be empty"));
  const std::string unsafe = concat(kDraftPathInvalid, "'", path, "' must be a safe relative path");
  // A leading separator has to be caught here: the loop below drops empty parts, so "/etc/x" would
  // otherwise pass as "etc/x".
  if (path.front() == '/' || path.front() == '\\') return fail(unsafe);
  fs::path relative;
  std::size_t start = 0;
  bool first = true;
  // Splits at either separator and rebuilds the path from the parts that name something:
  // "./refs\a.md" becomes refs/a.md. The "<=" gives a trailing separator one more pass with an
  // empty part, which is skipped, so "docs/" yields docs.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") {
      first = false;
      continue;
    }
    // A drive ("C:") or any other colon-prefixed first component names a root elsewhere.
    if (part == ".." || (first && part.find(':') != std::string_view::npos)) return fail(unsafe);
    first = false;
    relative /= std::string(part);
  }
  // Inputs such as "." or "./" leave no component. Accepting them would make the caller's join
  // point at the entries folder itself instead of a file in it.
  if (relative.empty()) return fail(unsafe);
  return relative;
}

// The parent folders are made first, so a nested path such as refs/a.md can be written into the
// freshly emptied entries folder.
Status write_draft_file(const fs::path& path, std::string_view bytes) {
  if (Status made = create_dir_all(path.parent_path()); !made) return made;
  return write_file_in_place(path, bytes);
}

}  // namespace

Result<SkillMutationDraft> stage_skill_draft(const LiveSessionRuntime& runtime, std::string_view request_id,
                                             std::string_view attempt_id, std::string_view action,
                                             std::string_view name, const SkillMutationContent& content) {
  SkillMutationDraft draft;
  draft.attempt_id = std::string(trim(attempt_id));
  // Action "create" and name " demo " give "create:demo"; the metadata below keeps both arguments
  // untrimmed.
  draft.mutation_key = concat(trim(action), ":", trim(name));
  draft.planned_paths = mutation_changed_paths(content);
  // The folder name is built from slugs, so two attempts whose slugs come out equal share one
  // folder, and the later one empties the entries of the earlier.
  draft.draft_ref = concat(sanitize_slug(name), "-", sanitize_slug(attempt_id));
  const fs::path root = clone_workspace_root(runtime);
  draft.draft_dir = root / "skill-drafts" / draft.draft_ref;
  const fs::path entries = draft.draft_dir / "entries";

  // A link planted on the way must not carry the removal or the draft out of the session
  // folder: checked before anything is removed, and again once the folder exists.
  const auto check_inside = [&]() -> Status {
    Result<bool> inside = path_within_root(root, entries);
    if (!inside) return fail(std::move(inside.error()));
    if (!*inside)
      return fail(concat(kDraftPathInvalid, "'", sanitize_utf8(entries.native()), "' is outside the session folder"));
    return ok();
  };
  if (Status inside = check_inside(); !inside) return fail(std::move(inside.error()));
  // Only the entries folder is removed, not its parent, so a metadata.json from an earlier staging
  // stays until the last write of this function.
  if (path_entry_exists(entries))
    if (Status removed = remove_tree_nofollow(entries); !removed) return fail(std::move(removed.error()));
  if (Status made = create_dir_all(entries); !made) return fail(std::move(made.error()));
  if (Status inside = check_inside(); !inside) return fail(std::move(inside.error()));

  if (content.skill_md)
    if (Status written = write_draft_file(entries / "SKILL.md", *content.skill_md); !written)
      return fail(std::move(written.error()));
  if (content.skill_manifest) {
    // Turning the manifest into text can fail, and by then SKILL.md may already lie in the draft.
    Result<std::string> text = write_skill_manifest_json(*content.skill_manifest);
    if (!text) return fail(std::move(text.error()));
    if (Status written = write_draft_file(entries / "skill.manifest.json", *text); !written)
      return fail(std::move(written.error()));
  }
  for (const SkillTextFile& file : content.files) {
    // Each path is checked just before its own write, so a bad third path is refused after the
    // first two files were written.
    Result<fs::path> relative = draft_relative_path(file.path);
    if (!relative) return fail(std::move(relative.error()));
    if (Status written = write_draft_file(entries / *relative, file.content); !written)
      return fail(std::move(written.error()));
  }

  // Removals are listed here because planned_paths does not contain them; edits are neither listed
  // nor counted.
  const Json metadata{{"action", std::string(action)},
                      {"attempt_id", draft.attempt_id},
                      {"draft_ref", draft.draft_ref},
                      {"entries_dir", sanitize_utf8(entries.native())},
                      {"files_count", content.files.size()},
                      {"has_skill_manifest", content.skill_manifest.has_value()},
                      {"has_skill_md", content.skill_md.has_value()},
                      {"mutation_key", draft.mutation_key},
                      {"planned_paths", draft.planned_paths},
                      {"remove_paths", content.remove_paths},
                      {"request_id", std::string(request_id)},
                      {"skill", std::string(name)}};
  Result<std::string> text = checked_json_text(metadata, 2);
  if (!text) return fail(std::move(text.error()));
  // The record sits beside the entries folder, not in it, so it cannot clash with a skill file
  // that is itself called metadata.json.
  if (Status written = write_file_in_place(draft.draft_dir / "metadata.json", *text); !written)
    return fail(std::move(written.error()));
  return draft;
}

}  // namespace halvet
