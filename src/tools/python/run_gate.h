#pragma once
// Whether a resolved python run may start: the script's trust verdict, then the request's
// permission mode, the script's static inspection, the guardrail, a grant remembered for
// the session, the reviewer and the user, in the fixed order of the local-action policy.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/python/script_trust.h"
#include "tools/exec/tool_script_inspection.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {

// The modules the script can import from its folder are inspected with it: a risk in any
// of them is a risk of the run.
// None: the run may start. A value: the call's result instead (a rejection or a denial). An
// error: the call's error (the hooks, the wait); nothing is recorded then. `writes` places
// the script's writes for its write scope (none: every write is outside).
Result<std::optional<Json>> approve_python_run(const RuntimeCallContext& context, const std::string& approval_key,
                                               const ScriptTrustOutcome& verdict,
                                               const std::filesystem::path& script_path,
                                               const std::vector<std::filesystem::path>& modules,
                                               const ScriptWriteContext* writes, std::stop_token stop = {});

}  // namespace halvet
