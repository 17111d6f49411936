#pragma once
// The arguments of one `skills` call: the normalisation that brings list fields sent as
// JSON text and structured script arguments into shape, the strict reader of the typed
// record, and the small helpers the actions apply to single fields.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "skills/skill_edits.h"
#include "skills/skill_manifest.h"
#include "skills/skill_store.h"
#include "tools/skills/skill_mutation_content.h"

namespace halvet {

// ---- Normalisation ---------------------------------------------------------------------

struct NormalizedSkillsArgs {
  Json args;                       // the object in the shape SkillsArgs reads
  std::vector<std::string> notes;  // note codes, byte order, each once
};

// Leaves an absent field, null or an array as it is; replaces a text that parses (white
// space around it allowed) to an array by that array and appends `note`. Anything else
// fails "INVALID_SKILLS_ARGS: '<key>' must be array or JSON-array string".
Status normalize_json_string_field(Json& object, std::string_view key, std::string_view note,
                                   std::vector<std::string>& notes);

// The whole normalisation: refuses anything but an object, normalises files,
// remove_paths, change_scope and args, converts structured `args` of a run_script call to
// texts (a refusal is the ARG_SCHEMA_MISMATCH JSON text with a retry input), then
// output_refs. Pure.
Result<NormalizedSkillsArgs> normalize_skills_args(Json input);

// The failure of a structured flag argument at `index` without a usable flag.
std::string flag_value_kind_failure(const Json& args_object, const std::vector<std::string>& converted,
                                    std::size_t index);

// Trimmed, blank entries dropped, byte order, each once; empty for an absent list.
std::vector<std::string> sorted_unique_strings(const std::optional<std::vector<std::string>>& items);

// [{key, path_ref}] per output reference: the slug of the file stem, output_<n> without one,
// a repeat suffixed _2, _3, ...
Json output_bindings_json(const std::vector<std::string>& output_refs);

// One variable per entry, each value a string.
Json skill_env_to_json(const std::map<std::string, std::string>& env);
// The HALVET_SKILL_ variables of a run as a JSON object, or skill_script_env's text.
Result<Json> skill_script_env_json(const LiveSessionRuntime& runtime, std::string_view skill,
                                   const SkillRecord& record, const std::vector<std::string>& output_refs);

// Whether the create action's template asks for the Python starter: "python" once
// trimmed and ASCII-lower-cased; absent counts as "basic".
bool wants_python_template(const std::optional<std::string>& template_name);

// ---- Name conflicts ----------------------------------------------------------------------

// The conflict of `name` when both tables hold it.
std::optional<SkillNameConflict> official_name_conflict(std::string_view name,
                                                        const std::map<std::string, std::filesystem::path>& official,
                                                        const std::map<std::string, std::filesystem::path>& user);
// [{name, reason, shadowed_source, winner_source}] in list order.
Json conflicts_to_json(const std::vector<SkillNameConflict>& conflicts);

// ---- The typed record ----------------------------------------------------------------------

// One element of `files`.
struct SkillMutationFile {
  std::string path;
  std::optional<std::string> content;
  std::optional<std::string> source_ref;
  static Result<SkillMutationFile> from_json(const Json& value);
  bool operator==(const SkillMutationFile&) const = default;
};

// The operation name, byte for byte; "unknown variant `<name>`, expected one of `append`,
// `replace`, `append_to_section`" otherwise.
Result<SkillEditOp> parse_skill_edit_op(std::string_view name);

// The arguments of one call, read strictly: keys matched exactly in byte order (the first
// failing value decides), unknown keys skipped, null as absent, nothing trimmed or
// defaulted; a missing `action` is reported after every given value was read.
// The member that carries the declared intents of flattened run_script arguments.
inline constexpr std::string_view kArgsPathIntentsKey = "args_path_intents";

struct SkillsArgs {
  std::string action;
  std::optional<std::string> name;
  std::optional<std::string> template_name;  // key "template"
  std::optional<std::string> description;
  std::optional<std::string> from_official;
  std::optional<std::string> fork_name;
  std::optional<std::vector<std::string>> change_scope;
  std::optional<std::string> skill_md;
  std::optional<SkillManifestDocument> skill_manifest;
  std::optional<std::string> resource_id;
  std::optional<std::string> dest_ref;
  std::optional<std::string> script_id;
  std::optional<std::string> script_ref;
  std::optional<std::vector<std::string>> args;
  // Per token of `args`, the path_intent its structured item declared ("" for none).
  std::optional<std::vector<std::string>> args_path_intents;
  std::optional<std::string> cwd_ref;
  std::optional<std::vector<std::string>> output_refs;
  std::optional<std::uint64_t> timeout_sec;
  std::optional<std::string> source_dir_ref;
  std::optional<std::vector<SkillMutationFile>> files;
  std::optional<std::vector<std::string>> remove_paths;
  std::optional<std::vector<SkillEdit>> edits;
  std::optional<std::string> reason;
  std::optional<std::string> package_ref;
  std::optional<std::string> target_name;
  std::optional<bool> replace_existing;
  std::optional<std::string> snapshot_id;

  static Result<SkillsArgs> from_json(const Json& value);
};

// The text trimmed; none when absent or blank.
std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text);

}  // namespace halvet
