/*
 * Resolves a path text from the front end to a file on disk by trying places in a fixed order.
 * Handles are settled first, then texts that expand to an absolute path, and neither goes on to
 * the later steps. A relative text is looked for under roots built from base_dir, base_dirs and
 * base_refs, by an image search in the workspace, in fixed folders, and last under /tmp and as
 * given. The lookups keep "none" apart from an error: none lets the next step run, while an error
 * such as an ambiguous name ends the call.
 */
#include "runtime/local_files/local_path_resolution.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "infra/files.h"
#include "infra/home.h"
#include "infra/media_types.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "runtime/local_files/handle_reference.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "runtime/session/session_folders.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// The user's home folder, or "/" when it is unknown.
fs::path home_or_root() {
  auto home = home_dir();
  return home ? *home : fs::path("/");
}

// The application data root, created when missing; its uncreated path when that fails.
fs::path app_data_root_or_path() {
  if (auto root = app_data_root()) return *root;
  return app_data_root_path();
}

// Always a failure; the caller takes only its error text.
Result<std::string> scope_violation(std::string_view suffix) {
  return fail("PATH_HANDLE_SCOPE_VIOLATION: handle suffix '" + std::string(suffix) + "' resolves outside its root");
}

// Fails when `target`, reached through a handle suffix, lies outside `workspace` once
// links are resolved. A workspace that does not exist holds nothing to escape through.
Status check_handle_scope(const fs::path& workspace, const fs::path& target, std::string_view suffix) {
  if (!is_directory_followed(workspace)) return ok();
  auto inside = path_within_root(workspace, target);
  // An error here means the comparison itself could not be made, and is passed on instead of being
  // read as "outside".
  if (!inside) return fail(inside.error());
  if (!*inside) return fail(scope_violation(suffix).error());
  return ok();
}

// The names of a path without the root "/" and the empty part a trailing slash leaves: "/a/b/"
// gives "a" and "b".
std::vector<std::string> split_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty() && part != "/") out.push_back(part.string());
  }
  return out;
}

}  // namespace

// True when each step of the path below /tmp exists, is not a link and belongs to the effective
// user. For "a/b.txt" both /tmp/a and /tmp/a/b.txt must pass, so a file placed in another user's
// folder is refused even if this user owns it.
bool owned_under_shared_tmp(const fs::path& relative) {
  if (relative.is_absolute()) return false;
  const uid_t me = ::geteuid();
  std::string current = "/tmp";
  bool any = false;
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // A parent step could lead out of /tmp, so it is refused rather than worked out.
    if (name == "..") return false;
    current += "/";
    current += name;
    struct stat st {};
    // lstat looks at the link itself; stat would report the owner of whatever it points to.
    if (::lstat(current.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode) || st.st_uid != me) return false;
    any = true;
  }
  // Still false for an empty path or one made only of ".", so /tmp itself is not accepted.
  return any;
}

// The usable folders in the order given, base_dir first. Blank and relative entries are dropped
// without an error.
std::vector<fs::path> collect_base_roots(const std::optional<std::string>& base_dir,
                                         const std::vector<std::string>& base_dirs) {
  std::vector<fs::path> roots;
  const auto take = [&](std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return;
    fs::path path = expand_home_path(trimmed);
    if (!path.is_absolute()) return;
    for (const auto& root : roots) {
      // Compares text only, so "/a" and "/a/" both stay; resolve_unique_under_roots later merges
      // files reached through both.
      if (root.native() == path.native()) return;
    }
    roots.push_back(std::move(path));
  };
  if (base_dir) take(*base_dir);
  for (const auto& dir : base_dirs) take(dir);
  return roots;
}

// Joins the text to each root and accepts the result only if the existing matches are one and the
// same file. With x.txt in both /a and /b the call fails, but if /b is a link to /a both matches
// have one canonical path and count once. No match gives none, not an error.
Result<std::optional<fs::path>> resolve_unique_under_roots(std::string_view text, const std::vector<fs::path>& roots) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::optional<fs::path>();
  std::vector<fs::path> distinct;
  for (const auto& root : roots) {
    fs::path joined = root / std::string(trimmed);
    if (!path_exists(joined)) continue;
    std::error_code ec;
    fs::path canonical = fs::canonical(joined, ec);
    // The canonical path is also what the caller receives, so links are already resolved in it;
    // the joined path stands in when it cannot be built.
    fs::path key = ec ? joined : canonical;
    bool seen = false;
    for (const auto& d : distinct) seen = seen || d.native() == key.native();
    if (!seen) distinct.push_back(std::move(key));
  }
  if (distinct.empty()) return std::optional<fs::path>();
  if (distinct.size() > 1) {
    return fail("Relative path '" + std::string(trimmed) + "' is ambiguous across multiple local roots");
  }
  return std::optional<fs::path>(std::move(distinct.front()));
}

// Walks the tree below root for the one regular file whose last components equal relative_path.
// "out/a.png" matches root/x/out/a.png but not root/x/a.png. None is returned for no match as well
// as for two, so a caller cannot tell these apart. Links below root are neither entered nor
// matched.
std::optional<fs::path> find_unique_file_by_suffix(const fs::path& root, const fs::path& relative_path) {
  const std::vector<std::string> wanted = split_components(relative_path);
  if (wanted.empty() || root.empty()) return std::nullopt;
  const std::string& last = wanted.back();
  const std::size_t leading = wanted.size() - 1;

  struct Pending {
    std::string full;
    std::vector<std::string> names;  // components below root
  };
  std::vector<Pending> stack;
  // An explicit stack keeps deep trees off the call stack. The order of the walk does not matter,
  // because a second match cancels the first.
  stack.push_back({root.string(), {}});
  std::optional<fs::path> found;
  bool at_root = true;
  while (!stack.empty()) {
    Pending dir = std::move(stack.back());
    stack.pop_back();
    // The root may be reached through a link; below it, O_NOFOLLOW keeps a folder that
    // was swapped for a link while we walk from being entered.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (at_root ? 0 : O_NOFOLLOW);
    at_root = false;
    const int fd = ::open(dir.full.c_str(), flags);
    // A folder that cannot be opened is skipped, so matches inside it are not counted.
    if (fd < 0) continue;
    // On success the stream owns the descriptor and closedir closes it; only the failure branch
    // has to close it by hand.
    DIR* handle = ::fdopendir(fd);
    if (!handle) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = entry->d_type;
      // Some file systems do not report the type in the entry. The entry's own metadata decides
      // then, and DT_LNK stands for anything that is neither a folder nor a regular file.
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(::dirfd(handle), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        Pending child{dir.full + "/" + std::string(name), dir.names};
        child.names.emplace_back(name);
        stack.push_back(std::move(child));
        continue;
      }
      // The depth test also keeps the subtraction below from wrapping around.
      if (type != DT_REG || name != last || dir.names.size() < leading) continue;
      bool match = true;
      // Aligns the wanted folders with the end of this folder's path. For "x/out/a.png" found in
      // p/x/out, leading is 2 and offset is 1, so "x" and "out" are compared and "p" is ignored.
      const std::size_t offset = dir.names.size() - leading;
      for (std::size_t i = 0; i < leading && match; ++i) match = dir.names[offset + i] == wanted[i];
      if (!match) continue;
      if (found) {
        // A second match: the answer is none whatever the rest of the tree holds.
        ::closedir(handle);
        return std::nullopt;
      }
      found = fs::path(dir.full) / std::string(name);
    }
    ::closedir(handle);
  }
  return found;
}

// Searches the workspace for a relative image path by its trailing components. Handles, absolute
// paths and texts without an image type give none, so the caller goes on with its other places.
Result<std::optional<fs::path>> find_image_by_suffix(std::string_view text, const fs::path& workspace) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.front() == '@' || fs::path(std::string(trimmed)).is_absolute()) {
    return std::optional<fs::path>();
  }
  if (!image_mime_for_url(trimmed)) return std::optional<fs::path>();
  auto normalized = normalize_handle_suffix(trimmed);
  // A text with ".." fails here, and resolve_local_path passes that error on instead of trying its
  // fixed folders.
  if (!normalized) return fail(normalized.error());
  // A bare name such as "a.png" is not searched for; at least one folder name is required.
  if (path_component_count(*normalized) < 2) return std::optional<fs::path>();
  return find_unique_file_by_suffix(workspace, *normalized);
}

// Turns a handle text into a path, or gives none when the text is not a handle. The path need not
// exist, so callers have to check that themselves.
Result<std::optional<fs::path>> resolve_local_preview_handle(std::string_view text, const LiveSessionRuntime* session,
                                                             const std::optional<std::string>& base_dir) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.front() != '@') return std::optional<fs::path>();
  auto ref = parse_path_handle(trimmed);
  if (!ref) return fail(ref.error());
  const bool session_root = is_session_handle_root(ref->root);

  if (session) {
    // The session's own resolver goes first. If it fails, only an "@session" handle gets the
    // second try against a workspace folder below; for other handles its error is final.
    auto resolved = resolve_path_handle(*session, trimmed, FsPathIntent::read);
    if (resolved) return std::optional<fs::path>(std::move(*resolved));
    if (!session_root) return fail(resolved.error());
  } else if (!session_root) {
    return fail("Unsupported local preview handle: " + std::string(ref->root) + " (session context required)");
  }

  fs::path workspace;
  // A base_dir given by the caller goes before the session's folder.
  if (base_dir && !trim(*base_dir).empty()) {
    workspace = expand_home_path(trim(*base_dir));
  } else if (session) {
    workspace = session->folder;
  } else {
    return fail("Session handle '" + std::string(trimmed) + "' requires a session workspace");
  }
  if (!workspace.is_absolute()) {
    return fail("Session workspace must be an absolute path, got '" + workspace.string() + "'");
  }
  // A handle without a suffix names the workspace itself.
  if (!ref->suffix) return std::optional<fs::path>(std::move(workspace));
  auto relative = normalize_handle_suffix(*ref->suffix);
  if (!relative) return fail(relative.error());
  fs::path target = relative->empty() ? workspace : workspace / *relative;
  // The suffix has no ".." by now, but a link inside the workspace could still lead out of it.
  if (Status st = check_handle_scope(workspace, target, *ref->suffix); !st) return fail(st.error());
  return std::optional<fs::path>(std::move(target));
}

Result<fs::path> resolve_local_path(const LocalPathRequest& request) {
  const std::string& path = request.path;
  const LiveSessionRuntime* session = request.session;

  // 1. Handles.
  auto handle = resolve_local_preview_handle(path, session, request.base_dir);
  if (!handle) return fail(handle.error());
  if (*handle) {
    // A handle that resolves to a missing path goes on to the suffix search below, if it is an
    // "@session" handle with a suffix.
    if (path_exists(**handle)) return std::move(**handle);
    const std::string_view trimmed = trim(path);
    const auto not_found = [&] { return fail("File not found: " + path); };
    auto ref = parse_path_handle(trimmed);
    if (!ref || !is_session_handle_root(ref->root) || !ref->suffix) return not_found();
    if (!request.base_dir || trim(*request.base_dir).empty()) {
      return fail("Session handle '" + std::string(trimmed) + "' requires a session workspace");
    }
    // This search uses base_dir alone, not the session's folder.
    const fs::path workspace = expand_home_path(trim(*request.base_dir));
    if (!workspace.is_absolute()) {
      return fail("Session workspace must be an absolute path, got '" + workspace.string() + "'");
    }
    auto relative = normalize_handle_suffix(*ref->suffix);
    if (!relative) return fail(relative.error());
    // "@session/a.png" stops here, while "@session/out/a.png" can still be found as run1/out/a.png
    // below base_dir.
    if (path_component_count(*relative) < 2) return not_found();
    auto found = find_unique_file_by_suffix(workspace, *relative);
    if (!found) return not_found();
    if (Status st = check_handle_scope(workspace, *found, *ref->suffix); !st) return fail(st.error());
    return std::move(*found);
  }

  // The common end of the steps below: the path if it exists, else one error text that quotes the
  // request as given.
  const auto final_check = [&](const fs::path& chosen) -> Result<fs::path> {
    if (path_exists(chosen)) return chosen;
    return fail("File not found: " + path + " (checked " + app_data_root_or_path().string() + " and other locations)");
  };

  // 2. Absolute and home-relative paths.
  fs::path expanded = expand_home_path(path);
  // A missing absolute path fails at once and is not searched for elsewhere.
  if (expanded.is_absolute()) return final_check(expanded);

  // 3.-5. Search roots from the named folders and the folders of the related refs.
  const fs::path app_root = app_data_root_or_path();
  const fs::path home = home_or_root();
  std::vector<fs::path> roots = collect_base_roots(request.base_dir, request.base_dirs);
  // Each ref names a file or folder near the wanted one, and its folder becomes one more root: a
  // ref to the file /w/doc/a.md adds /w/doc.
  for (const auto& raw_ref : request.base_refs) {
    const std::string_view entry = trim(raw_ref);
    if (entry.empty()) continue;
    std::optional<fs::path> candidate;
    auto as_handle = resolve_local_preview_handle(entry, session, request.base_dir);
    // A ref that fails to resolve ends the whole call, while one that resolves to nothing is only
    // skipped.
    if (!as_handle) return fail(as_handle.error());
    if (*as_handle) {
      candidate = std::move(*as_handle);
    } else {
      fs::path expanded_ref = expand_home_path(entry);
      if (expanded_ref.is_absolute()) {
        candidate = std::move(expanded_ref);
      } else {
        // Uses the named folders alone, not the roots gathered so far, so the meaning of a ref
        // does not depend on the refs before it.
        auto unique = resolve_unique_under_roots(entry, collect_base_roots(request.base_dir, request.base_dirs));
        if (!unique) return fail(unique.error());
        candidate = std::move(*unique);
      }
    }
    if (!candidate) continue;
    // For a missing path the parent is taken as well, and is used if it exists.
    fs::path folder = is_directory_followed(*candidate) ? *candidate : candidate->parent_path();
    if (folder.empty() || !folder.is_absolute() || !path_exists(folder)) continue;
    bool known = false;
    for (const auto& root : roots) known = known || root.native() == folder.native();
    if (!known) roots.push_back(std::move(folder));
  }

  // 6. The one file under the search roots.
  std::vector<fs::path> candidates;
  auto unique = resolve_unique_under_roots(path, roots);
  if (!unique) return fail(unique.error());
  // Kept as the first candidate rather than returned, so an image found in the next step is
  // preferred to it.
  if (*unique) candidates.push_back(std::move(**unique));

  // 7. Image search in the session workspace.
  std::optional<fs::path> workspace;
  // Here the session's folder goes before base_dir, the reverse of the order used for handles.
  if (session && session->folder.is_absolute()) {
    workspace = session->folder;
  } else if (request.base_dir && !trim(*request.base_dir).empty()) {
    fs::path base = expand_home_path(trim(*request.base_dir));
    if (base.is_absolute()) workspace = std::move(base);
  }
  if (workspace) {
    auto image = find_image_by_suffix(path, *workspace);
    if (!image) return fail(image.error());
    if (*image) return std::move(**image);
  }

  // 8. The fixed fallback folders.
  candidates.push_back(app_root / path);
  // Without app_data_dir the home folder is tried before the current folder; with it, only after.
  if (request.app_data_dir) {
    candidates.push_back(*request.app_data_dir / "workspaces" / path);
  } else {
    candidates.push_back(home / path);
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  // If the current folder cannot be read, the home folder takes its place.
  candidates.push_back((ec ? home : cwd) / path);
  candidates.push_back(home / path);
  // The first existing candidate wins. Unlike the search roots, several matches here are no error,
  // so the order of the list decides.
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return final_check(candidate);
  }
  // /tmp is shared by every local user: only a file the user owns all the way is taken.
  if (owned_under_shared_tmp(path)) return final_check(fs::path("/tmp") / path);
  // Last try with the text as given; if that does not exist either, this produces the "File not
  // found" error.
  return final_check(fs::path(path));
}

}  // namespace halvet
