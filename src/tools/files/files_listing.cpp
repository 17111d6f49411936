#include "tools/files/files_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/cancel.h"
#include "infra/files.h"
#include "infra/glob.h"
#include "infra/text.h"
#include "infra/walk_tree.h"
#include "tools/files/files_ops.h"
#include "tools/files/files_write.h"

namespace halvet {
namespace {

std::string path_not_found(const std::filesystem::path& path) { return "Path not found: " + files_path_text(path); }

// Reads one folder's records in listing order; an unreadable record fails the whole read.
Status read_folder_records(const std::filesystem::path& path,
                           const std::function<Status(int dir_fd, const dirent&)>& on_record) {
  DirHandle dir(::opendir(path.c_str()));
  if (!dir) return fail(os_error_text(errno));
  const int dir_fd = ::dirfd(dir.get());
  for (;;) {
    if (int injected = injected_file_fault(FileFault::read_dir, path); injected != 0) {
      return fail(os_error_text(injected));
    }
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return fail(os_error_text(errno));
      return ok();
    }
    const std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    if (Status s = on_record(dir_fd, *ent); !s) return s;
  }
}

Json listing_entry(std::string name, bool is_dir, std::uint64_t size, std::int64_t mtime) {
  return Json{{"name", std::move(name)},
              {"type", is_dir ? "dir" : "file"},
              {"size", size},
              {"modified", format_file_time(mtime)}};
}

std::size_t component_count(const std::filesystem::path& relative) {
  std::size_t n = 0;
  for (const auto& part : relative) {
    if (!part.empty()) ++n;
  }
  return n;
}

void record_find_match(const std::filesystem::path& candidate, const std::filesystem::path& root,
                       std::uint64_t max_depth, const GlobSet& globs, std::vector<std::string>& matches) {
  const std::filesystem::path relative = candidate == root ? std::filesystem::path() : candidate.lexically_relative(root);
  if (component_count(relative) > max_depth) return;
  std::string name = candidate.filename().string();
  if (!is_valid_utf8(name)) name.clear();
  if (glob_matches_path(globs, relative.native()) || glob_matches_path(globs, name)) {
    matches.push_back(files_path_text(candidate));
  }
}

}  // namespace

Result<Json> list_directory(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(path_not_found(path));
  Json entries = Json::array();
  if (S_ISREG(st.st_mode)) {
    if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
    entries.push_back(listing_entry(files_path_text(path.filename()), false, static_cast<std::uint64_t>(st.st_size),
                                    st.st_mtim.tv_sec));
  } else {
    auto on_record = [&](int dir_fd, const dirent& ent) -> Status {
      struct stat own{};
      if (::fstatat(dir_fd, ent.d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
      const bool is_dir = S_ISDIR(own.st_mode);
      entries.push_back(listing_entry(files_path_text(ent.d_name), is_dir,
                                      is_dir ? 0 : static_cast<std::uint64_t>(own.st_size), own.st_mtim.tv_sec));
      return ok();
    };
    if (Status s = read_folder_records(path, on_record); !s) return fail(std::move(s.error()));
  }
  const std::uint64_t count = entries.size();
  return Json{{"path", files_path_text(path)}, {"count", count}, {"entries", std::move(entries)}};
}

Result<Json> render_tree(const std::filesystem::path& path, std::uint64_t max_depth, std::stop_token stop) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(path_not_found(path));
  std::string text = files_path_text(path);
  std::uint64_t count = 0;
  if (S_ISDIR(st.st_mode) && max_depth > 0) {
    auto visit = [&](const WalkEntry& entry) {
      text.push_back('\n');
      text.append(2 * entry.depth, ' ');
      text += files_path_text(std::filesystem::path(std::string(entry.name)));
      if (entry.type == WalkEntryType::directory) text.push_back('/');
      ++count;
      return WalkControl::go_on;
    };
    WalkOptions options;
    options.max_depth = static_cast<std::size_t>(max_depth);
    options.stop = stop;
    Status walked = walk_tree(path, options, visit);
    if (!walked && is_request_cancelled(walked.error())) return fail(std::move(walked.error()));
  }
  return Json{{"tree", std::move(text)}, {"count", count}};
}

Result<Json> find_paths(const std::filesystem::path& path, const std::string& pattern, bool recursive,
                        std::uint64_t max_depth, std::stop_token stop) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(path_not_found(path));
  const std::string globs_text[] = {pattern};
  Result<GlobSet> globs = compile_glob_set(globs_text);
  if (!globs) return fail("Invalid find pattern '" + pattern + "': " + globs.error());
  std::vector<std::string> matches;
  if (S_ISREG(st.st_mode)) {
    record_find_match(path, path, max_depth, *globs, matches);
  } else if (max_depth == 0) {
    // No candidates.
  } else if (!recursive) {
    auto on_record = [&](int, const dirent& ent) -> Status {
      record_find_match(path / ent.d_name, path, max_depth, *globs, matches);
      return ok();
    };
    if (Status s = read_folder_records(path, on_record); !s) return fail(std::move(s.error()));
  } else {
    auto visit = [&](const WalkEntry& entry) {
      record_find_match(*entry.path, path, max_depth, *globs, matches);
      return WalkControl::go_on;
    };
    WalkOptions options;
    options.max_depth = static_cast<std::size_t>(max_depth);
    options.stop = stop;
    Status walked = walk_tree(path, options, visit);
    if (!walked && is_request_cancelled(walked.error())) return fail(std::move(walked.error()));
  }
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  const std::uint64_t count = matches.size();
  return Json{{"pattern", pattern},     {"base", files_path_text(path)}, {"recursive", recursive},
              {"max_depth", max_depth}, {"count", count},                {"matches", std::move(matches)}};
}

}  // namespace halvet
