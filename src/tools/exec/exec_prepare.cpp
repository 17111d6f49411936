/*
 * Turns the raw parts of an exec request into checked values before a process starts. Path
 * references are parsed and resolved through the session's handles, environment names are held to
 * an allow-list, and the command is looked up on the resulting PATH. The executable lookup
 * therefore takes the canonical working folder and the collected overrides as input, so those two
 * steps come first. Failures return as coded error texts, except in the steps that fall back to
 * the value they were given.
 */
#include "tools/exec/exec_prepare.h"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/host_command_env.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/local_files/handle_reference.h"
#include "runtime/local_files/path_handle_resolver.h"

namespace halvet {

namespace fs = std::filesystem;

Result<ExecPublishedPathHandle> ExecPublishedPathHandle::from_json(const Json& value) {
  ExecPublishedPathHandle h;
  JsonObjectReader in(value, "struct ExecPublishedPathHandle", kPositional);
  in.required("handle", h.handle)
      .required("path", h.path)
      .required("readable", h.readable)
      .required("writable", h.writable)
      .required("kind", h.kind);
  return in.finish(std::move(h));
}

OrderedJson ExecPublishedPathHandle::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["handle"] = handle;
  out["path"] = path;
  out["readable"] = readable;
  out["writable"] = writable;
  out["kind"] = kind;
  return out;
}

std::string path_handle_kind_label(PathHandleKind kind) {
  switch (kind) {
    case PathHandleKind::session: return "session_root";
    case PathHandleKind::skill: return "skill_source";
    // The enumerator's value is used as an index, so the name table has to follow the order of the
    // enumeration.
    default: return std::string(json_detail::enum_names<PathHandleKind>()[static_cast<std::size_t>(kind)]);
  }
}

std::optional<std::string> check_exec_argv_handles(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    const std::string_view trimmed = trim(arg);
    auto parsed = parse_path_handle(trimmed);
    // Text that is not a handle passes, and so does a bare handle without a suffix: "@skill" goes
    // through as a plain argument while "@skill" followed by a path is refused below.
    if (!parsed || !parsed->suffix) continue;
    const std::string_view base = parsed->root;
    if (!ascii_iequals(base, "@skill") && !base.starts_with("@skillfs:")) continue;
    Json refusal = {
        {"action", "run"},
        {"argument", std::string(trimmed)},
        {"code", "EXEC_ARG_HANDLE_UNRESOLVED"},
        {"message",
         "exec args are raw child-process argv and do not resolve skill source handles. Use skills "
         "action='run_script' for bundled skill scripts, or resolve/copy files before passing filesystem paths "
         "to exec."},
        {"retryable", false},
        {"status", "failed"},
        {"success", false},
    };
    return to_json_text(refusal);
  }
  return std::nullopt;
}

Result<ExecWorkingFolder> resolve_exec_working_folder(const LiveSessionRuntime& session,
                                                      const std::optional<std::string>& cwd_ref) {
  std::string reference = cwd_ref ? std::string(trim(*cwd_ref)) : std::string();
  if (reference.empty()) reference = "@session";
  auto parsed = parse_path_handle(reference);
  if (!parsed) return fail(std::move(parsed.error()));
  // The base handle is resolved on its own as well, since its folder becomes cwd_root; a bad base
  // is reported before the full reference is tried.
  auto root = resolve_path_handle(session, parsed->root, FsPathIntent::write);
  if (!root) return fail(std::move(root.error()));
  auto folder = resolve_path_handle(session, reference, FsPathIntent::write);
  if (!folder) return fail(std::move(folder.error()));

  std::error_code ec;
  (void)fs::status(*folder, ec);
  // A missing folder arrives here as an error code and leads to its creation. An existing path
  // that is not a folder gives no error and is caught by the next check.
  if (ec) {
    if (Status made = create_dir_all(*folder); !made)
      return fail("EXEC_CWD_CREATE_FAILED: failed to create cwd '" + folder->string() + "' from '" + reference +
                  "': " + made.error());
  }
  if (!is_directory_followed(*folder))
    return fail("EXEC_CWD_INVALID: '" + folder->string() + "' resolved from '" + reference + "' is not a directory");
  // Canonical paths need an existing target, which is why this follows the creation. Links and
  // ".." are resolved in both paths, so folder and root can be compared on equal terms.
  const fs::path canonical_folder = fs::canonical(*folder, ec);
  if (ec) return fail(os_error_text(ec));
  const fs::path canonical_root = fs::canonical(*root, ec);
  if (ec) return fail(os_error_text(ec));
  return ExecWorkingFolder{reference, sanitize_utf8(canonical_folder.native()), sanitize_utf8(canonical_root.native())};
}

Result<std::vector<ExecPublishedPathHandle>> resolve_exec_output_refs(
    const LiveSessionRuntime& session, const std::optional<std::vector<std::string>>& output_refs) {
  std::vector<ExecPublishedPathHandle> out;
  if (!output_refs) return out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& entry : *output_refs) {
    const std::string_view text = trim(entry);
    if (text.empty()) return fail("EXEC_ARGS_INVALID: output_refs must not contain empty handles");
    // Entries are compared as trimmed text, so "@a/x" and " @a/x " give one handle, while two
    // spellings of the same path remain two.
    if (!seen.emplace(text).second) continue;
    auto parsed = parse_path_handle(text);
    if (!parsed) return fail(std::move(parsed.error()));
    // The path comes from the whole entry, but readable, writable and kind are taken from the base
    // handle, so the base must be registered in the session.
    auto found = session.path_handles.find(std::string(parsed->root));
    if (found == session.path_handles.end())
      return fail("PATH_HANDLE_NOT_FOUND: base handle '" + std::string(parsed->root) + "' not found");
    auto path = resolve_path_handle(session, text, FsPathIntent::write);
    if (!path) return fail(std::move(path.error()));
    out.push_back({std::string(text), sanitize_utf8(path->native()), found->second.readable, found->second.writable,
                   path_handle_kind_label(found->second.kind)});
  }
  return out;
}

bool is_exec_env_name_allowed(std::string_view name) {
  static constexpr std::array<std::string_view, 24> kNames = {
      "CI",         "PWD",         "TMP",        "HOME",         "HOST",       "LANG",
      "PATH",       "PORT",        "TEMP",       "TERM",         "DEBUG",      "SHELL",
      "TMPDIR",     "WINDIR",      "APPDATA",    "COMSPEC",      "NO_PROXY",   "COLORTERM",
      "HTTP_PROXY", "SYSTEMROOT",  "HTTPS_PROXY", "PROGRAMDATA", "USERPROFILE", "LOCALAPPDATA"};
  static constexpr std::array<std::string_view, 13> kPrefixes = {
      "AWS_", "CARGO_", "CONDA_", "HALVET_", "JAVA_", "NODE_", "NPM_CONFIG_",
      "PIP_", "PYENV_", "PYTHON", "RUST_",  "UV_",    "VIRTUAL_ENV"};
  // The name is raised to upper case before both tests, so "aws_region" passes through "AWS_". A
  // prefix also admits itself: "PYTHON" covers both PYTHON and PYTHONPATH. An entry added to the
  // prefixes therefore opens a whole family of names.
  const std::string upper = ascii_upper(name);
  if (std::ranges::find(kNames, std::string_view(upper)) != kNames.end()) return true;
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return upper.starts_with(p); });
}

Result<ExecEnvOverrides> collect_exec_env_overrides(const std::optional<std::map<std::string, std::string>>& env) {
  ExecEnvOverrides out;
  if (!env) return out;
  for (const auto& [raw_name, value] : *env) {
    const std::string name(trim(raw_name));
    if (name.empty()) return fail("EXEC_ENV_INVALID: environment variable names must be non-empty");
    if (!is_exec_env_name_allowed(name))
      return fail("EXEC_ENV_NOT_ALLOWED: '" + name + "' is not in the exec env allowlist");
    // Names that become equal after trimming collapse, and the last one in map order wins: " HOME"
    // sorts before "HOME", so the value of "HOME" stays. The key list receives the name twice and
    // is made unique below.
    out.overrides[name] = value;
    out.env_keys.push_back(name);
  }
  std::ranges::sort(out.env_keys);
  out.env_keys.erase(std::unique(out.env_keys.begin(), out.env_keys.end()), out.env_keys.end());
  // Fingerprints are made from the finished map, one for each name with its winning value, and
  // carry a hash instead of the value itself.
  for (const auto& [name, value] : out.overrides)
    out.env_fingerprints.push_back(name + "=" + sha256_hex(value).substr(0, 16));
  // Map order is not enough here, because "=" takes part in the comparison: AWS_A sorts before
  // AWS_A1 as a name, but "AWS_A1=" sorts before "AWS_A=".
  std::ranges::sort(out.env_fingerprints);
  return out;
}

fs::path resolve_exec_executable(std::string_view command, const std::string& cwd_path, const ExecEnvOverrides& env) {
  // An override wins over the host command environment, so the lookup searches the PATH the run
  // asked for.
  const auto pick = [&](std::string_view name) -> std::optional<std::string> {
    if (auto value = lookup_env_var(env.overrides, name)) return value;
    const auto& host = host_command_env().env;
    if (auto it = host.find(std::string(name)); it != host.end()) return it->second;
    return std::nullopt;
  };
  const std::optional<std::string> path_value = pick("PATH");
  const std::optional<std::string> pathext_value = pick("PATHEXT");
  // The views passed here point into the two strings above, which therefore have to live until the
  // call returns.
  auto found = resolve_command_executable(
      command, path_value ? std::optional<std::string_view>(*path_value) : std::nullopt,
      pathext_value ? std::optional<std::string_view>(*pathext_value) : std::nullopt, fs::path(cwd_path));
  // The child resolves a relative path against its own working folder, so the path it
  // will run is made absolute against that folder here, where it is checked.
  if (found) return found->is_absolute() ? *found : fs::path(cwd_path) / *found;
  return fs::path(std::string(trim(command)));
}

std::vector<std::string> collect_session_root_folders(const LiveSessionRuntime& session) {
  std::set<std::string> roots;
  const auto add = [&roots](const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    // A path that cannot be made canonical is kept as it was instead of being dropped. The set
    // merges folders reached twice, such as a writable handle that resolves to the session folder.
    roots.insert(sanitize_utf8((ec ? path : canonical).native()));
  };
  for (const auto& [name, entry] : session.path_handles)
    if (entry.writable) add(entry.resolved_path);
  add(session.folder);
  return {roots.begin(), roots.end()};
}

}  // namespace halvet
