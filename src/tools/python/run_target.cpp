/*
 * Turns the script and working-folder handles into a checked PythonRunTarget, then reshapes it
 * into the trust check's input. The order follows what each step needs: skill handles are
 * registered before handles are resolved, the canonical script picks the scope, the scope picks
 * the default working folder, and both canonical paths are then tested against the scope's roots.
 * Provenance, hash and module scan come last, for a script that passed those tests. The live
 * session runtime is the shared state: handles are registered in it and resolved through it.
 */
#include "tools/python/run_target.h"

#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/text.h"
#include "infra/tool_result/tool_error.h"
#include "runtime/app_paths.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kScopeViolation = "PATH_HANDLE_SCOPE_VIOLATION";

std::string missing_script_hint(std::string_view script_ref) {
  // The trailing slash keeps both old-style prefixes apart from the current handles:
  // @skillfs:pdf/scripts/a.py matches neither and gets the general hint.
  if (script_ref.size() >= 17 && script_ref.starts_with("@skill_workspace/")) {
    return "Use @skillws:<name>/... for writable loaded-skill files. Bundled skill scripts live under "
           "@skillfs:<name>/scripts/....";
  }
  if (script_ref.size() >= 7 && script_ref.starts_with("@skill/")) {
    return "Use @skillfs:<name>/scripts/... for bundled loaded-skill scripts. @skill/... is not a stable path handle.";
  }
  return "Create the session script first via files.write, or use an existing bundled skill script under "
         "@skillfs:<name>/scripts/... before retrying python.run.";
}

// Runs before handle resolution so that a script_ref or cwd_ref naming this skill can be found.
// Creating the workspace here also lets resolve_python_run_scope find it and add it as a second
// root. A folder that already exists is no error for create_directories.
Status prepare_skill_handles(LiveSessionRuntime& runtime, const SkillScriptContext& skill) {
  std::error_code ec;
  fs::create_directories(skill.workspace_dir, ec);
  if (ec) return fail("Failed to prepare skill workspace: " + os_error_text(ec));
  register_skill_source_handle(runtime, skill.skill_name, skill.entry.dir);
  register_path_handle(runtime, skillws_handle(skill.skill_name),
                       PathHandleEntry{.resolved_path = skill.workspace_dir,
                                       .kind = PathHandleKind::skill_workspace,
                                       .readable = true,
                                       .writable = true,
                                       .expires_with_turn = false});
  return ok();
}

}  // namespace

Result<PythonRunTarget> resolve_python_run_target(LiveSessionRuntime& runtime, std::string_view script_ref_text,
                                                  const std::optional<std::string>& cwd_ref,
                                                  const SkillScriptContext* skill, std::string_view tool_call_id) {
  if (skill) {
    if (Status prepared = prepare_skill_handles(runtime, *skill); !prepared) return fail(std::move(prepared.error()));
  }
  PythonRunTarget target;
  target.script_ref = std::string(trim(script_ref_text));
  const std::string& script_ref = target.script_ref;

  auto script = resolve_path_handle(runtime, script_ref, FsPathIntent::read);
  if (!script) return fail(std::move(script.error()));
  // This test precedes canonical_existing so that a missing file is answered with a payload and a
  // hint instead of bare system error text.
  if (!is_regular_file_followed(*script)) {
    return fail(tool_error_payload(kScopeViolation,
                                   concat("script_ref '", script_ref, "' did not resolve to an existing file"),
                                   missing_script_hint(script_ref), Json{{"script_ref", script_ref}}));
  }
  // From here the real location counts: a link in the session folder that leads elsewhere is
  // judged by its target.
  auto script_path = canonical_existing(*script);
  if (!script_path) return fail("script path: " + script_path.error());
  target.script_path = std::move(*script_path);

  auto scope = resolve_python_run_scope(target.script_path, runtime.folder, skill);
  if (!scope) return fail(std::move(scope.error()));
  target.scope = std::move(*scope);

  const std::optional<std::string> skill_name = skill ? std::optional<std::string>(skill->skill_name) : std::nullopt;
  // Needs the scope first: with no cwd_ref, a script inside the folders of skill pdf gets
  // @skillws:pdf, and a script outside them gets @session even though a skill is loaded.
  target.cwd_ref = default_cwd_ref(cwd_ref, target.scope.skill_scoped, skill_name);
  if (Status form = check_cwd_ref_scope(target.cwd_ref); !form) {
    // The dereference holds because a refusal carries an error text, and cwd_ref_scope_error gives
    // none only without one.
    return fail(*cwd_ref_scope_error(form.error(), target.cwd_ref));
  }
  auto cwd = resolve_path_handle(runtime, target.cwd_ref, FsPathIntent::write);
  if (!cwd) return fail(std::move(cwd.error()));
  std::error_code ec;
  // canonical_existing below needs a folder that exists, so a missing one is created first.
  if (!fs::exists(*cwd, ec)) {
    fs::create_directories(*cwd, ec);
    if (ec) return fail("Failed to create cwd: " + os_error_text(ec));
  }
  if (!fs::is_directory(*cwd, ec)) {
    return fail(tool_error_json(kScopeViolation,
                                concat("cwd_ref '", target.cwd_ref, "' resolved to non-directory '",
                                       path_to_string_lossy(*cwd), "'"),
                                "Point cwd_ref at a writable directory under @session/... or @skillws:<name>/....",
                                Json{{"cwd_ref", target.cwd_ref}}));
  }
  auto cwd_path = canonical_existing(*cwd);
  if (!cwd_path) return fail("cwd path: " + cwd_path.error());
  target.cwd_path = std::move(*cwd_path);

  // A skill-scoped script has already matched a root; this test matters for the session scope,
  // which resolve_python_run_scope returns without looking at where the script lies.
  if (!under_any_root(target.script_path, target.scope.roots)) {
    return fail(tool_error_json(kScopeViolation,
                                concat("script_ref '", script_ref, "' resolved outside allowed roots ('",
                                       path_to_string_lossy(target.script_path), "')"),
                                "Use a session-scoped script handle or a loaded-skill named handle for python.run.",
                                Json{{"script_ref", script_ref}}));
  }
  // Scopes do not mix: the roots of a skill-scoped run are the skill's folders alone, so a working
  // folder outside them is refused although its @session handle passed the form check.
  if (!under_any_root(target.cwd_path, target.scope.roots)) {
    return fail(tool_error_json(kScopeViolation,
                                concat("cwd_ref '", target.cwd_ref, "' resolved outside allowed roots ('",
                                       path_to_string_lossy(target.cwd_path), "')"),
                                "Keep cwd_ref inside the same allowed session/skill scope as the script.",
                                Json{{"cwd_ref", target.cwd_ref}}));
  }

  auto session_root = canonical_existing(runtime.folder);
  if (!session_root) return fail("session root: " + session_root.error());
  target.session_root = std::move(*session_root);
  target.skill_source_root = canonical_skill_source_root(skill);
  target.skill_workspace_root = canonical_skill_workspace_root(skill);
  target.approval_key = concat(tool_call_id, "::python::run::script");
  // The canonical path's text is the lookup key, so the record found belongs to the resolved file,
  // not to the handle or link used to reach it.
  target.provenance = lookup_script_provenance(runtime, path_to_string_lossy(target.script_path));
  auto hash = sha256_file_hex(target.script_path);
  if (!hash) return fail(std::move(hash.error()));
  target.script_sha256 = std::move(*hash);
  target.modules = scan_local_modules(target.script_path.parent_path(), target.script_path, &runtime);
  return target;
}

ScriptTrustInput script_trust_input(const PythonRunTarget& target, const SkillScriptContext* skill) {
  std::optional<ScriptSkillSource> source;
  // An official entry that also has hub set counts as user. Without a skill the source stays none.
  if (skill) source = skill->entry.official && !skill->entry.hub ? ScriptSkillSource::official : ScriptSkillSource::user;
  // hash_matches needs a record: without provenance it is false, whatever the file's hash is.
  return ScriptTrustInput{
      .session_root = target.session_root,
      .skill_root = target.skill_source_root,
      .skill_workspace_root = target.skill_workspace_root,
      .script_ref = target.script_ref,
      .cwd_ref = std::string(trim(target.cwd_ref)),
      .script_path = target.script_path,
      .cwd_path = target.cwd_path,
      .allowed_roots = target.scope.roots,
      .skill_source = source,
      .provenance = target.provenance,
      .skill_run = target.scope.skill_scoped,
      .hash_matches = target.provenance && target.provenance->content_sha256 == target.script_sha256,
      .modules = target.modules,
  };
}

}  // namespace halvet
