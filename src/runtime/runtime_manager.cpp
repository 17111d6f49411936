#include "runtime/runtime_manager.h"

#include <algorithm>

#include "infra/environment.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/host_command_env.h"
#include "infra/text.h"
#include "platform/shell/app.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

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
  if (!path_exists(uv) || !path_exists(manifest)) return false;
  auto installed = read_uv_manifest(manifest);
  if (!installed || installed->sha256 != sha256) return false;
  auto digest = sha256_file_hex(uv);
  return digest && *digest == sha256;
}

// Both copies go through a temporary file and a rename: a running uv keeps its old inode.
Status copy_file_replacing(const fs::path& from, const fs::path& to, unsigned mode) {
  auto bytes = read_file_bytes(from);
  if (!bytes) return fail(std::move(bytes.error()));
  return write_file_atomic(to, *bytes, mode);
}

std::optional<std::string> index_env_value(std::string_view name) {
  auto raw = env_get_raw(name);
  if (!raw) return std::nullopt;
  const std::string text = sanitize_utf8(*raw);
  std::string trimmed(trim(text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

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
  std::vector<fs::path> candidates;
  if (resource_dir) candidates.push_back(*resource_dir / "runtime-bootstrap" / std::string(kRuntimeTarget));
  if (auto dev = env_get(kDevSourceDirEnv); dev && !trim(*dev).empty()) {
    candidates.push_back(fs::path(std::string(trim(*dev))) / ".." / "runtime-bootstrap" / std::string(kRuntimeTarget));
  }
  for (const auto& candidate : candidates) {
    if (path_exists(candidate)) return candidate;
  }
  return fail("RUNTIME_BOOTSTRAP_MISSING: no bundled runtime-bootstrap directory found for " + std::string(kRuntimeTarget));
}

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
  return "#!/bin/sh\nexec \"$(dirname \"$0\")/" + std::string(kUvFileName) + "\" tool run \"$@\"\n";
}

Result<bool> write_uvx_cmd(const fs::path& path) {
  const std::string expected = uvx_script_text();
  if (auto current = read_file_bytes(path); current && *current == expected) return false;
  if (Status made = create_dir_all(path.parent_path()); !made) return fail(std::move(made.error()));
  if (Status written = write_file_atomic(path, expected, 0755); !written) return fail(std::move(written.error()));
  return true;
}

Result<RuntimeBootstrapStatus> ensure_runtime_bootstrap(const Result<fs::path>& resource_dir) {
  RuntimeActivityGuard guard;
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
  if (*source_digest != manifest->sha256) {
    return fail("RUNTIME_BOOTSTRAP_SHA_MISMATCH: expected " + manifest->sha256 + " got " + *source_digest);
  }

  auto uv = runtime_uv_path();
  if (!uv) return fail(std::move(uv.error()));
  auto uvx = runtime_uvx_path();
  if (!uvx) return fail(std::move(uvx.error()));
  auto installed_manifest = runtime_uv_manifest_path();
  if (!installed_manifest) return fail(std::move(installed_manifest.error()));

  RuntimeBootstrapStatus status{.status = "ready"};
  if (!installed_copy_matches(*uv, *installed_manifest, manifest->sha256)) {
    if (Status made = create_dir_all(uv->parent_path()); !made) return fail(std::move(made.error()));
    if (Status copied = copy_file_replacing(*source_uv, *uv, 0755); !copied) return fail(std::move(copied.error()));
    if (Status copied = copy_file_replacing(*source_manifest, *installed_manifest, 0644); !copied) {
      return fail(std::move(copied.error()));
    }
    auto copied_digest = sha256_file_hex(*uv);
    if (!copied_digest) return fail(std::move(copied_digest.error()));
    if (*copied_digest != manifest->sha256) {
      return fail("RUNTIME_BOOTSTRAP_COPY_FAILED: copied uv sha mismatch " + *copied_digest + " != " + manifest->sha256);
    }
    status.status = "installed";
  }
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
  if (!path_exists(dir)) return Found{};
  std::error_code ec;
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return fail(os_error_text(ec));
  if (int fault = injected_file_fault(FileFault::read_dir, dir); fault != 0) {
    return fail(os_error_text(std::error_code(fault, std::generic_category())));
  }
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(os_error_text(ec));

  const std::string exact_prefix = "cpython-" + std::string(version) + "-";
  const std::string patch_prefix = "cpython-" + std::string(version) + ".";
  Found exact;
  std::vector<fs::path> patches;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    const auto& entry = *it;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    const bool is_exact = name.starts_with(exact_prefix);
    if (!is_exact && !name.starts_with(patch_prefix)) continue;

    std::optional<fs::path> candidate;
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
  if (exact) return exact;
  if (patches.empty()) return Found{};
  return Found{*std::max_element(patches.begin(), patches.end())};
}

std::string uv_failure_text(std::string_view prefix, std::string_view stderr_bytes) {
  return std::string(prefix) + truncate_chars(sanitize_utf8(stderr_bytes), 2000);
}

Result<ManagedPythonStatus> install_managed_python(const Result<fs::path>& resource_dir, std::string_view version,
                                                   std::stop_token stop) {
  RuntimeActivityGuard guard;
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
  if (!*found) {
    platform::SpawnOptions command;
    command.argv = {bootstrap->uv_path, "python", "install", std::string(version)};
    if (Status env = apply_uv_env_with_install_dir(command, *cache, *install_dir); !env) return fail(std::move(env.error()));
    auto ran = platform::run(command, {}, stop);
    if (!ran) return fail("Failed to install managed python: " + ran.error());
    if (ran->cancelled) return fail("Failed to install managed python: cancelled");
    if (!ran->status.success()) return fail(uv_failure_text("RUNTIME_PYTHON_INSTALL_FAILED: ", ran->stderr_text));
    found = find_python_in_dir(*install_dir, version);
    if (!found) return fail(std::move(found.error()));
    if (!*found) {
      return fail("RUNTIME_PYTHON_INSTALL_FAILED: managed Python " + std::string(version) + " not found under " +
                  path_to_string_lossy(*install_dir) + " after install");
    }
    status.status = "installed";
  }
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
  for (auto& pair : read_pip_index_overrides()) out.push_back(std::move(pair));
  return out;
}

void apply_package_index_env(platform::SpawnOptions& command) {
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
  env["UV_PYTHON_INSTALL_BIN"] = "false";
  command.env = std::move(env);
  apply_package_index_env(command);
  return ok();
}

Status apply_uv_env(platform::SpawnOptions& command, const fs::path& cache_dir) {
  auto dirs = uv_env_dirs(cache_dir);
  if (!dirs) return fail(std::move(dirs.error()));
  return apply_uv_env_with_install_dir(command, cache_dir, dirs->python_install);
}

}  // namespace halvet
