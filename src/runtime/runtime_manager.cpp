/*
 * Installs the bundled uv and a managed CPython, turns dependency lists into compiled requirements
 * and brings a workspace's runtime into line with them. Both workspace entry points take a lock on
 * the workspace id, work out and check the dependencies, obtain the compiled text and write the
 * manifest and active state only once a base runtime is there. The first error ends a call. State
 * shared by the whole process is the activity counter, the table of folder locks and the janitor
 * starter, which is called after the guard and the lock are gone.
 */
#include "runtime/runtime_manager.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "infra/environment.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/host_command_env.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/crypto.h"
#include "platform/shell/app.h"
#include "platform/temp_dir.h"
#include "runtime/app_paths.h"
#include "runtime/python_package_registry.h"
#include "runtime/runtime_janitor.h"
#include "runtime/system_python_runtime.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// A static inside the function is set up on first use, so a guard created during the start-up of
// another source file still finds a working counter.
std::atomic<std::uint64_t>& activity_counter() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

std::string bundle_missing_text(std::string_view what, const fs::path& path) {
  return "RUNTIME_BOOTSTRAP_MISSING: bundled uv " + std::string(what) + " not found at " + path_to_string_lossy(path);
}

// The installed pair is reused only when both exist, the installed manifest names the
// bundled digest and the installed tool hashes to it; any failure here only means "copy".
bool installed_copy_matches(const fs::path& uv, const fs::path& manifest, std::string_view sha256) {
  // The tests run from cheap to costly: existence, then the small manifest, and only then a hash
  // over the whole tool.
  if (!path_exists(uv) || !path_exists(manifest)) return false;
  auto installed = read_uv_manifest(manifest);
  if (!installed || installed->sha256 != sha256) return false;
  auto digest = sha256_file_hex(uv);
  return digest && *digest == sha256;
}

// Both copies go through a temporary file and a rename: a running uv keeps its old inode.
Status copy_file_replacing(const fs::path& from, const fs::path& to, unsigned mode) {
  // Only the content is carried over; the permissions of the new file come from the mode argument
  // and not from the source.
  auto bytes = read_file_bytes(from);
  if (!bytes) return fail(std::move(bytes.error()));
  return write_file_atomic(to, *bytes, mode);
}

// A variable that holds only blanks counts as unset, which lets read_pip_index_overrides fill it
// from an alias. The text is made valid UTF-8 before it is trimmed.
std::optional<std::string> index_env_value(std::string_view name) {
  auto raw = env_get_raw(name);
  if (!raw) return std::nullopt;
  const std::string text = sanitize_utf8(*raw);
  std::string trimmed(trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Compares whole path components, so "/a/python2" does not lie within "/a/python" although its
// text starts the same way. A path lies within itself. Both arguments should be canonical, because
// ".." is compared as an ordinary component.
bool lies_within(const fs::path& child, const fs::path& root) {
  auto c = child.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++c) {
    if (c == child.end() || *c != *r) return false;
  }
  return true;
}

}  // namespace

// ---- Activity guard ---------------------------------------------------------------------

std::uint64_t runtime_activity_count() { return activity_counter().load(); }
// Guards nest: install_managed_python holds one while ensure_runtime_bootstrap takes another, so
// the count can exceed the number of running operations. What it tells reliably is whether it is
// zero.
RuntimeActivityGuard::RuntimeActivityGuard() { activity_counter().fetch_add(1); }
RuntimeActivityGuard::~RuntimeActivityGuard() { activity_counter().fetch_sub(1); }

// ---- Records ----------------------------------------------------------------------------

OrderedJson RuntimeBootstrapStatus::to_json() const {
  return OrderedJson{{"status", status},         {"target_triple", target_triple},
                     {"uv_path", uv_path},       {"uvx_path", uvx_path},
                     {"uv_version", uv_version}, {"manifest_path", manifest_path},
                     {"source_uv_path", source_uv_path}, {"source_manifest_path", source_manifest_path}};
}

OrderedJson ManagedPythonStatus::to_json() const {
  return OrderedJson{{"status", status},
                     {"python_version", python_version},
                     {"python_path", python_path},
                     {"uv_path", uv_path},
                     {"install_dir", install_dir}};
}

template <>
struct JsonRead<BundledUvManifest> {
  static Status read(const Json& value, BundledUvManifest& out) {
    JsonObjectReader in(value, "struct BundledUvManifest");
    in.required("uv_version", out.uv_version)
        .required("target_triple", out.target_triple)
        .required("sha256", out.sha256)
        .required("source", out.source)
        .required("built_at", out.built_at);
    return in.finish();
  }
};

// ---- Bundled package tool ---------------------------------------------------------------

Result<fs::path> resource_bootstrap_dir(const Result<fs::path>& resource_dir) {
  // A failed resource_dir is not an error in itself; it only adds no candidate. The packaged
  // folder is tried before the development one, and when neither exists the caller gets the text
  // below instead of the resource error.
  std::vector<fs::path> candidates;
  if (resource_dir) candidates.push_back(*resource_dir / "runtime-bootstrap" / std::string(kRuntimeTarget));
  if (auto dev = env_get(kDevSourceDirEnv); dev && !trim(*dev).empty()) {
    // The bundle is expected beside the source folder: "/src/app" leads to
    // "/src/app/../runtime-bootstrap/" followed by the target name.
    candidates.push_back(fs::path(std::string(trim(*dev))) / ".." / "runtime-bootstrap" / std::string(kRuntimeTarget));
  }
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  return fail("RUNTIME_BOOTSTRAP_MISSING: no bundled runtime-bootstrap directory found for " + std::string(kRuntimeTarget));
}

// Tests only that the file exists; comparing its digest is a later step of
// ensure_runtime_bootstrap.
Result<fs::path> source_uv_path_of(const Result<fs::path>& resource_dir) {
  auto dir = resource_bootstrap_dir(resource_dir);
  if (!dir) return fail(std::move(dir.error()));
  fs::path path = *dir / std::string(kUvFileName);
  if (!path_exists(path)) return fail(bundle_missing_text("binary", path));
  return path;
}

Result<fs::path> source_uv_manifest_path_of(const Result<fs::path>& resource_dir) {
  auto dir = resource_bootstrap_dir(resource_dir);
  if (!dir) return fail(std::move(dir.error()));
  fs::path path = *dir / "manifest.json";
  if (!path_exists(path)) return fail(bundle_missing_text("manifest", path));
  return path;
}

Result<BundledUvManifest> read_uv_manifest(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return fail(std::move(text.error()));
  return parse_json_as<BundledUvManifest>(*text, JsonParseOptions{.position_in_errors = true});
}

Result<BundledUvManifest> load_source_uv_manifest(const Result<fs::path>& resource_dir) {
  auto path = source_uv_manifest_path_of(resource_dir);
  if (!path) return fail(std::move(path.error()));
  auto manifest = read_uv_manifest(*path);
  if (!manifest) return manifest;
  // The folder is already chosen by target name, but its content could still belong to another
  // platform, so the manifest has to name the same target.
  if (manifest->target_triple != kRuntimeTarget) {
    return fail("RUNTIME_BOOTSTRAP_TARGET_MISMATCH: manifest target '" + manifest->target_triple + "' != current '" +
                std::string(kRuntimeTarget) + "'");
  }
  return manifest;
}

Result<fs::path> runtime_uv_manifest_path() {
  auto bin = runtime_bin_dir();
  if (!bin) return bin;
  return *bin / "manifest.json";
}

std::string uvx_script_text() {
  // The script finds uv through its own location, so it holds no absolute path. With exec the
  // shell is replaced and the caller sees uv's own exit status, and "$@" passes arguments with
  // blanks through unsplit.
  return "#!/bin/sh\nexec \"$(dirname \"$0\")/" + std::string(kUvFileName) + "\" tool run \"$@\"\n";
}

// Returns true only when the file was written. A script that is missing or unreadable is treated
// like one with other content and replaced.
Result<bool> write_uvx_cmd(const fs::path& path) {
  const std::string expected = uvx_script_text();
  if (auto current = read_file_bytes(path); current && *current == expected) return false;
  if (Status made = create_dir_all(path.parent_path()); !made) return fail(std::move(made.error()));
  if (Status written = write_file_atomic(path, expected, 0755); !written) return fail(std::move(written.error()));
  return true;
}

Result<RuntimeBootstrapStatus> ensure_runtime_bootstrap(const Result<fs::path>& resource_dir) {
  RuntimeActivityGuard guard;
  // Stops the call before anything is copied when the runtime folders cannot be provided.
  if (Status tree = runtime_paths(); !tree) return fail(std::move(tree.error()));

  // The bundled side is checked first on every call: a damaged bundle blocks the runtime
  // even while a good installed copy exists.
  auto source_uv = source_uv_path_of(resource_dir);
  if (!source_uv) return fail(std::move(source_uv.error()));
  auto source_manifest = source_uv_manifest_path_of(resource_dir);
  if (!source_manifest) return fail(std::move(source_manifest.error()));
  auto manifest = load_source_uv_manifest(resource_dir);
  if (!manifest) return fail(std::move(manifest.error()));
  auto source_digest = sha256_file_hex(*source_uv);
  if (!source_digest) return fail(std::move(source_digest.error()));
  // The digests are compared as plain text, so the manifest must spell its digest in the same
  // letter case as sha256_file_hex.
  if (*source_digest != manifest->sha256) {
    return fail("RUNTIME_BOOTSTRAP_SHA_MISMATCH: expected " + manifest->sha256 + " got " + *source_digest);
  }

  auto uv = runtime_uv_path();
  if (!uv) return fail(std::move(uv.error()));
  auto uvx = runtime_uvx_path();
  if (!uvx) return fail(std::move(uvx.error()));
  auto installed_manifest = runtime_uv_manifest_path();
  if (!installed_manifest) return fail(std::move(installed_manifest.error()));

  // Starts as "ready" and becomes "installed" when either the tool pair or the uvx script had to
  // be written.
  RuntimeBootstrapStatus status{.status = "ready"};
  if (!installed_copy_matches(*uv, *installed_manifest, manifest->sha256)) {
    if (Status made = create_dir_all(uv->parent_path()); !made) return fail(std::move(made.error()));
    // The tool goes first and its manifest second. If the second copy fails after a change of
    // version, the old manifest still names the old digest, installed_copy_matches refuses the
    // pair and the next call copies again.
    if (Status copied = copy_file_replacing(*source_uv, *uv, 0755); !copied) return fail(std::move(copied.error()));
    if (Status copied = copy_file_replacing(*source_manifest, *installed_manifest, 0644); !copied) {
      return fail(std::move(copied.error()));
    }
    // The digest is taken from the installed file itself, which catches a copy that differs from
    // the source hashed above.
    auto copied_digest = sha256_file_hex(*uv);
    if (!copied_digest) return fail(std::move(copied_digest.error()));
    if (*copied_digest != manifest->sha256) {
      return fail("RUNTIME_BOOTSTRAP_COPY_FAILED: copied uv sha mismatch " + *copied_digest + " != " + manifest->sha256);
    }
    status.status = "installed";
  }
  // Checked even when the tool pair matched, since the script can be missing or outdated on its
  // own.
  auto wrote = write_uvx_cmd(*uvx);
  if (!wrote) return fail(std::move(wrote.error()));
  if (*wrote) status.status = "installed";

  status.target_triple = std::string(kRuntimeTarget);
  status.uv_path = path_to_string_lossy(*uv);
  status.uvx_path = path_to_string_lossy(*uvx);
  status.uv_version = manifest->uv_version;
  status.manifest_path = path_to_string_lossy(*installed_manifest);
  status.source_uv_path = path_to_string_lossy(*source_uv);
  status.source_manifest_path = path_to_string_lossy(*source_manifest);
  return status;
}

Result<RuntimeBootstrapStatus> ensure_runtime_bootstrap(const shell::App& app) {
  return ensure_runtime_bootstrap(app.resource_dir());
}

// ---- Managed CPython --------------------------------------------------------------------

Result<std::optional<fs::path>> find_python_in_dir(const fs::path& dir, std::string_view version) {
  using Found = std::optional<fs::path>;
  // A missing folder is an empty result and not an error, so that install_managed_python goes on
  // to run the installation.
  if (!path_exists(dir)) return Found{};
  std::error_code ec;
  // The interpreters found below are resolved through their links before the containment test, so
  // the root has to be resolved too. Otherwise a managed folder reached through a link would
  // refuse its own interpreters.
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return fail(os_error_text(ec));
  // A nonzero number is reported as if reading the folder had failed with that system error.
  if (int fault = injected_file_fault(FileFault::read_dir, dir); fault != 0) {
    return fail(os_error_text(std::error_code(fault, std::generic_category())));
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error_text(ec));

  // For "3.11" the exact prefix fits "cpython-3.11-linux" and the patch prefix fits
  // "cpython-3.11.9-linux". The closing '-' or '.' keeps "cpython-3.110-linux" out of both.
  const std::string exact_prefix = "cpython-" + std::string(version) + "-";
  const std::string patch_prefix = "cpython-" + std::string(version) + ".";
  Found exact;
  std::vector<fs::path> patches;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const auto& entry = *it;
    // A separate error code means that an entry whose type cannot be read is skipped and does not
    // end the search.
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    const bool is_exact = name.starts_with(exact_prefix);
    if (!is_exact && !name.starts_with(patch_prefix)) continue;

    std::optional<fs::path> candidate;
    // The first of the two names that resolves decides. A broken bin/python3 link lets bin/python
    // have its turn, but one that resolves to a place outside the root rules the whole entry out.
    // The path kept is the one inside the entry, not the link's target.
    for (const char* file : {"bin/python3", "bin/python"}) {
      fs::path path = entry.path() / file;
      std::error_code canon_ec;
      fs::path real = fs::canonical(path, canon_ec);
      if (canon_ec) continue;
      // An interpreter that a link leads out of the managed folder is not ours.
      if (lies_within(real, root)) candidate = path;
      break;
    }
    if (!candidate) continue;
    if (is_exact) {
      exact = *candidate;
    } else {
      patches.push_back(*candidate);
    }
  }
  // A folder named for exactly the asked version wins over the longer versions, in whatever order
  // the listing gave them.
  if (exact) return exact;
  if (patches.empty()) return Found{};
  return Found{*std::max_element(patches.begin(), patches.end())};
}

// The bytes are made valid UTF-8 before the cut, so the limit of 2000 counts characters and cannot
// split one. Long tool output thus stays bounded in the error.
std::string uv_failure_text(std::string_view prefix, std::string_view stderr_bytes) {
  return std::string(prefix) + truncate_chars(sanitize_utf8(stderr_bytes), 2000);
}

Result<ManagedPythonStatus> install_managed_python(const Result<fs::path>& resource_dir, std::string_view version,
                                                   std::stop_token stop) {
  RuntimeActivityGuard guard;
  // Must come first, because the path it returns is the tool that runs the installation below.
  auto bootstrap = ensure_runtime_bootstrap(resource_dir);
  if (!bootstrap) return fail(std::move(bootstrap.error()));
  auto cache = runtime_cache_dir();
  if (!cache) return fail(std::move(cache.error()));
  auto install_dir = managed_python_dir();
  if (!install_dir) return fail(std::move(install_dir.error()));

  ManagedPythonStatus status{.status = "ready",
                             .python_version = std::string(version),
                             .uv_path = bootstrap->uv_path,
                             .install_dir = path_to_string_lossy(*install_dir)};
  auto found = find_python_in_dir(*install_dir, version);
  if (!found) return fail(std::move(found.error()));
  // The child process is started only when the search finds nothing, so repeated calls with an
  // installed interpreter cost a folder scan.
  if (!*found) {
    platform::SpawnOptions command;
    command.argv = {bootstrap->uv_path, "python", "install", std::string(version)};
    if (Status env = apply_uv_env_with_install_dir(command, *cache, *install_dir); !env) return fail(std::move(env.error()));
    auto ran = platform::run(command, {}, stop);
    if (!ran) return fail("Failed to install managed python: " + ran.error());
    // Tested before the exit status, so that a stopped run is reported as cancelled and not as a
    // failed installation.
    if (ran->cancelled) return fail("Failed to install managed python: cancelled");
    if (!ran->status.success()) return fail(uv_failure_text("RUNTIME_PYTHON_INSTALL_FAILED: ", ran->stderr_text));
    // A successful exit is not taken as proof. The folder is searched again, which also yields the
    // interpreter's path without reading it from the tool's output.
    found = find_python_in_dir(*install_dir, version);
    if (!found) return fail(std::move(found.error()));
    if (!*found) {
      return fail("RUNTIME_PYTHON_INSTALL_FAILED: managed Python " + std::string(version) + " not found under " +
                  path_to_string_lossy(*install_dir) + " after install");
    }
    status.status = "installed";
  }
  // Both optionals hold a value here: either the first search found an interpreter or the second
  // one did.
  status.python_path = path_to_string_lossy(**found);
  return status;
}

Result<ManagedPythonStatus> install_managed_python(const shell::App& app, std::string_view version,
                                                   std::stop_token stop) {
  return install_managed_python(app.resource_dir(), version, stop);
}

// ---- Package-tool child environment -----------------------------------------------------

Result<UvEnvDirs> uv_env_dirs(const fs::path& cache_dir) {
  UvEnvDirs dirs{.uv_cache = cache_dir / "uv", .python_cache = cache_dir / "python"};
  if (Status made = create_dir_all(dirs.uv_cache); !made) return fail(std::move(made.error()));
  if (Status made = create_dir_all(dirs.python_cache); !made) return fail(std::move(made.error()));
  auto install = managed_python_dir();
  if (!install) return fail(std::move(install.error()));
  dirs.python_install = *install;
  return dirs;
}

// A row's value is meant for each of its targets, since uv and pip read their index settings from
// different variables.
const std::vector<PackageIndexAlias>& package_index_aliases() {
  static const std::vector<PackageIndexAlias> table = {
      {"HALVET_PIP_INDEX_URL", {"UV_DEFAULT_INDEX", "UV_INDEX_URL", "PIP_INDEX_URL"}},
      {"HALVET_PIP_EXTRA_INDEX_URL", {"UV_INDEX", "UV_EXTRA_INDEX_URL", "PIP_EXTRA_INDEX_URL"}},
      {"HALVET_PIP_INDEX_STRATEGY", {"UV_INDEX_STRATEGY"}},
      {"HALVET_UV_PYTHON_INSTALL_MIRROR", {"UV_PYTHON_INSTALL_MIRROR"}},
  };
  return table;
}

EnvList read_pip_index_overrides() {
  EnvList out;
  for (const auto& row : package_index_aliases()) {
    auto value = index_env_value(row.source);
    if (!value) continue;
    for (auto target : row.targets) {
      // A target that already has a value is left alone. With HALVET_PIP_INDEX_URL and
      // PIP_INDEX_URL both set, only UV_DEFAULT_INDEX and UV_INDEX_URL are filled in.
      if (!index_env_value(target)) out.emplace_back(std::string(target), *value);
    }
  }
  return out;
}

EnvList collect_package_index_env() {
  EnvList out;
  for (auto name : kPackageIndexVariables) {
    if (auto value = index_env_value(name)) out.emplace_back(std::string(name), std::move(*value));
  }
  // Overrides name only targets that are unset or blank, while the loop above takes only variables
  // with a value, so the two parts do not compete for a name.
  for (auto& pair : read_pip_index_overrides()) out.push_back(std::move(pair));
  return out;
}

void apply_package_index_env(platform::SpawnOptions& command) {
  // An environment the caller has prepared is kept and added to; the host-based one is taken only
  // when there is none.
  if (!command.env) command.env = child_process_env();
  for (auto& [name, value] : collect_package_index_env()) (*command.env)[name] = value;
}

Status apply_uv_env_with_install_dir(platform::SpawnOptions& command, const fs::path& cache_dir, const fs::path& install_dir) {
  const fs::path uv_cache = cache_dir / "uv";
  const fs::path python_cache = cache_dir / "python";
  if (Status made = create_dir_all(uv_cache); !made) return made;
  if (Status made = create_dir_all(python_cache); !made) return made;
  // Package-tool children run interpreters that execute the .pth files of packages the
  // model chose: they start from the host environment without the program's keys.
  auto env = child_process_env();
  env["UV_CACHE_DIR"] = path_to_string_lossy(uv_cache);
  env["UV_PYTHON_CACHE_DIR"] = path_to_string_lossy(python_cache);
  env["UV_PYTHON_INSTALL_DIR"] = path_to_string_lossy(install_dir);
  // Keeps uv from putting links to the installed interpreter into the user's own bin folder.
  env["UV_PYTHON_INSTALL_BIN"] = "false";
  // Has to be set before the index variables are applied, because that call would otherwise start
  // from a fresh environment and these entries would be missing.
  command.env = std::move(env);
  apply_package_index_env(command);
  return ok();
}

Status apply_uv_env(platform::SpawnOptions& command, const fs::path& cache_dir) {
  auto dirs = uv_env_dirs(cache_dir);
  if (!dirs) return fail(std::move(dirs.error()));
  return apply_uv_env_with_install_dir(command, cache_dir, dirs->python_install);
}

// ---- Dependency lists --------------------------------------------------------------------

namespace {

bool is_requirement_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The words of a text (split at Unicode white space) joined by single blanks.
std::string joined_words(std::string_view text) {
  // Words are copied as their original bytes. The last word has no white space after it to close
  // it, hence the step after the loop; "  a   b" becomes "a b".
  std::string out;
  std::string word;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    if (is_unicode_whitespace(c)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(text.substr(start, pos - start));
    }
  }
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string dependency_requires_approval(std::string_view entry) {
  // The entry is escaped so that a line break or other control character in it cannot distort the
  // message.
  return "RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency '" + escape_control_chars(entry) +
         "' uses a nonstandard source or package-manager option and cannot be resolved automatically";
}

}  // namespace

// Merges two lists into one sorted list without blanks or repeats. Of entries that differ only in
// ASCII letter case the one met first stays, so spellings in the first list win over those in the
// second. An entry that yields no requirement name is kept as its trimmed text.
std::vector<std::string> normalize_dependency_list(const std::vector<std::string>& first,
                                                   const std::vector<std::string>& second) {
  std::vector<std::string> out;
  auto take = [&](const std::string& entry) {
    const std::string_view trimmed = trim(entry);
    if (trimmed.empty()) return;
    std::string candidate = normalize_requirement_name(trimmed).value_or(std::string(trimmed));
    for (const std::string& kept : out) {
      if (ascii_iequals(kept, candidate)) return;
    }
    out.push_back(std::move(candidate));
  };
  for (const std::string& entry : first) take(entry);
  for (const std::string& entry : second) take(entry);
  std::stable_sort(out.begin(), out.end());
  return out;
}

// Both sides go through the same normalization, so order, blank entries and repeats make no
// difference.
bool same_dependency_set(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return normalize_dependency_list({}, a) == normalize_dependency_list({}, b);
}

// True when the text could be read as more than one requirement: it has a control character, or a
// word that starts with '-'. "foo-bar" passes because its dash is inside a word, while "foo -r
// other" does not.
bool is_multi_part_requirement(std::string_view text) {
  if (has_control_chars(text)) return true;
  bool word_start = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_scalar(text, pos);
    if (c == '-' && word_start) return true;
    word_start = is_unicode_whitespace(c);
  }
  return false;
}

bool is_nonstandard_requirement(std::string_view text) {
  if (is_multi_part_requirement(text)) return true;  // untrimmed: the entry is written as given
  const std::string lowered = ascii_lower(trim(text));
  if (lowered.empty()) return false;
  // The blank after tool names matters: "pip install x" is caught, while a package called "pip" or
  // "pipdeptree" is not. The text is already in lower case, so the prefixes must be as well.
  static constexpr std::string_view kPrefixes[] = {"-",    "pip ",    "pip3 ", "python -m pip", "python3 -m pip",
                                                   "py -m pip", "uv ", "uvx ", "poetry ",     "git+",
                                                   "file:", "./",     "../",   "/",             "~"};
  for (std::string_view prefix : kPrefixes) {
    if (lowered.starts_with(prefix)) return true;
  }
  // Catches addresses further inside the entry, such as the direct reference form "name @
  // location".
  return contains_text(lowered, "://") || contains_text(lowered, " @ ");
}

// Gives the form that is hashed by fingerprint_dependency_list. The leading name is made canonical
// and white space is dropped from the rest, so "foo >= 1.0" and "foo>=1.0" come out alike. Blank
// lines, comments and option lines give nothing, and text that does not start with a name only has
// its white space evened out.
std::optional<std::string> normalize_requirement_entry(std::string_view text) {
  const std::string_view line = trim(text);
  if (line.empty() || line.front() == '#' || line.front() == '-') return std::nullopt;
  std::size_t end = 0;
  while (end < line.size() && is_requirement_name_char(line[end])) ++end;
  if (end > 0) {
    std::string name = canonicalize_package_name(line.substr(0, end));
    if (!name.empty()) {
      for (const char c : line.substr(end)) {
        if (!is_ascii_space(c)) name += c;
      }
      return name;
    }
  }
  return joined_words(line);
}

Status check_dependency_gate(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // The trimmed text serves the blank test and the message. The check itself sees the entry as
    // given, because that is what gets written: "foo" followed by a line break is refused even
    // though trimming would hide it.
    const std::string_view trimmed = trim(entry);
    if (trimmed.empty()) continue;
    // An entry becomes one line of requirements.in: a line break or an option in it would be
    // obeyed by the package tool.
    if (is_nonstandard_requirement(entry)) return fail(dependency_requires_approval(trimmed));
  }
  return ok();
}

// Expects entries that have passed check_dependency_gate, since one with a line break would become
// two lines. An empty list gives an empty text, for which compile_runtime_lockfile starts no
// process.
std::string requirements_in_text(const std::vector<std::string>& entries) {
  std::string out;
  for (const std::string& entry : entries) {
    out += entry;
    out += '\n';
  }
  return out;
}

// The combined list comes from the first source that has something: the manifest, then
// requirements.in, then the list in the active state. A missing file is simply passed over, but
// one that exists and cannot be read fails the load, the manifest included.
Result<WorkspaceSyncState> load_workspace_sync_state(const WorkspaceRuntimeLayout& layout) {
  std::optional<WorkspaceRuntimeManifest> manifest;
  if (path_exists(layout.manifest_path)) {
    auto read = read_workspace_runtime_manifest(layout.manifest_path);
    if (!read) return fail(std::move(read.error()));
    manifest = std::move(*read);
  }
  std::optional<ActiveRuntimeState> active;
  if (path_exists(layout.active_path)) {
    auto read = read_active_runtime_state(layout.active_path);
    if (!read) return fail(std::move(read.error()));
    active = std::move(*read);
  }
  WorkspaceSyncState state;
  // The pairs hold pointers, so one loop body fills both fields. A file that does not exist leaves
  // its field empty, which workspace_ensure_env takes as a sign to produce the text itself.
  for (auto [path, text] : {std::pair{&layout.requirements_in_path, &state.requirements_in},
                            std::pair{&layout.requirements_txt_path, &state.requirements_txt}}) {
    if (!path_exists(*path)) continue;
    auto read = read_file_text(*path);
    if (!read) return fail(std::move(read.error()));
    *text = std::move(*read);
  }
  if (manifest) {
    state.direct_dependencies = normalize_dependency_list({}, manifest->direct_dependencies);
    state.skill_dependencies = normalize_dependency_list({}, manifest->skill_dependencies);
  }
  state.combined_dependencies = normalize_dependency_list(state.direct_dependencies, state.skill_dependencies);
  // The fallbacks fill only the combined list. The direct and skill lists stay empty, because
  // these sources do not tell the two apart.
  if (state.combined_dependencies.empty() && state.requirements_in) {
    std::vector<std::string> lines;
    for (std::string_view line : text_lines(*state.requirements_in)) lines.emplace_back(line);
    state.combined_dependencies = normalize_dependency_list({}, lines);
  }
  if (state.combined_dependencies.empty() && active) {
    state.combined_dependencies = normalize_dependency_list({}, active->synced_dependencies);
  }
  return state;
}

// ---- Dependency plans -------------------------------------------------------------------

Result<std::string> compile_runtime_lockfile(const Result<fs::path>& resource_dir, const fs::path& working_dir,
                                             std::string_view requirements_in, std::stop_token stop) {
  if (trim(requirements_in).empty()) return std::string();
  // Runs the bundled tool directly, so a plan can be compiled before the runtime has been
  // installed.
  auto uv = source_uv_path_of(resource_dir);
  if (!uv) return fail(std::move(uv.error()));
  auto temp = platform::user_temp_dir();
  if (!temp) return fail(std::move(temp.error()));
  // The random part gives each plan its own folder, so plans compiled at the same time do not
  // overwrite each other's files.
  const fs::path folder = *temp / ("halvet_runtime_plan_" + uuid_v4());
  if (Status made = create_dir_all(folder); !made) return fail(std::move(made.error()));
  // Whatever happens from here on, the folder and the child's cache in it go.
  struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() {
      // Errors are collected and dropped here: an exception leaving a destructor would end the
      // program, and a leftover temporary folder should not spoil a good result.
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_folder{folder};
  const fs::path in_path = folder / "requirements.in";
  const fs::path out_path = folder / "requirements.txt";
  if (Status written = write_file_atomic(in_path, requirements_in); !written) return fail(std::move(written.error()));
  platform::SpawnOptions command;
  command.argv = {path_to_string_lossy(*uv), "pip", "compile", "-o", path_to_string_lossy(out_path),
                  path_to_string_lossy(in_path)};
  command.cwd = working_dir;
  if (Status env = apply_uv_env(command, folder / "cache"); !env) return fail(std::move(env.error()));
  auto ran = platform::run(command, {}, stop);
  if (!ran) return fail("Failed to compile runtime lockfile: " + ran.error());
  if (ran->cancelled) return fail("Failed to compile runtime lockfile: cancelled");
  if (!ran->status.success()) return fail(uv_failure_text("RUNTIME_PLAN_COMPILE_FAILED: ", ran->stderr_text));
  // The result is read from the output file and must happen before the return, when the folder is
  // deleted.
  auto compiled = read_file_text(out_path);
  if (!compiled) return fail(std::move(compiled.error()));
  return std::move(*compiled);
}

Result<WorkspaceSyncPlan> build_workspace_plan(const std::vector<std::string>& direct_dependencies,
                                               const std::vector<std::string>& skill_dependencies,
                                               const Result<fs::path>& resource_dir, std::string_view workspace_path,
                                               std::string_view python_version, std::stop_token stop) {
  auto layout = workspace_runtime_layout(fs::path(std::string(workspace_path)));
  if (!layout) return fail(std::move(layout.error()));
  // An unreadable earlier manifest is planned as none.
  std::optional<WorkspaceRuntimeManifest> previous;
  if (path_exists(layout->manifest_path)) {
    if (auto read = read_workspace_runtime_manifest(layout->manifest_path)) previous = std::move(*read);
  }
  WorkspaceSyncPlan plan{.layout = std::move(*layout), .python_version = std::string(python_version)};
  // A plan only adds: what the earlier manifest lists stays, even if this call does not mention
  // it. Earlier {"numpy"} with asked {"pandas"} gives both. The earlier list goes first, so its
  // spelling is the one kept.
  plan.direct_dependencies =
      normalize_dependency_list(previous ? previous->direct_dependencies : std::vector<std::string>{}, direct_dependencies);
  plan.skill_dependencies =
      normalize_dependency_list(previous ? previous->skill_dependencies : std::vector<std::string>{}, skill_dependencies);
  plan.combined_dependencies = normalize_dependency_list(plan.direct_dependencies, plan.skill_dependencies);
  // Covers the entries taken over from the earlier manifest as well as the new ones, and comes
  // before the package tool is started.
  if (Status gate = check_dependency_gate(plan.combined_dependencies); !gate) return fail(std::move(gate.error()));
  plan.requirements_in = requirements_in_text(plan.combined_dependencies);
  auto compiled = compile_runtime_lockfile(resource_dir, plan.layout.workspace_path, plan.requirements_in, stop);
  if (!compiled) return fail(std::move(compiled.error()));
  plan.requirements_txt = std::move(*compiled);
  return plan;
}

Result<WorkspaceSyncPlan> plan_workspace_sync(const std::vector<std::string>& direct_dependencies,
                                              const std::vector<std::string>& skill_dependencies,
                                              const Result<fs::path>& resource_dir, std::string_view workspace_path,
                                              std::string_view python_version, std::stop_token stop) {
  // The guard is taken here and not in build_workspace_plan, because workspace_apply_sync calls
  // that function under a guard of its own.
  RuntimeActivityGuard guard;
  return build_workspace_plan(direct_dependencies, skill_dependencies, resource_dir, workspace_path, python_version,
                              stop);
}

Json SkillSyncPlan::to_json() const {
  return Json{{"workspace_id", layout.workspace_id},
              {"workspace_path", path_to_string_lossy(layout.workspace_path)},
              {"skill_name", layout.skill_name},
              {"python_version", python_version},
              {"dependencies", dependencies},
              {"requirements_in_preview", requirements_in},
              {"requirements_txt_preview", requirements_txt}};
}

// Unlike a workspace plan this one merges nothing from an earlier manifest; the dependencies are
// those of this call alone.
Result<SkillSyncPlan> build_skill_plan(const std::vector<std::string>& dependencies,
                                       const Result<fs::path>& resource_dir, std::string_view skill_name,
                                       std::string_view python_version, std::stop_token stop) {
  auto layout = skill_runtime_layout(skill_name);
  if (!layout) return fail(std::move(layout.error()));
  SkillSyncPlan plan{.layout = std::move(*layout),
                     .python_version = std::string(python_version),
                     .dependencies = normalize_dependency_list({}, dependencies)};
  if (Status gate = check_dependency_gate(plan.dependencies); !gate) return fail(std::move(gate.error()));
  plan.requirements_in = requirements_in_text(plan.dependencies);
  auto compiled = compile_runtime_lockfile(resource_dir, plan.layout.state_root, plan.requirements_in, stop);
  if (!compiled) return fail(std::move(compiled.error()));
  plan.requirements_txt = std::move(*compiled);
  return plan;
}

Result<SkillSyncPlan> plan_skill_sync(const std::vector<std::string>& dependencies,
                                      const Result<fs::path>& resource_dir, std::string_view skill_name,
                                      std::string_view python_version, std::stop_token stop) {
  RuntimeActivityGuard guard;
  return build_skill_plan(dependencies, resource_dir, skill_name, python_version, stop);
}

// ---- Base runtime and workspace environments ---------------------------------------------

namespace {

// Who holds which runtime folder; entries go when their last waiter leaves.
struct FolderLocks {
  struct Entry {
    bool held = false;
    // Counts the holder together with the waiters. While it is above zero the entry stays in the
    // map, and map entries do not move, so a waiting thread can keep its reference to one.
    std::size_t users = 0;
  };
  std::mutex mutex;
  std::condition_variable cv;
  std::map<std::string, Entry> entries;
};

// Allocated once and not deleted, so locks can still be released while static objects are being
// destroyed at exit.
FolderLocks& folder_locks() {
  static auto* locks = new FolderLocks;
  return *locks;
}

void start_janitor(std::string_view reason) {
  // An empty starter means that no janitor run is started.
  if (auto start = runtime_janitor_starter().get()) start(reason);
}

}  // namespace

RuntimeFolderLock::RuntimeFolderLock(std::string key) : key_(std::move(key)) {
  FolderLocks& locks = folder_locks();
  std::unique_lock lock(locks.mutex);
  FolderLocks::Entry& entry = locks.entries[key_];
  // Counted before the wait, so that the thread releasing the lock does not erase the entry from
  // under this one.
  ++entry.users;
  // Waiting gives up the mutex, so folders with other keys go on meanwhile. A thread that holds a
  // key must not ask for it again, as it would wait for itself. The lock works only within this
  // process.
  locks.cv.wait(lock, [&] { return !entry.held; });
  entry.held = true;
}

RuntimeFolderLock::~RuntimeFolderLock() {
  FolderLocks& locks = folder_locks();
  std::lock_guard lock(locks.mutex);
  auto it = locks.entries.find(key_);
  it->second.held = false;
  if (--it->second.users == 0) locks.entries.erase(it);
  // Waiters for different keys share one condition variable. Waking just one could pick a thread
  // whose folder is still held and leave the right one asleep.
  locks.cv.notify_all();
}

// The slot starts out with the real scheduler and can be given another function. The scheduler's
// result is dropped, so a janitor that cannot be scheduled does not fail the call that asked for
// it.
HookSlot<std::function<void(std::string_view reason)>>& runtime_janitor_starter() {
  static auto* slot = [] {
    auto* s = new HookSlot<std::function<void(std::string_view reason)>>;
    s->set([](std::string_view reason) { (void)schedule_runtime_janitor(reason); });
    return s;
  }();
  return *slot;
}

// The set both sorts the names and removes repeats, so the same dependencies give the same package
// list in whatever order they came. Entries without a usable name are left out.
std::vector<std::string> system_runtime_package_names(const std::vector<std::string>& combined) {
  std::set<std::string> names;
  for (const std::string& entry : combined) {
    if (auto name = normalize_requirement_name(entry)) names.insert(std::move(*name));
  }
  return {names.begin(), names.end()};
}

namespace {

// "3.11" of "3.11", "3.11.2" or "3.11rc1"; the text itself when it has no second dot part.
std::string_view major_minor(std::string_view version) {
  const std::size_t first = version.find('.');
  if (first == std::string_view::npos) return version;
  // In "3.11.2" the dot is at 1, the digits run from 2 up to 4 and the first four characters are
  // returned.
  std::size_t end = first + 1;
  while (end < version.size() && version[end] >= '0' && version[end] <= '9') ++end;
  return version.substr(0, end);
}

}  // namespace

Status check_managed_python_version(std::string_view asked) {
  const std::string_view wanted = trim(asked);
  // Patch levels do not count: with a managed version of 3.11.9, say, both "3.11" and "3.11.2"
  // would pass, while "3.12" and a bare "3" would be refused.
  if (major_minor(wanted) == major_minor(kManagedPythonVersion) && major_minor(wanted).find('.') != std::string_view::npos)
    return ok();
  return fail(concat("RUNTIME_PYTHON_VERSION_UNAVAILABLE: the session runtime uses managed Python ",
                     kManagedPythonVersion, "; ", wanted, " is not available here. Omit python_version or pass ",
                     kManagedPythonVersion, "."));
}

Result<SystemPythonRuntimeInfo> ensure_base_runtime(const std::vector<std::string>& packages,
                                                    const Result<fs::path>& resource_dir, const fs::path& workspace_path,
                                                    std::string_view trigger, std::stop_token stop) {
  // Provides the uv path for the request below. install_managed_python repeats this step itself,
  // and by then the installed copy normally matches and nothing is copied.
  auto bootstrap = ensure_runtime_bootstrap(resource_dir);
  if (!bootstrap) return fail(std::move(bootstrap.error()));
  auto python = install_managed_python(resource_dir, kManagedPythonVersion, stop);
  if (!python) return fail(std::move(python.error()));
  auto cache = runtime_cache_dir();
  if (!cache) return fail(std::move(cache.error()));
  auto layout = system_python_layout();
  if (!layout) return fail(std::move(layout.error()));
  return ensure_system_python_runtime(SystemPythonBuildRequest{.workspace_path = workspace_path,
                                                               .packages = packages,
                                                               .trigger = std::string(trigger),
                                                               .require_exact_identity = true,
                                                               .layout = std::move(*layout),
                                                               .uv_path = bootstrap->uv_path,
                                                               .cache_dir = *cache,
                                                               .managed_python_path = python->python_path},
                                      stop);
}

Result<WorkspaceEnvReceipt> workspace_ensure_env(const Result<fs::path>& resource_dir, std::string_view workspace_path,
                                                 std::string_view python_version, std::stop_token stop) {
  // Kept outside the block so that the result outlives the guard and the lock. Both have to end
  // before the janitor is started, or this call would still count as activity and hold its folder.
  std::optional<WorkspaceEnvReceipt> receipt;
  {
    RuntimeActivityGuard guard;
    auto layout = workspace_runtime_layout(fs::path(std::string(workspace_path)));
    if (!layout) return fail(std::move(layout.error()));
    // Taken before the state is loaded, so that no other ensure or sync for this workspace in this
    // process can change the files between reading and writing them.
    RuntimeFolderLock serial(layout->workspace_id);
    auto state = load_workspace_sync_state(*layout);
    if (!state) return fail(std::move(state.error()));
    if (Status gate = check_dependency_gate(state->combined_dependencies); !gate) return fail(std::move(gate.error()));
    // An existing requirements.in is used as it stands; the text is built from the list only when
    // there is no such file.
    const std::string requirements_in =
        state->requirements_in ? *state->requirements_in : requirements_in_text(state->combined_dependencies);
    std::string requirements_txt;
    // A stored requirements.txt is reused without compiling, even when it is empty, because only
    // its presence is tested.
    if (state->requirements_txt) {
      requirements_txt = *state->requirements_txt;
    } else {
      auto compiled = compile_runtime_lockfile(resource_dir, layout->workspace_path, requirements_in, stop);
      if (!compiled) return fail(std::move(compiled.error()));
      requirements_txt = std::move(*compiled);
    }
    // Has three outcomes: an error that ends the call, no usable runtime, or the recorded state,
    // which is compared below.
    auto valid = healthy_workspace_runtime(*layout);
    if (!valid) return fail(std::move(valid.error()));
    // The recorded runtime is reused only if mode, version and dependencies all agree. The version
    // is compared as text, so "3.11" against a recorded "3.11.9" leads to the other branch.
    if (*valid && runtime_env_kind_name((*valid)->runtime_mode) == kWorkspaceSystemPython &&
        (*valid)->python_version == python_version &&
        same_dependency_set((*valid)->synced_dependencies, state->combined_dependencies)) {
      receipt = workspace_env_receipt("ready", *layout, **valid);
    } else {
      auto runtime = ensure_base_runtime(system_runtime_package_names(state->combined_dependencies), resource_dir,
                                         layout->workspace_path, "workspace_ensure_env", stop);
      if (!runtime) return fail(std::move(runtime.error()));
      // Put together from the loaded state and not through build_workspace_plan, since this call
      // records what is already there and adds no dependencies.
      const WorkspaceSyncPlan recorded{.layout = *layout,
                                       .python_version = std::string(python_version),
                                       .direct_dependencies = state->direct_dependencies,
                                       .skill_dependencies = state->skill_dependencies,
                                       .combined_dependencies = state->combined_dependencies,
                                       .requirements_in = requirements_in,
                                       .requirements_txt = requirements_txt};
      // Neither record is written here until the base runtime exists, so a failed build does not
      // leave a new manifest that describes it.
      if (Status written = write_workspace_runtime_manifest(*layout, recorded, python_version); !written) {
        return fail(std::move(written.error()));
      }
      auto active = write_system_python_active_state(*layout, python_version, state->combined_dependencies, *runtime);
      if (!active) return fail(std::move(active.error()));
      receipt = workspace_env_receipt("created", *layout, *active);
    }
  }
  // Each path that gets this far has filled the receipt, with either "ready" or "created";
  // failures have returned from inside the block.
  start_janitor(receipt->status == "ready" ? "workspace_env_ready" : "workspace_env_created");
  return std::move(*receipt);
}

Result<WorkspaceSyncReceipt> workspace_apply_sync(const std::vector<std::string>& direct_dependencies,
                                                  const std::vector<std::string>& skill_dependencies,
                                                  const Result<fs::path>& resource_dir, std::string_view workspace_path,
                                                  std::string_view python_version, std::stop_token stop) {
  std::optional<WorkspaceSyncReceipt> receipt;
  {
    RuntimeActivityGuard guard;
    // Started before the lock is taken, so the reported duration includes any wait for another
    // call on the same workspace.
    const auto started = std::chrono::steady_clock::now();
    // Serialised by workspace id; the plan resolves the same layout again.
    auto layout = workspace_runtime_layout(fs::path(std::string(workspace_path)));
    if (!layout) return fail(std::move(layout.error()));
    RuntimeFolderLock serial(layout->workspace_id);
    // Has to run under the lock because it merges with the manifest on disk. Of two syncs planning
    // at the same time, the later write would otherwise drop what the earlier one had added.
    auto plan = build_workspace_plan(direct_dependencies, skill_dependencies, resource_dir, workspace_path,
                                     python_version, stop);
    if (!plan) return fail(std::move(plan.error()));
    // There is no shortcut for a healthy runtime as in workspace_ensure_env; a sync goes through
    // the base runtime step each time.
    auto runtime = ensure_base_runtime(system_runtime_package_names(plan->combined_dependencies), resource_dir,
                                       plan->layout.workspace_path, "workspace_apply_sync", stop);
    if (!runtime) return fail(std::move(runtime.error()));
    if (Status written = write_workspace_runtime_manifest(plan->layout, *plan, python_version); !written) {
      return fail(std::move(written.error()));
    }
    auto active =
        write_system_python_active_state(plan->layout, python_version, plan->combined_dependencies, *runtime);
    if (!active) return fail(std::move(active.error()));
    // Measured after both records are written, so it covers planning, building and writing.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    receipt = system_python_sync_receipt(plan->layout, python_version, *plan, *runtime,
                                         static_cast<std::uint64_t>(elapsed.count()));
  }
  // Reached only on success, after the block has released the lock and the guard.
  start_janitor("workspace_apply_sync");
  return std::move(*receipt);
}

}  // namespace halvet
