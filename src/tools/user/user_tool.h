#pragma once
// The model's `user` tool: `get` says who the user is (the signed-in account, else the
// name stored in the preferences), `set` stores a name as the preferences' user_name.
#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// The call's arguments: {mode: "get" | "set", name: string or null}. Errors: the reader's
// text ("missing field `mode`", naming "struct UserArgs"), "Unknown user mode: <mode>",
// "name is required for set mode", and the preferences' load or save error (on which
// nothing is written).
Result<Json> run_user_tool(const Json& arguments);

}  // namespace halvet
