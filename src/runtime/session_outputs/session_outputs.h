#pragma once
// The deliverable files of all sessions: export references of the stored chat, local image
// assets and a walk of each session folder, minus bookkeeping files and working folders,
// de-duplicated by canonical path and ordered newest first.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct SessionOutputFile {
  std::string session_id;
  std::string session_title;
  std::string file_name;
  std::string relative_path;
  std::string absolute_path;
  std::uint64_t file_size = 0;
  std::string file_type;
  std::uint64_t updated_at = 0;
  std::optional<std::string> source;
  std::optional<std::string> preview_path;
  // Office packages (docx, xlsx, pptx) only: whether they carry an embedded thumbnail, so
  // the page asks for pictures that exist and shows the file's icon for the others.
  std::optional<bool> has_thumbnail;

  bool operator==(const SessionOutputFile&) const = default;
  OrderedJson to_json() const;
  static Result<SessionOutputFile> from_json(const Json& value);
};

// Compact (`indented` false) or two-space indented JSON of the record.
std::string serialize_session_output_file(const SessionOutputFile& file, bool indented);

struct CollectedSessionOutputs {
  std::vector<SessionOutputFile> entries;
  std::uint64_t built_at_ms = 0;
  std::uint64_t sessions_index_mtime = 0;
};

// Every session of the sessions index; fails with the session store's text when the index
// cannot be loaded or a session folder cannot be looked up.
Result<CollectedSessionOutputs> collect_session_outputs();

// The modification time of sessions.index.json in ms, 0 when it cannot be read.
std::uint64_t sessions_index_mtime_ms();

// The class of a deliverable ("image", "excel", "zip", "text", "html", "ppt", "word", "pdf")
// by its extension, A-Z folded; none for anything else.
std::optional<std::string_view> classify_output_file(const std::filesystem::path& path);
// The file-level test of every candidate: its name, the family-folder rule and its class.
bool is_output_candidate(const std::filesystem::path& path);
// The folder-level test of the walk: false for folders that hold no deliverables.
bool keep_walk_directory(const std::filesystem::path& path, std::size_t depth, bool is_dir, bool is_symlink);
// Appends the file references of the value (local paths, export results, export artifacts).
void collect_output_references(const Json& value, std::vector<std::string>& out);
// The regular file inside the session folder that a reference names, as joined (not
// canonical); none for web addresses, missing files and files outside the folder.
std::optional<std::filesystem::path> resolve_output_file_path(const std::filesystem::path& session_dir,
                                                              std::string_view reference);
// Both canonicalised (each must exist), the path at or below the root by whole components.
bool output_path_within_root(const std::filesystem::path& root, const std::filesystem::path& path);
// The canonical form's text, or none when the path cannot be canonicalised.
std::optional<std::string> canonical_path_key(std::string_view path);
// Newest first, then by session title, then by relative path (bytes).
std::strong_ordering compare_output_entries(const SessionOutputFile& a, const SessionOutputFile& b);

}  // namespace halvet
