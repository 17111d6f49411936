#include "skills/skill_paths.h"

#include <algorithm>
#include <system_error>

#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/regex.h"
#include "infra/text.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) out.push_back(part.string());
  return out;
}

bool is_plain_name(std::string_view name) { return !name.empty() && name != "." && name != ".." && name != "/"; }

bool is_resource_root(std::string_view name) { return name == "references" || name == "scripts" || name == "assets"; }

std::string_view mode_code(SkillFileMode mode) {
  switch (mode) {
    case SkillFileMode::package: return "SKILL_PACKAGE_PATH_FORBIDDEN";
    case SkillFileMode::sidebar_read: return "SKILL_FILE_PATH_FORBIDDEN";
    default: return "SKILL_PATH_FORBIDDEN";
  }
}

bool within(const fs::path& inner, const fs::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

Result<fs::path> check_skill_relative_path(std::string_view raw) {
  if (has_control_chars(raw))
    return fail(concat(kSkillPathForbidden, "control characters are not allowed (", escape_control_chars(raw), ")"));
  const std::string_view text = trim(raw);
  if (text.empty()) return fail(concat(kSkillPathForbidden, "empty path"));
  if (is_skill_path_separator(text.front())) return fail(concat(kSkillPathForbidden, "absolute paths are not allowed"));
  fs::path out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t stop = start;
    while (stop < text.size() && !is_skill_path_separator(text[stop])) ++stop;
    const std::string_view part = text.substr(start, stop - start);
    start = stop + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(concat(kSkillPathForbidden, "path traversal is not allowed (", raw, ")"));
    if (part.front() == '.') return fail(concat(kSkillPathForbidden, "hidden paths are not allowed (", raw, ")"));
    out /= std::string(part);
  }
  if (out.empty()) return fail(concat(kSkillPathForbidden, "empty normalized path"));
  return out;
}

SkillPathKind classify_skill_path(const fs::path& relative) {
  const std::vector<std::string> parts = components(relative);
  if (parts.empty() || !is_plain_name(parts.front())) return SkillPathKind::Invalid;
  const std::string& first = parts.front();
  if (parts.size() == 1) {
    if (first == "SKILL.md") return SkillPathKind::SkillMd;
    if (first == "skill.manifest.json") return SkillPathKind::Manifest;
    if (first == "agents") return SkillPathKind::Agents;
    if (is_resource_root(first)) return SkillPathKind::ResourceDir;
    if (is_root_aux_doc(first)) return SkillPathKind::RootAuxDoc;
    return SkillPathKind::Other;
  }
  if (first == "agents") return SkillPathKind::Agents;
  if (is_resource_root(first)) return SkillPathKind::ResourceFile;
  return SkillPathKind::Other;
}

Result<fs::path> ensure_within_skill_root(const fs::path& skill_dir, const fs::path& relative) {
  std::error_code ec;
  const fs::path root = fs::canonical(skill_dir, ec);
  if (ec) return fail(os_error_text(ec));
  const fs::path candidate = skill_dir / relative;
  fs::path ancestor = candidate;
  while (true) {
    (void)fs::status(ancestor, ec);
    if (!ec) break;
    if (!ancestor.has_relative_path() || ancestor.parent_path() == ancestor) {
      return fail(concat(kSkillPathForbidden, "no existing ancestor for ", candidate.string()));
    }
    ancestor = ancestor.parent_path();
  }
  const fs::path resolved = fs::canonical(ancestor, ec);
  if (ec) return fail(os_error_text(ec));
  if (!within(resolved, root))
    return fail(concat(kSkillPathForbidden, "path escapes skill root (", path_to_slash_string(relative), ")"));
  return candidate;
}

Result<fs::path> resolve_file_within_skill_root(const fs::path& skill_dir, const fs::path& relative) {
  Result<fs::path> candidate = ensure_within_skill_root(skill_dir, relative);
  if (!candidate) return candidate;
  std::error_code ec;
  const fs::path root = fs::canonical(skill_dir, ec);
  if (ec) return fail(os_error_text(ec));
  fs::path resolved = fs::canonical(*candidate, ec);
  if (ec) return fail(os_error_text(ec));
  if (!within(resolved, root))
    return fail(concat(kSkillPathForbidden, "path escapes skill root (", path_to_slash_string(relative), ")"));
  return resolved;
}

Result<fs::path> check_skill_edit_path(const fs::path& skill_dir, std::string_view raw) {
  Result<fs::path> rel = check_skill_relative_path(raw);
  if (!rel) return rel;
  const std::string slash = path_to_slash_string(*rel);
  switch (classify_skill_path(*rel)) {
    case SkillPathKind::ResourceDir:
      return fail(concat(kSkillPathForbidden, "'", slash, "' must target a nested file, not a directory"));
    case SkillPathKind::Agents: return fail(concat(kSkillPathForbidden, "agents/** cannot be modified"));
    case SkillPathKind::Other:
    case SkillPathKind::Invalid: return fail(concat(kSkillPathForbidden, "'", slash, "' is not an editable skill path"));
    default: break;
  }
  Result<fs::path> confined = ensure_within_skill_root(skill_dir, *rel);
  if (!confined) return fail(std::move(confined.error()));
  return rel;
}

Result<SkillPathKind> check_skill_file_target(const fs::path& relative, SkillFileMode mode) {
  const SkillPathKind kind = classify_skill_path(relative);
  const std::string slash = path_to_slash_string(relative);
  const std::string_view code = mode_code(mode);
  const bool write = mode == SkillFileMode::write;
  switch (kind) {
    case SkillPathKind::SkillMd:
      if (write) return fail(concat(kSkillPathForbidden, "use 'skill_md' for SKILL.md updates"));
      return kind;
    case SkillPathKind::Manifest:
      if (write) return fail(concat(kSkillPathForbidden, "use 'skill_manifest' for skill.manifest.json updates"));
      return kind;
    case SkillPathKind::RootAuxDoc:
      if (write)
        return fail(concat(kSkillPathForbidden, "root auxiliary docs are read-only; use remove_paths to delete them"));
      return kind;
    case SkillPathKind::ResourceDir:
      return fail(concat(code, ": '", slash, "' must ",
                         mode == SkillFileMode::sidebar_read ? "include a nested path under" : "target a nested path under",
                         " references/, scripts/, or assets/"));
    case SkillPathKind::ResourceFile: return kind;
    case SkillPathKind::Agents:
      if (mode == SkillFileMode::sidebar_read)
        return fail("SKILL_FILE_PATH_FORBIDDEN: agents/** is not readable from sidebar");
      if (mode == SkillFileMode::package)
        return fail("SKILL_PACKAGE_PATH_FORBIDDEN: agents/** is not allowed in skill packages");
      return fail(concat(kSkillPathForbidden, "agents/** cannot be modified"));
    case SkillPathKind::Other:
      if (mode == SkillFileMode::package) return kind;
      if (std::distance(relative.begin(), relative.end()) == 1)
        return fail(concat(code, ": unsupported root file '", slash,
                           "'. Use Markdown for auxiliary docs, or put runtime materials under references/, scripts/, "
                           "or assets/"));
      return fail(concat(code, ": '", slash, "' is outside allowed roots"));
    case SkillPathKind::Invalid:
      if (mode == SkillFileMode::sidebar_read) return fail(concat("SKILL_FILE_PATH_FORBIDDEN: invalid root (", slash, ")"));
      return fail(concat(code, ": invalid path root"));
  }
  return kind;
}

Result<fs::path> check_skill_target_path(const fs::path& skill_dir, std::string_view raw, bool remove) {
  Result<fs::path> rel = check_skill_relative_path(raw);
  if (!rel) return rel;
  if (Result<SkillPathKind> kind = check_skill_file_target(*rel, remove ? SkillFileMode::remove : SkillFileMode::write);
      !kind)
    return fail(std::move(kind.error()));
  Result<fs::path> confined = ensure_within_skill_root(skill_dir, *rel);
  if (!confined) return fail(std::move(confined.error()));
  return rel;
}

std::vector<std::string> collect_referenced_skill_paths(std::string_view text) {
  static const LazyRegex kReference{R"((?x)(?:^|[\s`"'(\[])(?P<path>(?:references|scripts|assets)/[A-Za-z0-9._/\-]+))"};
  std::vector<std::string> out;
  const std::size_t group = kReference->group_index("path").value_or(1);
  Result<std::vector<Match>> matches = kReference->find_all(text);
  if (!matches) return out;
  for (const Match& m : *matches) {
    std::string path(trim(m.group(group).value_or("")));
    std::replace(path.begin(), path.end(), '\\', '/');
    out.push_back(std::move(path));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Status check_referenced_skill_files(const fs::path& skill_dir, std::string_view text) {
  std::vector<std::string> missing;
  for (const std::string& ref : collect_referenced_skill_paths(text)) {
    Result<fs::path> rel = check_skill_relative_path(ref);
    if (!rel)
      return fail(concat("SKILL_VALIDATION_ERROR: invalid referenced path '", ref, "' in SKILL.md: ", rel.error()));
    if (Result<SkillPathKind> kind = check_skill_file_target(*rel, SkillFileMode::write); !kind)
      return fail(concat("SKILL_VALIDATION_ERROR: forbidden referenced path '", ref, "' in SKILL.md: ", kind.error()));
    std::error_code ec;
    (void)fs::status(skill_dir / *rel, ec);
    if (ec) missing.push_back(path_to_slash_string(*rel));
  }
  if (!missing.empty()) {
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    return fail(concat("SKILL_VALIDATION_ERROR: referenced skill files are missing: ", list));
  }
  return ok();
}

bool is_in_repair_staging(const fs::path& path) {
  Result<fs::path> staging = skill_package_repairs_dir();
  return staging && within(path, *staging);
}

std::optional<std::string> normalize_slash_path(std::string_view text) {
  std::string s(trim(text));
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view v = s;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  v = trim(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

bool same_normalized_path(std::string_view a, std::string_view b) {
  const std::optional<std::string> na = normalize_slash_path(a);
  const std::optional<std::string> nb = normalize_slash_path(b);
  if (!na || !nb) return false;
  return *nb == *na || starts_with(*nb, *na + "/");
}

}  // namespace halvet
