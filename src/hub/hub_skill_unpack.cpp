/*
 * Unpacks a downloaded zip into a staging folder and swaps the result into place by renames.
 * unpack_hub_skill_package runs the steps in a fixed order: extraction, lifting a wrapping folder,
 * the manifest check and, once these have passed, activation. Staging, the lifted folder and the
 * backup are hidden siblings of the destination with a fresh uuid in their names. Errors travel as
 * Status values whose text mostly starts with a HUB_ code. Until activation starts the entry
 * function removes staging on failure; from then on activation does so itself.
 */
#include "hub/hub_skill_unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "infra/walk_tree.h"
#include "infra/zip_archive.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "skills/skill_manifest.h"
#include "skills/skill_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHubZipTooLarge = "HUB_ZIP_TOO_LARGE: max 67108864 bytes";

// The components of a stored name, "/" and "\" separating, empty and "." parts dropped.
std::vector<std::string_view> hub_zip_name_parts(std::string_view name) {
  // The parts are views into `name`, so they are valid only as long as the caller's string.
  // Folders and files are told apart elsewhere, because "a/b/" and "a/b" both give "a", "b".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the last character so that the final part, which no separator
  // follows, is pushed too: "a//b\c" gives "a", "b", "c".
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const std::string_view part = name.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  return parts;
}

bool hub_zip_is_dir_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// What macOS archivers add beside the files: a "__MACOSX" tree or a ".DS_Store", never
// extracted.
bool hub_zip_is_archiver_litter(std::string_view name) {
  const std::vector<std::string_view> parts = hub_zip_name_parts(name);
  if (parts.empty()) return false;
  return parts.front() == "__MACOSX" || parts.back() == ".DS_Store";
}

// The stored name as a relative path below the staging folder ("a/../b" is "b").
fs::path hub_zip_relative(std::string_view name) {
  std::vector<std::string_view> kept;
  for (std::string_view part : hub_zip_name_parts(name)) {
    if (part == "..") {
      // With nothing left to pop, ".." is dropped. Extraction has already refused such names
      // through hub_zip_name_enclosed, so this only keeps pop_back off an empty vector.
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(part);
    }
  }
  fs::path out;
  for (std::string_view part : kept) out /= fs::path(std::string(part));
  return out;
}

// The result is dropped on purpose: cleanup runs after an error or a finished swap, and its own
// failure must not replace the outcome being reported.
void hub_discard_tree(const fs::path& path) { (void)remove_tree_nofollow(path); }

// Creates `dir` and its missing parents below `base` (which exists), each 0755.
Status hub_make_dirs_below(const fs::path& base, const fs::path& relative_dir) {
  fs::path at = base;
  for (const fs::path& part : relative_dir) {
    at /= part;
    if (::mkdir(at.c_str(), file_mode_for(at, 0755)) == 0) continue;
    // An existing entry is the normal case, since many files share a folder. It is accepted only
    // if it is a real directory; lstat does not follow links, so a link to a directory fails with
    // ENOTDIR.
    if (errno != EEXIST) return fail(os_error_text(errno));
    struct stat st;
    if (::lstat(at.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
  }
  return ok();
}

// Checks and writes the entries in archive order, stopping at the first failure. Files written
// before that stay in staging, which the caller then discards.
Status extract_hub_package_entries(const fs::path& staging, const ZipReader& archive, std::string_view label) {
  std::uint64_t declared_total = 0;
  std::uint64_t real_total = 0;
  const std::uint64_t count = archive.entry_count();
  for (std::uint64_t i = 0; i < count; ++i) {
    Result<ZipEntryInfo> info = archive.entry(i);
    if (!info) return fail(concat("HUB_ZIP_ENTRY_READ_FAILED[", i, "]: ", info.error()));
    if (zip_entry_is_symlink(*info)) return fail(concat("HUB_ZIP_SYMLINK_REJECTED: entry ", i));
    // Tested before the addition, because a declared size near the 64-bit maximum would wrap the
    // sum to a small number and pass the limit below.
    if (info->size > UINT64_MAX - declared_total) return fail(std::string("HUB_ZIP_TOO_LARGE"));
    // Skipped litter and folders count too. Two entries declaring 40,000,000 bytes each fail at
    // the second, as 80,000,000 exceeds 67,108,864, before its file is opened.
    declared_total += info->size;
    if (declared_total > kHubZipMaxBytes) return fail(std::string(kHubZipTooLarge));
    if (!hub_zip_name_enclosed(info->name)) {
      return fail(concat("HUB_ZIP_PATH_TRAVERSAL: entry ", i, " rejected for skill ", label));
    }
    if (hub_zip_is_archiver_litter(info->name)) continue;
    // The rules of a user's own package: no control character, hidden part or traversal.
    const fs::path relative = hub_zip_relative(info->name);
    // Names such as "./" or "a/.." reduce to an empty path, meaning staging itself, and have
    // nothing to check. For other names the stored form is checked, not the reduced one, with "\"
    // turned into "/" first.
    if (!relative.empty()) {
      if (Result<fs::path> checked = check_skill_relative_path(replace_all_text(info->name, "\\", "/")); !checked)
        return fail(concat("HUB_ZIP_PATH_FORBIDDEN: entry ", i, " rejected for skill ", label, ": ", checked.error()));
    }
    // A second barrier after the name check: the final path is compared with staging, both
    // normalised, before the disk is touched for this entry.
    const fs::path joined = (staging / relative).lexically_normal();
    if (!components_prefix(staging.lexically_normal(), joined)) {
      return fail(concat("HUB_ZIP_PATH_ESCAPE: ", joined.string(), " escapes install dir for skill ", label));
    }
    if (hub_zip_is_dir_name(info->name) || relative.empty()) {
      if (Status made = hub_make_dirs_below(staging, relative); !made) return made;
      continue;
    }
    // The archive need not list a folder before its files, so the parents are made here for each
    // file.
    if (Status made = hub_make_dirs_below(staging, relative.parent_path()); !made) return made;
    const fs::path target = staging / relative;
    // O_NOFOLLOW makes the open fail if the last component is a link. O_TRUNC means that when two
    // entries resolve to the same path, the later one's content stays.
    UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                       file_mode_for(target, 0644)));
    if (!fd) return fail(os_error_text(errno));
    std::uint64_t entry_bytes = 0;
    const std::uint64_t declared = info->size;
    Status copied = archive.read_entry(i, [&](std::string_view chunk) -> Status {
      entry_bytes += chunk.size();
      real_total += chunk.size();
      // The first test holds the entry to its own declared size, the second holds the whole
      // archive to the limit. Both run before the chunk is written, so excess bytes never reach
      // the disk.
      if (entry_bytes > declared || real_total > kHubZipMaxBytes) return fail(std::string(kHubZipTooLarge));
      return write_all_fd(fd.get(), chunk);
    });
    if (!copied) return copied;
    // Closed by hand because close can report a late write error, which a destructor could not
    // return. release() gives up ownership first, so the descriptor is not closed twice.
    if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  }
  return ok();
}

// Makes SKILL.md sit directly in staging. A package holding only "my-skill/SKILL.md" has
// "my-skill" lifted one level; a root with two real entries and no SKILL.md is refused, as there
// is no single folder to choose.
Status normalize_hub_skill_root(const fs::path& staging, std::string_view label) {
  if (is_regular_file_followed(staging / "SKILL.md")) return ok();
  const std::string invalid = concat("HUB_ZIP_SKILL_ROOT_INVALID: ", label, " must contain SKILL.md at the root");
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return fail(concat("HUB_ZIP_ROOT_READ_FAILED: ", os_error_text(ec)));
  std::vector<fs::directory_entry> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = sanitize_utf8(it->path().filename().string());
    if (name == ".DS_Store" || name == "__MACOSX") continue;
    kept.push_back(*it);
  }
  if (kept.size() != 1) return fail(invalid);
  const fs::path inner = kept.front().path();
  // is_directory follows links, hence the separate is_symlink test.
  if (!kept.front().is_directory(ec) || kept.front().is_symlink(ec) || !is_regular_file_followed(inner / "SKILL.md"))
    return fail(invalid);
  const fs::path parent = staging.parent_path();
  if (parent.empty()) return fail(std::string("HUB_ZIP_STAGING_PARENT_INVALID"));
  const fs::path normalized = parent / concat(".", label, ".normalized-", uuid_v4());
  // The inner folder cannot replace the parent that contains it, so it moves out beside staging,
  // staging is removed, and it then takes the staging path, where the caller's next steps expect
  // it.
  fs::rename(inner, normalized, ec);
  if (ec) return fail(concat("HUB_ZIP_PROMOTE_FAILED: ", os_error_text(ec)));
  if (Status removed = remove_tree_nofollow(staging); !removed) {
    hub_discard_tree(normalized);
    return fail(concat("HUB_ZIP_STAGING_REPLACE_FAILED: ", removed.error()));
  }
  fs::rename(normalized, staging, ec);
  if (ec) {
    hub_discard_tree(normalized);
    return fail(concat("HUB_ZIP_PROMOTE_ACTIVATE_FAILED: ", os_error_text(ec)));
  }
  return ok();
}

// The manifest is optional. When present it must parse; the parsed document is not kept, only its
// validity counts.
Status check_hub_skill_manifest(const fs::path& staging) {
  const fs::path file = staging / "skill.manifest.json";
  if (!path_entry_exists(file)) return ok();
  Result<std::string> text = read_file_text(file);
  if (!text) return fail(concat("HUB_SKILL_MANIFEST_READ_FAILED: ", text.error()));
  Result<SkillManifestDocument> parsed = SkillManifestDocument::deserialize(*text);
  if (!parsed) return fail(concat("HUB_SKILL_MANIFEST_INVALID: ", parsed.error()));
  return ok();
}

Status activate_hub_skill_folder(const fs::path& staging, const fs::path& destination, std::string_view name) {
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return fail(std::string("HUB_ZIP_DEST_INVALID"));
  std::error_code ec;
  std::optional<fs::path> backup;
  if (path_exists(destination)) {
    // A rename cannot replace a folder that has content, so the old one is moved aside first. That
    // also keeps it available for moving back if the next rename fails.
    backup = parent / concat(".", name, ".backup-", uuid_v4());
    fs::rename(destination, *backup, ec);
    if (ec) {
      hub_discard_tree(staging);
      return fail(concat("HUB_ZIP_BACKUP_FAILED: ", os_error_text(ec)));
    }
  }
  fs::rename(staging, destination, ec);
  if (ec) {
    const std::string text = os_error_text(ec);
    if (backup) {
      // A separate error code, so that the attempt to move the old folder back does not overwrite
      // the activation error, whose text was saved above.
      std::error_code ignored;
      fs::rename(*backup, destination, ignored);
    }
    hub_discard_tree(staging);
    return fail(concat("HUB_ZIP_ACTIVATE_FAILED: ", text));
  }
  if (backup) hub_discard_tree(*backup);
  return ok();
}

}  // namespace

bool hub_zip_name_enclosed(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;  // root or UNC
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (name.size() >= 2 && letter(name[0]) && name[1] == ':') return false;  // drive prefix
  // Depth is tracked part by part, since a path may climb out midway and come back: "a/../b" goes
  // 1, 0, 1 and passes, while "a/../../b" meets ".." at depth 0 and is refused.
  int depth = 0;
  for (std::string_view part : hub_zip_name_parts(name)) {
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else {
      ++depth;
    }
  }
  return true;
}

Status unpack_hub_skill_package(const fs::path& package, const fs::path& destination, std::string_view label) {
  {
    // Opened only to report the system's own reason when the package cannot be read; the inner
    // scope closes it before the reader opens the file.
    UniqueFd probe(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe) return fail(concat("HUB_ZIP_OPEN_FAILED: ", os_error_text(errno)));
  }
  Result<ZipReader> archive = ZipReader::open(package);
  if (!archive) return fail(concat("HUB_ZIP_OPEN_FAILED: ", archive.error()));
  if (archive->entry_count() > kHubZipMaxEntries) return fail(concat("HUB_ZIP_TOO_MANY_ENTRIES: max ", kHubZipMaxEntries));
  const fs::path parent = destination.parent_path();
  if (parent.empty()) return fail(std::string("HUB_ZIP_DEST_INVALID"));
  if (Status made = create_dir_all(parent); !made) return fail(concat("HUB_ZIP_PARENT_MKDIR_FAILED: ", made.error()));
  const std::string final_name = destination.filename().string();
  // The name goes only into the hidden staging and backup names, so the fallback does not change
  // where the skill ends up.
  const std::string name =
      !final_name.empty() && is_valid_utf8(final_name) ? final_name : "hub-skill";
  const fs::path staging = parent / concat(".", name, ".staging-", uuid_v4());
  if (path_entry_exists(staging)) {
    if (Status removed = remove_tree_nofollow(staging); !removed)
      return fail(concat("HUB_ZIP_STAGING_CLEANUP_FAILED: ", removed.error()));
  }
  // mkdir, unlike create_dir_all for the parent, fails if the path already exists, so extraction
  // starts in a folder this call made.
  if (::mkdir(staging.c_str(), file_mode_for(staging, 0755)) != 0)
    return fail(concat("HUB_ZIP_MKDIR_FAILED: ", os_error_text(errno)));
  Status steps = extract_hub_package_entries(staging, *archive, label);
  if (steps) steps = normalize_hub_skill_root(staging, label);
  if (steps) {
    std::error_code ec;
    // Runs after the lift, when the package's root files are at the staging root. symlink_status
    // does not follow links, so only a regular file is removed. This is not the
    // "skill.manifest.json" that the next step checks.
    if (fs::is_regular_file(fs::symlink_status(staging / "manifest.json", ec))) fs::remove(staging / "manifest.json", ec);
    steps = check_hub_skill_manifest(staging);
  }
  if (!steps) {
    hub_discard_tree(staging);
    return steps;
  }
  return activate_hub_skill_folder(staging, destination, name);
}

}  // namespace halvet
