#pragma once
// The summary of an exec call: a bounded process list for "list", else the identity, state,
// command line and output previews of one process or run.
#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

Json summarize_exec_result(const Json& arguments, const Json& result);

}  // namespace halvet::summary
