/*
 * Walks a script's folder depth-first and gathers what the script could import from it: source
 * files with hash and provenance, compiled files by path alone. A later second walk, made without
 * a runtime and so without provenance, is compared with the first to tell whether the folder
 * changed in between. Trouble during the walk is not returned as an error: an unreadable folder, a
 * linked package or the entry bound sets the incomplete flag, so a caller has to look at that flag
 * before relying on the lists.
 */
#include "tools/python/local_modules.h"

#include <map>
#include <system_error>

#include "infra/file_hash.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Python identifiers, with any non-ASCII byte taken as a letter: a wider set only makes more
// names count as modules.
bool is_module_identifier(std::string_view name) {
  if (name.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(name.front());
  if (first >= '0' && first <= '9') return false;
  for (char ch : name) {
    const unsigned char c = static_cast<unsigned char>(ch);
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // Bytes from 0x80 up fail the word test but pass here, so a UTF-8 name such as "é" is
    // accepted.
    if (!word && c < 0x80) return false;
  }
  return true;
}

// Cuts at the first dot, so "fast.cpython-311-x86_64-linux-gnu.so" gives "fast"; without a dot,
// find returns npos and the whole name stays.
std::string_view module_stem(std::string_view name) { return name.substr(0, name.find('.')); }

void add_local_source(LocalModules& out, const fs::path& path, const LiveSessionRuntime* runtime) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) canonical = path;
  LocalModule module{.path = canonical, .sha256 = {}, .provenance = std::nullopt};
  // A failed hash leaves sha256 empty, which local_modules_changed later counts as a change.
  if (auto hash = sha256_file_hex(canonical)) module.sha256 = std::move(*hash);
  if (runtime) module.provenance = lookup_script_provenance(*runtime, path_to_string_lossy(canonical));
  out.sources.push_back(std::move(module));
}

}  // namespace

bool is_python_source_module_name(std::string_view name) {
  return name.size() > 3 && name.ends_with(".py") && is_module_identifier(name.substr(0, name.size() - 3));
}

bool is_python_compiled_module_name(std::string_view name) {
  return (name.ends_with(".pyc") || name.ends_with(".so")) && is_module_identifier(module_stem(name));
}

LocalModules scan_local_modules(const fs::path& folder, const fs::path& script, const LiveSessionRuntime* runtime) {
  LocalModules out;
  std::error_code ec;
  const fs::path script_canonical = fs::weakly_canonical(script, ec);
  std::vector<fs::path> pending{folder};
  std::size_t seen = 0;
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      out.incomplete = true;
      ec.clear();
      continue;
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // The count runs across all folders and includes entries skipped below, so the 5001st entry
      // ends the whole walk with what was gathered so far.
      if (++seen > kLocalModuleWalkLimit) {
        out.incomplete = true;
        return out;
      }
      const fs::path& path = it->path();
      const std::string name = path.filename().string();
      std::error_code entry_ec;
      const fs::file_status own = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      const fs::file_status followed = fs::status(path, entry_ec);
      if (entry_ec) continue;  // a dangling link imports nothing
      if (fs::is_directory(followed)) {
        if (!is_module_identifier(name) || name == "__pycache__") continue;
        // Skipping linked folders also keeps a link cycle from sending the walk round forever.
        if (fs::is_symlink(own)) {
          out.incomplete = true;  // a package reached through a link is not walked
          continue;
        }
        pending.push_back(path);
        continue;
      }
      if (!fs::is_regular_file(followed)) continue;
      if (is_python_source_module_name(name)) {
        std::error_code same_ec;
        // Comparing resolved paths leaves the script out even when this entry is a link to it.
        if (fs::weakly_canonical(path, same_ec) == script_canonical) continue;
        add_local_source(out, path, runtime);
      } else if (is_python_compiled_module_name(name)) {
        out.compiled.push_back(path);
      }
    }
    // An error while advancing ends this folder early; its earlier finds stay and the other
    // pending folders are still walked.
    if (ec) {
      out.incomplete = true;
      ec.clear();
    }
  }
  return out;
}

std::vector<fs::path> local_module_paths(const LocalModules& modules) {
  std::vector<fs::path> out;
  out.reserve(modules.sources.size());
  for (const LocalModule& module : modules.sources) out.push_back(module.path);
  return out;
}

std::optional<std::string> local_modules_changed(const LocalModules& scanned, const fs::path& folder,
                                                 const fs::path& script) {
  const LocalModules now = scan_local_modules(folder, script, nullptr);
  if (now.incomplete != scanned.incomplete || now.compiled.size() != scanned.compiled.size() ||
      now.sources.size() != scanned.sources.size()) {
    // A difference in counts points to no single module, so the folder's text stands for it.
    return path_to_string_lossy(folder);
  }
  std::map<fs::path, std::string_view> before;
  // The map holds views into the hashes of `scanned`, which outlives it.
  for (const LocalModule& module : scanned.sources) before.emplace(module.path, module.sha256);
  for (const LocalModule& module : now.sources) {
    auto found = before.find(module.path);
    // An empty hash counts as changed even if it was empty before, since two failed reads say
    // nothing about equal content.
    if (found == before.end() || module.sha256.empty() || found->second != module.sha256)
      return path_to_string_lossy(module.path);
  }
  return std::nullopt;
}

}  // namespace halvet
