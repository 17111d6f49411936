/*
 * Turns the arguments of a create or update into the content to be written, without changing the
 * skill. The layers go on in a fixed order: the staged source folder, then the explicit SKILL.md
 * and manifest, then the file patches, then the removals, which win over all of these. Last, files
 * that SKILL.md mentions but the content lacks are looked up in the session folder. Bad arguments
 * or unreadable sources fail the call with a coded text, whereas the final look-up leaves out
 * whatever it cannot settle.
 */
#include "tools/skills/skill_mutation_prepare.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/walk_tree.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "skills/skill_paths.h"
#include "tools/results/artifact_store.h"
#include "tools/results/stored_result_access.h"
#include "tools/files/files_guards.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Whether some removal path covers `path`.
bool removal_covers(const std::vector<std::string>& remove_paths, std::string_view path) {
  return std::any_of(remove_paths.begin(), remove_paths.end(),
                     [&](const std::string& base) { return same_normalized_path(base, path); });
}

// A resolved handle that may be read: the resolver's and the source-index guard's texts.
Result<fs::path> resolve_mutation_source(const LiveSessionRuntime& runtime, std::string_view reference) {
  Result<fs::path> path = resolve_path_handle(runtime, reference, FsPathIntent::read);
  if (!path) return fail(std::move(path.error()));
  // The guard is given the resolved path, not the handle text, so it has to run after the
  // resolver.
  if (std::optional<std::string> refused = guard_source_index_read(*path)) return fail(std::move(*refused));
  return path;
}

struct SourceFolderFile {
  std::string relative;  // "/"-separated
  fs::path path;
};

// The folder's regular files, links neither followed nor taken, in byte order.
std::vector<SourceFolderFile> list_source_folder_files(const fs::path& folder) {
  std::vector<SourceFolderFile> files;
  (void)walk_tree(folder, WalkOptions{}, [&](const WalkEntry& entry) {
    if (entry.type != WalkEntryType::file) return WalkControl::go_on;
    std::string relative = entry.path->lexically_relative(folder).native();
    // Only the text used for comparing and naming is rewritten; the path field keeps the real
    // location for reading.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    files.push_back({std::move(relative), *entry.path});
    return WalkControl::go_on;
  });
  // Sorting makes the order of the imported files, and which bad file is reported first,
  // independent of the order in which the walk meets them.
  std::sort(files.begin(), files.end(),
            [](const SourceFolderFile& a, const SourceFolderFile& b) { return a.relative < b.relative; });
  return files;
}

Result<std::string> read_source_folder_text(const SourceFolderFile& file, std::string_view reference) {
  Result<std::string> bytes = read_file_bytes(file.path);
  if (!bytes)
    return fail(concat("SKILL_SOURCE_DIR_READ_FAILED: failed to read '", file.relative, "' from '", reference,
                       "': ", bytes.error()));
  if (is_valid_utf8(*bytes)) return bytes;
  // The folder only picks the error code and the advice: "assets/logo.png" gets the binary-asset
  // text and "docs/logo.png" the plain one, but both are refused.
  const bool asset = starts_with(file.relative, "assets/");
  return fail(concat(asset ? "SKILL_SOURCE_DIR_BINARY_ASSET_UNSUPPORTED" : "SKILL_SOURCE_DIR_TEXT_REQUIRED", ": '",
                     file.relative, "' from '", reference, "' is not a UTF-8 text file. ",
                     asset ? "source_dir_ref only imports UTF-8 text files. Use asset_upload_dir plus upload/copy "
                             "flows for binary assets."
                           : "source_dir_ref only imports UTF-8 text files."));
}

// Reads the staged folder into `content`.
Status import_source_folder(SkillMutationContent& content, const LiveSessionRuntime& runtime, const SkillsArgs& args,
                            const std::set<std::string>& patch_paths) {
  const std::optional<std::string> reference = non_empty_trimmed(args.source_dir_ref);
  // Having no source folder is not an error; the content simply starts out empty.
  if (!reference) return ok();
  if (!starts_with(*reference, "@"))
    return fail(concat("PATH_HANDLE_REQUIRED: source_dir_ref '", *reference, "' must use a handle reference"));
  Result<fs::path> folder = resolve_mutation_source(runtime, *reference);
  if (!folder) return fail(std::move(folder.error()));
  if (!is_directory_followed(*folder))
    return fail(concat("SKILL_SOURCE_DIR_REF_INVALID: '", *reference,
                       "' resolves to a file; source_dir_ref must point to a directory"));
  // Gives the reference below a living vector to bind to when the call has no removals.
  const std::vector<std::string> no_removals;
  const std::vector<std::string>& removals = args.remove_paths ? *args.remove_paths : no_removals;
  for (const SourceFolderFile& file : list_source_folder_files(*folder)) {
    const SkillPathKind kind = classify_skill_path(fs::path(file.relative));
    if (kind == SkillPathKind::SkillMd) {
      // A document that is overridden or removed is skipped before it is read, so a staged
      // SKILL.md that is not UTF-8 does no harm when the call brings its own.
      if (args.skill_md || removal_covers(removals, "SKILL.md")) continue;
      Result<std::string> text = read_source_folder_text(file, *reference);
      if (!text) return fail(std::move(text.error()));
      content.skill_md = std::move(*text);
    } else if (kind == SkillPathKind::Manifest) {
      if (args.skill_manifest || removal_covers(removals, "skill.manifest.json")) continue;
      Result<std::string> text = read_source_folder_text(file, *reference);
      if (!text) return fail(std::move(text.error()));
      Result<SkillManifestDocument> manifest = SkillManifestDocument::deserialize(*text);
      if (!manifest)
        return fail(concat("SKILL_SOURCE_DIR_MANIFEST_INVALID: '", file.relative, "' from '", *reference,
                           "' is not valid JSON: ", manifest.error()));
      content.skill_manifest = std::move(*manifest);
    } else {
      // The same early skip for ordinary files: one that a patch replaces or a removal covers is
      // neither checked as a target nor read.
      if (patch_paths.contains(file.relative) || removal_covers(removals, file.relative)) continue;
      // One file at a place where skill files may not be written fails the whole import instead of
      // being left out.
      if (Result<SkillPathKind> allowed = check_skill_file_target(fs::path(file.relative), SkillFileMode::write);
          !allowed)
        return fail(std::move(allowed.error()));
      Result<std::string> text = read_source_folder_text(file, *reference);
      if (!text) return fail(std::move(text.error()));
      content.files.push_back({file.relative, std::move(*text)});
    }
  }
  return ok();
}

// The text of one patch, checked; the path is already trimmed.
Result<std::string> file_patch_text(const LiveSessionRuntime& runtime, const SkillMutationFile& patch,
                                    std::string_view path) {
  // Exactly one of content and source_ref must be present. Presence counts, not text: an empty
  // content is accepted and gives an empty file, while content next to a blank source_ref is still
  // refused.
  if (patch.content) {
    if (patch.source_ref)
      return fail(concat("SKILL_FILE_PATCH_SCHEMA_ERROR: file patch '", path,
                         "' cannot include both content and source_ref"));
    return *patch.content;
  }
  if (!patch.source_ref)
    return fail(concat("SKILL_FILE_PATCH_SCHEMA_ERROR: file patch '", path, "' requires content or source_ref"));
  const std::string_view source_ref = trim(*patch.source_ref);
  if (source_ref.empty())
    return fail(concat("SKILL_FILE_PATCH_SCHEMA_ERROR: file patch '", path, "' has empty source_ref"));
  if (!starts_with(source_ref, "@"))
    return fail(concat("PATH_HANDLE_REQUIRED: file patch source_ref '", source_ref, "' must use a handle reference"));
  Result<fs::path> source = resolve_mutation_source(runtime, source_ref);
  if (!source) return fail(std::move(source.error()));
  if (is_directory_followed(*source))
    return fail(concat("SKILL_FILE_PATCH_SOURCE_REF_INVALID: '", source_ref,
                       "' resolves to a directory; source_ref must point to a text file"));
  Result<std::string> text = read_file_text(*source);
  if (!text)
    return fail(concat("SKILL_FILE_PATCH_SOURCE_READ_FAILED: failed to read '", source_ref, "' for '", path,
                       "': ", text.error()));
  return text;
}

// ---- Referenced files ------------------------------------------------------------------

bool is_internal_session_folder(const fs::path& first) {
  // Only the first component below the session folder decides, so "src/tool_results/a.md" is not
  // internal.
  return first == "payload_dumps" || first == "tool_results" || first == "skill-drafts";
}

// Empty parts are dropped: "a//b/" gives {"a", "b"}.
std::vector<std::string> split_slash_components(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The session folder with links resolved, and what the search has taken so far.
struct ReferenceCandidates {
  // Must be canonical, because offer compares it with canonical paths; with an unresolved link in
  // it, files inside the folder would seem to lie outside.
  fs::path root;
  // Keyed by the real path, so one file offered twice or through several links is a single
  // candidate and does not make a reference ambiguous.
  std::map<fs::path, std::vector<std::string>> files;  // canonical path to session-relative components

  // Takes `path` when, links resolved, it is a regular file inside the session folder and
  // outside its internal folders.
  void offer(const fs::path& path) {
    // A relative path would be resolved against the process's working directory, which has nothing
    // to do with the session, so it is dropped.
    if (!path.is_absolute()) return;
    std::error_code ec;
    // This also drops paths that no longer exist, such as an output deleted since its tool call.
    const fs::path real = fs::canonical(path, ec);
    if (ec || !components_prefix(root, real) || !fs::is_regular_file(real, ec)) return;
    const fs::path relative = real.lexically_relative(root);
    if (relative.empty() || *relative.begin() == ".." || is_internal_session_folder(*relative.begin())) return;
    std::vector<std::string> parts;
    for (const fs::path& part : relative) parts.push_back(part.native());
    files.emplace(real, std::move(parts));
  }
};

void collect_request_candidates(ReferenceCandidates& candidates, const LiveSessionRuntime& runtime,
                                std::string_view request_id) {
  // Artifact folders are named "tr_<slug(request id)>_<step>_<slug(call id)>": a folder
  // without this request's prefix holds another request's result, and its manifest is not
  // read. The manifest's request id is still compared exactly, since slugs may collide.
  const std::string prefix = concat("tr_", sanitize_slug(request_id), "_");
  std::error_code ec;
  fs::directory_iterator it(candidates.root / "tool_results", ec);
  // A session without a tool_results folder just yields no candidates.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().native();
    // An error from the directory test skips this entry only, since the increment sets the code
    // anew before the loop looks at it again.
    if (!starts_with(name, prefix) || !it->is_directory(ec) || ec || !is_valid_utf8(name)) continue;
    Result<ToolResultArtifactManifest> manifest = read_artifact_manifest(runtime, name);
    if (!manifest || manifest->request_id != request_id) continue;
    if (manifest->status != "partial" && manifest->status != "completed") continue;
    for (const std::string& output : manifest->output_paths) candidates.offer(fs::path(output));
    // For the files tool the stored payload is searched as well, as its path and dest members may
    // name files that the manifest's output list does not.
    if (ascii_lower(manifest->tool_name) != "files") continue;
    Result<Json> wire = read_primary_payload(runtime, name, false);
    if (!wire || !wire->is_object()) continue;
    for (std::string_view key : {"path", "dest"})
      if (const Json* value = json_member(*wire, key); value != nullptr && value->is_string())
        candidates.offer(fs::path(value->get_ref<const std::string&>()));
  }
}

// Used when the call has no request id, so any file of the session may match. Internal folders are
// skipped whole, which spares the walk files that offer would turn down one by one.
void collect_session_candidates(ReferenceCandidates& candidates) {
  (void)walk_tree(candidates.root, WalkOptions{}, [&](const WalkEntry& entry) {
    if (entry.depth == 1 && entry.type == WalkEntryType::directory &&
        is_internal_session_folder(fs::path(std::string(entry.name))))
      return WalkControl::skip_children;
    if (entry.type == WalkEntryType::file) candidates.offer(*entry.path);
    return WalkControl::go_on;
  });
}

// Compares whole components from the end: out/refs/a.md ends with refs/a.md, but myrefs/a.md does
// not. The size test keeps the comparison within the candidate, and an empty reference matches
// nothing instead of everything.
bool ends_with_components(const std::vector<std::string>& candidate, const std::vector<std::string>& reference) {
  return !reference.empty() && candidate.size() >= reference.size() &&
         std::equal(reference.rbegin(), reference.rend(), candidate.rbegin());
}

}  // namespace

// Works in two passes: it first gathers the references that nothing in the content satisfies, then
// searches the session for files whose paths end with them. It returns no status, so a reference
// that stays unresolved is not reported from here.
void attach_referenced_skill_files(SkillMutationContent& content, const LiveSessionRuntime& runtime,
                                   const std::optional<std::string>& request_id) {
  if (!content.skill_md) return;
  std::vector<std::string> missing;
  for (const std::string& reference : collect_referenced_skill_paths(*content.skill_md)) {
    // The normalised form is used for every comparison and becomes the path of the attached file,
    // so two spellings of one reference are looked up once.
    std::optional<std::string> normalized = normalize_slash_path(reference);
    if (!normalized || *normalized == "SKILL.md" || *normalized == "skill.manifest.json") continue;
    const bool carried = std::any_of(content.files.begin(), content.files.end(), [&](const SkillTextFile& file) {
      return normalize_slash_path(file.path) == normalized;
    });
    if (carried || removal_covers(content.remove_paths, *normalized)) continue;
    if (std::find(missing.begin(), missing.end(), *normalized) == missing.end()) missing.push_back(*normalized);
  }
  if (missing.empty()) return;

  std::error_code ec;
  ReferenceCandidates candidates{fs::canonical(clone_workspace_root(runtime), ec), {}};
  if (ec) return;
  if (request_id) {
    const std::string_view id = trim(*request_id);
    // A blank request id ends the search; it does not widen it to the whole session as a missing
    // id does.
    if (id.empty()) return;
    collect_request_candidates(candidates, runtime, id);
  } else {
    collect_session_candidates(candidates);
  }
  if (candidates.files.empty()) return;

  for (const std::string& reference : missing) {
    const std::vector<std::string> parts = split_slash_components(reference);
    const fs::path* match = nullptr;
    std::size_t matches = 0;
    for (const auto& [path, components] : candidates.files) {
      if (!ends_with_components(components, parts)) continue;
      match = &path;
      ++matches;
    }
    // Only a single match is taken. With v1/refs/a.md and v2/refs/a.md in the session, "refs/a.md"
    // is ambiguous and nothing is attached.
    if (matches != 1) continue;
    Result<std::string> text = read_file_text(*match);
    if (text) upsert_skill_text_file(content.files, {reference, std::move(*text)});
  }
}

Result<SkillMutationContent> prepare_skill_mutation_content(const LiveSessionRuntime& runtime,
                                                            const std::optional<std::string>& request_id,
                                                            const SkillsArgs& args, bool with_edits) {
  SkillMutationContent content;
  const std::vector<SkillMutationFile> no_patches;
  const std::vector<SkillMutationFile>& patches = args.files ? *args.files : no_patches;

  // Collected before the import so that it can leave out the folder files these patches replace. A
  // path without a normalised form is not in the set.
  std::set<std::string> patch_paths;
  for (const SkillMutationFile& patch : patches)
    if (std::optional<std::string> normalized = normalize_slash_path(patch.path)) patch_paths.insert(*normalized);

  if (Status imported = import_source_folder(content, runtime, args, patch_paths); !imported)
    return fail(std::move(imported.error()));

  if (args.skill_md) content.skill_md = args.skill_md;
  if (args.skill_manifest) content.skill_manifest = args.skill_manifest;

  // Every patch is checked and read before the first one is merged into the content.
  std::vector<SkillTextFile> checked;
  for (const SkillMutationFile& patch : patches) {
    const std::string_view path = trim(patch.path);
    if (path.empty()) return fail(std::string("SKILL_FILE_PATCH_SCHEMA_ERROR: file patch path is required"));
    Result<std::string> text = file_patch_text(runtime, patch, path);
    if (!text) return fail(std::move(text.error()));
    checked.push_back({std::string(path), std::move(*text)});
  }
  // Patches with the same trimmed path collapse into one entry: the last text wins, at the
  // position of the first.
  for (SkillTextFile& file : checked) upsert_skill_text_file(content.files, std::move(file));

  if (args.remove_paths) content.remove_paths = *args.remove_paths;
  // Without with_edits, edits given in the call are dropped here without an error.
  if (with_edits && args.edits) content.edits = *args.edits;
  if (!content.remove_paths.empty()) {
    // Removals are applied after the arguments and patches, so a call that both supplies and
    // removes SKILL.md ends up without it.
    if (removal_covers(content.remove_paths, "SKILL.md")) content.skill_md.reset();
    if (removal_covers(content.remove_paths, "skill.manifest.json")) content.skill_manifest.reset();
    std::erase_if(content.files,
                  [&](const SkillTextFile& file) { return removal_covers(content.remove_paths, file.path); });
  }

  // Has to come last, as it compares the final SKILL.md with the final files and honours the
  // removals. If SKILL.md was removed, it returns at once.
  attach_referenced_skill_files(content, runtime, request_id);
  return content;
}

}  // namespace halvet
