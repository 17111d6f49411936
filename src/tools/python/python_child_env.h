#pragma once
// The environment every script of the python tool starts with: other Python set-ups
// removed, the interpreter's folder first on PATH, VIRTUAL_ENV for a virtual environment,
// a writable Matplotlib cache, the CJK font customisation, where the script may write its
// outputs, the skill's own variables, and UTF-8 text I/O.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/python/python_run_records.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {

using ChildEnv = std::map<std::string, std::string>;

// Changes `env` (names compared case-sensitively) in this order, a later step winning:
// the Python and Conda variables removed; PATH with the interpreter's folder first and the
// inherited entries without repeats (left as inherited when an entry holds ":");
// VIRTUAL_ENV when the interpreter lies in bin or Scripts of a folder holding pyvenv.cfg;
// MPLCONFIGDIR; PYTHONPATH and HALVET_MATPLOTLIB_CJK when the customisation is shipped;
// HALVET_PYTHON_OUTPUT_DIR (removed without an output folder); the bindings JSON and the
// unambiguous per-output aliases; the internal map's entries; PYTHONUTF8 and
// PYTHONIOENCODING.
void build_python_child_env(ChildEnv& env, const ManagedPythonInterpreter& interpreter,
                            const std::optional<std::filesystem::path>& output_dir,
                            const std::vector<PythonOutputBinding>& bindings, const ChildEnv* internal_env);

}  // namespace halvet
