/*
 * Works out which files a run produced and how they enter its result. For the output folder, size
 * and time stamps taken before the run are compared with a second walk after it; for a skill, the
 * manifest's patterns become literal paths and one glob set matched against the skill folder. Both
 * routes end in the same sort, removal of repeats and cap. The remaining functions shape the
 * result: keys for result_files, the output roots, and the counts and notes of a run that made
 * images. Snapshot and comparison need the same folder, because files are matched by their path
 * text.
 */
#include "tools/python/output_discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/files.h"
#include "infra/glob.h"
#include "infra/media_types.h"
#include "infra/text.h"
#include "infra/walk_tree.h"
#include "runtime/app_paths.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/results/output_fields.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImageFollowUp =
    "Show generated visuals inline by default. Reuse the same @image refs only when the user explicitly asks for "
    "visual inspection.";

// Follows links and gives false on any failure, so callers treat a folder that is missing and one
// that cannot be looked at alike, as holding no files.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

OutputFileStamp stamp_of(const struct stat& st) {
  OutputFileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  // A negative second count would wrap to a huge number in the unsigned cast, so the time stays
  // absent. Otherwise 12 s and 345678901 ns give 12345.
  if (st.st_mtim.tv_sec >= 0) {
    stamp.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
                     static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
  }
  return stamp;
}

// The regular files under `dir` with their stamps; unreadable entries are skipped, a file
// whose stamp cannot be read fails the walk, and a stop ends it with kRequestCancelled. The
// walk enters real folders only, so below a canonical start every walked path is already
// canonical: only the start is resolved.
Result<std::vector<std::pair<fs::path, OutputFileStamp>>> walk_stamped_files(const fs::path& dir,
                                                                             std::stop_token stop) {
  std::error_code ec;
  fs::path start = fs::canonical(dir, ec);
  // Remembered so that files below a resolved start skip a canonical call each; if the start could
  // not be resolved, each file is tried on its own.
  const bool canonical_start = !ec;
  if (ec) start = dir;
  std::vector<std::pair<fs::path, OutputFileStamp>> files;
  std::optional<std::string> failure;
  Status walked = walk_tree(
      start, WalkOptions{.stop = stop},
      [&](const WalkEntry& entry) {
        if (entry.type != WalkEntryType::file) return WalkControl::go_on;
        const std::string name(entry.name);
        struct stat st {};
        // The lookup goes by name from the parent folder the walk holds open, so the full path is
        // not resolved again for each file.
        if (::fstatat(entry.parent_fd, name.c_str(), &st, 0) != 0) {
          failure = os_error_text(errno);
          return WalkControl::stop;
        }
        files.emplace_back(canonical_start ? *entry.path : canonical_or_same(*entry.path), stamp_of(st));
        return WalkControl::go_on;
      },
      [](const fs::path&, int) {});
  // Tested before the failure and the list, so a stopped walk is reported as cancelled and its
  // partial list is not taken for a full one.
  if (Status cancelled = check_request_cancelled(stop); !cancelled) return fail(std::move(cancelled.error()));
  if (failure) return fail(std::move(*failure));
  (void)walked;  // a root that cannot be opened reads as an empty folder
  return files;
}

// Sorted, without repeats, the first kOutputPathsPerRun kept and the rest counted.
DiscoveredOutputs capped_outputs(std::vector<fs::path> paths) {
  // The sort must come first, as unique drops only neighbouring repeats, and the cap last, so
  // repeats use up no places. With 1003 distinct paths, 1000 are kept and omitted is 3.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  DiscoveredOutputs out;
  if (paths.size() > kOutputPathsPerRun) {
    out.omitted = paths.size() - kOutputPathsPerRun;
    paths.resize(kOutputPathsPerRun);
  }
  out.paths = std::move(paths);
  return out;
}

// Looks only for characters that open a glob construct; a pattern without them is treated as a
// literal path.
bool has_glob_char(std::string_view text) { return text.find_first_of("*?[{") != std::string_view::npos; }

std::optional<std::string> pattern_of(const SkillManifestOutput& output) {
  if (const auto* text = std::get_if<std::string>(&output)) return *text;
  return std::get<SkillManifestOutputDescriptor>(output).name;
}

}  // namespace

fs::path canonical_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

Result<OutputFileStamp> output_file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  return stamp_of(st);
}

Status snapshot_output_dir(const fs::path& dir, OutputDirSnapshot& snapshot, std::stop_token stop) {
  // Cleared before the early return, so a reused map keeps no entries from a previous folder.
  snapshot.clear();
  if (!metadata_readable(dir)) return ok();
  auto files = walk_stamped_files(dir, stop);
  if (!files) return fail(std::move(files.error()));
  snapshot.reserve(files->size());
  for (auto& [path, stamp] : *files) snapshot[path.native()] = stamp;
  return ok();
}

Result<DiscoveredOutputs> discover_output_dir_changes(const fs::path& dir, const OutputDirSnapshot& snapshot,
                                                      std::stop_token stop) {
  if (!metadata_readable(dir)) return DiscoveredOutputs{};
  auto files = walk_stamped_files(dir, stop);
  if (!files) return fail(std::move(files.error()));
  std::vector<fs::path> changed;
  for (auto& [path, stamp] : *files) {
    const auto before = snapshot.find(path.native());
    // Only a file known before with an equal stamp is passed over. Files that vanished since the
    // snapshot are not reported, because the loop goes over what exists now.
    if (before != snapshot.end() && before->second == stamp) continue;
    changed.push_back(std::move(path));
  }
  return capped_outputs(std::move(changed));
}

// Normalising gives equal patterns equal text, which the caller uses to drop repeats: "
// ./out//a.csv " becomes "out/a.csv".
std::optional<std::string> normalize_skill_output_pattern(std::string_view pattern) {
  const std::string text = replace_all_text(std::string(trim(pattern)), "\\", "/");
  if (text.empty() || text.starts_with('/') || text.starts_with('@') || contains_text(text, "://")) {
    return std::nullopt;
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t slash = std::min(text.find('/', start), text.size());
    const std::string_view piece = trim(std::string_view(text).substr(start, slash - start));
    // Refused wherever it stands, even in "a/../b", so a kept pattern has no step up out of the
    // skill folder.
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") pieces.emplace_back(piece);
    start = slash + 1;
  }
  const std::string joined = join_texts(pieces, "/");
  if (joined.empty()) return std::nullopt;
  // Judged after joining, so "out/" has already become "out" and is refused as a bare word, while
  // "out/report", "report.csv" and "report*" pass.
  if (!contains_text(joined, "/") && !contains_text(joined, ".") && !has_glob_char(joined)) return std::nullopt;
  return joined;
}

Result<DiscoveredOutputs> discover_skill_outputs(const SkillManifestDocument& manifest, const fs::path& skill_dir,
                                                 std::stop_token stop) {
  std::vector<std::string> patterns;
  for (const SkillManifestOutput& output : manifest.outputs) {
    const std::optional<std::string> raw = pattern_of(output);
    if (!raw) continue;
    std::optional<std::string> pattern = normalize_skill_output_pattern(*raw);
    if (pattern && std::find(patterns.begin(), patterns.end(), *pattern) == patterns.end()) {
      patterns.push_back(std::move(*pattern));
    }
  }
  std::vector<fs::path> found;
  if (patterns.empty()) return DiscoveredOutputs{};
  std::vector<std::string> globs;
  for (const std::string& pattern : patterns) {
    if (has_glob_char(pattern)) {
      globs.push_back(pattern);
      continue;
    }
    const fs::path joined = skill_dir / pattern;
    // Literal patterns need no walk. One that names a folder or nothing at all is dropped without
    // an error.
    if (is_regular_file_followed(joined)) found.push_back(canonical_or_same(joined));
  }
  if (!globs.empty()) {
    for (const std::string& glob : globs) {
      const std::string one[] = {glob};
      // Each glob is compiled alone first so that the error can name the pattern at fault; the
      // combined set is built only after all of them pass.
      if (auto compiled = compile_glob_set(one); !compiled) {
        return fail(concat("Invalid skill output pattern '", glob, "': ", compiled.error()));
      }
    }
    auto set = compile_glob_set(globs);
    if (!set) return fail("Invalid skill output pattern set: " + set.error());
    (void)walk_tree(
        skill_dir, WalkOptions{.stop = stop},
        [&](const WalkEntry& entry) {
          if (entry.type != WalkEntryType::file) return WalkControl::go_on;
          // Patterns are written relative to the skill folder with "/", so the walked path is
          // brought into that form before matching.
          const std::string relative = entry.path->lexically_relative(skill_dir).generic_string();
          if (glob_matches_path(*set, relative)) found.push_back(canonical_or_same(*entry.path));
          return WalkControl::go_on;
        },
        [](const fs::path&, int) {});
    // The walk's own status is ignored, so a skill folder that cannot be opened just adds no glob
    // matches. Cancellation has to be asked for separately, or a stopped walk would look complete.
    if (Status cancelled = check_request_cancelled(stop); !cancelled) return fail(std::move(cancelled.error()));
  }
  return capped_outputs(std::move(found));
}

Json keyed_output_map(const std::vector<fs::path>& paths, const fs::path& root) {
  Json map = Json::object();
  for (const fs::path& path : paths) {
    std::string source;
    // With root "/w", "/w/out/a.csv" takes its key from "out/a.csv"; a path outside the root uses
    // only its file name.
    if (components_prefix(root, path)) {
      source = replace_all_text(path_to_string_lossy(path.lexically_relative(root)), "\\", "/");
    } else {
      source = path_to_string_lossy(path.filename());
    }
    const std::string base = sanitize_slug(source);
    std::string key = base;
    // The first file keeps the plain slug and later ones try _2, _3 and so on until a key is free,
    // so no entry overwrites another. The keys thus depend on the order of `paths`.
    for (std::size_t n = 2; map.contains(key); ++n) key = base + "_" + std::to_string(n);
    map[key] = path_to_string_lossy(path);
  }
  return map;
}

void push_unique_root(std::vector<fs::path>& roots, std::vector<std::string>& seen, const fs::path& path) {
  fs::path root = canonical_or_same(path);
  // Compares resolved paths, so two spellings of a folder, or a link and its target, give one
  // root. `seen` has to be passed along with `roots` from call to call.
  if (std::find(seen.begin(), seen.end(), root.native()) != seen.end()) return;
  seen.push_back(root.native());
  roots.push_back(std::move(root));
}

std::vector<fs::path> collect_output_roots(bool skill_scoped, const fs::path& session_workspace,
                                           const SkillScriptContext* skill, const std::optional<fs::path>& output_dir,
                                           const std::vector<PythonOutputBinding>& bindings) {
  std::vector<fs::path> roots;
  std::vector<std::string> seen;
  if (skill_scoped) {
    // A skill-scoped run without a skill gets no workspace root here; it does not fall back to the
    // session workspace.
    if (skill) push_unique_root(roots, seen, skill->workspace_dir);
  } else {
    push_unique_root(roots, seen, session_workspace);
  }
  if (output_dir) push_unique_root(roots, seen, *output_dir);
  for (const PythonOutputBinding& binding : bindings) push_unique_root(roots, seen, binding.root_dir);
  return roots;
}

std::vector<std::string> json_object_string_values(const Json* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_object()) return out;
  for (const auto& [key, member] : value->items()) {
    if (!member.is_string()) continue;
    // The view points into the JSON value; emplace_back makes the copy that outlives it.
    const std::string_view text = trim(member.get_ref<const std::string&>());
    if (!text.empty()) out.emplace_back(text);
  }
  return out;
}

std::size_t count_distinct_outputs(const Json& result) {
  // One set takes both lists, so a file named by the same text in output_paths and result_files
  // counts once.
  std::set<std::string> distinct;
  for (std::string& text : json_string_list(json_member(result, "output_paths"))) distinct.insert(std::move(text));
  for (std::string& text : json_object_string_values(json_member(result, "result_files"))) {
    distinct.insert(std::move(text));
  }
  return distinct.size();
}

void annotate_generated_visuals(Json& result, const std::vector<std::string>& image_refs) {
  if (image_refs.empty()) return;
  struct Entry {
    std::string text;
    std::optional<std::string> key;
  };
  std::vector<Entry> entries;
  // Shared by both loops: a text already listed in output_paths is skipped in result_files, so
  // that entry has no key and its kind comes from the file name.
  std::set<std::string> taken;
  for (std::string& text : json_string_list(json_member(result, "output_paths"))) {
    if (taken.insert(text).second) entries.push_back({std::move(text), std::nullopt});
  }
  if (const Json* files = json_member(result, "result_files"); files && files->is_object()) {
    for (const auto& [key, member] : files->items()) {
      if (!member.is_string()) continue;
      const std::string text(trim(member.get_ref<const std::string&>()));
      if (text.empty() || !taken.insert(text).second) continue;
      entries.push_back({text, key});
    }
  }
  std::vector<std::string> kinds;
  std::set<std::string> kinds_seen;
  for (const Entry& entry : entries) {
    // Images still count in the total but add no kind.
    if (image_mime_for_path(fs::path(entry.text))) continue;
    std::string kind;
    if (entry.key) {
      kind = *entry.key;
    } else {
      const fs::path path(entry.text);
      kind = std::string(trim(path_to_string_lossy(path.stem())));
      // A name such as " .csv" has a blank stem, so its extension without the dot, "csv", serves
      // as the kind.
      if (kind.empty()) {
        std::string extension = path_to_string_lossy(path.extension());
        if (extension.starts_with('.')) extension.erase(0, 1);
        kind = std::string(trim(extension));
      }
    }
    // Kinds keep the order of first appearance, and the set only filters repeats: "a.csv" and
    // "a.txt" from output_paths both give "a", listed once.
    if (!kind.empty() && kinds_seen.insert(kind).second) kinds.push_back(std::move(kind));
  }
  const std::size_t total = entries.size();
  result["image_refs"] = image_refs;
  result["first_image_ref"] = image_refs.front();
  result["generated_visuals"] = true;
  result["total_outputs"] = total;
  result["image_outputs"] = image_refs.size();
  // The guard keeps the unsigned subtraction from wrapping when there are more refs than distinct
  // outputs: 5 outputs and 2 refs give 3, 1 output and 2 refs give 0.
  result["non_image_outputs"] = total > image_refs.size() ? total - image_refs.size() : 0;
  if (!kinds.empty()) result["non_image_kinds"] = kinds;
  result["image_analysis_policy"] =
      Json{{"mode", "explicit_visual_inspection_only"}, {"preview_preferred", true}, {"follow_up", kImageFollowUp}};
}

}  // namespace halvet
