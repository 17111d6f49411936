/*
 * Puts an office builder script through the python run gate before it starts. It resolves the
 * session root, attaches the session's provenance records to the builder and to the modules it can
 * import, classifies trust from that input, and returns whatever the gate answers.
 */
#include "tools/office/office_builder_gate.h"

#include "infra/files.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "tools/python/run_gate.h"
#include "tools/python/script_trust.h"

namespace halvet {

namespace fs = std::filesystem;

Result<std::optional<Json>> approve_office_builder(const RuntimeCallContext& context, LiveSessionRuntime& session,
                                                   const OfficeBuilderRun& run, std::stop_token stop) {
  std::error_code ec;
  const fs::path root = fs::canonical(session.folder, ec);
  if (ec) return fail("session root: " + os_error_text(ec));
  std::optional<SessionScriptProvenanceRecord> provenance =
      lookup_script_provenance(session, path_to_string_lossy(run.builder));
  // False both when the session has no record of the script and when the recorded hash differs
  // from the checked one. Computed before the record is moved into the input below.
  const bool hash_matches = provenance && provenance->content_sha256 == run.sha256;
  LocalModules modules = run.modules;
  for (LocalModule& module : modules.sources)
    module.provenance = lookup_script_provenance(session, path_to_string_lossy(module.path));
  const ScriptTrustInput input{
      .session_root = root,
      .skill_root = std::nullopt,
      .skill_workspace_root = std::nullopt,
      .script_ref = std::string(trim(run.builder_ref)),
      .cwd_ref = std::string(trim(run.workspace_ref)),
      .script_path = run.builder,
      .cwd_path = run.workspace,
      .allowed_roots = {root},
      .skill_source = std::nullopt,
      .provenance = std::move(provenance),
      .skill_run = false,
      .hash_matches = hash_matches,
      .modules = std::move(modules),
  };
  // The module paths are taken from the input, because the local list was moved into it.
  return approve_python_run(context, concat(context.tool_call_id, "::office::run_builder"),
                            classify_script_trust(input), run.builder, local_module_paths(input.modules),
                            /*writes=*/nullptr, std::move(stop));
}

}  // namespace halvet
