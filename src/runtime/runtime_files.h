#pragma once
// The three file operations of the runtime janitor: remove a path whatever it is, measure
// the bytes a path holds, and replace a file so that readers never see it half written.
// None of them follows a link below the runtime folder: a link is removed or counted as
// itself, never as what it points to.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "infra/time.h"

namespace halvet {

// A path that is not there is already gone: success. A folder goes with its whole tree,
// anything else (a file, a link to a file or folder, a link whose target is gone) as one
// entry. Errors are the system's text.
Status remove_runtime_path(const std::filesystem::path& path);

// 0 for a path that cannot be read (links followed) and for a link; a folder's tree walked
// without following links, the lengths of its files summed and saturating at the largest
// value; a file's length. Lengths, not allocated blocks: a sparse file counts in full.
Result<std::uint64_t> runtime_path_size(const std::filesystem::path& path);

// Creates the parent folders, writes a temporary file beside `path`, flushes it to disk and
// renames it over the old file. A failure gives the system's text (a write that accepts
// nothing: "failed to write whole buffer"); the old file stays and no temporary is left.
Status write_runtime_file_atomically(const std::filesystem::path& path, std::string_view bytes);

// One entry of a runtime folder as the janitor lists it: the metadata of the entry itself
// (a link is not followed), so ages are each entry's own last-write time.
struct RuntimeDirEntry {
  std::filesystem::path path;
  std::string name;  // the raw bytes of the file name
  std::filesystem::file_type type = std::filesystem::file_type::unknown;
  SystemTime modified;
};

// The entries of a folder in the order the file system lists them. A listing failure, or
// an entry whose metadata cannot be read, fails with "<path>: <system's text>".
Result<std::vector<RuntimeDirEntry>> list_runtime_dir(const std::filesystem::path& dir);

}  // namespace halvet
