/*
 * Unpacks a skill archive into a new temporary folder, checking names and declared sizes before a
 * file is written. The entry point checks the extension, makes the folder and hands over to
 * import_into, deleting the folder again when that fails. There the entry names are collected and
 * normalised first, then a single top-level folder is stripped, then the resulting paths and the
 * declared sizes are checked, and only then are the files extracted. The order matters because
 * stripping changes the paths that the later steps test and write.
 */
#include "skills/skill_package_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <unordered_set>
#include <vector>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/unique_fd.h"
#include "infra/walk_tree.h"
#include "infra/zip_archive.h"
#include "platform/temp_dir.h"
#include "skills/skill_documents.h"
#include "skills/skill_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// One entry whose first component is in this list makes the whole package flat. The comparison is
// exact, so skill.md in lower case does not count.
constexpr std::string_view kCanonicalRoots[] = {"SKILL.md", "skill.manifest.json", "scripts",
                                                "references", "assets", "agents"};

bool is_canonical_root(std::string_view name) {
  for (std::string_view root : kCanonicalRoots)
    if (name == root) return true;
  return false;
}

std::string package_too_large(std::string_view what) { return concat("SKILL_PACKAGE_TOO_LARGE: ", what); }

// A name that begins with a separator, or whose ".." components climb above the archive
// root at any point, escapes. Drive letters mean nothing here: "C:" is a plain folder name.
// An empty name escapes nothing; the path check refuses it as empty.
bool escapes_package_root(std::string_view name) {
  if (!name.empty() && is_skill_path_separator(name.front())) return true;
  std::int64_t depth = 0;
  std::size_t start = 0;
  // The bound includes the end, so an empty last component still takes a turn and is skipped;
  // start then passes the size and the loop stops.
  while (start <= name.size()) {
    std::size_t stop = start;
    while (stop < name.size() && !is_skill_path_separator(name[stop])) ++stop;
    const std::string_view part = name.substr(start, stop - start);
    start = stop + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // For a/../../b the depth goes 1, 0, -1 and the name is refused, while a/../b goes 1, 0, 1
      // and passes this test.
      if (--depth < 0) return true;
    } else {
      ++depth;
    }
  }
  return false;
}

struct KeptEntry {
  // Position in the archive, needed because folder entries are dropped and the place in the kept
  // list no longer matches.
  std::uint64_t index = 0;
  std::string name;  // as decoded, for messages
  std::uint64_t declared_size = 0;
  fs::path path;  // normalised, relative to the skill folder
};

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) out.push_back(part.string());
  return out;
}

// Creates each missing folder between `root` and `relative`'s parent with mode 0755 (under
// the umask). The folders of a fresh temporary folder hold nothing this import did not make,
// so a name that exists must be a real folder.
Status make_parent_folders(const fs::path& root, const fs::path& relative) {
  fs::path at = root;
  const std::vector<std::string> parts = path_components(relative);
  // The last component is the file itself: scripts/lib/a.py makes scripts and scripts/lib, and
  // SKILL.md makes nothing.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    if (::mkdir(at.c_str(), 0755) == 0) continue;
    if (errno != EEXIST) return fail(os_error_text(errno));
    struct stat st {};
    // lstat does not follow a link, so a link to a folder is refused here just like a plain file,
    // which is what turns up when a package holds both a and a/b.
    if (::lstat(at.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  }
  return ok();
}

class ImportRun {
 public:
  ImportRun(const SkillPackageLimits& limits, fs::path skill_dir) : limits_(limits), skill_dir_(std::move(skill_dir)) {}

  Result<std::vector<KeptEntry>> first_pass(const ZipReader& archive) {
    std::vector<KeptEntry> kept;
    for (std::uint64_t i = 0; i < archive.entry_count(); ++i) {
      Result<ZipEntryInfo> info = archive.entry(i);
      if (!info) return fail(std::move(info.error()));
      const std::string& name = info->name;
      // Folder entries are not kept; write_entry makes the folders its files need, and an archive
      // holding only folders ends as an empty package.
      if (!name.empty() && is_skill_path_separator(name.back())) continue;
      // A NUL would cut the name short in the system calls, so the path written would differ from
      // the path checked.
      if (name.find('\0') != std::string::npos || escapes_package_root(name))
        return fail(concat("SKILL_PACKAGE_PATH_FORBIDDEN: archive entry '", name, "' escapes package root"));
      Result<fs::path> normalised = check_skill_relative_path(replace_all_text(name, "\\", "/"));
      if (!normalised) return fail(std::move(normalised.error()));
      kept.push_back(KeptEntry{.index = i, .name = name, .declared_size = info->size, .path = std::move(*normalised)});
    }
    return kept;
  }

  Status write_entry(const ZipReader& archive, const KeptEntry& entry) {
    if (Status s = make_parent_folders(skill_dir_, entry.path); !s) return s;
    const fs::path target = skill_dir_ / entry.path;
    // The exclusive create refuses to overwrite: on a file system that ignores case, A.txt after
    // a.txt fails with the system's text.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(os_error_text(errno));
    std::uint64_t written = 0;
    return archive.read_entry(entry.index, [&](std::string_view chunk) -> Status {
      // Both counts grow before the chunk is written, so the chunk that crosses a limit never
      // reaches the disk. With a declared size of 10 and chunks of 8 and 4, the second makes 12
      // and fails with 8 bytes written.
      written += chunk.size();
      total_ += chunk.size();
      if (written > entry.declared_size)
        return fail(package_too_large(concat("entry '", entry.name, "' expands beyond its declared size")));
      if (total_ > limits_.max_total_bytes) return fail(package_too_large(concat("expands beyond ", limits_.max_total_bytes, " bytes")));
      return write_all_fd(fd.get(), chunk);
    });
  }

 private:
  const SkillPackageLimits& limits_;
  fs::path skill_dir_;
  // Shared by all write_entry calls of the run, so the limit applies to the package and not to
  // each file.
  std::uint64_t total_ = 0;
};

// Step 7: the flat layout keeps the paths; one top-level folder is stripped.
Status apply_layout(std::vector<KeptEntry>& kept) {
  for (const KeptEntry& entry : kept)
    if (is_canonical_root(entry.path.begin()->string())) return ok();
  // No entry has a known root name, so the entries must share one top folder: demo/SKILL.md and
  // demo/scripts/a.py become SKILL.md and scripts/a.py.
  std::optional<std::string> top;
  for (KeptEntry& entry : kept) {
    const std::vector<std::string> parts = path_components(entry.path);
    if (parts.empty() || parts.front().empty() || parts.front() == "." || parts.front() == "..")
      return fail(std::string("SKILL_PACKAGE_LAYOUT_INVALID: archive entries must stay inside the package root"));
    if (parts.size() < 2)
      return fail(std::string("SKILL_PACKAGE_LAYOUT_INVALID: top-level package directory must contain skill files"));
    if (!top) top = parts.front();
    if (*top != parts.front())
      return fail(std::string(
          "SKILL_PACKAGE_LAYOUT_INVALID: expected either flat package files or one top-level skill directory"));
    fs::path rest;
    for (std::size_t i = 1; i < parts.size(); ++i) rest /= parts[i];
    entry.path = std::move(rest);
  }
  return ok();
}

// Step 8: root legacy manifests and other loose root files are left to the package check.
Status check_package_paths(const std::vector<KeptEntry>& kept) {
  for (const KeptEntry& entry : kept) {
    // Paths are already stripped, so one component means a file directly in the skill folder.
    const bool single = std::next(entry.path.begin()) == entry.path.end();
    if (single) {
      const std::string lower = ascii_lower(entry.path.string());
      if (lower == "manifest.json" || lower == "_meta.json") continue;
      if (classify_skill_path(entry.path) == SkillPathKind::Other) continue;
    }
    Result<SkillPathKind> kind = check_skill_file_target(entry.path, SkillFileMode::package);
    if (!kind) return fail(std::move(kind.error()));
  }
  return ok();
}

Result<std::string> package_format_of(const fs::path& package_path) {
  const std::string extension = package_path.extension().string();
  // A name without an extension gives an empty text and one ending in a dot gives just the dot;
  // both are refused. Pack.ZIP gives zip.
  if (extension.size() > 1 && is_valid_utf8(extension)) {
    const std::string lower = ascii_lower(std::string_view(extension).substr(1));
    if (lower == "zip" || lower == "skill") return lower;
  }
  return fail(std::string("SKILL_PACKAGE_FORMAT_UNSUPPORTED: expected .skill or .zip"));
}

Result<ImportedSkillPackage> import_into(const fs::path& package_path, const fs::path& temp_dir, std::string format,
                                         const SkillPackageLimits& limits) {
  const fs::path skill_dir = temp_dir / "skill";
  if (::mkdir(skill_dir.c_str(), 0755) != 0) return fail(os_error_text(errno));
  {
    // Opened first as a plain file, so a missing or unreadable package gives the system's text.
    UniqueFd probe(::open(package_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe) return fail(os_error_text(errno));
  }
  Result<ZipReader> archive = ZipReader::open(package_path);
  if (!archive) return fail(std::move(archive.error()));
  // Folder entries count too, since this comes before the names are read.
  if (archive->entry_count() > limits.max_entries)
    return fail(package_too_large(concat("more than ", limits.max_entries, " entries")));
  ImportRun run(limits, skill_dir);
  Result<std::vector<KeptEntry>> kept = run.first_pass(*archive);
  if (!kept) return fail(std::move(kept.error()));
  if (kept->empty()) return fail(std::string("SKILL_PACKAGE_EMPTY: no files found in package"));
  if (Status s = apply_layout(*kept); !s) return fail(std::move(s.error()));
  if (Status s = check_package_paths(*kept); !s) return fail(std::move(s.error()));
  std::uint64_t declared = 0;
  for (const KeptEntry& entry : *kept) {
    declared += entry.declared_size;
    // The second test catches wrap-around: a sum of 10 plus an entry of 2^64 - 5 becomes 5, which
    // is under the default limit but smaller than the entry.
    if (declared > limits.max_total_bytes || declared < entry.declared_size)
      return fail(package_too_large(concat("expands beyond ", limits.max_total_bytes, " bytes")));
  }
  std::unordered_set<std::string> written;
  for (const KeptEntry& entry : *kept) {
    std::string slash = path_to_slash_string(entry.path);
    // Recorded before the write, so a repeated path gets this message and not the file-exists
    // error of the open.
    if (!written.insert(slash).second)
      return fail(concat("SKILL_PACKAGE_DUPLICATE_PATH: package contains duplicate file '", slash, "'"));
    if (Status s = run.write_entry(*archive, entry); !s) return fail(std::move(s.error()));
  }
  if (std::optional<std::string> error = ensure_skill_resource_dirs(skill_dir)) return fail(std::move(*error));
  return ImportedSkillPackage{.package_format = std::move(format), .skill_dir = skill_dir, .temp_dir = temp_dir};
}

}  // namespace

std::string skill_package_nanos_text() { return u128_decimal(epoch_ns_clamped(now())); }

Result<fs::path> create_skill_package_temp_dir(std::string_view label) {
  Result<fs::path> temp = platform::user_temp_dir();
  if (!temp) return fail(std::move(temp.error()));
  fs::path dir = *temp / concat(kSkillPackageTempPrefix, label, "_", skill_package_nanos_text(), "_", uuid_v4());
  if (::mkdir(dir.c_str(), 0700) != 0) return fail(os_error_text(errno));
  return dir;
}

Result<ImportedSkillPackage> import_skill_package(const fs::path& package_path, std::string_view label,
                                                  const SkillPackageLimits& limits) {
  Result<std::string> format = package_format_of(package_path);
  if (!format) return fail(std::move(format.error()));
  Result<fs::path> temp_dir = create_skill_package_temp_dir(label);
  if (!temp_dir) return fail(std::move(temp_dir.error()));
  Result<ImportedSkillPackage> imported = import_into(package_path, *temp_dir, std::move(*format), limits);
  // The removal's own result is dropped so the caller sees why the import failed. On success the
  // folder stays and the caller has to delete it.
  if (!imported) (void)remove_tree_nofollow(*temp_dir);
  return imported;
}

}  // namespace halvet
