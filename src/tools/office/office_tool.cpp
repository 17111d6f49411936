/*
 * Carries out the five office actions, from planning a workspace folder to handing over the
 * finished file. run_office_tool reads the arguments, resolves the kind and passes control to one
 * function per action. The actions share no memory: what links them is the workspace on disk,
 * where the builder is written, the scripts leave their outputs and finalize reads the manifest in
 * qa/. The three actions that work on a file start with run_office_ref_gate. The usual order is
 * plan_workspace, check_runtime, run_builder, render_inspect, finalize, with a return to
 * run_builder when QA fails.
 */
#include "tools/office/office_tool.h"

#include <sys/stat.h>

#include <system_error>

#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "tools/office/office_checks.h"
#include "tools/office/office_common.h"
#include "tools/office/office_runtime.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// The arguments as sent, untrimmed. The actions that need refs do not take them from here: they
// pass the raw JSON to run_office_ref_gate, which hands back trimmed refs and resolved paths.
struct OfficeToolArgs {
  std::string action;
  std::string artifact_type;
  std::optional<std::string> task_slug;
  std::optional<std::string> title;
  std::optional<std::string> workspace_ref;
  std::optional<std::string> builder_ref;
  std::optional<std::string> final_ref;
  // render_inspect only echoes this back as requested_manifest_ref; the manifest it checks is at
  // the fixed place qa/inspect-manifest.json.
  std::optional<std::string> qa_manifest_ref;
};

Result<OfficeToolArgs> read_office_args(const Json& arguments) {
  OfficeToolArgs a;
  JsonObjectReader in(arguments, "struct OfficeToolArgs");
  in.required("action", a.action)
      .required("artifact_type", a.artifact_type)
      .optional("task_slug", a.task_slug)
      .optional("title", a.title)
      .optional("workspace_ref", a.workspace_ref)
      .optional("builder_ref", a.builder_ref)
      .optional("final_ref", a.final_ref)
      .optional("qa_manifest_ref", a.qa_manifest_ref);
  return in.finish(std::move(a));
}

// The leading keys shared by the results of all five actions. artifact_type holds the extension,
// such as docx, not the caller's spelling, and workspace_ref is null when absent so that the key
// is present either way.
Json base_result(std::string_view status, OfficeKind kind, const std::optional<std::string>& workspace_ref) {
  const OfficeKindInfo& info = office_kind_info(kind);
  Json out = Json::object();
  out["status"] = std::string(status);
  out["artifact_type"] = std::string(info.extension);
  out["skill"] = std::string(info.skill);
  out["workspace_ref"] = workspace_ref ? Json(*workspace_ref) : Json(nullptr);
  return out;
}

Json office_qa_gates(OfficeKind kind) {
  switch (kind) {
    case OfficeKind::document:
      return {"load_skill", "write_builder", "export_native_office", "render_png", "inspect_visual_layout",
              "repair_builder_and_rerun"};
    case OfficeKind::presentation:
      return {"load_skill", "write_builder", "export_native_office", "render_png", "layout_json",
              "contact_sheet", "inspect_visual_layout", "repair_builder_and_rerun"};
    case OfficeKind::spreadsheet:
      return {"load_skill", "write_builder", "export_native_office", "inspect_ranges", "formula_error_scan",
              "render_sheets", "repair_builder_and_rerun"};
  }
  return Json::array();
}

// Creates each folder with its parents; the first failure names the folder and the error.
std::optional<std::pair<fs::path, std::string>> create_folders(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (Status s = create_dir_all(folder); !s) return std::pair{folder, s.error()};
    // A separate test of the result, so that a path which is there but is not a directory counts
    // as a failure.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::pair{folder, std::string("File exists")};
  }
  return std::nullopt;
}

// Creates the workspace folders and returns the refs and instructions for the later actions. A
// document titled "Q3 Report" gets the slug q3-report, the folder outputs/documents/q3-report and
// the final ref @session/outputs/documents/q3-report/final/q3-report.docx. The same slug and kind
// lead to the same folder again. A failure here is plain text, since no error context is passed
// in.
Result<Json> plan_workspace(const fs::path& session, const OfficeToolArgs& args, OfficeKind kind) {
  const OfficeKindInfo& info = office_kind_info(kind);
  const std::string slug = office_task_slug(args.task_slug, args.title);
  const std::string rel = "outputs/" + std::string(info.type_folder) + "/" + slug;
  const fs::path workspace = session / rel;
  // One list feeds both the folders on disk and the dirs object, so the two agree. run_builder,
  // render_inspect and workspace_env spell out the folder names they use themselves; a rename has
  // to reach them too.
  static constexpr std::array<std::string_view, 6> kFolders = {"scratch", "builder", "preview",
                                                               "layout",  "qa",      "final"};
  std::vector<fs::path> folders;
  for (std::string_view f : kFolders) folders.push_back(workspace / std::string(f));
  if (auto failure = create_folders(folders))
    return fail("Failed to create Office workflow directory: " + failure->second);
  const std::string ref = "@session/" + rel;
  Json plan = base_result("planned", kind, ref);
  Json dirs = Json::object();
  for (std::string_view f : kFolders) dirs[std::string(f)] = ref + "/" + std::string(f);
  plan["dirs"] = dirs;
  plan["builder"] = Json{{"default_ref", ref + "/builder/" + std::string(info.builder_file)},
                         {"mutation_rule",
                          "Edit the builder, then rerun build -> export -> render/inspect. Do not hand-edit the "
                          "generated final Office file."}};
  // Only the requirements, without paths: the runtime folder has not been looked up at this point,
  // so a plan succeeds even when no runtime is installed.
  Json runtime = office_runtime_requirements(kind);
  runtime["source"] = "office_runtime_oss";
  runtime["selection_rule"] =
      "Use Halvet Desktop's bundled open-source Office runtime. Do not use Codex artifact-tool, system-global "
      "package installs, or manually patched final files.";
  plan["runtime"] = runtime;
  plan["qa"] = Json{{"gates", office_qa_gates(kind)},
                    {"output_dirs", {{"preview", ref + "/preview"}, {"layout", ref + "/layout"}, {"qa", ref + "/qa"}}},
                    {"repair_rule",
                     "If any QA gate fails, edit the deterministic builder and rerun the full build/export/render or "
                     "inspect loop."}};
  plan["final"] = Json{{"default_ref", ref + "/final/" + slug + "." + std::string(info.extension)},
                       {"deliverable_rule",
                        "Only files under final/ should be linked in the final user response unless QA intermediates "
                        "are requested."}};
  plan["qa_gates"] = office_qa_gates(kind);
  plan["next_steps"] = Json{
      "Load the " + std::string(info.skill) + " skill and follow its SKILL.md contract.",
      "Call runtime action=\"apply_sync\" with runtime.setup_tool before check_runtime or run_builder so managed "
      "Python and Office packages are available.",
      "Write the deterministic builder at builder.default_ref.",
      "Run the builder with Halvet Desktop's bundled OSS Office runtime.",
      "Render or inspect QA outputs into preview/, layout/, and qa/.",
      "If QA fails, modify the builder and rerun before final delivery."};
  // Index 3 is the run step in the list above, so the note lands between writing the builder and
  // running it. Adding or removing one of the first three steps means changing the offset.
  if (kind == OfficeKind::presentation) {
    // python-pptx is optional: a builder without it writes the package parts itself.
    plan["next_steps"].insert(plan["next_steps"].begin() + 3,
                              "If `import pptx` fails (check_runtime lists it in optional_missing), write the .pptx "
                              "package with zipfile and lxml: [Content_Types].xml, _rels/.rels, ppt/presentation.xml "
                              "with its slide master, layout and theme, and one ppt/slides/slideN.xml per slide.");
  }
  return plan;
}

// Imports each module named before "--optional" and fails naming those that would not
// import; the optional ones after it that would not import are listed on standard output.
constexpr std::string_view kImportProbe =
    "import importlib,json,sys\n"
    "missing=[]\n"
    "optional=[]\n"
    "found=missing\n"
    "for name in sys.argv[1:]:\n"
    "    if name=='--optional':\n"
    "        found=optional\n"
    "        continue\n"
    "    try:\n"
    "        importlib.import_module(name)\n"
    "    except Exception as exc:\n"
    "        found.append({\"module\":name,\"error\":type(exc).__name__+\": \"+str(exc)})\n"
    "if missing:\n"
    "    sys.stderr.write(json.dumps({\"missing\":missing})+\"\\n\")\n"
    "    sys.exit(1)\n"
    "sys.stdout.write(json.dumps({\"optional_missing\":[m[\"module\"] for m in optional]})+\"\\n\")\n";

// The optional modules the probe found missing; none when its output does not say.
Json probe_optional_missing(std::string_view stdout_bytes) {
  Json out = Json::array();
  const Result<Json> parsed = parse_json_lenient(trim(stdout_bytes));
  if (!parsed || !parsed->is_object()) return out;
  const Json* listed = json_member(*parsed, "optional_missing");
  if (!listed || !listed->is_array()) return out;
  for (const Json& module : *listed)
    if (module.is_string()) out.push_back(module);
  return out;
}

// Proves that the chosen interpreter can import the kind's modules by running the probe in it. No
// workspace is needed: the ref is neither trimmed nor resolved, only copied into the payloads and
// the result. Missing optional modules do not fail the check; they come back in optional_missing.
Result<Json> check_runtime(const std::optional<fs::path>& resource_dir, const fs::path& session,
                           const OfficeToolArgs& args, OfficeErrorContext ctx, std::stop_token stop) {
  ctx.workspace_ref = args.workspace_ref;
  auto location = resolve_office_runtime(resource_dir, ctx);
  if (!location) return fail(location.error());
  auto python = resolve_office_python(session, ctx);
  if (!python) return fail(python.error());
  OfficeCommand probe;
  // With -c Python puts "-c" itself in sys.argv[0], so the probe reads names from index 1. For a
  // document the names are docx, lxml, --optional, pdf2image.
  probe.argv = {python->path.string(), "-c", std::string(kImportProbe)};
  for (std::string& module : office_python_imports(ctx.kind)) probe.argv.push_back(std::move(module));
  probe.argv.push_back("--optional");
  for (std::string& module : office_optional_python_imports(ctx.kind)) probe.argv.push_back(std::move(module));
  const std::string checked = office_path_text(python->path);
  auto output = run_office_runtime(probe, ctx, checked, stop);
  if (!output) return fail(output.error());
  // An empty exit code, left by a death by signal, also compares unequal to 0 and takes this
  // branch.
  if (output->exit_code != 0)
    return fail(office_error_payload(
        ctx, "OFFICE_OSS_DEPENDENCY_MISSING", checked,
        "Managed Python is missing Office dependencies. stderr: " + office_output_text(output->stderr_bytes, 1200),
        "Run runtime.apply_sync with the plan runtime.setup_tool before check_runtime, run_builder, or "
        "render_inspect."));
  Json result = base_result("runtime_ready", ctx.kind, args.workspace_ref);
  result["runtime"] = office_runtime_profile(*location, ctx.kind);
  result["python"] = describe_office_python(*python);
  result["optional_missing"] = probe_optional_missing(output->stdout_bytes);
  result["next_steps"] = Json{
      "If this check fails in another session, call runtime action=\"apply_sync\" with the plan runtime.setup_tool "
      "first.",
      "Write or update the deterministic builder under builder/.",
      "Call office action=\"run_builder\" with builder_ref and workspace_ref.",
      "Call office action=\"render_inspect\" after the final native Office file exists.",
      "Call office action=\"finalize\" only after QA has passed."};
  return result;
}

// The variables both scripts get. run_builder adds the builder's path and hash and the final
// folder, render_inspect adds the path of the final file; since each call returns a new map, these
// additions stay apart.
std::map<std::string, std::string> workspace_env(const fs::path& workspace, OfficeKind kind) {
  return {{"OFFICE_WORKSPACE_DIR", workspace.string()},
          {"OFFICE_QA_DIR", (workspace / "qa").string()},
          {"OFFICE_PREVIEW_DIR", (workspace / "preview").string()},
          {"OFFICE_LAYOUT_DIR", (workspace / "layout").string()},
          {"OFFICE_ARTIFACT_TYPE", std::string(office_kind_info(kind).extension)}};
}

// The builder's check and the hash it had then; the error payload of one that cannot be read.
Result<OfficeBuilderRun> builder_run_of(const OfficeGate& gate, const OfficeErrorContext& ctx) {
  std::error_code ec;
  OfficeBuilderRun run;
  run.builder = fs::canonical(gate.file, ec);
  // Skipped after a failure, because a successful second call would clear ec and lose the first
  // error.
  if (!ec) run.workspace = fs::canonical(gate.workspace, ec);
  auto hash = ec ? Result<std::string>(fail(os_error_text(ec))) : sha256_file_hex(run.builder);
  if (!hash)
    return fail(office_error_payload(ctx, "OFFICE_BUILDER_FAILED", office_path_text(gate.file),
                                     "Failed to read the builder: " + hash.error(), "Rewrite the builder file."));
  run.builder_ref = gate.file_ref;
  run.workspace_ref = gate.workspace_ref;
  run.sha256 = std::move(*hash);
  // Records the modules beside the builder for check_builder_unchanged, since editing a helper
  // changes what runs just as editing the builder does.
  run.modules = scan_local_modules(run.builder.parent_path(), run.builder, nullptr);
  return run;
}

// The builder (and what it imports from its folder) as it was approved, checked just before
// it starts.
Status check_builder_unchanged(const OfficeBuilderRun& run, const OfficeErrorContext& ctx) {
  auto now = sha256_file_hex(run.builder);
  std::optional<std::string> changed;
  // A builder that can no longer be read counts as changed. The modules are compared only when the
  // builder itself matches, so the payload names one path, the builder's first.
  if (!now || *now != run.sha256) changed = path_to_string_lossy(run.builder);
  if (!changed) changed = local_modules_changed(run.modules, run.builder.parent_path(), run.builder);
  if (!changed) return ok();
  return fail(office_error_payload(ctx, "OFFICE_BUILDER_CHANGED", *changed,
                                   "The builder or a module beside it changed after it was checked.",
                                   "Call run_builder again."));
}

// Runs the builder through the runtime's own script once it has been approved. The order matters:
// refs, file, runtime and interpreter are checked first, so nobody is asked to approve a run that
// these checks would refuse; the builder is hashed before approval and compared after it, so an
// edit made while the approval was pending stops the run.
Result<Json> run_builder(const std::optional<fs::path>& resource_dir, const fs::path& session, const Json& raw,
                         OfficeErrorContext ctx, std::stop_token stop, const OfficeBuilderGate& builder_gate) {
  auto gate = run_office_ref_gate(session, raw, ctx);
  if (!gate) return fail(gate.error());
  if (auto s = check_builder_file(gate->file, ctx); !s) return fail(s.error());
  auto location = resolve_office_runtime(resource_dir, ctx);
  if (!location) return fail(location.error());
  auto python = resolve_office_python(session, ctx);
  if (!python) return fail(python.error());
  if (auto failure = create_folders({gate->workspace / "qa", gate->workspace / "final", gate->workspace / "preview",
                                     gate->workspace / "layout"}))
    return fail(office_error_payload(ctx, "OFFICE_BUILDER_FAILED", office_path_text(failure->first),
                                     "Failed to prepare Office workspace directory: " + failure->second,
                                     "Check workspace permissions and rerun run_builder."));
  auto checked = builder_run_of(*gate, ctx);
  if (!checked) return fail(checked.error());
  // A caller that supplies no gate gets an error here; running without approval is not an option.
  if (!builder_gate)
    return fail(office_error_payload(ctx, "OFFICE_BUILDER_APPROVAL_UNAVAILABLE", office_path_text(gate->file),
                                     "run_builder needs the session's approval to run the builder.",
                                     "Call run_builder from a chat session."));
  // The gate has three outcomes. A failed Result is passed on as the error, a Json inside the
  // optional becomes the answer of this action without the builder running, and an empty optional
  // means go ahead.
  auto approval = builder_gate(*checked, stop);
  if (!approval) return fail(approval.error());
  if (*approval) return std::move(**approval);
  if (Status same = check_builder_unchanged(*checked, ctx); !same) return fail(same.error());
  OfficeCommand command;
  // The script started is the runtime's run_builder.py, not the builder itself, whose path and
  // hash travel in the environment variables set below.
  command.argv = {python->path.string(), location->run_builder.string()};
  command.cwd = gate->workspace;
  command.env = workspace_env(gate->workspace, ctx.kind);
  command.env["OFFICE_BUILDER_PATH"] = gate->file.string();
  command.env["OFFICE_BUILDER_SHA256"] = checked->sha256;
  command.env["OFFICE_FINAL_DIR"] = (gate->workspace / "final").string();
  auto output = run_office_runtime(command, ctx, office_path_text(location->run_builder), stop);
  if (!output) return fail(output.error());
  if (output->exit_code != 0) {
    const std::string err = sanitize_utf8(output->stderr_bytes);
    // Both names are needed, since ModuleNotFoundError does not contain the text ImportError. A
    // match changes the code, and turns the hint from editing the builder to installing packages.
    const bool missing = err.find("ModuleNotFoundError") != std::string::npos ||
                         err.find("ImportError") != std::string::npos;
    return fail(office_error_payload(
        ctx, missing ? "OFFICE_OSS_DEPENDENCY_MISSING" : "OFFICE_BUILDER_FAILED", office_path_text(gate->file),
        "Builder exited with status " + office_exit_status_text(output->exit_code) +
            ". stderr: " + truncate_office_text(err, 1200),
        missing ? "Run runtime.apply_sync for the session with the Office dependencies, or set "
                  "HALVET_OFFICE_OSS_PYTHON to a Python that has the required packages."
                : "Edit the builder and rerun run_builder; do not patch generated final files manually."));
  }
  Json result = base_result("builder_succeeded", ctx.kind, gate->workspace_ref);
  result["builder"] = Json{{"ref", gate->file_ref}};
  result["runtime"] = office_runtime_profile(*location, ctx.kind);
  result["python"] = describe_office_python(*python);
  result["build"] = Json{{"manifest_ref", join_office_ref(gate->workspace_ref, {"qa", "build-manifest.json"})},
                         {"stdout", office_output_text(output->stdout_bytes, 2000)},
                         {"stderr", office_output_text(output->stderr_bytes, 2000)}};
  result["next_steps"] = Json{"Call office action=\"render_inspect\" for the generated final Office file.",
                              "If QA fails, edit the builder and rerun run_builder."};
  return result;
}

// Runs the inspection script on the final file and accepts its answer only with a manifest that
// passes check_qa_manifest. args serves the echoed manifest ref; the refs that matter come from
// raw through the gate.
Result<Json> render_inspect(const std::optional<fs::path>& resource_dir, const fs::path& session,
                            const OfficeToolArgs& args, const Json& raw, OfficeErrorContext ctx,
                            std::stop_token stop) {
  auto gate = run_office_ref_gate(session, raw, ctx);
  if (!gate) return fail(gate.error());
  if (auto s = check_final_file(gate->file, gate->file_ref, ctx); !s) return fail(s.error());
  auto location = resolve_office_runtime(resource_dir, ctx);
  if (!location) return fail(location.error());
  auto python = resolve_office_python(session, ctx);
  if (!python) return fail(python.error());
  if (auto failure = create_folders({gate->workspace / "qa", gate->workspace / "preview", gate->workspace / "layout"}))
    return fail(office_error_payload(ctx, "OFFICE_INSPECT_FAILED", office_path_text(failure->first),
                                     "Failed to prepare QA directory: " + failure->second,
                                     "Check workspace permissions and rerun render_inspect."));
  OfficeCommand command;
  command.argv = {python->path.string(), location->render_inspect.string()};
  command.cwd = gate->workspace;
  command.env = workspace_env(gate->workspace, ctx.kind);
  command.env["OFFICE_FINAL_PATH"] = gate->file.string();
  auto output = run_office_runtime(command, ctx, office_path_text(location->render_inspect), stop);
  if (!output) return fail(output.error());
  const fs::path manifest = gate->workspace / "qa" / "inspect-manifest.json";
  if (output->exit_code != 0) {
    const std::string summary = summarize_qa_manifest(manifest).value_or("Inspect manifest was not written.");
    return fail(office_error_payload(ctx, "OFFICE_INSPECT_FAILED", office_path_text(gate->file),
                                     "Inspect exited with status " + office_exit_status_text(output->exit_code) +
                                         ". stderr: " + office_output_text(output->stderr_bytes, 1200) +
                                         " manifest: " + summary,
                                     "Fix the builder output or runtime dependencies, then rerun render_inspect."));
  }
  // An exit code of 0 is not enough: the manifest has to pass its check against this final file
  // too.
  auto doc = check_qa_manifest(manifest, gate->file, ctx);
  if (!doc) return fail(doc.error());
  Json result = base_result("qa_succeeded", ctx.kind, gate->workspace_ref);
  result["final"] = Json{{"ref", gate->file_ref}};
  result["runtime"] = office_runtime_profile(*location, ctx.kind);
  result["python"] = describe_office_python(*python);
  Json qa = Json::object();
  qa["manifest_ref"] = join_office_ref(gate->workspace_ref, {"qa", "inspect-manifest.json"});
  qa["manifest"] = std::move(*doc);
  qa["requested_manifest_ref"] = args.qa_manifest_ref ? Json(*args.qa_manifest_ref) : Json(nullptr);
  qa["layout_ref"] = join_office_ref(gate->workspace_ref, {"layout", "inspect-layout.json"});
  qa["preview_ref"] = join_office_ref(gate->workspace_ref, {"preview"});
  qa["stdout"] = office_output_text(output->stdout_bytes, 2000);
  qa["stderr"] = office_output_text(output->stderr_bytes, 2000);
  result["qa"] = std::move(qa);
  result["next_steps"] = Json{"Review QA manifest and preview/layout outputs.",
                              "If QA is acceptable, call office action=\"finalize\"."};
  return result;
}

// Starts no process, so it takes neither a resource folder nor a stop token. It repeats the file
// check, looks into the package itself and then relies on the manifest in qa/, so render_inspect
// has to come first.
Result<Json> finalize(const fs::path& session, const Json& raw, OfficeErrorContext ctx) {
  auto gate = run_office_ref_gate(session, raw, ctx);
  if (!gate) return fail(gate.error());
  if (auto s = check_final_file(gate->file, gate->file_ref, ctx); !s) return fail(s.error());
  // Findings that do not stop delivery; the key appears in the result only when there is at least
  // one.
  std::vector<std::string> warnings;
  if (auto s = check_ooxml_package(gate->file, ctx, &warnings); !s) return fail(s.error());
  auto doc = check_qa_manifest(gate->workspace / "qa" / "inspect-manifest.json", gate->file, ctx);
  if (!doc) return fail(doc.error());
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(gate->file, ec);
  Json result = base_result("final_ready", ctx.kind, gate->workspace_ref);
  // file_size returns the largest uintmax_t value on error, so 0 is reported instead of that
  // number.
  result["final"] = Json{{"ref", gate->file_ref}, {"size_bytes", ec ? 0 : size}};
  result["deliverable_rule"] = "Return this final ref to the user; do not expose QA intermediates unless requested.";
  if (!warnings.empty()) result["warnings"] = warnings;
  result["qa"] = Json{{"manifest_ref", join_office_ref(gate->workspace_ref, {"qa", "inspect-manifest.json"})},
                      {"manifest", std::move(*doc)}};
  return result;
}

}  // namespace

// Turns a slug or title into a single folder name of lower-case ASCII letters, digits and inner
// hyphens; a blank slug falls back to the title and a blank title to the default. "Q3 Report
// (final)" becomes q3-report-final- in the loop and q3-report-final after trimming.
std::string office_task_slug(const std::optional<std::string>& task_slug, const std::optional<std::string>& title) {
  std::string_view source = "office-artifact";
  if (task_slug && !trim(*task_slug).empty()) source = trim(*task_slug);
  else if (title && !trim(*title).empty()) source = trim(*title);
  std::string slug;
  bool after_word = true;  // a separator opening the text appends one "-"
  // Set once a hyphen has been written and cleared by the next letter or digit, so a run such as a
  // space and a bracket gives one hyphen.
  bool pending = false;
  for (std::size_t i = 0; i < source.size();) {
    const unsigned char c = static_cast<unsigned char>(source[i]);
    std::size_t len = 1;
    // The lead byte of a UTF-8 sequence gives its length, so a whole character counts as one
    // separator: é is C3 A9 and advances by 2. A stray continuation byte advances by 1. "Café 2"
    // becomes caf-2.
    if (c >= 0x80) len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (c < 0x80 && std::isalnum(c)) {
      slug += static_cast<char>(std::tolower(c));
      after_word = true;
      pending = false;
    } else if (after_word && !pending) {
      slug += '-';
      pending = true;
      after_word = false;
    }
    i += len;
  }
  std::size_t b = slug.find_first_not_of('-');
  // Text without an ASCII letter or digit, such as "!!!", leaves only hyphens and takes the
  // default name. Past this point find_last_not_of has something to find.
  if (b == std::string::npos) return "office-artifact";
  std::size_t e = slug.find_last_not_of('-');
  return slug.substr(b, e - b + 1);
}

// The kind is resolved before the action is compared, so a bad artifact_type is reported even with
// an unknown action. These first two failures are passed on as they come, because the error
// context needs the kind.
Result<Json> run_office_tool(const std::optional<fs::path>& resource_dir, const fs::path& session_folder,
                             const Json& arguments, std::stop_token stop, const OfficeBuilderGate& builder_gate) {
  auto args = read_office_args(arguments);
  if (!args) return fail(args.error());
  auto kind = resolve_office_kind(args->artifact_type);
  if (!kind) return fail(kind.error());
  // The action is trimmed but its case is kept: " finalize " matches, "Finalize" does not. The
  // workspace ref starts out empty, and the gate or the action fills it in.
  OfficeErrorContext ctx{std::string(trim(args->action)), *kind, std::nullopt};
  if (ctx.action == "plan_workspace") return plan_workspace(session_folder, *args, *kind);
  if (ctx.action == "check_runtime") return check_runtime(resource_dir, session_folder, *args, ctx, stop);
  if (ctx.action == "run_builder") return run_builder(resource_dir, session_folder, arguments, ctx, stop, builder_gate);
  if (ctx.action == "render_inspect")
    return render_inspect(resource_dir, session_folder, *args, arguments, ctx, stop);
  if (ctx.action == "finalize") return finalize(session_folder, arguments, ctx);
  ctx.workspace_ref = args->workspace_ref;
  return fail(office_error_payload(ctx, "OFFICE_ACTION_UNSUPPORTED", std::nullopt, "Unsupported office action.",
                                   "Use action=plan_workspace, check_runtime, run_builder, render_inspect, or "
                                   "finalize."));
}

}  // namespace halvet
