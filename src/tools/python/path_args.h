#pragma once
// The script's argument vector from the structured args of python.run: flags, literals and
// path handles resolved by their read or write intent (declared, or inferred from the
// flag's words), each write-intent path becoming an output binding; and the tool error
// payload with a fixed hint that handle failures reach the model as.
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/python/python_args.h"
#include "tools/python/python_run_records.h"

namespace halvet {

struct PythonArgv {
  std::vector<std::string> argv;              // after the script path
  std::vector<PythonOutputBinding> bindings;  // one per write-intent path argument
};

// The intent a flag implies: the flag without its leading "-", ASCII lower-cased, holding
// a write word (tested first) or a read word; none otherwise.
std::optional<FsPathIntent> intent_from_flag(std::string_view flag);

// The arguments in order; the first failure ends it with its text (nothing is created or
// registered on the way).
Result<PythonArgv> build_python_argv(const LiveSessionRuntime& runtime, const std::vector<PythonRunArg>& args);

// A text whose code begins with PATH_HANDLE_ becomes the tool error payload of that code
// with the whole text as reason and the fixed hint; any other text is returned unchanged.
std::string path_arg_error_payload(std::string_view error);

}  // namespace halvet
