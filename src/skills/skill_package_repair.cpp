#include "skills/skill_package_repair.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/crypto.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/llm/stream/sse.h"
#include "infra/logger.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "infra/walk_tree.h"
#include "runtime/app_paths.h"
#include "skills/skill_documents.h"
#include "skills/skill_package_archive.h"
#include "skills/skill_paths.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSniffBytes = 4096;
constexpr int kMaxRelocationSuffix = 999;

constexpr std::string_view kChatFallbackCodes[] = {"SKILL_PACKAGE_PATH_FORBIDDEN", "SKILL_VALIDATION_ERROR",
                                                   "INVALID_SKILL_NAME",           "SKILL_MANIFEST_INVALID",
                                                   "SKILL_PACKAGE_DUPLICATE_PATH", "SKILL_PACKAGE_LAYOUT_INVALID"};

template <class J>
J change_json(const SkillPackageRepairChange& c) {
  J out = J::object();
  out["kind"] = c.kind;
  out["from_path"] = c.from_path;
  out["to_path"] = c.to_path;
  out["summary"] = c.summary;
  out["behavior_risk"] = behavior_risk_text(c.behavior_risk);
  return out;
}

std::string conflict_text(std::string_view key) {
  return concat("Automatic repair found conflicting manifest field '", key, "'.");
}

// A loose root file's resource folder by its extension; none when only its content can tell.
std::optional<std::string_view> category_by_extension(const fs::path& name) {
  const std::string raw = name.extension().string();
  if (raw.size() < 2 || !is_valid_utf8(raw)) return std::nullopt;
  const std::string extension = ascii_lower(std::string_view(raw).substr(1));
  for (std::string_view e : {"json", "yaml", "toml", "yml", "csv", "txt"})
    if (extension == e) return "references";
  for (std::string_view e : {"jpeg", "webp", "png", "jpg", "gif", "bmp", "svg", "ico"})
    if (extension == e) return "assets";
  for (std::string_view e : {"py", "sh", "js", "ts"})
    if (extension == e) return "scripts";
  return std::nullopt;
}

// One read into a 4096-byte buffer: nothing read or valid UTF-8 is text, a zero byte or
// other bytes are data.
Result<std::string_view> category_by_content(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error_text(errno));
  std::array<char, kSniffBytes> buffer;
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got < 0) return fail(os_error_text(errno));
  const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
  if (bytes.empty()) return std::string_view("references");
  if (bytes.find('\0') != std::string_view::npos) return std::string_view("assets");
  return std::string_view(is_valid_utf8(bytes) ? "references" : "assets");
}

bool relocatable_root_name(const std::string& name) {
  if (classify_skill_path(fs::path(name)) != SkillPathKind::Other || !is_valid_utf8(name)) return false;
  const std::string_view trimmed = trim(name);
  return !trimmed.empty() && !is_root_aux_doc(trimmed) && trimmed != "skill.manifest.json" && trimmed != "SKILL.md";
}

SkillPackageIssue unsupported_root_file_issue(const std::string& name, std::string_view category) {
  const std::string suggested = concat(category, "/recovered/", trim(name));
  return SkillPackageIssue{.repair_kind = "unsupported_root_file",
                           .failing_path = name,
                           .suggested_path = suggested,
                           .hint = concat("Move '", name, "' under '", suggested, "' and rerun preview."),
                           .reason = "Unsupported runtime or data file found at the package root."};
}

Result<std::string> read_utf8_file(const fs::path& path) {
  Result<std::string> bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (std::optional<Utf8Fault> fault = find_utf8_fault(*bytes)) return fail(std::move(fault->description));
  return bytes;
}

Status delete_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) return fail(os_error_text(ec));
  return ok();
}

// The legacy manifest fix: migrate into a new skill.manifest.json, or merge into the
// present one; the legacy file is deleted either way.
Status fix_legacy_manifest(SkillPackageRepairRun& run, const SkillPackageIssue& issue) {
  const fs::path& dir = run.package.skill_dir;
  Result<std::string> skill_md = read_utf8_file(dir / kSkillMdFileName);
  if (!skill_md) return fail(std::move(skill_md.error()));
  Result<SkillNameAndDescription> front = read_frontmatter_name_and_description(*skill_md);
  if (!front) return fail(std::move(front.error()));
  const fs::path legacy_path = dir / issue.failing_path;
  Result<SkillManifestDocument> legacy = read_skill_manifest_file(legacy_path);
  if (!legacy) return fail(std::move(legacy.error()));
  Result<SkillManifestDocument> valid = validate_skill_manifest(front->name, *legacy);
  if (!valid) return fail(std::move(valid.error()));
  const fs::path manifest_path = dir / kSkillManifestFileName;
  const bool migrate = !path_entry_exists(manifest_path);
  if (migrate) {
    Result<std::string> text = write_skill_manifest_json(*valid);
    if (!text) return fail(std::move(text.error()));
    if (Status s = write_file_replace(manifest_path, *text); !s) return s;
  } else {
    Result<std::optional<SkillManifestDocument>> loaded = load_skill_manifest(dir, front->name);
    if (!loaded) return fail(std::move(loaded.error()));
    SkillManifestDocument current = *loaded ? std::move(**loaded) : empty_skill_manifest();
    bool changed = false;
    auto merged = [&](Result<bool> step) -> Status {
      if (!step) return fail(std::move(step.error()));
      changed = changed || *step;
      return ok();
    };
    SkillManifestDocument& l = *valid;
    if (Status s = merged(merge_legacy_manifest_description(current.description, std::move(l.description))); !s) return s;
    if (Status s = merged(merge_legacy_manifest_runtime(current.runtime, std::move(l.runtime))); !s) return s;
    if (Status s = merged(merge_legacy_manifest_list(current.credentials, std::move(l.credentials), "credentials")); !s)
      return s;
    if (Status s = merged(merge_legacy_manifest_list(current.mcp_dependencies, std::move(l.mcp_dependencies),
                                                     "mcp_dependencies"));
        !s)
      return s;
    if (Status s = merged(merge_legacy_manifest_list(current.tests, std::move(l.tests), "tests")); !s) return s;
    if (Status s = merged(merge_legacy_manifest_outputs(current.outputs, std::move(l.outputs))); !s) return s;
    if (changed) {
      Result<std::string> text = write_skill_manifest_json(current);
      if (!text) return fail(std::move(text.error()));
      if (Status s = write_file_replace(manifest_path, *text); !s) return s;
    }
  }
  if (Status s = delete_file(legacy_path); !s) return s;
  const std::string from = path_to_slash_string(fs::path(issue.failing_path));
  const std::string to(kSkillManifestFileName);
  run.changes.push_back(SkillPackageRepairChange{
      .kind = migrate ? "manifest_migrated" : "manifest_merged",
      .from_path = from,
      .to_path = to,
      .summary = concat(migrate ? "Migrated" : "Merged", " legacy manifest '", from, "' into '", to, "'."),
      .behavior_risk = SkillPackageRepairBehaviorRisk::medium});
  return ok();
}

// The suggested target, or "<stem>_<n>.<ext>" beside it for the first free n from 2 to 999,
// or "<stem>_<uuid>".
fs::path relocation_target(const fs::path& dir, const fs::path& suggested) {
  if (!path_entry_exists(dir / suggested)) return suggested;
  const std::string raw_stem = suggested.stem().string();
  const std::string stem = raw_stem.empty() || !is_valid_utf8(raw_stem) ? "file" : raw_stem;
  const std::string raw_extension = suggested.extension().string();
  const std::string extension = raw_extension.size() > 1 ? raw_extension.substr(1) : "";
  const fs::path folder = suggested.parent_path();
  for (int n = 2; n <= kMaxRelocationSuffix; ++n) {
    const fs::path candidate =
        folder / (extension.empty() ? concat(stem, "_", n) : concat(stem, "_", n, ".", extension));
    if (!path_entry_exists(dir / candidate)) return candidate;
  }
  return folder / concat(stem, "_", uuid_v4());
}

Status fix_root_file(SkillPackageRepairRun& run, const SkillPackageIssue& issue) {
  const fs::path& dir = run.package.skill_dir;
  const fs::path suggested(issue.suggested_path.value_or("references/recovered/file"));
  const fs::path target = relocation_target(dir, suggested);
  if (Status s = create_dir_all((dir / target).parent_path()); !s) return s;
  std::error_code ec;
  fs::rename(dir / issue.failing_path, dir / target, ec);
  if (ec) return fail(os_error_text(ec));
  const std::string from = path_to_slash_string(fs::path(issue.failing_path));
  const std::string to = path_to_slash_string(target);
  run.changes.push_back(SkillPackageRepairChange{.kind = "root_file_relocated",
                                                 .from_path = from,
                                                 .to_path = to,
                                                 .summary = concat("Moved unsupported root file '", issue.failing_path,
                                                                   "' into '", to, "'."),
                                                 .behavior_risk = SkillPackageRepairBehaviorRisk::low});
  return ok();
}

SkillPackageRepairResult stop_with_reason(SkillPackageRepairRun& run, std::string_view reason) {
  const std::string summary =
      run.changes.empty()
          ? concat("Automatic repair could not finish safely. Continue in chat. Reason: ", reason)
          : concat("Halvet applied ", run.changes.size(),
                   " structural change(s), but automatic repair could not finish safely. Continue in chat. Reason: ",
                   reason);
  return chat_fallback_repair_result(run.original_package_path, std::move(run.changes), summary);
}

Result<SkillPackageRepairResult> finish_repair(SkillPackageRepairRun& run) {
  Result<CheckedSkillPackage> checked =
      check_skill_package(run.manager, run.package, run.original_package_path, run.target_name);
  if (!checked) return stop_with_reason(run, checked.error());
  SkillPackageRepairResult result{.original_package_path = run.original_package_path,
                                  .preview = std::move(checked->preview),
                                  .impact_summary = repair_impact_summary(run.changes)};
  if (run.changes.empty()) return result;
  Result<fs::path> staging = skill_package_repairs_dir();
  if (!staging) return fail(std::move(staging.error()));
  const fs::path archive = *staging / repaired_package_file_name(run.original_package_path, skill_package_nanos_text());
  if (Status written = write_skill_package_archive(archive, run.package.skill_dir, checked->skill_name); !written)
    return fail(std::move(written.error()));
  result.repaired_package_path = path_to_string_lossy(archive);
  result.preview->package_path = *result.repaired_package_path;
  result.changes = std::move(run.changes);
  result.auto_repair_applied = true;
  return result;
}

}  // namespace

std::string_view behavior_risk_text(SkillPackageRepairBehaviorRisk risk) {
  switch (risk) {
    case SkillPackageRepairBehaviorRisk::low: return "low";
    case SkillPackageRepairBehaviorRisk::medium: return "medium";
    default: return "none";
  }
}

OrderedJson to_ordered_json(const SkillPackageRepairChange& change) { return change_json<OrderedJson>(change); }
Json to_json(const SkillPackageRepairChange& change) { return change_json<Json>(change); }

OrderedJson to_ordered_json(const SkillPackageRepairResult& r) {
  OrderedJson changes = OrderedJson::array();
  for (const SkillPackageRepairChange& c : r.changes) changes.push_back(to_ordered_json(c));
  OrderedJson out = OrderedJson::object();
  out["original_package_path"] = r.original_package_path;
  out["repaired_package_path"] = r.repaired_package_path ? OrderedJson(*r.repaired_package_path) : OrderedJson(nullptr);
  out["preview"] = r.preview ? to_ordered_json(*r.preview) : OrderedJson(nullptr);
  out["changes"] = std::move(changes);
  out["impact_summary"] = r.impact_summary;
  out["auto_repair_applied"] = r.auto_repair_applied;
  out["needs_chat_fallback"] = r.needs_chat_fallback;
  return out;
}

Result<std::optional<SkillPackageIssue>> scan_repair_root(const fs::path& skill_dir) {
  const bool has_manifest = is_regular_file_followed(skill_dir / kSkillManifestFileName);
  Result<std::vector<fs::directory_entry>> entries = sorted_root_entries(skill_dir);
  if (!entries) return fail(std::move(entries.error()));
  for (const fs::directory_entry& entry : *entries) {
    std::error_code status_ec;
    const fs::file_status status = entry.symlink_status(status_ec);
    if (status_ec || fs::is_directory(status) || fs::is_symlink(status)) continue;
    const std::string name = sanitize_utf8(entry.path().filename().string());
    const std::string lower = ascii_lower(name);
    if (lower == "manifest.json" || lower == "_meta.json") {
      Result<std::string> text = read_file_text(entry.path());
      if (!text || !parse_json_strict(*text)) continue;
      if (is_legacy_manifest_text(*text))
        return std::optional<SkillPackageIssue>(has_manifest ? legacy_manifest_alias_conflict_issue(name)
                                                             : legacy_manifest_alias_issue(name));
    }
    if (!relocatable_root_name(name)) continue;
    std::optional<std::string_view> category = category_by_extension(fs::path(name));
    if (!category) {
      Result<std::string_view> sniffed = category_by_content(entry.path());
      if (!sniffed) return fail(std::move(sniffed.error()));
      category = *sniffed;
    }
    return std::optional<SkillPackageIssue>(unsupported_root_file_issue(name, *category));
  }
  return std::optional<SkillPackageIssue>();
}

Result<SkillPackageRepairResult> repair_staged_skill_package(SkillPackageRepairRun& run) {
  for (std::size_t passes = 0;;) {
    Result<std::optional<SkillPackageIssue>> issue = scan_repair_root(run.package.skill_dir);
    if (!issue) return fail(std::move(issue.error()));
    ++passes;
    if (!*issue) return finish_repair(run);
    Status fixed = ok();
    const std::optional<std::string>& kind = (*issue)->repair_kind;
    if (kind == "legacy_manifest_alias" || kind == "legacy_manifest_alias_conflict") {
      fixed = fix_legacy_manifest(run, **issue);
    } else if (kind == "unsupported_root_file") {
      fixed = fix_root_file(run, **issue);
    } else {
      return stop_with_reason(run, "Unsupported automatic repair category.");
    }
    if (!fixed) return stop_with_reason(run, fixed.error());
    if (passes >= kSkillPackageRepairPassLimit) return stop_with_reason(run, "Repair loop exceeded the safety limit.");
  }
}

SkillPackageRepairResult chat_fallback_repair_result(std::string original_package_path,
                                                     std::vector<SkillPackageRepairChange> changes,
                                                     std::string impact_summary) {
  const bool applied = !changes.empty();
  return SkillPackageRepairResult{.original_package_path = std::move(original_package_path),
                                  .changes = std::move(changes),
                                  .impact_summary = std::move(impact_summary),
                                  .auto_repair_applied = applied,
                                  .needs_chat_fallback = true};
}

std::string repair_impact_summary(const std::vector<SkillPackageRepairChange>& changes) {
  if (changes.empty()) return "No automatic repair was needed. The package preview already passes as-is.";
  const bool medium = std::any_of(changes.begin(), changes.end(), [](const SkillPackageRepairChange& c) {
    return c.behavior_risk == SkillPackageRepairBehaviorRisk::medium;
  });
  if (medium)
    return concat("Applied ", changes.size(),
                  " structural repair(s). Manifest/runtime metadata was normalized, so installation behavior may "
                  "change slightly, but the original package was left untouched.");
  return concat("Applied ", changes.size(),
                " structural repair(s). Only package layout was normalized; the original package was left untouched.");
}

Result<bool> merge_legacy_manifest_description(std::optional<std::string>& current, std::optional<std::string> legacy) {
  if (!legacy) return false;
  if (!current) {
    current = std::move(legacy);
    return true;
  }
  if (*current == *legacy) return false;
  return fail(conflict_text("description"));
}

Result<bool> merge_legacy_manifest_runtime(SkillRuntimeManifest& current, SkillRuntimeManifest legacy) {
  if (legacy.empty()) return false;
  if (current.empty()) {
    current = std::move(legacy);
    return true;
  }
  if (current == legacy) return false;
  return fail(conflict_text("runtime"));
}

Result<bool> merge_legacy_manifest_list(std::vector<std::string>& current, std::vector<std::string> legacy,
                                        std::string_view key) {
  if (legacy.empty()) return false;
  if (current.empty()) {
    current = std::move(legacy);
    return true;
  }
  if (current == legacy) return false;
  return fail(conflict_text(key));
}

Result<bool> merge_legacy_manifest_outputs(std::vector<SkillManifestOutput>& current,
                                           std::vector<SkillManifestOutput> legacy) {
  if (legacy.empty()) return false;
  if (current.empty()) {
    current = std::move(legacy);
    return true;
  }
  if (current == legacy) return false;
  return fail(conflict_text("outputs"));
}

std::string repaired_package_file_name(const fs::path& package_path, std::string_view nanos) {
  const std::string raw_stem = package_path.stem().string();
  const std::string_view trimmed_stem = is_valid_utf8(raw_stem) ? trim(raw_stem) : std::string_view();
  std::string stem;
  if (trimmed_stem.empty()) {
    stem = "skill-package";
  } else {
    // One "-" per character: continuation bytes of a multi-byte character add nothing.
    for (const char c : trimmed_stem) {
      const auto byte = static_cast<unsigned char>(c);
      if (std::isalnum(byte) != 0 && byte < 0x80) {
        stem += c;
      } else if (c == '_' || c == '-') {
        stem += c;
      } else if ((byte & 0xC0) != 0x80) {
        stem += '-';
      }
    }
  }
  const std::string raw_extension = package_path.extension().string();
  const std::string_view trimmed_extension =
      raw_extension.size() > 1 && is_valid_utf8(raw_extension) ? trim(std::string_view(raw_extension).substr(1))
                                                               : std::string_view();
  const std::string extension = trimmed_extension.empty() ? "zip" : std::string(trimmed_extension);
  return concat(stem, "-repaired-", nanos, ".", extension);
}

Result<SidebarRepairSkillPackageRequest> SidebarRepairSkillPackageRequest::from_json(const Json& value) {
  SidebarRepairSkillPackageRequest r;
  JsonObjectReader in(value, "struct SidebarRepairSkillPackageRequest");
  in.required("package_path", r.package_path).optional("target_name", r.target_name);
  return in.finish(std::move(r));
}

Result<SkillPackageRepairResult> repair_skill_package(const SkillManager& manager, const fs::path& package_path,
                                                      const std::optional<std::string>& target_name,
                                                      const SkillPackageLimits& limits) {
  const std::string path_text = path_to_string_lossy(package_path);
  emit_log_event(kLogInfo, "skill.package.repair.attempted", Json{{"package_path", path_text}});
  Result<ImportedSkillPackage> imported = import_skill_package(package_path, "repair", limits);
  if (!imported) {
    const std::string& error = imported.error();
    const Json fields{{"package_path", path_text}, {"reason", truncate_with_marker(error, 160)}};
    const bool to_chat = std::any_of(std::begin(kChatFallbackCodes), std::end(kChatFallbackCodes),
                                     [&](std::string_view code) { return error.starts_with(code); });
    if (!to_chat) {
      emit_log_event(kLogWarn, "skill.package.repair.handle_error", fields);
      return fail(error);
    }
    emit_log_event(kLogWarn, "skill.package.repair.chat_fallback", fields);
    return chat_fallback_repair_result(path_text, {},
                                       concat("Automatic repair could not finish safely. Continue in chat. Reason: ", error));
  }
  SkillPackageRepairRun run{.package = *imported,
                            .manager = manager,
                            .original_package_path = path_text,
                            .target_name = target_name};
  Result<SkillPackageRepairResult> result = repair_staged_skill_package(run);
  (void)remove_tree_nofollow(imported->temp_dir);
  if (!result) return result;
  const Json fields{{"changes", result->changes.size()}, {"package_path", path_text}};
  if (result->needs_chat_fallback) {
    emit_log_event(kLogWarn, "skill.package.repair.chat_fallback", fields);
  } else if (result->auto_repair_applied) {
    emit_log_event(kLogInfo, "skill.package.repair.auto_fixed", fields);
  }
  return result;
}

}  // namespace halvet
