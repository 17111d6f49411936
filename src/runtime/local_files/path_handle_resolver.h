#pragma once
// Resolution of a handle text against a session's handle table, behind a replaceable
// callable, and the link-aware containment test shared by the local file resolution.
#include <filesystem>
#include <functional>
#include <string_view>

#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

using PathHandleResolver =
    std::function<Result<std::filesystem::path>(const LiveSessionRuntime&, std::string_view, FsPathIntent)>;

// The real path a handle text stands for, by the registered resolver (the built-in one
// below until another is registered).
Result<std::filesystem::path> resolve_path_handle(const LiveSessionRuntime& runtime, std::string_view text,
                                                  FsPathIntent intent);
// Replaces the resolver; an empty function restores the built-in one.
void set_path_handle_resolver(PathHandleResolver resolver);

// The built-in resolver. "@session" (any ASCII case) names the session workspace and
// allows both intents; any other root is looked up byte-exact in path_handles and must
// carry the flag of the intent. A suffix is normalized and joined; a suffix on a handle
// that is a file is refused, and so is a target whose canonical form (links resolved)
// leaves a root folder. Unknown roots and missing flags fail with a compact JSON error
// object whose "error" is PATH_HANDLE_NOT_FOUND or PATH_HANDLE_INTENT_MISMATCH; the
// other failures are "PATH_HANDLE_*: ..." texts.
Result<std::filesystem::path> resolve_path_handle_builtin(const LiveSessionRuntime& runtime, std::string_view text,
                                                          FsPathIntent intent);

// True when the target, with links resolved (a missing tail is taken as written), lies
// at or below the root with links resolved, compared by whole components. Both must be
// absolute; a root that cannot be resolved fails with the system's error text.
Result<bool> path_within_root(const std::filesystem::path& root, const std::filesystem::path& target);

}  // namespace halvet
