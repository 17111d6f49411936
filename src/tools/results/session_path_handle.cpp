#include "tools/results/session_path_handle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "infra/text.h"
#include "runtime/local_files/path_handle_resolver.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// The path's components as written; empty ones (a trailing "/") are skipped.
std::vector<std::string> handle_path_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part.native());
  }
  return out;
}

// The components of `path` behind those of `root`, when the root's lead the path's.
std::optional<std::vector<std::string>> components_below(const std::vector<std::string>& path,
                                                          const std::vector<std::string>& root) {
  if (root.size() > path.size() || !std::equal(root.begin(), root.end(), path.begin())) return std::nullopt;
  return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end());
}

std::optional<int> handle_root_priority(const std::string& name, PathHandleKind kind) {
  if (ascii_iequals(name, "@session")) return 0;
  switch (kind) {
    case PathHandleKind::mounted_folder:
      return 1;
    case PathHandleKind::upload:
    case PathHandleKind::persistent_file:
      return 2;
    case PathHandleKind::skill_workspace:
      return 3;
    default:
      return std::nullopt;
  }
}

struct HandleCandidate {
  const std::string* label = nullptr;
  std::vector<std::string> relative;
  int priority = 0;
};

// The canonical components of a path: canonicalize_scope_path of its nearest ancestor
// that is there, followed by the missing components. Without the missing tail a file not
// yet written (or a root not yet made) would collapse onto its folder and be named by it.
// Only missing names are walked over: a link, dangling or looping, is left to
// canonicalize_scope_path, which follows it or fails.
std::optional<std::vector<std::string>> canonical_components(const fs::path& path) {
  fs::path existing = path;
  std::vector<std::string> missing;
  struct stat st{};
  while (::lstat(existing.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    fs::path parent = existing.parent_path();
    if (parent.empty() || parent == existing) break;
    if (!existing.filename().empty()) missing.push_back(existing.filename().native());
    existing = std::move(parent);
  }
  auto canonical = canonicalize_scope_path(existing);
  if (!canonical) return std::nullopt;
  std::vector<std::string> parts = handle_path_components(*canonical);
  parts.insert(parts.end(), missing.rbegin(), missing.rend());
  return parts;
}

// The path of one lookup, with its canonical form made at most once and only when a root
// is not found among its components as written.
class HandleLookupPath {
 public:
  explicit HandleLookupPath(const fs::path& path) : path_(path), lexical_(handle_path_components(path)) {}

  std::optional<std::vector<std::string>> relative_to(const fs::path& root) {
    const std::vector<std::string> root_parts = handle_path_components(root);
    if (auto rel = components_below(lexical_, root_parts)) return rel;
    if (!canonical()) return std::nullopt;
    auto canonical_root = canonical_components(root);
    if (!canonical_root) return std::nullopt;
    return components_below(*canonical_, *canonical_root);
  }

  const std::vector<std::string>& lexical() const { return lexical_; }

  // None for a relative path: it names nothing here, the working folder is no handle root.
  const std::optional<std::vector<std::string>>& canonical() {
    if (!canonical_tried_) {
      canonical_tried_ = true;
      if (path_.is_absolute()) canonical_ = canonical_components(path_);
    }
    return canonical_;
  }

 private:
  const fs::path& path_;
  std::vector<std::string> lexical_;
  bool canonical_tried_ = false;
  std::optional<std::vector<std::string>> canonical_;
};

fs::path path_of_components(const std::vector<std::string>& parts) {
  fs::path out;
  for (const std::string& part : parts) out /= part;
  return out;
}

}  // namespace

std::optional<fs::path> relative_to_root(const fs::path& path, const fs::path& root) {
  HandleLookupPath lookup(path);
  auto rel = lookup.relative_to(root);
  if (!rel) return std::nullopt;
  return path_of_components(*rel);
}

SessionPathHandleIndex::SessionPathHandleIndex(const LiveSessionRuntime& runtime) {
  static const std::string kSessionLabel = "@session";
  roots_.reserve(runtime.path_handles.size() + 1);
  if (!runtime.folder.empty()) {
    roots_.push_back({&kSessionLabel, &runtime.folder, 0, handle_path_components(runtime.folder)});
  }
  for (const auto& [name, entry] : runtime.path_handles) {
    if (auto priority = handle_root_priority(name, entry.kind)) {
      roots_.push_back({&name, &entry.resolved_path, *priority, handle_path_components(entry.resolved_path)});
    }
  }
  // The lowest priority wins before depth or label are looked at, so once a root of some
  // priority holds the path, roots of a higher one need not be tested (nor canonicalised).
  std::stable_sort(roots_.begin(), roots_.end(), [](const Root& a, const Root& b) { return a.priority < b.priority; });
}

namespace {

// The path's components below the root: as written, else both canonical (the root's form
// made once per index).
std::optional<std::vector<std::string>> lookup_below_index_root(HandleLookupPath& lookup,
                                                                SessionPathHandleIndex::Root& root) {
  if (auto rel = components_below(lookup.lexical(), root.components)) return rel;
  const auto& canonical = lookup.canonical();
  if (!canonical) return std::nullopt;
  if (!root.canonical_tried) {
    root.canonical_tried = true;
    root.canonical = canonical_components(*root.folder);
  }
  if (!root.canonical) return std::nullopt;
  return components_below(*canonical, *root.canonical);
}

}  // namespace

std::optional<std::string> SessionPathHandleIndex::handle_for(std::string_view path_text) {
  const fs::path path{std::string(path_text)};
  HandleLookupPath lookup(path);
  std::vector<HandleCandidate> candidates;
  for (Root& root : roots_) {
    if (!candidates.empty() && root.priority > candidates.front().priority) break;
    if (auto rel = lookup_below_index_root(lookup, root)) {
      candidates.push_back({root.label, std::move(*rel), root.priority});
    }
  }
  if (candidates.empty()) return std::nullopt;
  // Equal priorities: the deepest relative path (the outermost root), then the label's bytes.
  const auto best = std::min_element(candidates.begin(), candidates.end(),
                                     [](const HandleCandidate& a, const HandleCandidate& b) {
                                       if (a.relative.size() != b.relative.size())
                                         return a.relative.size() > b.relative.size();
                                       return *a.label < *b.label;
                                     });
  std::string handle = *best->label;
  for (const std::string& part : best->relative) {
    handle += '/';
    handle += sanitize_utf8(part);
  }
  return handle;
}

std::optional<std::string> session_path_handle_for(const LiveSessionRuntime& runtime, std::string_view path_text) {
  return SessionPathHandleIndex(runtime).handle_for(path_text);
}

}  // namespace halvet
