/*
 * Packs a skill folder into a ZIP archive. A recursive walk gathers the regular files as paths
 * relative to a root, leaves out hidden names and compiled Python, and stops at the first link or
 * special file it does not skip. The list is sorted before anything is added, so the entry order
 * does not depend on how the file system lists the folder. Closing the writer is the last step,
 * and its result is the result of the call.
 */
#include "skills/skill_package_archive.h"

#include <algorithm>
#include <system_error>

#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/zip_archive.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

bool skipped_name(std::string_view name) { return name.starts_with('.') || name == "__pycache__"; }

bool compiled_python(const fs::path& path) {
  const std::string extension = ascii_lower(path.extension().string());
  return extension == ".pyc" || extension == ".pyo";
}

// A path outside the root gives an empty or ".."-led relative path, and then the full path is
// shown. With root /s, /s/a/b gives "a/b", while /t/x stays "/t/x".
std::string packaged_path_text(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") return path_to_string_lossy(path);
  return path_to_slash_string(relative);
}

Status collect_packable_into(const fs::path& dir, const fs::path& root, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const fs::path& path = it->path();
    // The name is tested before the type, so a link called ".cache" is skipped and does not fail
    // the packaging.
    if (skipped_name(sanitize_utf8(path.filename().string()))) continue;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return fail(os_error_text(ec));
    if (fs::is_symlink(status))
      return fail(concat("SKILL_PACKAGE_PATH_FORBIDDEN: symbolic links are not supported while packaging ('",
                         packaged_path_text(path, root), "')"));
    if (fs::is_directory(status)) {
      if (Status s = collect_packable_into(path, root, out); !s) return s;
      continue;
    }
    if (!fs::is_regular_file(status))
      return fail(concat("SKILL_PACKAGE_PATH_FORBIDDEN: unsupported file type while packaging ('",
                         packaged_path_text(path, root), "')"));
    fs::path relative = path.lexically_relative(root);
    // The walk tests only names below `dir`. When `dir` itself lies under a hidden folder of
    // `root`, the relative path still shows that folder, as in ".x/a", and the file is dropped
    // here.
    const bool hidden = std::any_of(relative.begin(), relative.end(), [](const fs::path& part) {
      return skipped_name(part.string());
    });
    if (hidden || compiled_python(relative)) continue;
    out.push_back(std::move(relative));
  }
  if (ec) return fail(os_error_text(ec));
  return ok();
}

}  // namespace

Result<std::vector<fs::path>> collect_packable_files(const fs::path& dir, const fs::path& root) {
  std::vector<fs::path> out;
  if (Status s = collect_packable_into(dir, root, out); !s) return fail(std::move(s.error()));
  return out;
}

// Comparing whole strings would put "a-b" first, since "-" is byte 0x2D and "/" is 0x2F; by
// components, "a" is a prefix of "a-b" and so comes first.
bool package_path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

Status write_skill_package_archive(const fs::path& archive_path, const fs::path& dir,
                                   const std::optional<std::string>& top_level) {
  if (archive_path.has_parent_path())
    if (Status s = create_dir_all(archive_path.parent_path()); !s) return s;
  Result<ZipWriter> writer = ZipWriter::create(archive_path);
  if (!writer) return fail(std::move(writer.error()));
  Result<std::vector<fs::path>> files = collect_packable_files(dir, dir);
  if (!files) return fail(std::move(files.error()));
  std::sort(files->begin(), files->end(), package_path_less);
  const std::string_view top = top_level ? trim(*top_level) : std::string_view();
  for (const fs::path& relative : *files) {
    const std::string slash = path_to_slash_string(relative);
    const std::string name = top.empty() ? slash : concat(top, "/", slash);
    if (Status s = writer->add_file(name, dir / relative); !s) return s;
  }
  return writer->close();
}

}  // namespace halvet
