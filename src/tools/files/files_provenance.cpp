#include "tools/files/files_provenance.h"

#include <sys/stat.h>

#include <map>
#include <vector>

#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/walk_tree.h"
#include "runtime/local_files/handle_reference.h"
#include "runtime/local_files/path_handle_resolver.h"

namespace halvet {
namespace {

int provenance_trust_rank(ScriptProvenanceKind kind) {
  switch (kind) {
    case ScriptProvenanceKind::official_skill_source: return 4;
    case ScriptProvenanceKind::agent_authored: return 5;
    case ScriptProvenanceKind::user_managed_skill_source: return 1;
    case ScriptProvenanceKind::user_uploaded: return 0;
    case ScriptProvenanceKind::user_selected_existing: return 1;
    case ScriptProvenanceKind::tool_materialized: return 2;
    case ScriptProvenanceKind::unknown: return 3;
  }
  return 3;
}

ScriptProvenanceKind provenance_kind_of_handle(std::optional<PathHandleKind> kind) {
  if (kind == PathHandleKind::upload) return ScriptProvenanceKind::user_uploaded;
  if (kind == PathHandleKind::tool_output) return ScriptProvenanceKind::tool_materialized;
  return ScriptProvenanceKind::user_selected_existing;
}

struct ProvenanceCandidate {
  std::string derived_from;
  ScriptProvenanceKind kind = ScriptProvenanceKind::unknown;
  std::optional<PathHandleKind> source_handle_kind;
  bool has_untrusted_origin = false;
  int rank() const { return provenance_trust_rank(kind); }
};

// Keeps the strictly lower rank; on a tie the one found first.
void keep_stronger_candidate(std::optional<ProvenanceCandidate>& winner, ProvenanceCandidate candidate) {
  if (!winner || candidate.rank() < winner->rank()) winner = std::move(candidate);
}

ProvenanceCandidate candidate_from_found_record(const SessionScriptProvenanceRecord& record) {
  return {.derived_from = record.derived_from.value_or(record.path),
          .kind = record.kind,
          .source_handle_kind = record.source_handle_kind,
          .has_untrusted_origin = record.has_untrusted_origin || !is_trusted_script_provenance_kind(record.kind)};
}

ProvenanceCandidate candidate_from_named_record(const SessionScriptProvenanceRecord& record,
                                                std::optional<PathHandleKind> reference_kind) {
  ProvenanceCandidate c = candidate_from_found_record(record);
  c.derived_from = record.path;
  if (!c.source_handle_kind) c.source_handle_kind = reference_kind;
  return c;
}

std::optional<ProvenanceCandidate> candidate_from_named_source(const LiveSessionRuntime& runtime,
                                                               const std::filesystem::path& source,
                                                               std::optional<PathHandleKind> kind,
                                                               std::string_view reference) {
  if (!is_regular_file_followed(source) || !is_python_path(source)) return std::nullopt;
  if (auto record = lookup_script_provenance(runtime, source.string())) return candidate_from_named_record(*record, kind);
  const std::string_view trimmed = trim(reference);
  return ProvenanceCandidate{.derived_from = trimmed.empty() ? source.string() : std::string(trimmed),
                             .kind = provenance_kind_of_handle(kind),
                             .source_handle_kind = kind,
                             .has_untrusted_origin = true};
}

Status record_copied_script(LiveSessionRuntime& runtime, const std::filesystem::path& old_path,
                            const std::filesystem::path& new_path, std::optional<PathHandleKind> kind,
                            std::string_view source_text) {
  if (!is_python_path(new_path)) return ok();
  ScriptProvenanceKind record_kind;
  std::optional<std::string> derived_from;
  std::optional<PathHandleKind> handle_kind = kind;
  bool untrusted = true;
  if (auto record = lookup_script_provenance(runtime, old_path.string())) {
    record_kind = record->kind;
    untrusted = record->has_untrusted_origin;
    derived_from = record->path;
    if (record->source_handle_kind) handle_kind = record->source_handle_kind;
  } else {
    record_kind = provenance_kind_of_handle(kind);
    const std::string_view trimmed = trim(source_text);
    derived_from = trimmed.empty() ? old_path.string() : std::string(trimmed);
  }
  auto stored = record_script_provenance(runtime, new_path, record_kind, derived_from, handle_kind, untrusted);
  if (!stored) return fail(std::move(stored.error()));
  return ok();
}

}  // namespace

bool is_python_path(const std::filesystem::path& path) {
  const std::string ext = path.extension().string();
  if (ext.size() != 3) return false;
  return (ext[1] == 'p' || ext[1] == 'P') && (ext[2] == 'y' || ext[2] == 'Y');
}

std::optional<PathHandleKind> path_handle_kind_of(const LiveSessionRuntime& runtime, std::string_view reference) {
  auto parsed = parse_path_handle(reference);
  if (!parsed) return std::nullopt;
  auto it = runtime.path_handles.find(std::string(parsed->root));
  if (it == runtime.path_handles.end()) return std::nullopt;
  return it->second.kind;
}

std::optional<PathHandleMetadata> path_handle_metadata_of(const LiveSessionRuntime& runtime,
                                                          std::string_view reference) {
  auto parsed = parse_path_handle(reference);
  if (!parsed) return std::nullopt;
  auto it = runtime.path_handle_metadata.find(std::string(parsed->root));
  if (it == runtime.path_handle_metadata.end()) return std::nullopt;
  return it->second;
}

Result<SessionScriptProvenanceRecord> record_script_provenance(LiveSessionRuntime& runtime,
                                                               const std::filesystem::path& path,
                                                               ScriptProvenanceKind kind,
                                                               std::optional<std::string> derived_from,
                                                               std::optional<PathHandleKind> source_handle_kind,
                                                               bool has_untrusted_origin) {
  if (!is_python_path(path)) {
    return fail("script provenance only supports python files, got '" + path.string() + "'");
  }
  Result<std::string> key = canonicalize_lenient(path.string());
  if (!key) return fail(std::move(key.error()));
  Result<std::string> digest = sha256_file_hex(path);
  if (!digest) return fail(std::move(digest.error()));
  if (derived_from) {
    const std::string_view trimmed = trim(*derived_from);
    derived_from = trimmed.empty() ? std::nullopt : std::optional<std::string>(std::string(trimmed));
  }
  SessionScriptProvenanceRecord record{.path = *key,
                                       .kind = kind,
                                       .content_sha256 = std::move(*digest),
                                       .updated_at = now_epoch_ms_clamped(),
                                       .derived_from = std::move(derived_from),
                                       .source_handle_kind = source_handle_kind,
                                       .has_untrusted_origin = has_untrusted_origin};
  runtime.script_provenance[*key] = record;
  return record;
}

bool untrack_session_path(LiveSessionRuntime& runtime, const std::filesystem::path& path) {
  Result<std::string> key = canonicalize_lenient(path.string());
  if (!key) return false;
  return runtime.script_provenance.erase(*key) > 0;
}

Status record_written_script_provenance(LiveSessionRuntime& runtime, const std::filesystem::path& path,
                                        bool existed_before, const std::optional<std::string>& source_ref) {
  if (!is_python_path(path)) return ok();
  ScriptProvenanceKind kind = ScriptProvenanceKind::agent_authored;
  std::optional<std::string> derived_from;
  std::optional<PathHandleKind> handle_kind;
  bool untrusted = false;

  if (auto record = lookup_script_provenance(runtime, path.string())) {
    kind = record->kind;
    derived_from = record->derived_from;
    handle_kind = record->source_handle_kind;
    untrusted = record->has_untrusted_origin;
  } else if (existed_before) {
    kind = ScriptProvenanceKind::user_selected_existing;
    untrusted = true;
  } else {
    std::optional<ProvenanceCandidate> seed;
    if (source_ref && !trim(*source_ref).empty()) {
      const std::string trimmed(trim(*source_ref));
      if (!trimmed.starts_with('@')) {
        return fail("PATH_HANDLE_REQUIRED: source_ref '" + trimmed + "' must use a handle reference");
      }
      auto resolved = resolve_path_handle(runtime, trimmed, FsPathIntent::read);
      if (!resolved) return fail(std::move(resolved.error()));
      seed = candidate_from_named_source(runtime, *resolved, path_handle_kind_of(runtime, trimmed), trimmed);
    }
    Result<std::string> digest = sha256_file_hex(path);
    if (!digest) return fail(std::move(digest.error()));

    std::optional<ProvenanceCandidate> winner;
    for (const auto& [key, record] : runtime.script_provenance) {
      if (record.content_sha256 == *digest) keep_stronger_candidate(winner, candidate_from_found_record(record));
    }
    for (const auto& [name, entry] : runtime.path_handles) {
      if (!is_regular_file_followed(entry.resolved_path)) continue;
      Result<std::string> other = sha256_file_hex(entry.resolved_path);
      if (!other) return fail(std::move(other.error()));
      if (*other != *digest) continue;
      auto record = lookup_script_provenance(runtime, entry.resolved_path.string());
      if (record && record->content_sha256 == *digest) {
        keep_stronger_candidate(winner, candidate_from_found_record(*record));
      } else if (entry.kind == PathHandleKind::upload || entry.kind == PathHandleKind::persistent_file ||
                 entry.kind == PathHandleKind::tool_output) {
        keep_stronger_candidate(winner, {.derived_from = name,
                                         .kind = provenance_kind_of_handle(entry.kind),
                                         .source_handle_kind = entry.kind,
                                         .has_untrusted_origin = true});
      }
    }

    std::optional<ProvenanceCandidate> chosen = winner ? winner : seed;
    if (!chosen) {
      // The scripts read this turn: exactly one distinct script decides.
      std::map<std::string, ProvenanceCandidate> by_path;
      for (const std::string& ref : runtime.read_python_script_refs) {
        const std::string trimmed(trim(ref));
        if (trimmed.empty()) continue;
        auto resolved = resolve_path_handle(runtime, trimmed, FsPathIntent::read);
        if (!resolved) continue;
        auto candidate = candidate_from_named_source(runtime, *resolved, path_handle_kind_of(runtime, trimmed), trimmed);
        if (!candidate) continue;
        Result<std::string> canonical = canonicalize_lenient(resolved->string());
        if (!canonical) continue;
        auto it = by_path.find(*canonical);
        if (it == by_path.end()) {
          by_path.emplace(*canonical, std::move(*candidate));
        } else if (candidate->rank() < it->second.rank()) {
          it->second = std::move(*candidate);
        }
      }
      if (by_path.size() == 1) chosen = by_path.begin()->second;
    }
    if (chosen) {
      kind = chosen->kind;
      derived_from = chosen->derived_from;
      handle_kind = chosen->source_handle_kind;
      untrusted = chosen->has_untrusted_origin;
    }
  }
  auto stored = record_script_provenance(runtime, path, kind, derived_from, handle_kind, untrusted);
  if (!stored) return fail(std::move(stored.error()));
  return save_session_runtime_state(runtime);
}

Status track_copy_or_move(LiveSessionRuntime& runtime, const std::filesystem::path& source,
                          const std::filesystem::path& destination, std::optional<PathHandleKind> source_kind,
                          std::string_view source_ref, bool is_move) {
  struct stat st{};
  const bool dest_is_dir = ::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const bool dest_is_file = ::stat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (dest_is_file) {
    if (Status s = record_copied_script(runtime, source, destination, source_kind, source_ref); !s) return s;
  } else if (dest_is_dir) {
    Status first_error = ok();
    auto visit = [&](const WalkEntry& entry) {
      if (entry.type != WalkEntryType::file) return WalkControl::go_on;
      const std::filesystem::path relative = entry.path->lexically_relative(destination);
      Status s = record_copied_script(runtime, source / relative, *entry.path, source_kind, source_ref);
      if (!s) {
        first_error = std::move(s);
        return WalkControl::stop;
      }
      return WalkControl::go_on;
    };
    (void)walk_tree(destination, {}, visit);
    if (!first_error) return first_error;
  }
  if (is_move) {
    if (dest_is_dir) {
      remove_script_provenance_under(runtime, source.string());
    } else {
      untrack_session_path(runtime, source);
    }
  }
  return save_session_runtime_state(runtime);
}

}  // namespace halvet
