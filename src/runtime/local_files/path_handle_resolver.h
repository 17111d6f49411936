#pragma once
// Resolution of a path-handle reference ("@session/out/a.md", "@upload:x", ...) under a
// read or write intent against a session's handle table, without leaving the handle's
// root, and the link-aware containment tests that go with it.
//
// Failures are texts, never exceptions: "CODE: message" for malformed references and scope
// violations, or the compact JSON object of path_handle_error_json for unknown handles
// (PATH_HANDLE_NOT_FOUND) and missing permissions (PATH_HANDLE_INTENT_MISMATCH). Nothing
// here changes the file system or the runtime; it only asks for existence, kind and
// canonical forms.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// "read" or "write".
std::string_view fs_path_intent_name(FsPathIntent intent);

// The path a reference names, in the order: syntax; "@session" (any ASCII case) as the
// workspace root with both intents; "@skill:..." refused as a mention token; the table
// entry (byte-exact name) with the intent's flag; a suffix joined (refused on a handle that
// is a file); for writes, the joined path must stay under the root by its text; then
// check_resolved_path_scope. The returned path is the joined one, not canonicalised.
Result<std::filesystem::path> resolve_path_handle(const LiveSessionRuntime& runtime, std::string_view text,
                                                  FsPathIntent intent);

// The root of the handle a reference names (the workspace root for "@session"), with the
// same syntax, lookup and intent checks as resolve_path_handle; no suffix is joined.
Result<std::filesystem::path> resolve_path_handle_root(const LiveSessionRuntime& runtime, std::string_view text,
                                                       FsPathIntent intent);
// Succeeds when the root is not an existing directory, or when the canonical target
// (canonicalize_scope_path) is the canonical root or lies below it, whole components
// compared. Else "PATH_HANDLE_SCOPE_VIOLATION: resolved <intent> path '<target>' escapes
// handle root '<root>' for '<name>'" with the paths as passed in.
Status check_resolved_path_scope(std::string_view handle_name, const std::filesystem::path& root,
                                 const std::filesystem::path& target, FsPathIntent intent);

// The canonical form of the path's nearest existing ancestor (the path itself when it
// exists; the missing tail is not appended). A dangling link on the way is followed to the
// place it names, so a link that points out of a root cannot pass as the folder holding it.
// Errors: "Failed to canonicalize path scope '<candidate>': <system text>" and
// "PATH_HANDLE_SCOPE_VIOLATION: could not resolve any existing ancestor for '<path>'".
Result<std::filesystem::path> canonicalize_scope_path(const std::filesystem::path& path);

// The compact text of a path-handle error object: error and error_code (the code), hint,
// message, requested_handle (trimmed), requested_intent, retryable false and the two
// suggested refs (null when absent), members in name order.
std::string path_handle_error_json(std::string_view code, std::string_view requested_handle, FsPathIntent intent,
                                   std::string_view message, std::string_view hint,
                                   const std::optional<std::string>& suggested_read_ref,
                                   const std::optional<std::string>& suggested_write_ref);

// True when `target` begins with `root`, whole components compared as written (no links
// resolved); empty components (a trailing separator) are ignored on both sides.
bool components_prefix(const std::filesystem::path& root, const std::filesystem::path& target);

// True when the target, with links resolved (a missing tail is taken as written), lies
// at or below the root with links resolved, compared by whole components. Both must be
// absolute; a root that cannot be resolved fails with the system's error text.
Result<bool> path_within_root(const std::filesystem::path& root, const std::filesystem::path& target);

}  // namespace halvet
