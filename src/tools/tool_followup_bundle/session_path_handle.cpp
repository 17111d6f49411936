/*
 * Turns a path into a handle by testing it against the session folder and the registered roots,
 * collecting a candidate for each root that holds it, and sorting these so the first is the
 * answer. Containment is decided on path components, so /data/app does not hold /data/app2.
 */
#include "tools/tool_followup_bundle/session_path_handle.h"

#include <algorithm>
#include <vector>

#include "infra/text.h"
#include "runtime/local_files/path_handle_resolver.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    // A trailing slash yields an empty last part; dropping it makes "/a/b/" and "/a/b" equal.
    if (!part.empty()) out.push_back(part.native());
  }
  return out;
}

std::optional<fs::path> lexical_relative(const fs::path& path, const fs::path& root) {
  const auto p = components(path);
  const auto r = components(root);
  // The size test must come first, because std::equal reads as many elements from p as r has.
  if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  fs::path rest;
  for (std::size_t i = r.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

std::optional<int> priority_of(const std::string& name, PathHandleKind kind) {
  // The name outranks the kind, so such an entry gets 0 even when it is an upload.
  if (name.size() == 8 && ascii_iequals(name, "@session")) return 0;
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

struct Candidate {
  std::string label;
  fs::path relative;
  int priority = 0;
  std::size_t depth = 0;
};

}  // namespace

std::optional<fs::path> relative_to_root(const fs::path& path, const fs::path& root) {
  if (auto rel = lexical_relative(path, root)) return rel;
  auto canonical_path = canonicalize_scope_path(path);
  auto canonical_root = canonicalize_scope_path(root);
  if (!canonical_path || !canonical_root) return std::nullopt;
  return lexical_relative(*canonical_path, *canonical_root);
}

std::optional<std::string> session_path_handle_for(const LiveSessionRuntime& runtime, std::string_view path_text) {
  const fs::path path{std::string(path_text)};
  std::vector<Candidate> candidates;
  const auto add = [&](std::string label, const fs::path& root, int priority) {
    if (auto rel = relative_to_root(path, root)) {
      // Measured before the next line moves the relative path away.
      const std::size_t depth = components(*rel).size();
      candidates.push_back({std::move(label), std::move(*rel), priority, depth});
    }
  };
  // An empty root has no components and would match any path.
  if (!runtime.folder.empty()) add("@session", runtime.folder, 0);
  for (const auto& [name, entry] : runtime.path_handles) {
    if (auto priority = priority_of(name, entry.kind)) add(name, entry.resolved_path, *priority);
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.priority != b.priority) return a.priority < b.priority;
    // For /w/a/b/f.txt, root /w leaves depth 3 and /w/a depth 2, so /w wins.
    if (a.depth != b.depth) return a.depth > b.depth;
    return a.label < b.label;
  });
  if (candidates.empty()) return std::nullopt;
  const Candidate& best = candidates.front();
  std::string handle = best.label;
  for (const auto& part : components(best.relative)) {
    handle += '/';
    handle += sanitize_utf8(part);
  }
  return handle;
}

}  // namespace halvet
