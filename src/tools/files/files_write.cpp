/*
 * Carries out write, append, touch and mkdir on a given path, one call each, and reports as JSON.
 * Write hands the whole content to write_file_atomically, while append writes onto the file in
 * place and rolls back by length. Both note beforehand whether the path existed, and record script
 * provenance once the bytes are written, since a failed write has nothing to record.
 */
#include "tools/files/files_write.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "tools/files/files_guards.h"
#include "tools/files/files_provenance.h"

namespace halvet {
namespace {

// lstat looks at the link itself, so a symbolic link whose target is missing counts as existing.
bool files_lexists(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

Status create_parent_folders(const std::filesystem::path& path) {
  if (!path.has_parent_path()) return ok();
  return create_dir_all(path.parent_path());
}

}  // namespace

// For display: different ill-formed names can give the same text, so the file calls here use the
// path itself.
std::string files_path_text(const std::filesystem::path& path) { return sanitize_utf8(path.native()); }

Result<Json> files_write_action(LiveSessionRuntime& runtime, const std::filesystem::path& path,
                                std::string_view content, const std::optional<std::string>& source_ref) {
  // Must be asked before the write, which creates a missing file and would make the answer yes
  // every time.
  const bool existed = files_lexists(path);
  auto outcome = write_file_atomically(path, content);
  if (!outcome) return fail(std::move(outcome.error()));
  if (Status s = record_written_script_provenance(runtime, path, existed, source_ref); !s) {
    return fail(std::move(s.error()));
  }
  Json result = {{"success", true},
                 {"path", files_path_text(path)},
                 {"bytes_written", static_cast<std::uint64_t>(content.size())},
                 {"atomic", true},
                 {"chunked", outcome->chunked},
                 {"chunks_written", outcome->chunks_written},
                 {"chunk_size_bytes", kFileWritePieceBytes}};
  if (auto warning = check_visualization_data_source(runtime, path, content)) {
    // Indexing a missing key inserts a null, which the next line turns into an array before the
    // warning is added.
    Json& warnings = result["warnings"];
    if (!warnings.is_array()) warnings = Json::array();
    if (std::find(warnings.begin(), warnings.end(), *warning) == warnings.end()) warnings.push_back(*warning);
  }
  return result;
}

Result<Json> files_append_action(LiveSessionRuntime& runtime, const std::filesystem::path& path,
                                 std::string_view content, const std::optional<std::string>& source_ref) {
  const bool existed = files_lexists(path);
  if (Status s = create_parent_folders(path); !s) return fail(std::move(s.error()));
  // O_CREAT lets a first append start a new file, and O_APPEND puts each write at the current end
  // of the file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, file_mode_for(path, 0644)));
  if (!fd) return fail(os_error_text(errno));
  // The length to return to: with 500 bytes here and a failure after 200 new ones, the truncate
  // below brings the file back to 500. For a file just created that is 0, so an empty file
  // remains.
  struct stat before{};
  if (::fstat(fd.get(), &before) != 0) return fail(os_error_text(errno));
  auto outcome = write_pieces_fd(fd.get(), content);
  if (!outcome) {
    // Back to the old length, so that a retry does not repeat the pieces already written.
    if (::ftruncate(fd.get(), before.st_size) != 0) {
      return fail(outcome.error() + "; rollback to " + std::to_string(before.st_size) +
                  " bytes failed: " + os_error_text(errno));
    }
    return fail(std::move(outcome.error()));
  }
  if (Status s = record_written_script_provenance(runtime, path, existed, source_ref); !s) {
    return fail(std::move(s.error()));
  }
  return Json{{"success", true},
              {"path", files_path_text(path)},
              {"bytes_written", static_cast<std::uint64_t>(content.size())},
              {"atomic", false},
              {"chunked", outcome->chunked},
              {"chunks_written", outcome->chunks_written},
              {"chunk_size_bytes", kFileWritePieceBytes}};
}

Result<Json> files_touch_action(const std::filesystem::path& path) {
  if (Status s = create_parent_folders(path); !s) return fail(std::move(s.error()));
  if (path_exists(path)) {
    // The modification time only; the access time stays.
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 0, .tv_nsec = UTIME_NOW}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(os_error_text(errno));
  } else {
    // No O_TRUNC: if another process creates the file after the check above, its content is kept.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, file_mode_for(path, 0644)));
    if (!fd) return fail(os_error_text(errno));
  }
  return Json{{"success", true}, {"path", files_path_text(path)}};
}

Result<Json> files_mkdir_action(const std::filesystem::path& path) {
  if (Status s = create_dir_all(path); !s) return fail(std::move(s.error()));
  return Json{{"success", true}, {"path", files_path_text(path)}};
}

}  // namespace halvet
