#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

namespace {

// A structured run_script argument: a flag, a literal, or a path handle with its intent.
Json structured_script_argument() {
  Json p = Json::object();
  p["flag"] = described("string", "Optional CLI flag, e.g. --input or --output.");
  p["value_kind"] = choice({"literal", "path", "flag"},
                           "literal passes value_ref unchanged, path passes a handle path with optional path_intent, "
                           "flag passes a flag with no value.");
  p["value_ref"] = described("string",
                             "Argument value. Required for value_kind=literal or value_kind=path. May be a path "
                             "handle for value_kind=path.");
  p["path_intent"] = choice({"read", "write"},
                            "Optional for value_kind=path. Use read for inputs and write for outputs/workspaces when "
                            "the flag name is ambiguous.");
  Json out = closed_object(std::move(p), {"value_kind"});
  Json rules = Json::array();
  rules.push_back(when_one_of("value_kind", {"literal", "path"}, requiring({"value_ref"})));
  rules.push_back(when_const("value_kind", "flag", requiring({"flag"})));
  out["allOf"] = std::move(rules);
  return out;
}

Json file_patch_item() {
  Json p = Json::object();
  p["path"] = typed("string");
  p["content"] = typed("string");
  p["source_ref"] = described("string",
                              "Optional handle reference to a staged text file, for example "
                              "@session/skill-build/references/guide.md. Do not provide together with content.");
  return closed_object(std::move(p), {"path"});
}

Json edit_item() {
  Json p = Json::object();
  p["path"] = described("string", "Relative file path, e.g. SKILL.md or scripts/main.py");
  p["op"] = choice({"append", "replace", "append_to_section"});
  p["content"] = described("string", "Required for append and append_to_section.");
  p["old_string"] = described("string", "Required for replace; must match exactly once in the file.");
  p["new_string"] = described("string", "Replacement text for replace (defaults to empty).");
  p["section"] = described("string",
                           "Required for append_to_section; Markdown heading text such as '## Instructions'.");
  return closed_object(std::move(p), {"path", "op"});
}

}  // namespace

// The whole life of a skill: list, load, resources, scripts, authoring, packages,
// lifecycle and snapshot history.
ToolDefinition skills_tool() {
  Json p = Json::object();
  p["action"] = choice(
      {"list", "load", "read_resource", "materialize_resource", "run_script", "export", "create", "update",
       "preview_install", "repair_package", "install", "disable", "enable", "delete", "history", "restore"},
      "Skill lifecycle action. load returns the full SKILL.md and registers stable named handles. read_resource "
      "reads one loaded skill resource by resource_id. materialize_resource copies a loaded skill asset/template into "
      "a writable destination. create/update return authoring_guidance (SKILL.md spec, manifest spec, scripting best "
      "practices) and validation (structural check) automatically. Every update auto-snapshots the prior skill "
      "state; use history to list snapshots and restore to roll back.");
  p["name"] =
      described("string", "Skill name (required for load/run_script/export/create/update/disable/enable/delete)");
  p["template"] = choice({"basic", "python"}, "Template type for create (default: basic)");
  p["description"] = described("string", "Optional skill description for create");
  p["from_official"] = described(
      "string", "Optional for create. Clone from an official skill into user skill `name` before applying mutation.");
  p["fork_name"] = described("string", "Optional for update official flow. Target user-skill name after fork.");
  p["change_scope"] = string_array("Structured list of requested changes for official-skill fork/update.");
  p["skill_md"] = described("string",
                            "Optional full replacement for SKILL.md frontmatter+body. Frontmatter should include "
                            "name/description; create will auto-fill missing description and return warning.");
  p["skill_manifest"] = described(
      "object",
      "Optional machine-readable skill manifest written to skill.manifest.json. Supports runtime.python_version, "
      "runtime.dependencies, runtime.isolated_env, credentials, mcp_dependencies, tests, and outputs. "
      "runtime.dependencies should be single-line Python requirement entries; omit runtime when the skill has no "
      "Python runtime needs, and keep runtime.isolated_env=false unless concrete Python dependencies require "
      "isolation. tests must be an array of test-name strings (e.g. [\"cli\", \"basic_flow\"]), not objects.");
  p["resource_id"] = described("string",
                               "Required for read_resource and materialize_resource. Use the resource_id from "
                               "skills.load or registry resources, such as <skill>:reference:guide.md or "
                               "<skill>:asset:report_template.md.");
  p["dest_ref"] = described("string",
                            "Required for materialize_resource. Writable destination handle such as "
                            "@skillws:<name>/report.md or @session/outputs/template.md.");
  p["script_id"] = described("string",
                             "Preferred for run_script. Stable id from skills.load or registry runnable_scripts; use "
                             "this instead of guessing bundled script filenames.");
  p["script_ref"] = described(
      "string",
      "Optional for run_script when script_id is provided or the skill exposes exactly one runnable script. Use a "
      "bundled script handle from skills.load, such as @skillfs:<name>/scripts/tool.mjs or scripts/tool.mjs. "
      "run_script resolves the target skill by name, keeps source read-only, and executes it from a writable "
      "cwd_ref.");
  Json argument_forms = Json::array();
  argument_forms.push_back(typed("string"));
  argument_forms.push_back(structured_script_argument());
  Json argument = Json::object();
  argument["oneOf"] = std::move(argument_forms);
  p["args"] = described(
      "array",
      "Optional argv for run_script after the script path. Prefer structured argument objects when passing path "
      "handles so read/write intent is explicit. Use only argv/subcommands documented by the selected script; if a "
      "setup step names another CLI, call that CLI with the appropriate tool instead. Path-handle argv values such as "
      "@session/... or @skillws:<name>/... are resolved to filesystem paths before the child process starts.");
  p["args"]["items"] = std::move(argument);
  p["cwd_ref"] = described("string",
                           "Optional writable cwd for run_script. Defaults to @skillws:<name>, so bundled source "
                           "scripts run without writing into read-only @skillfs:<name>.");
  p["output_refs"] = string_array(
      "Optional writable output handles expected from run_script. These handles are published in the result; "
      "scripts still need args/env support to write the files.");
  p["timeout_sec"] = described(
      "number", "Optional timeout for run_script foreground execution. Defaults to exec/python tool defaults.");
  p["source_dir_ref"] = described(
      "string",
      "Optional handle to a staged skill directory. For create/update, Halvet imports UTF-8 text files from "
      "SKILL.md, skill.manifest.json, references/**, scripts/**, and assets/**; binary assets are not imported there "
      "and should use asset_upload_dir plus upload/copy flows. For preview_install/install, source_dir_ref may point "
      "to a staged skill directory from @session/... and Halvet will validate/import the full directory, including "
      "binary assets, through the package install pipeline.");
  p["files"] = described(
      "array",
      "Optional text file patches under references/**, scripts/**, assets/**. Each item may provide inline content or "
      "a source_ref handle to an existing text file. Prefer array input; JSON-string array is also accepted for "
      "compatibility. For many files, stage them under @session/... and pass source_dir_ref.");
  p["files"]["items"] = file_patch_item();
  p["remove_paths"] = string_array(
      "Optional relative paths to remove (SKILL.md, references/**, scripts/**, assets/**). Prefer array input; "
      "JSON-string array is also accepted for compatibility.");
  p["edits"] = described(
      "array",
      "Optional non-destructive edits to existing files (update only). Each edit modifies a file in place without "
      "rewriting the whole file, so prefer this over skill_md/files when you only need to add or change part of a "
      "file. The target file must already exist. op=append adds content to the end; op=replace swaps a unique "
      "old_string for new_string; op=append_to_section appends content to the end of the named Markdown section "
      "(e.g. '## Instructions').");
  p["edits"]["items"] = edit_item();
  p["reason"] = described("string", "Optional reason for disable");
  p["package_ref"] = described("string",
                               "Required for repair_package, and one of package_ref/source_dir_ref for "
                               "preview_install/install. Use @package, an @upload:* handle, or a local absolute path "
                               "for a .skill/.zip package.");
  p["target_name"] = described(
      "string", "Optional install target name for preview_install/install. Defaults to the package frontmatter name.");
  p["replace_existing"] = described(
      "boolean", "Optional for install. When true, replace an existing user skill with the same target name.");
  p["snapshot_id"] = described("string",
                               "Optional for restore. Snapshot id from skills action='history' (e.g. "
                               "20260615123045__update). Omit to restore the most recent snapshot.");

  Json schema = closed_object(std::move(p), {"action"});
  Json rules = Json::array();
  rules.push_back(when_const("action", "run_script", requiring({"name"})));
  schema["allOf"] = std::move(rules);

  return tool("skills",
              "Lifecycle management for official and user workflow skills. Use read_resource for bundled text "
              "resources exposed by skills.load, materialize_resource for bundled assets/templates that must become "
              "writable session files, and run_script for bundled scripts. Explicit user-requested mutations execute "
              "directly; for multi-file edits prefer staged @session handles over giant inline payloads. create and "
              "update automatically return authoring_guidance (SKILL.md spec, manifest spec, scripting best "
              "practices) and a validation result — no need to load skill-creator first.",
              std::move(schema));
}

}  // namespace halvet::catalogue
