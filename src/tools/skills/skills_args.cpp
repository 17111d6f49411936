#include "tools/skills/skills_args.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/text.h"
#include "tools/skills/skill_script_run.h"

namespace halvet {

namespace {

struct ListField {
  std::string_view key;
  std::string_view note;
};
// The list fields in the order they are normalised; output_refs comes after the
// structured-argument conversion.
constexpr std::array<ListField, 4> kLeadingListFields{{
    {"files", "INPUT_FILES_JSON_STRING_NORMALIZED"},
    {"remove_paths", "INPUT_REMOVE_PATHS_JSON_STRING_NORMALIZED"},
    {"change_scope", "INPUT_CHANGE_SCOPE_JSON_STRING_NORMALIZED"},
    {"args", "INPUT_ARGS_JSON_STRING_NORMALIZED"},
}};
constexpr ListField kOutputRefsField{"output_refs", "INPUT_OUTPUT_REFS_JSON_STRING_NORMALIZED"};
constexpr std::string_view kStructuredArgsNote = "INPUT_ARGS_STRUCTURED_NORMALIZED";

bool is_run_script_call(const Json& object) {
  const Json* action = json_member(object, "action");
  return action != nullptr && action->is_string() && trim(action->get_ref<const std::string&>()) == "run_script";
}

bool has_object_element(const Json& array) {
  return std::any_of(array.begin(), array.end(), [](const Json& item) { return item.is_object(); });
}

}  // namespace

Status normalize_json_string_field(Json& object, std::string_view key, std::string_view note,
                                   std::vector<std::string>& notes) {
  const std::string name(key);
  auto found = object.find(name);
  if (found == object.end() || found->is_null() || found->is_array()) return ok();
  if (found->is_string()) {
    Result<Json> parsed = parse_json_lenient(found->get_ref<const std::string&>());
    if (parsed && parsed->is_array()) {
      *found = std::move(*parsed);
      notes.emplace_back(note);
      return ok();
    }
  }
  return fail(concat("INVALID_SKILLS_ARGS: '", key, "' must be array or JSON-array string"));
}

Result<NormalizedSkillsArgs> normalize_skills_args(Json input) {
  if (!input.is_object()) return fail("INVALID_SKILLS_ARGS: skills input must be a JSON object");
  NormalizedSkillsArgs out{std::move(input), {}};
  for (const ListField& field : kLeadingListFields)
    if (Status s = normalize_json_string_field(out.args, field.key, field.note, out.notes); !s) return fail(s.error());

  if (is_run_script_call(out.args)) {
    const Json* args = json_member(out.args, "args");
    if (args != nullptr && args->is_array()) {
      // Texts pass as they are; the first element that is neither a text nor a
      // well-formed structured argument refuses the call with a retry input.
      std::vector<std::string> intents;
      Result<std::vector<std::string>> converted = flatten_run_script_args(out.args, &intents);
      if (!converted) return fail(std::move(converted.error()));
      if (has_object_element(*args)) {
        out.args["args"] = *converted;
        // The intents the items declared travel with the flat tokens.
        if (std::any_of(intents.begin(), intents.end(), [](const std::string& i) { return !i.empty(); }))
          out.args[std::string(kArgsPathIntentsKey)] = std::move(intents);
        out.notes.emplace_back(kStructuredArgsNote);
      }
    }
  }

  if (Status s = normalize_json_string_field(out.args, kOutputRefsField.key, kOutputRefsField.note, out.notes); !s)
    return fail(s.error());
  std::sort(out.notes.begin(), out.notes.end());
  out.notes.erase(std::unique(out.notes.begin(), out.notes.end()), out.notes.end());
  return out;
}

std::string flag_value_kind_failure(const Json& args_object, const std::vector<std::string>& converted,
                                    std::size_t index) {
  return check_run_script_args(args_object, converted,
                               concat("skills.run_script args[", index, "] with value_kind=flag requires flag"));
}

std::vector<std::string> sorted_unique_strings(const std::optional<std::vector<std::string>>& items) {
  std::vector<std::string> out;
  if (!items) return out;
  for (const std::string& item : *items) {
    const std::string_view trimmed = trim(item);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Json output_bindings_json(const std::vector<std::string>& output_refs) {
  Json out = Json::array();
  const std::vector<std::string> keys = script_output_keys(output_refs);
  for (std::size_t i = 0; i < keys.size(); ++i) out.push_back(Json{{"key", keys[i]}, {"path_ref", output_refs[i]}});
  return out;
}

Json skill_env_to_json(const std::map<std::string, std::string>& env) {
  Json out = Json::object();
  for (const auto& [key, value] : env) out[key] = value;
  return out;
}

Result<Json> skill_script_env_json(const LiveSessionRuntime& runtime, std::string_view skill,
                                   const SkillRecord& record, const std::vector<std::string>& output_refs) {
  Result<std::map<std::string, std::string>> env = skill_script_env(runtime, skill, record.dir, output_refs);
  if (!env) return fail(std::move(env.error()));
  return skill_env_to_json(*env);
}

bool wants_python_template(const std::optional<std::string>& template_name) {
  return ascii_lower(trim(template_name.value_or("basic"))) == "python";
}

std::optional<SkillNameConflict> official_name_conflict(std::string_view name,
                                                        const std::map<std::string, std::filesystem::path>& official,
                                                        const std::map<std::string, std::filesystem::path>& user) {
  const auto in_official = official.find(std::string(name));
  if (in_official == official.end()) return std::nullopt;
  const auto in_user = user.find(std::string(name));
  if (in_user == user.end()) return std::nullopt;
  return SkillNameConflict{.name = std::string(name), .official_dir = in_official->second, .user_dir = in_user->second};
}

Json conflicts_to_json(const std::vector<SkillNameConflict>& conflicts) {
  Json out = Json::array();
  for (const SkillNameConflict& c : conflicts)
    out.push_back(Json{{"name", c.name},
                       {"reason", c.reason},
                       {"shadowed_source", c.shadowed_source},
                       {"winner_source", c.winner_source}});
  return out;
}

Result<SkillMutationFile> SkillMutationFile::from_json(const Json& value) {
  SkillMutationFile f;
  const bool has_path = json_member(value, "path") != nullptr;
  JsonObjectReader in(value, "struct SkillMutationFile");
  in.optional("content", f.content).optional_not_null("path", f.path).optional("source_ref", f.source_ref);
  if (in.ok() && !has_path) in.fail_with(json_missing_field("path"));
  return in.finish(std::move(f));
}

Result<SkillEditOp> parse_skill_edit_op(std::string_view name) {
  const auto names = json_detail::enum_names<SkillEditOp>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<SkillEditOp>(i);
  return fail(json_unknown_variant(name, names));
}

Result<SkillsArgs> SkillsArgs::from_json(const Json& value) {
  SkillsArgs a;
  const bool has_action = json_member(value, "action") != nullptr;
  JsonObjectReader in(value, "struct SkillsArgs");
  // The calls run in ascending byte order of the keys, so the value whose key sorts first
  // decides when several are wrong; `action` is checked for presence only at the end.
  in.optional_not_null("action", a.action)
      .optional("args", a.args)
      .optional(kArgsPathIntentsKey, a.args_path_intents)
      .optional("change_scope", a.change_scope)
      .optional("cwd_ref", a.cwd_ref)
      .optional("description", a.description)
      .optional("dest_ref", a.dest_ref)
      .optional("edits", a.edits)
      .optional("files", a.files)
      .optional("fork_name", a.fork_name)
      .optional("from_official", a.from_official)
      .optional("name", a.name)
      .optional("output_refs", a.output_refs)
      .optional("package_ref", a.package_ref)
      .optional("reason", a.reason)
      .optional("remove_paths", a.remove_paths)
      .optional("replace_existing", a.replace_existing)
      .optional("resource_id", a.resource_id)
      .optional("script_id", a.script_id)
      .optional("script_ref", a.script_ref)
      .optional("skill_manifest", a.skill_manifest)
      .optional("skill_md", a.skill_md)
      .optional("snapshot_id", a.snapshot_id)
      .optional("source_dir_ref", a.source_dir_ref)
      .optional("target_name", a.target_name)
      .optional("template", a.template_name)
      .optional("timeout_sec", a.timeout_sec);
  if (in.ok() && !has_action) in.fail_with(json_missing_field("action"));
  return in.finish(std::move(a));
}

std::optional<std::string> non_empty_trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace halvet
