/*
 * Reduces package names, requirement lines and import names to keys that compare equal however
 * they were typed, and loads the JSON assets those keys are matched against. A requirement line is
 * cut at the end of its name, the name is canonicalized, and the line counts only if what follows
 * it is simple. Each asset goes through load_asset into a small reader struct whose from_json
 * checks the fields, and the caller then moves the contents into the public type. The baseline
 * loader combines its own file with both registries, so one bad file fails the whole baseline.
 */
#include "runtime/python_package_registry.h"

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/system_python_runtime.h"

namespace halvet {

namespace {

// Plain ASCII ranges, independent of the locale. A byte of a non-ASCII character ends the name,
// and is_simple_rest then refuses it.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The rest after the name: extras in balanced brackets (repeatable), then nothing or a
// version specifier.
bool is_simple_rest(std::string_view rest) {
  // Each pass strips blanks and at most one extras group, so "[a] [b] >=1" takes three passes
  // before the specifier is judged.
  while (true) {
    std::size_t i = 0;
    while (i < rest.size() && is_space(rest[i])) ++i;
    rest.remove_prefix(i);
    if (rest.empty()) return true;
    if (rest.front() == '[') {
      // To the matching bracket; brackets nest.
      std::size_t depth = 0, close = 0;
      // The first character is known to be "[", so depth is 1 before any "]" is met and cannot
      // drop below zero. For "[a[b]]>=1" the scan stops at index 5 and leaves ">=1".
      for (; close < rest.size(); ++close) {
        if (rest[close] == '[') ++depth;
        else if (rest[close] == ']' && --depth == 0) break;
      }
      // An unclosed bracket leaves close at the size. Returning here matters because
      // remove_prefix(close + 1) would run past the end of the view.
      if (close == rest.size()) return false;
      rest.remove_prefix(close + 1);
      continue;
    }
    if (std::string_view("!<=>~").find(rest.front()) == std::string_view::npos) return false;
    // Searches the whole remainder, so ">=1.0; extra" is refused for its ";" although it begins
    // like a specifier.
    return rest.find_first_of(";/:@[\\") == std::string_view::npos;
  }
}

}  // namespace

std::string canonicalize_package_name(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (char c : trim(text)) {
    if (c >= '0' && c <= '9') {
      out += c;
      in_run = false;
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      in_run = false;
    } else if (c >= 'a' && c <= 'z') {
      out += c;
      in_run = false;
    } else if (c == '-' || c == '_' || c == '.') {
      // Only the first separator of a run is written: "A_-.b" becomes "a-b".
      if (!in_run) out += '-';
      in_run = true;
    }
  }
  // Runs are already collapsed, so at most one "-" stands at either end. Text with no letter or
  // digit gives an empty string here, before substr could be called with npos.
  const std::size_t first = out.find_first_not_of('-');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('-') - first + 1);
}

std::optional<std::string> normalize_requirement_name(std::string_view requirement) {
  const std::string_view text = trim(requirement);
  // "-" is also a name character, so without this test an option such as "--pre" would pass as a
  // package called "pre".
  if (text.empty() || text.front() == '#' || text.front() == '-') return std::nullopt;
  std::size_t end = 0;
  while (end < text.size() && is_name_char(text[end])) ++end;
  if (end == 0) return std::nullopt;
  std::string name = canonicalize_package_name(text.substr(0, end));
  // The name can still be empty after a non-empty match, as with "...", which holds separators
  // only.
  if (name.empty() || !is_simple_rest(text.substr(end))) return std::nullopt;
  return name;
}

// ---- Assets and registries ---------------------------------------------------------------

namespace fs = std::filesystem;

namespace {

struct BaselineSpecRead {
  std::string revision, python_version;
  std::vector<std::string> packages;
  static Result<BaselineSpecRead> from_json(const Json& v) {
    BaselineSpecRead spec;
    JsonObjectReader in(v, "struct SystemPythonBaselineSpec");
    in.required("revision", spec.revision).required("python_version", spec.python_version).required("packages", spec.packages);
    if (Status s = in.finish(); !s) return fail(std::move(s.error()));
    return spec;
  }
};

struct AliasFileRead {
  std::string revision;
  std::map<std::string, std::string> aliases;
  static Result<AliasFileRead> from_json(const Json& v) {
    AliasFileRead file;
    JsonObjectReader in(v, "struct ImportAliasRegistryFile");
    in.required("revision", file.revision).later_value_wins().required("aliases", file.aliases);
    if (Status s = in.finish(); !s) return fail(std::move(s.error()));
    return file;
  }
};

// Gives the public registry type, which has no from_json of its own, the entry point load_asset
// needs.
struct ExtrasFileRead {
  ExtrasCompatRegistryFile value;
  static Result<ExtrasFileRead> from_json(const Json& v) {
    ExtrasCompatRegistryFile file;
    JsonObjectReader in(v, "struct ExtrasCompatRegistryFile");
    in.required("revision", file.revision).required("profiles", file.profiles);
    if (Status s = in.finish(); !s) return fail(std::move(s.error()));
    return ExtrasFileRead{std::move(file)};
  }
};

// Reads and parses one asset file: "failed to read <path>: <reason>" or "failed to parse
// <path>: <reason>".
template <class T>
Result<T> load_asset(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return fail("failed to read " + path.string() + ": " + text.error());
  auto parsed = parse_json_as<T>(*text, JsonParseOptions{.position_in_errors = true});
  if (!parsed) return fail("failed to parse " + path.string() + ": " + parsed.error());
  return std::move(*parsed);
}

}  // namespace

Result<ImportAliasRegistry> load_import_alias_registry() {
  auto file = load_asset<AliasFileRead>(system_python_asset_root() / "import-aliases.json");
  if (!file) return fail(std::move(file.error()));
  ImportAliasRegistry registry{.revision = std::move(file->revision)};
  // The file's keys in byte order, so that of keys folding together the last one wins.
  for (auto& [key, distribution] : file->aliases) registry.aliases[ascii_lower(trim(key))] = distribution;
  return registry;
}

Result<ExtrasCompatRegistryFile> load_extras_compat_registry() {
  auto file = load_asset<ExtrasFileRead>(system_python_asset_root() / "extras-compat.json");
  if (!file) return fail(std::move(file.error()));
  return std::move(file->value);
}

Result<SystemPythonBaseline> load_system_python_baseline(std::string_view target) {
  const fs::path root = system_python_asset_root();
  auto spec = load_asset<BaselineSpecRead>(root / "baseline.json");
  if (!spec) return fail(std::move(spec.error()));
  // The suffix is appended as text, so dots inside the target name are kept.
  const fs::path lockfile = root / "locks" / (std::string(target) + ".requirements.txt");
  if (!path_exists(lockfile)) {
    return fail("unsupported system python lockfile target: " + std::string(target));
  }
  auto aliases = load_import_alias_registry();
  if (!aliases) return fail(std::move(aliases.error()));
  auto extras = load_extras_compat_registry();
  if (!extras) return fail(std::move(extras.error()));
  return SystemPythonBaseline{.revision = std::move(spec->revision),
                              .python_version = std::move(spec->python_version),
                              .packages = std::move(spec->packages),
                              .lockfile_path = lockfile,
                              .import_aliases = std::move(*aliases),
                              .extras_registry = std::move(*extras)};
}

std::optional<std::string> distribution_for_import(std::string_view import_name, const ImportAliasRegistry& registry) {
  std::string_view name = trim(import_name);
  // Without a "." find gives npos and substr keeps the whole name. The second trim handles blanks
  // before the dot, and ".x" ends up empty and gives none.
  name = trim(name.substr(0, name.find('.')));
  if (name.empty()) return std::nullopt;
  // The folding must match the one used when the registry was loaded. Separators are not unified
  // here: "Foo_Bar" looks up "foo_bar", not "foo-bar".
  const auto it = registry.aliases.find(ascii_lower(name));
  if (it == registry.aliases.end()) return std::nullopt;
  return it->second;
}

}  // namespace halvet
