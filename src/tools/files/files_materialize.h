#pragma once
// The files tool's materialize: writes the exact stored content of an earlier tool result
// (the raw result, the primary payload, or one value a JSON pointer picks) into a session
// file, text as itself and any other value as sorted, indented JSON.
#include <filesystem>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/files/files_args.h"

namespace halvet {

Result<Json> materialize_artifact(LiveSessionRuntime& runtime, const std::filesystem::path& target,
                                  const FsArgs& args);

}  // namespace halvet
