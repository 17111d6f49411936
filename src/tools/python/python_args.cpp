#include "tools/python/python_args.h"

#include <algorithm>

#include "infra/json_records.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::string_view kSkillEnvPrefix = "HALVET_SKILL_";
constexpr std::uint64_t kDefaultTimeoutSec = 120;
constexpr std::uint64_t kMaxTimeoutSec = 1800;

// The shared intent reader names its two variants "`read` or `write`"; the tool's message
// lists them as "one of".
Status read_path_intent(const Json& value, std::optional<FsPathIntent>& out) {
  std::optional<FsPathIntent> intent;
  Status read = JsonRead<std::optional<FsPathIntent>>::read(value, intent);
  if (!read) {
    return fail(replace_all_text(std::move(read.error()), "expected `read` or `write`",
                                 "expected one of `read`, `write`"));
  }
  out = intent;
  return ok();
}

}  // namespace

Result<PythonRunArg> PythonRunArg::from_json(const Json& value) {
  PythonRunArg arg;
  std::optional<Json> intent;
  JsonObjectReader in(value, "struct PythonRunArg", kPositional);
  in.optional("flag", arg.flag)
      .optional("value_ref", arg.value_ref)
      .optional("path_intent", intent)
      .required("value_kind", arg.value_kind);
  if (Status s = in.finish(); !s) return fail(std::move(s.error()));
  if (intent) {
    if (Status s = read_path_intent(*intent, arg.path_intent); !s) return fail(std::move(s.error()));
  }
  return arg;
}

Result<PythonRunOutputSpec> PythonRunOutputSpec::from_json(const Json& value) {
  PythonRunOutputSpec spec;
  JsonObjectReader in(value, "struct PythonRunOutputSpec", kPositional);
  in.required("key", spec.key).required("path_ref", spec.path_ref);
  return in.finish(std::move(spec));
}

Result<PythonArgs> parse_python_args(const Json& arguments) {
  PythonArgs args;
  JsonObjectReader in(arguments, "struct PythonArgs");
  in.required("action", args.action)
      .optional("auto_install", args.auto_install)
      .optional("script_ref", args.script_ref)
      .optional("args", args.args)
      .optional("artifact_mode", args.artifact_mode)
      .optional("output_dir_ref", args.output_dir_ref)
      .optional("outputs", args.outputs)
      .optional("cwd_ref", args.cwd_ref)
      .optional("timeout_sec", args.timeout_sec);
  if (Status s = in.finish(); !s) return fail(std::move(s.error()));
  auto lineage = ArtifactLineageArgs::from_json(arguments);
  if (!lineage) return fail(std::move(lineage.error()));
  args.lineage = std::move(*lineage);
  return args;
}

Status check_internal_env_keys(const std::map<std::string, std::string>& env) {
  for (const auto& [key, value] : env) {
    const std::string_view name = trim(key);
    if (name.size() < kSkillEnvPrefix.size() || !name.starts_with(kSkillEnvPrefix)) {
      return fail(concat("PYTHON_INTERNAL_ENV_SCHEMA_ERROR: unsupported internal env key '", name, "'"));
    }
  }
  return ok();
}

std::uint64_t effective_timeout_sec(const std::optional<std::uint64_t>& requested) {
  return std::clamp<std::uint64_t>(requested.value_or(kDefaultTimeoutSec), 1, kMaxTimeoutSec);
}

}  // namespace halvet
