#pragma once
// The python tool's arguments as the model sends them: PythonArgs with its nested argument
// and output records, read with the shared record reader (keys exact, unknown keys
// skipped, null as absent, the nested records also as arrays of their fields, enum values
// as a name or a one-key object), and the check of the extra environment a skill run hands
// over.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/results/artifact_lineage.h"

namespace halvet {

// How one script argument is passed.
enum class PythonArgValueKind { path, literal, flag };
// What the run promises about file artifacts.
enum class PythonArtifactMode { compute_only, artifact_optional, artifact_required };

template <>
struct JsonEnumNames<PythonArgValueKind> {
  static constexpr std::string_view names[] = {"path", "literal", "flag"};
  static constexpr bool single_key_object = true;
  static constexpr std::string_view invalid_type_expected = "string or map";
};
template <>
struct JsonEnumNames<PythonArtifactMode> {
  static constexpr std::string_view names[] = {"compute_only", "artifact_optional", "artifact_required"};
  static constexpr bool single_key_object = true;
  static constexpr std::string_view invalid_type_expected = "string or map";
};

// One structured command-line argument: {flag, value_ref, path_intent, value_kind}.
struct PythonRunArg {
  std::optional<std::string> flag;
  std::optional<std::string> value_ref;
  std::optional<FsPathIntent> path_intent;
  PythonArgValueKind value_kind = PythonArgValueKind::literal;

  static Result<PythonRunArg> from_json(const Json& value);
  bool operator==(const PythonRunArg&) const = default;
};

// One declared output file: {key, path_ref}.
struct PythonRunOutputSpec {
  std::string key;
  std::string path_ref;

  static Result<PythonRunOutputSpec> from_json(const Json& value);
  bool operator==(const PythonRunOutputSpec&) const = default;
};

struct PythonArgs {
  std::string action;
  std::optional<bool> auto_install;
  std::optional<std::string> script_ref;
  std::optional<std::vector<PythonRunArg>> args;
  std::optional<PythonArtifactMode> artifact_mode;
  std::optional<std::string> output_dir_ref;
  std::optional<std::vector<PythonRunOutputSpec>> outputs;
  std::optional<std::string> cwd_ref;
  std::optional<std::uint64_t> timeout_sec;
  // The lineage keys stand at the top level of the same object.
  ArtifactLineageArgs lineage;
};

// Reads the tool's arguments; the first failure's message (without the tool's prefix).
Result<PythonArgs> parse_python_args(const Json& arguments);

// Every key of the extra environment, trimmed, must be at least 13 bytes and begin with
// HALVET_SKILL_ (case-sensitive); the first that does not fails with
// "PYTHON_INTERNAL_ENV_SCHEMA_ERROR: unsupported internal env key '<trimmed key>'".
Status check_internal_env_keys(const std::map<std::string, std::string>& env);

// The time limit of a run: 120 when absent, raised to 1, lowered to 1800.
std::uint64_t effective_timeout_sec(const std::optional<std::uint64_t>& requested);

}  // namespace halvet
