/*
 * Turns a handle reference into a path in stages: the text is split into root and suffix, the root
 * is looked up with its intent flag, the suffix is joined, and the result is compared with the
 * root, first as written (for writes) and then with links resolved. A failing stage returns its
 * text at once, so later stages can rely on what earlier ones settled. The containment tests all
 * end in components_prefix, which sees only text; where links matter, both sides must be canonical
 * before it is asked.
 */
#include "runtime/local_files/path_handle_resolver.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <system_error>

#include "infra/files.h"
#include "infra/json.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "runtime/local_files/handle_reference.h"

#include <nlohmann/json.hpp>

namespace halvet {

namespace fs = std::filesystem;

namespace {

// lstat looks at the entry itself, so a link whose target is gone still counts as a link. A
// failing lstat, as for a missing entry, gives false.
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// A prefix in both directions means equal by components, with trailing separators ignored: "/a/b"
// and "/a/b/" are equal here, while operator== on the two paths would tell them apart.
bool components_equal(const fs::path& a, const fs::path& b) { return components_prefix(a, b) && components_prefix(b, a); }

// Picks the hint by the family of the name. "@skill:..." needs no case, because
// resolve_path_handle_root refuses it before the table is searched.
std::string not_found_error(const std::string& name, FsPathIntent intent) {
  const std::string registered = "handle '" + name + "' is not registered for current turn/session";
  const std::string generic_hint = "Only handles explicitly listed in path_handles are valid.";
  const std::string session_write = "@session/...";
  if (name.starts_with("@tool:")) {
    return path_handle_error_json("PATH_HANDLE_NOT_FOUND", name, intent,
                                  "handle '" + name + "' was never published by a prior tool result", generic_hint,
                                  std::nullopt, std::nullopt);
  }
  if (name == "@skill") {
    return path_handle_error_json(
        "PATH_HANDLE_NOT_FOUND", name, intent, registered,
        "Use '@skillfs:<name>/...' for a specific loaded skill source, or '@session/...' for general session files.",
        "@skillfs:<name>/...", session_write);
  }
  // The name is known here, so the read suggestion keeps it: "@skillfs:demo" gives
  // "@skillfs:demo/...". The bare "@skill" above carries no name and can only give the
  // placeholder.
  if (name.starts_with("@skillfs:")) {
    return path_handle_error_json(
        "PATH_HANDLE_NOT_FOUND", name, intent, registered,
        "Load the skill first to register its stable source handle. Read skill source via '@skillfs:<name>/...'. To "
        "modify the skill source itself, use skills.update with files[].",
        name + "/...", session_write);
  }
  if (name.starts_with("@skillws:")) {
    return path_handle_error_json("PATH_HANDLE_NOT_FOUND", name, intent, registered,
                                  "Use this named skill workspace only when it is listed in the session registry, or "
                                  "use '@session/...' for general writable session files.",
                                  name + "/...", session_write);
  }
  if (name == "@skill_workspace") {
    return path_handle_error_json("PATH_HANDLE_NOT_FOUND", name, intent, registered,
                                  "Use '@skillws:<name>/...' only when that named skill workspace is listed in the "
                                  "registry, or use '@session/...' for general writable session files.",
                                  "@skillws:<name>/...", session_write);
  }
  return path_handle_error_json("PATH_HANDLE_NOT_FOUND", name, intent, registered, generic_hint, std::nullopt,
                                std::nullopt);
}

std::string intent_mismatch_error(const std::string& name, FsPathIntent intent) {
  // Only a refused write gets the skill text. A refused read of the same handle falls through to
  // the general message, which suggests no other reference.
  if (intent == FsPathIntent::write && (name == "@skill" || name.starts_with("@skillfs:"))) {
    return path_handle_error_json(
        "PATH_HANDLE_INTENT_MISMATCH", name, intent, "handle '" + name + "' does not permit write",
        "Skill source handles are read-only. Read skill source via '@skillfs:<name>/...'; write session files under "
        "'@session/...' or a listed writable skill workspace '@skillws:<name>/...'. To modify the skill source "
        "itself, use skills.update with files[].",
        name + "/...", "@session/...");
  }
  return path_handle_error_json("PATH_HANDLE_INTENT_MISMATCH", name, intent,
                                "handle '" + name + "' does not permit " + std::string(fs_path_intent_name(intent)),
                                "Use the handle only for intents explicitly permitted by its published contract.",
                                std::nullopt, std::nullopt);
}

}  // namespace

std::string_view fs_path_intent_name(FsPathIntent intent) { return intent == FsPathIntent::read ? "read" : "write"; }

std::string path_handle_error_json(std::string_view code, std::string_view requested_handle, FsPathIntent intent,
                                   std::string_view message, std::string_view hint,
                                   const std::optional<std::string>& suggested_read_ref,
                                   const std::optional<std::string>& suggested_write_ref) {
  // An absent suggestion is written as an explicit null, so every error object has the same set of
  // members.
  Json object = {
      {"error", code},
      {"error_code", code},
      {"hint", hint},
      {"message", message},
      {"requested_handle", trim(requested_handle)},
      {"requested_intent", fs_path_intent_name(intent)},
      {"retryable", false},
      {"suggested_read_ref", suggested_read_ref ? Json(*suggested_read_ref) : Json(nullptr)},
      {"suggested_write_ref", suggested_write_ref ? Json(*suggested_write_ref) : Json(nullptr)},
  };
  return to_json_text(object);
}

// Walks upwards until something resolves. With only /r/out existing, "/r/out/new/a.md" fails,
// "/r/out/new" fails, and the canonical form of /r/out is returned.
Result<fs::path> canonicalize_scope_path(const fs::path& path) {
  // Enough for any legitimate chain of dangling links; a loop ends here.
  constexpr int kMaxLinkHops = 40;
  fs::path candidate = path;
  // Counted over the whole walk and never reset, so dangling links met at different levels add up:
  // 40 are followed and the next one is refused.
  int hops = 0;
  while (true) {
    // Every link is resolved in one call; a candidate whose metadata cannot be read counts
    // as missing and its parent is tried next.
    if (auto canonical = resolve_real_path(candidate)) return std::move(*canonical);
    // Must be read before any other call, since path_exists and lstat may overwrite errno.
    const int error = errno;
    // ENOENT and ENOTDIR mean that a part of the path is missing, so the walk goes on. Another
    // error ends it only while path_exists still sees the candidate.
    if (error != ENOENT && error != ENOTDIR && path_exists(candidate)) {
      return fail("Failed to canonicalize path scope '" + candidate.string() + "': " + os_error_text(error));
    }
    if (is_link(candidate)) {
      // A dangling link: the place it names decides, not the folder holding it.
      if (++hops > kMaxLinkHops) {
        return fail("Failed to canonicalize path scope '" + candidate.string() + "': " + os_error_text(ELOOP));
      }
      std::error_code ec;
      fs::path named = fs::read_symlink(candidate, ec);
      if (ec) return fail("Failed to canonicalize path scope '" + candidate.string() + "': " + os_error_text(ec));
      // A relative link counts from the folder that holds it: /r/a/l naming "../x" becomes
      // /r/a/../x, and the next turn resolves the "..".
      candidate = named.is_absolute() ? named : candidate.parent_path() / named;
      continue;
    }
    fs::path parent = candidate.parent_path();
    // The parent of "/" is "/" itself and that of a bare relative name is empty. Without this test
    // the walk would never end on the first.
    if (parent.empty() || parent == candidate) {
      return fail("PATH_HANDLE_SCOPE_VIOLATION: could not resolve any existing ancestor for '" + path.string() + "'");
    }
    candidate = std::move(parent);
  }
}

namespace {

// The scope check with the root's type already known (a root that is no folder is not checked).
Status check_scope_under_root(std::string_view handle_name, const fs::path& root, bool root_is_directory,
                              const fs::path& target, FsPathIntent intent) {
  if (!root_is_directory) return ok();
  auto canonical_target = canonicalize_scope_path(target);
  // A canonical path holds no links: when the root, as written, leads it, every folder of
  // the root is a real folder, the root is its own canonical form and it holds the target.
  // Only otherwise is the root resolved too (its failure reported first, as it comes first).
  if (canonical_target && components_prefix(root, *canonical_target)) return ok();
  // Needed when the root is written through a link: with /w linking to /data/w, the target /w/a
  // resolves to /data/w/a. "/w" does not lead that, but the canonical root /data/w does.
  auto canonical_root = canonicalize_scope_path(root);
  if (!canonical_root) return fail(canonical_root.error());
  if (!canonical_target) return fail(canonical_target.error());
  if (components_prefix(*canonical_root, *canonical_target)) return ok();
  return fail("PATH_HANDLE_SCOPE_VIOLATION: resolved " + std::string(fs_path_intent_name(intent)) + " path '" +
              target.string() + "' escapes handle root '" + root.string() + "' for '" +
              std::string(trim(handle_name)) + "'");
}

}  // namespace

// The root's kind is looked up with links followed, so a link to a folder is checked like the
// folder itself.
Status check_resolved_path_scope(std::string_view handle_name, const fs::path& root, const fs::path& target,
                                 FsPathIntent intent) {
  return check_scope_under_root(handle_name, root, is_directory_followed(root), target, intent);
}

// Walks both paths in step. "/a/b" leads "/a/b/c" but not "/a/bc", and an empty root leads
// everything. A ".." is compared like any other component, so "/a/b/../c" still counts as below
// "/a/b"; callers must normalise or canonicalise first.
bool components_prefix(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r) {
    if (r->empty()) continue;
    while (t != target.end() && t->empty()) ++t;
    // A target that runs out before the root does lies above it and fails.
    if (t == target.end() || *r != *t) return false;
    ++t;
  }
  return true;
}

// A side that cannot be resolved gives an error rather than false, so callers must tell "outside"
// from "could not be decided".
Result<bool> path_within_root(const fs::path& root, const fs::path& target) {
  std::error_code ec;
  const auto canonical_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  auto canonical_target = canonicalize_lenient(target.string());
  if (!canonical_target) return fail(canonical_target.error());
  return components_prefix(canonical_root, fs::path(*canonical_target));
}

Result<fs::path> resolve_path_handle_root(const LiveSessionRuntime& runtime, std::string_view text,
                                          FsPathIntent intent) {
  auto ref = parse_path_handle(text);
  if (!ref) return fail(ref.error());
  const std::string name(ref->root);
  // Answered before the table is searched, so a table entry under this name is not consulted and
  // no intent flag applies.
  if (is_session_handle_root(ref->root)) return clone_workspace_root(runtime);
  if (name.starts_with("@skill:")) {
    // 7 is the length of "@skill:". "@skill:demo" leaves "demo" and suggests "@skillfs:demo/...";
    // with nothing left after the colon the placeholder is suggested.
    const std::string_view rest = trim(std::string_view(name).substr(7));
    const std::string suggestion = rest.empty() ? "@skillfs:<skill-name>" : "@skillfs:" + std::string(rest);
    return fail("SKILL_MENTION_PATH_HANDLE_MISUSE: '" + name +
                "' is a skill mention token, not a file handle. Use '" + suggestion +
                "/...' for a specific loaded skill source.");
  }
  const auto found = runtime.path_handles.find(name);
  if (found == runtime.path_handles.end()) return fail(not_found_error(name, intent));
  // The two flags are independent: a writable entry is not thereby readable.
  const bool allowed = intent == FsPathIntent::read ? found->second.readable : found->second.writable;
  if (!allowed) return fail(intent_mismatch_error(name, intent));
  return found->second.resolved_path;
}

// The reference is parsed here for its suffix and again inside resolve_path_handle_root for its
// root, so both see the same text.
Result<fs::path> resolve_path_handle(const LiveSessionRuntime& runtime, std::string_view text, FsPathIntent intent) {
  auto ref = parse_path_handle(text);
  if (!ref) return fail(ref.error());
  const std::string name(ref->root);
  auto root = resolve_path_handle_root(runtime, text, intent);
  if (!root) return fail(std::move(root.error()));
  const fs::path base = std::move(*root);

  // One look at the base serves the suffix, write and scope checks.
  const fs::file_type base_type = followed_file_type(base);
  const bool base_is_directory = base_type == fs::file_type::directory;
  fs::path target = base;
  if (ref->suffix) {
    // Only a regular file refuses a suffix here. A base that does not exist gets its suffix
    // joined, and for writes the equality test further down then decides.
    if (base_type == fs::file_type::regular) {
      return fail("PATH_HANDLE_SCOPE_VIOLATION: handle '" + name + "' points to file and cannot take suffix '" +
                  std::string(*ref->suffix) + "'");
    }
    auto relative = normalize_handle_suffix(*ref->suffix);
    if (!relative) return fail(relative.error());
    // Joining an empty path would add a trailing separator to the base, so the base is left as it
    // is.
    if (!relative->empty()) target = base / *relative;
  }

  // Joining an absolute path would replace the base altogether; this comparison of the text
  // catches such a result before links are looked at. A base that is not a folder admits only
  // itself.
  if (intent == FsPathIntent::write) {
    const bool inside = base_is_directory ? components_prefix(base, target) : components_equal(base, target);
    if (!inside) {
      return fail("PATH_HANDLE_SCOPE_VIOLATION: resolved write path '" + target.string() +
                  "' must stay under handle root '" + base.string() + "'");
    }
  }
  if (Status scope = check_scope_under_root(name, base, base_is_directory, target, intent); !scope) {
    return fail(scope.error());
  }
  return target;
}

}  // namespace halvet
