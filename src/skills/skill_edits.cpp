/*
 * Carries out one set of requested changes on a skill folder and collects what was changed. Paths
 * are removed first; the remaining write paths are then gathered into one duplicate-free list,
 * which both checks them and gives the progress reports their total. Edits run after the
 * whole-file writes, so they work on the text those writes left on disk. The final check also
 * reads SKILL.md from disk. A failure returns at once and leaves earlier removals and writes as
 * they are.
 */
#include "skills/skill_edits.h"

#include <algorithm>
#include <system_error>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/llm/stream/sse.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "skills/skill_documents.h"
#include "skills/skill_paths.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

Result<SkillEdit> SkillEdit::from_json(const Json& value) {
  SkillEdit e;
  // Presence is noted apart from the values because `op` has a default: without this, an object
  // lacking "op" would pass as an append, and one lacking "path" as an edit of an empty path.
  const bool has_path = json_member(value, "path") != nullptr;
  const bool has_op = json_member(value, "op") != nullptr;
  JsonObjectReader in(value, "struct SkillEdit");
  // Keys in byte order, so the first wrong value by key decides; the required fields are
  // checked once every given value was read, path before op.
  in.optional("content", e.content)
      .optional("new_string", e.new_string)
      .optional("old_string", e.old_string)
      .optional_not_null("op", e.op)
      .optional_not_null("path", e.path)
      .optional("section", e.section);
  if (in.ok() && !has_path) in.fail_with(json_missing_field("path"));
  if (in.ok() && !has_op) in.fail_with(json_missing_field("op"));
  return in.finish(std::move(e));
}

void push_unique_path(std::unordered_set<std::string>& seen, std::vector<std::string>& list, const std::string& text) {
  // insert() tells whether the text was new, so the list keeps the order of first appearance: a,
  // b, a gives a, b.
  if (seen.insert(text).second) list.push_back(text);
}

namespace {

bool exists_followed(const fs::path& path) {
  // status() follows symbolic links and sets ec for a missing target too, so a dangling link
  // counts as absent, as does a path that cannot be examined.
  std::error_code ec;
  (void)fs::status(path, ec);
  return !ec;
}

// Returns the refusal text, or none when `next` may replace `current`. The lengths are counted in
// characters of the trimmed texts, so surrounding blank lines do not weigh in.
std::optional<std::string> overwrite_guard(std::string_view current, std::string_view next) {
  if (match_skill_front_matter(current) && !match_skill_front_matter(next))
    return std::string(
        "SKILL_DESTRUCTIVE_OVERWRITE: new SKILL.md drops the YAML frontmatter that the current file has. This looks "
        "like a partial fragment overwriting the full file. Provide the complete SKILL.md (frontmatter + body), or use "
        "edits[] with op=append/replace/append_to_section to change part of it.");
  const std::size_t now = scalar_count(trim(current));
  const std::size_t then = scalar_count(trim(next));
  // Doubling instead of halving avoids rounding: with 101 characters now, 50 are refused (100 <
  // 101) and 51 pass. Exactly half passes as well, such as 50 of 100.
  if (2 * then < now)
    return concat("SKILL_DESTRUCTIVE_OVERWRITE: new SKILL.md (", then, " chars) is less than half the current file (",
                  now,
                  " chars), which usually means a fragment is overwriting the whole file. Provide the complete SKILL.md, "
                  "or use edits[] (op=append / append_to_section) to add content without rewriting the file.");
  return std::nullopt;
}

// Works on the text alone: it takes the old content and returns the new, and the caller reads and
// writes the file. `path` serves only the messages.
Result<std::string> apply_edit(const SkillEdit& edit, const std::string& path, std::string text) {
  switch (edit.op) {
    case SkillEditOp::append:
      if (!edit.content) return fail(concat("SKILL_EDIT_INVALID: append on '", path, "' requires content"));
      // The addition must start on a line of its own: "a" and "b" give "a", a line break, "b". An
      // empty file gets the content alone, and nothing is added behind the content.
      if (!text.empty() && text.back() != '\n') text += '\n';
      text += *edit.content;
      return text;
    case SkillEditOp::replace: {
      if (!edit.old_string) return fail(concat("SKILL_EDIT_INVALID: replace on '", path, "' requires old_string"));
      const std::string& old = *edit.old_string;
      std::size_t count = 0;
      std::size_t first = std::string::npos;
      // Handled apart because the search loop below would never move on with an empty old_string.
      // A text of n characters has n + 1 matches: an empty file has 1, so new_string is inserted,
      // while "ab" has 3 and is refused as ambiguous.
      if (old.empty()) {
        count = scalar_count(text) + 1;  // every character boundary, the end included
        first = 0;
      } else {
        // The search goes on behind each match, so overlapping matches are not counted: "aa"
        // occurs once in "aaa".
        for (std::size_t at = text.find(old); at != std::string::npos; at = text.find(old, at + old.size())) {
          if (count++ == 0) first = at;
        }
      }
      if (count == 0) return fail(concat("SKILL_EDIT_NO_MATCH: old_string not found in '", path, "'"));
      if (count > 1)
        return fail(concat("SKILL_EDIT_AMBIGUOUS: old_string matches ", count, " times in '", path, "'; make it unique"));
      // Exactly one match is left at this point and `first` is its offset. Without a new_string
      // the matched text is deleted.
      text.replace(first, old.size(), edit.new_string.value_or(""));
      return text;
    }
    case SkillEditOp::append_to_section: {
      if (!edit.section) return fail(concat("SKILL_EDIT_INVALID: append_to_section on '", path, "' requires section"));
      if (!edit.content) return fail(concat("SKILL_EDIT_INVALID: append_to_section on '", path, "' requires content"));
      std::optional<std::string> out = append_to_markdown_section(text, *edit.section, *edit.content);
      if (!out)
        return fail(concat("SKILL_EDIT_SECTION_NOT_FOUND: section '", *edit.section, "' not found in '", path, "'"));
      return std::move(*out);
    }
  }
  // Reached only by an op value outside the enumeration, since each case above returns.
  return text;
}

}  // namespace

Result<SkillChangeOutcome> apply_skill_edits(std::string_view skill_name, const fs::path& skill_dir,
                                             const SkillChangeSet& changes, std::optional<std::string> default_skill_md,
                                             std::vector<std::string> warnings,
                                             const std::function<void(SkillChangeProgress)>& progress) {
  SkillChangeOutcome outcome;
  std::vector<std::string> written;
  // Removals come before the writes, so a path that is both removed and given in `files` is
  // deleted and then written anew, and shows up in both result lists.
  for (const std::string& raw : changes.remove_paths) {
    Result<fs::path> rel = check_skill_target_path(skill_dir, raw, true);
    if (!rel) return fail(std::move(rel.error()));
    const fs::path target = skill_dir / *rel;
    // A path that is already gone is no error and is not listed as removed; a repeated entry
    // therefore does nothing the second time.
    if (!exists_followed(target)) continue;
    std::error_code ec;
    // Either removal call sets ec afresh, so the test below sees the result of the removal and not
    // that of is_directory.
    if (fs::is_directory(target, ec))
      fs::remove_all(target, ec);
    else
      fs::remove(target, ec);
    if (ec) return fail(os_error_text(ec));
    outcome.removed_paths.push_back(path_to_slash_string(*rel));
  }

  const fs::path skill_md_path = skill_dir / kSkillMdFileName;
  // Evaluated after the removals, so it sees the folder as they left it. The default never
  // replaces an existing SKILL.md and gives way to one in the change set.
  const bool write_default = !changes.skill_md && !exists_followed(skill_md_path) && default_skill_md.has_value();
  std::unordered_set<std::string> seen;
  std::vector<std::string> planned;
  if (changes.skill_md || write_default) push_unique_path(seen, planned, "SKILL.md");
  if (changes.skill_manifest) push_unique_path(seen, planned, "skill.manifest.json");
  // This pass keeps only the slash form for the plan. The write loops check each path once more,
  // against the folder as it is by then.
  for (const SkillFileWrite& f : changes.files) {
    Result<fs::path> rel = check_skill_target_path(skill_dir, f.path, false);
    if (!rel) return fail(std::move(rel.error()));
    push_unique_path(seen, planned, path_to_slash_string(*rel));
  }
  for (const SkillEdit& e : changes.edits) {
    Result<fs::path> rel = check_skill_edit_path(skill_dir, e.path);
    if (!rel) return fail(std::move(rel.error()));
    push_unique_path(seen, planned, path_to_slash_string(*rel));
  }
  std::size_t index = 0;
  // `planned` is complete before the first report, so each record carries the full list. The index
  // moves on only with Writing records; the other phases leave it unset.
  auto report = [&](SkillChangePhase phase, std::optional<std::string> current,
                    std::optional<SkillValidationRecord> validation = std::nullopt) {
    if (!progress) return;
    SkillChangeProgress p{phase, std::nullopt, planned.size(), planned, std::move(current), std::move(validation)};
    if (phase == SkillChangePhase::Writing) p.index = ++index;
    progress(std::move(p));
  };
  report(SkillChangePhase::Planned, std::nullopt);

  if (changes.skill_md) {
    report(SkillChangePhase::Writing, "SKILL.md");
    // The guard needs something to protect: it runs only when the current file can be read and
    // holds more than white space.
    if (Result<std::string> current = read_file_text(skill_md_path); current && !trim(*current).empty()) {
      if (std::optional<std::string> refused = overwrite_guard(*current, *changes.skill_md)) return fail(std::move(*refused));
    }
    if (Status s = write_file_atomic(skill_md_path, *changes.skill_md); !s) return fail(std::move(s.error()));
    written.push_back("SKILL.md");
  } else if (write_default) {
    report(SkillChangePhase::Writing, "SKILL.md");
    if (Status s = write_file_atomic(skill_md_path, *default_skill_md); !s) return fail(std::move(s.error()));
    written.push_back("SKILL.md");
  }
  default_skill_md.reset();

  if (changes.skill_manifest) {
    // What gets written, and later returned in the outcome, is the document that validation gives
    // back, not the one passed in.
    Result<SkillManifestDocument> valid = validate_skill_manifest(skill_name, *changes.skill_manifest);
    if (!valid) return fail(std::move(valid.error()));
    Result<std::string> text = write_skill_manifest_json(*valid);
    if (!text) return fail(std::move(text.error()));
    report(SkillChangePhase::Writing, "skill.manifest.json");
    if (Status s = write_file_atomic(skill_dir / kSkillManifestFileName, *text); !s) return fail(std::move(s.error()));
    written.push_back("skill.manifest.json");
    outcome.skill_manifest = std::move(*valid);
  } else if (exists_followed(skill_dir / kSkillManifestFileName)) {
    // Without a new manifest the existing one is loaded for the outcome, with the folder's name as
    // the expected name and not skill_name. A path ending in a separator has no file name, so
    // "skills/demo/" is first cut to "skills/demo" to get "demo".
    fs::path folder = skill_dir;
    if (!folder.has_filename()) folder = folder.parent_path();
    std::string expected = folder.filename().string();
    if (!is_valid_utf8(expected)) expected.clear();
    Result<std::optional<SkillManifestDocument>> loaded = load_skill_manifest(skill_dir, expected);
    if (!loaded) return fail(std::move(loaded.error()));
    outcome.skill_manifest = std::move(*loaded);
  }

  for (const SkillFileWrite& f : changes.files) {
    Result<fs::path> rel = check_skill_target_path(skill_dir, f.path, false);
    if (!rel) return fail(std::move(rel.error()));
    const std::string slash = path_to_slash_string(*rel);
    report(SkillChangePhase::Writing, slash);
    const fs::path target = skill_dir / *rel;
    // `files` may name folders that do not exist yet, and the parent must be there before the file
    // is written.
    if (Status s = create_dir_all(target.parent_path()); !s) return fail(std::move(s.error()));
    if (Status s = write_file_atomic(target, f.content); !s) return fail(std::move(s.error()));
    written.push_back(slash);
  }

  // Each edit reads its file again, so a second edit of the same path builds on the result of the
  // first.
  for (const SkillEdit& e : changes.edits) {
    Result<fs::path> rel = check_skill_edit_path(skill_dir, e.path);
    if (!rel) return fail(std::move(rel.error()));
    const std::string slash = path_to_slash_string(*rel);
    const fs::path target = skill_dir / *rel;
    // Edits never create a file, but one written from `files` earlier in this call is already
    // there and can be edited.
    if (!is_regular_file_followed(target))
      return fail(concat("SKILL_EDIT_TARGET_MISSING: '", slash, "' does not exist; use files[] to create it"));
    Result<std::string> bytes = read_file_bytes(target);
    if (!bytes) return fail(concat("SKILL_EDIT_READ_FAILED: '", slash, "': ", bytes.error()));
    // Checked before the edit because apply_edit counts characters and splices text, and its
    // result goes straight back to the file.
    if (std::optional<Utf8Fault> fault = find_utf8_fault(*bytes))
      return fail(concat("SKILL_EDIT_READ_FAILED: '", slash, "': ", fault->description));
    Result<std::string> next = apply_edit(e, slash, std::move(*bytes));
    if (!next) return fail(std::move(next.error()));
    if (Status s = write_file_atomic(target, *next); !s)
      return fail(concat("SKILL_EDIT_WRITE_FAILED: '", slash, "': ", s.error()));
    // Unlike the whole-file writes, an edit is reported once it is on disk, so a failed edit gives
    // no Writing record.
    report(SkillChangePhase::Writing, slash);
    written.push_back(slash);
  }

  if (!exists_followed(skill_md_path)) return fail("SKILL_VALIDATION_ERROR: SKILL.md is required");
  report(SkillChangePhase::Validating, std::nullopt);
  // Reads back what is on disk, so the check covers SKILL.md whichever step wrote it last, and
  // also when this call did not touch it.
  Result<std::string> bytes = read_file_bytes(skill_md_path);
  if (!bytes) return fail(std::move(bytes.error()));
  if (std::optional<Utf8Fault> fault = find_utf8_fault(*bytes)) return fail(std::move(fault->description));
  Result<SkillFrontmatterCheck> checked = parse_skill_frontmatter(skill_name, *bytes);
  if (!checked) return fail(std::move(checked.error()));
  if (Status s = check_referenced_skill_files(skill_dir, *bytes); !s) return fail(std::move(s.error()));
  outcome.validation = SkillValidationRecord{true, checked->message};
  // The second Validating record carries the result. A failed check has returned before this and
  // sends no such record.
  report(SkillChangePhase::Validating, std::nullopt, outcome.validation);

  // unique() drops only neighbouring duplicates, hence the sort. `written` has one entry per
  // write, so a file written and then edited twice is listed once.
  std::sort(written.begin(), written.end());
  written.erase(std::unique(written.begin(), written.end()), written.end());
  outcome.changed_paths = std::move(written);
  std::sort(outcome.removed_paths.begin(), outcome.removed_paths.end());
  outcome.removed_paths.erase(std::unique(outcome.removed_paths.begin(), outcome.removed_paths.end()),
                              outcome.removed_paths.end());
  // Only the path is put together here; whether the folder exists is not checked.
  outcome.asset_upload_dir = skill_dir / "assets";
  outcome.warnings = std::move(warnings);
  return outcome;
}

}  // namespace halvet
