#include "tools/python/path_args.h"

#include <algorithm>
#include <array>

#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "runtime/app_paths.h"
#include "runtime/local_files/handle_reference.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "skills/error_code.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 11> kWriteWords = {"workspace", "output", "out",    "dest",  "destination",
                                                           "export",    "save",   "result", "report", "cache",
                                                           "log"};
constexpr std::array<std::string_view, 13> kReadWords = {
    "input",      "voc",    "feature",  "weight",   "relationship", "correlation", "competitor",
    "rating",     "source", "config",   "template", "dataset",      "data"};
constexpr std::string_view kValueRequired = "PYTHON_ARGS_SCHEMA_ERROR: value_ref must be non-empty for path/literal args";
constexpr std::string_view kHandleHint = "All path-like python.run args must use handle references produced earlier in the turn.";
constexpr std::string_view kPathHandlePrefix = "PATH_HANDLE_";

std::string_view without_leading_dashes(std::string_view text) {
  while (text.starts_with('-')) text.remove_prefix(1);
  return text;
}

// A literal whose value names @session or a registered handle is a path argument.
bool literal_names_handle(const LiveSessionRuntime& runtime, std::string_view value) {
  auto parsed = parse_path_handle(value);
  if (!parsed) return false;
  return is_session_handle_root(parsed->root) || runtime.path_handles.contains(std::string(parsed->root));
}

}  // namespace

std::optional<FsPathIntent> intent_from_flag(std::string_view flag) {
  const std::string prepared = ascii_lower(without_leading_dashes(flag));
  if (prepared.empty()) return std::nullopt;
  for (std::string_view word : kWriteWords)
    if (contains_text(prepared, word)) return FsPathIntent::write;
  for (std::string_view word : kReadWords)
    if (contains_text(prepared, word)) return FsPathIntent::read;
  return std::nullopt;
}

Result<PythonArgv> build_python_argv(const LiveSessionRuntime& runtime, const std::vector<PythonRunArg>& args) {
  PythonArgv out;
  std::vector<std::string> used_keys;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const PythonRunArg& arg = args[i];
    std::optional<std::string> flag;
    if (arg.flag && !trim(*arg.flag).empty()) flag = std::string(trim(*arg.flag));

    if (arg.value_kind == PythonArgValueKind::flag) {
      if (!flag) return fail("PYTHON_ARGS_SCHEMA_ERROR: value_kind='flag' requires non-empty flag");
      out.argv.push_back(*flag);
      continue;
    }
    if (!arg.value_ref) return fail(std::string(kValueRequired));
    if (arg.value_kind == PythonArgValueKind::literal && !literal_names_handle(runtime, *arg.value_ref)) {
      const std::string_view value = trim(*arg.value_ref);
      if (value.empty()) return fail(std::string(kValueRequired));
      if (flag) out.argv.push_back(*flag);
      out.argv.emplace_back(value);
      continue;
    }

    const std::string value(trim(*arg.value_ref));
    if (value.empty()) return fail(std::string(kValueRequired));
    if (!value.starts_with('@')) {
      return fail(concat("PATH_HANDLE_REQUIRED: path argument '", value, "' must use a handle reference"));
    }
    std::optional<FsPathIntent> intent = arg.path_intent;
    if (!intent) {
      if (!flag) {
        return fail(
            "PYTHON_ARGS_INTENT_REQUIRED: path argument '<positional-path>' must declare path_intent='read' or "
            "'write'");
      }
      intent = intent_from_flag(*flag);
      if (!intent) {
        return fail(concat("PYTHON_ARGS_INTENT_REQUIRED: path argument '", *flag,
                           "' must declare path_intent='read' or 'write'"));
      }
    }
    auto path = resolve_path_handle(runtime, value, *intent);
    if (!path) return fail(std::move(path.error()));

    if (*intent == FsPathIntent::write) {
      auto parsed = parse_path_handle(value);
      if (!parsed) return fail(std::move(parsed.error()));
      fs::path scope_root;
      if (is_session_handle_root(parsed->root)) {
        scope_root = clone_workspace_root(runtime);
      } else if (auto entry = runtime.path_handles.find(std::string(parsed->root)); entry != runtime.path_handles.end()) {
        scope_root = entry->second.resolved_path;
      } else {
        return fail(concat("PATH_HANDLE_NOT_FOUND: write scope root for '", value, "' is not registered"));
      }
      const std::string base =
          flag ? sanitize_slug(replace_all_text(std::string(without_leading_dashes(*flag)), "-", "_"))
               : "output_" + std::to_string(i + 1);
      std::string key = base;
      for (std::size_t n = 2; std::find(used_keys.begin(), used_keys.end(), key) != used_keys.end(); ++n) {
        key = base + "_" + std::to_string(n);
      }
      used_keys.push_back(key);
      out.bindings.push_back({key, *path, std::move(scope_root)});
    }
    if (flag) out.argv.push_back(*flag);
    out.argv.push_back(path_to_string_lossy(*path));
  }
  return out;
}

std::string path_arg_error_payload(std::string_view error) {
  const std::optional<std::string> code = error_code_of(error);
  if (!code || code->size() < kPathHandlePrefix.size() || !code->starts_with(kPathHandlePrefix)) {
    return std::string(error);
  }
  return tool_error_json(*code, std::string(error), kHandleHint);
}

}  // namespace halvet
