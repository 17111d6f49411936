#pragma once
// The files a python run produced beyond what the script reported: new or changed regular
// files of the output folder against a snapshot taken before the run, and the skill
// workspace files matching the skill manifest's output patterns; the allowed output roots
// that bound every reported file, the keyed map under which discovered files enter
// result_files, the count of distinct outputs and the annotation of a run that produced
// images. Folder walks never follow links and report regular files only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/python/python_run_records.h"

namespace halvet {

// What the snapshot keeps of one file: size, and the last-write time in whole milliseconds
// since 1970 (absent before 1970).
struct OutputFileStamp {
  std::optional<std::uint64_t> modified;
  std::uint64_t size = 0;
  bool operator==(const OutputFileStamp&) const = default;
};

// Canonical file path (the walked path when it cannot be canonicalised) to its stamp.
using OutputDirSnapshot = std::unordered_map<std::string, OutputFileStamp>;

// Files one run reports at most from its output folder and from skill output patterns;
// further ones are counted, not listed.
inline constexpr std::size_t kOutputPathsPerRun = 1000;

// The first kOutputPathsPerRun files of a discovery by path, and how many more there were.
struct DiscoveredOutputs {
  std::vector<std::filesystem::path> paths;
  std::size_t omitted = 0;
};

// The file's stamp, links followed; the system's message when its metadata cannot be read.
Result<OutputFileStamp> output_file_stamp(const std::filesystem::path& path);
// Fills `snapshot` (cleared first) with every regular file under the folder; left empty when
// the folder does not exist. A stop ends the walk with kRequestCancelled. Filled in place rather than returned in a Result: a map moved out
// of a Result's storage makes GCC 12 warn (-Wfree-nonheap-object) where the two are inlined.
Status snapshot_output_dir(const std::filesystem::path& dir, OutputDirSnapshot& snapshot,
                           std::stop_token stop = {});
// The files under the folder that are new or whose stamp differs, sorted by path, at most
// kOutputPathsPerRun of them. A stop ends the walk with kRequestCancelled.
Result<DiscoveredOutputs> discover_output_dir_changes(const std::filesystem::path& dir,
                                                      const OutputDirSnapshot& snapshot, std::stop_token stop = {});

// Trimmed, "\\" as "/", refused when absolute, a handle, a URL, holding "..", or a bare
// name without "/", "." or a glob character; "." and empty pieces dropped.
std::optional<std::string> normalize_skill_output_pattern(std::string_view pattern);
// The skill folder's files named by the manifest's output patterns (literal paths and
// globs), sorted by path, at most kOutputPathsPerRun of them. Errors: "Invalid skill output pattern '<p>': <message>" and
// "Invalid skill output pattern set: <message>".
Result<DiscoveredOutputs> discover_skill_outputs(const SkillManifestDocument& manifest,
                                                 const std::filesystem::path& skill_dir, std::stop_token stop = {});

// Key (the slug of the path below `root`, else of the file name; repeats suffixed _2, _3,
// ...) to the whole path text.
Json keyed_output_map(const std::vector<std::filesystem::path>& paths, const std::filesystem::path& root);

// Canonicalises the path (unchanged when that fails) and appends it unless already seen.
void push_unique_root(std::vector<std::filesystem::path>& roots, std::vector<std::string>& seen,
                      const std::filesystem::path& path);
// The skill workspace (skill-scoped runs) or the session workspace, the output folder, and
// every binding's root_dir, without repeats.
std::vector<std::filesystem::path> collect_output_roots(bool skill_scoped, const std::filesystem::path& session_workspace,
                                                        const SkillScriptContext* skill,
                                                        const std::optional<std::filesystem::path>& output_dir,
                                                        const std::vector<PythonOutputBinding>& bindings);

// The canonical form of the path, or the path itself when it cannot be canonicalised.
std::filesystem::path canonical_or_same(const std::filesystem::path& path);

// The trimmed non-blank string values of an object, in key order; nothing for a non-object.
std::vector<std::string> json_object_string_values(const Json* value);
// The distinct texts among output_paths and the values of result_files.
std::size_t count_distinct_outputs(const Json& result);
// With at least one image ref: image_refs, first_image_ref, generated_visuals, the output
// counts, non_image_kinds (when any) and image_analysis_policy. Nothing otherwise.
void annotate_generated_visuals(Json& result, const std::vector<std::string>& image_refs);

}  // namespace halvet
