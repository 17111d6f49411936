/*
 * Stores a tool result as a folder of JSON files, reads those files back and works out how a later
 * reader should address the stored value. Creation runs one way: the ref is built, its folder
 * made, the wire text and a possible primary payload written, the kept value profiled, and the
 * manifest written last. Later updates begin with the manifest on disk, change the units files or
 * the follow-up references and write the manifest back, so they need an artifact that was created
 * before. No state stays in memory between calls; session folder and ref locate it.
 */
#include "tools/results/artifact_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/unique_fd.h"
#include "mcp/mcp_result.h"
#include "tools/results/session_path_handle.h"
#include "tools/results/reference_priority.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Creation records these names in the manifest. Later units writes take the names from the
// manifest and not from here, so changing a constant affects newly created artifacts only.
constexpr std::string_view kWireResult = "wire_result.json";
constexpr std::string_view kPrimaryPayload = "primary_payload.json";
constexpr std::string_view kCitationUnits = "citation_units.json";
constexpr std::string_view kMetricUnits = "metric_units.json";

// A file name that stays inside the folder it is joined to.
bool is_plain_file_name(std::string_view name) {
  // The explicit length 3 puts the NUL into the searched set; taken as a plain C string the
  // literal would end before it. A NUL matters because c_str() paths stop there: "a", NUL, "b"
  // would open "a". Only the exact names "." and ".." are refused, so "a..b" passes.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) ==
                                                             std::string_view::npos;
}

// The type counts as well as the presence: an object whose text_preview is a number or null is
// classified as structured_json.
bool is_text_preview_member(const Json& object) {
  const Json* preview = json_member(object, "text_preview");
  return preview && preview->is_string();
}

// Translates the words of tool_result_status into the manifest's: "error" becomes "failed" and
// "ok" becomes "completed". A payload status of " Failed " with the flag false gives "failed"
// here, while the manifest's is_error, a copy of the flag, stays false.
std::string manifest_status(const Json& payload, bool failed) {
  const std::string_view word = tool_result_status(payload, failed);
  if (word == "error") return "failed";
  if (word == "partial") return "partial";
  return "completed";
}

// The name comes from the manifest's text on disk, so it is checked before the join: with an
// absolute right-hand side, the path operator / would drop the folder altogether.
Status write_units_text(const fs::path& folder, const std::string& name, std::string_view text) {
  if (!is_plain_file_name(name)) return fail("unit file name '" + name + "' is not a plain file name");
  return write_file_replace_unless_same(folder / name, text);
}

// The real path of an open descriptor, as the kernel names it.
Result<fs::path> artifact_descriptor_path(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buffer[PATH_MAX + 1];
  // readlink writes no terminating NUL, so the returned count is the only mark of where the path
  // ends.
  const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
  if (n < 0) return fail(os_error_text(errno));
  return fs::path(std::string(buffer, static_cast<std::size_t>(n)));
}

// Reads the units files and the manifest under the same rules, then writes the texts.
Result<ToolResultArtifactManifest> write_unit_texts(const LiveSessionRuntime& session, std::string_view ref,
                                                    std::string_view citation_text, std::string_view metric_text) {
  auto folder = artifact_folder(session.folder, ref);
  if (!folder) return fail(folder.error());
  // The manifest is read before the first write, so one that is missing or does not parse leaves
  // both units files as they were.
  auto manifest = read_artifact_manifest(session, ref);
  if (!manifest) return fail(manifest.error());
  if (Status st = write_units_text(*folder, manifest->citation_units_path, citation_text); !st) return fail(st.error());
  if (Status st = write_units_text(*folder, manifest->metric_units_path, metric_text); !st) return fail(st.error());
  // No field has changed, but a manifest that was read in the positional form or with unknown keys
  // is turned into the writer's own text here.
  if (Status st = write_artifact_manifest(*folder, *manifest); !st) return fail(st.error());
  return std::move(*manifest);
}

}  // namespace

std::string make_tool_result_artifact_ref(std::string_view request_id, std::uint32_t step,
                                          std::string_view tool_call_id) {
  // The same three inputs give the same ref, so persisting a call again lands in the same folder
  // and replaces its files. With the slugs "r1" and "c2" and step 3 the ref is "tr_r1_3_c2". The
  // fixed prefix keeps it from being empty, "." or "..".
  return "tr_" + sanitize_slug(request_id) + "_" + std::to_string(step) + "_" + sanitize_slug(tool_call_id);
}

Result<fs::path> artifact_folder(const fs::path& session_folder, std::string_view ref) {
  if (!is_plain_file_name(ref)) return fail(os_error_text(ENOENT));
  return session_folder / "tool_results" / std::string(ref);
}

Result<std::string> read_artifact_file_text(const fs::path& session_folder, std::string_view ref,
                                            std::string_view name) {
  // Called for its check of the ref alone; the path that is opened below is built from the
  // resolved root instead.
  auto folder = artifact_folder(session_folder, ref);
  if (!folder) return fail(folder.error());
  const auto outside = [name] {
    return fail("stored file path '" + std::string(name) + "' is not a file inside the artifact folder");
  };
  if (!is_plain_file_name(name)) return outside();
  std::error_code ec;
  // Links in the session path and tool_results itself are resolved here, so either may be a link.
  // The ref is appended afterwards and stays unresolved: if the ref's folder is a link to
  // elsewhere, the opened file's real parent differs from real_folder and the read is refused.
  const fs::path root = fs::canonical(session_folder / "tool_results", ec);
  if (ec) return fail(os_error_text(ec));
  const fs::path real_folder = root / std::string(ref);
  // O_PATH follows links without opening the target for reading, so a pipe or device is
  // never opened and the target's real place can be checked before a byte is read.
  UniqueFd handle(::open((real_folder / std::string(name)).c_str(), O_PATH | O_CLOEXEC));
  if (!handle) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(handle.get(), &st) != 0) return fail(os_error_text(errno));
  // Must come before the reopening, since opening a fifo for reading would wait for a writer.
  if (!S_ISREG(st.st_mode)) return outside();
  auto real = artifact_descriptor_path(handle.get());
  if (!real) return fail(real.error());
  // Compares where the file really lies. If manifest.json links to a file in another folder, the
  // parents differ and the read fails; a link to a file beside it passes. The descriptor has to
  // stay open until the read ends, because the /proc path names it by number.
  if (real->parent_path() != real_folder) return outside();
  // Reopening through the descriptor reads the very file that was checked.
  return read_file_text("/proc/self/fd/" + std::to_string(handle.get()));
}

Result<ToolResultArtifactManifest> read_artifact_manifest(const LiveSessionRuntime& session, std::string_view ref) {
  auto text = read_artifact_file_text(session.folder, ref, "manifest.json");
  if (!text) return fail(text.error());
  return parse_artifact_manifest(*text);
}

// Examples: "abc" and {"text_preview":"abc"} are text_blob, {"text_preview":"abc","n":1} is mixed,
// and arrays, numbers, null and {"text_preview":5} are structured_json.
ToolResultRawShape classify_raw_shape(const Json& value) {
  if (value.is_string() || (value.is_object() && value.size() == 1 && is_text_preview_member(value))) {
    return ToolResultRawShape::text_blob;
  }
  if (value.is_object() && value.size() >= 2 && is_text_preview_member(value)) return ToolResultRawShape::mixed;
  return ToolResultRawShape::structured_json;
}

ToolResultReadProfile read_profile_of(bool primary, Json value, McpPrimaryPayloadKind kind) {
  // Classify first, move second: the other order would classify a value already moved from.
  ToolResultReadProfile p = classify_read_profile(primary, value, kind);
  p.value = std::move(value);
  return p;
}

// The kind is copied into the profile in both cases but affects quality and pointer support only
// when primary is true; for the raw result the shape alone decides.
ToolResultReadProfile classify_read_profile(bool primary, const Json& value, McpPrimaryPayloadKind kind) {
  ToolResultReadProfile p;
  p.raw_shape = classify_raw_shape(value);
  p.primary_payload_kind = kind;
  p.uses_primary = primary;
  if (primary) {
    switch (kind) {
      case McpPrimaryPayloadKind::structured: p.source_quality = ToolResultSourceQuality::exact_structured; break;
      case McpPrimaryPayloadKind::text: p.source_quality = ToolResultSourceQuality::exact_text; break;
      case McpPrimaryPayloadKind::text_preview: p.source_quality = ToolResultSourceQuality::derived_summary; break;
      case McpPrimaryPayloadKind::none: p.source_quality = ToolResultSourceQuality::unknown; break;
    }
  } else {
    p.source_quality = p.raw_shape == ToolResultRawShape::text_blob ? ToolResultSourceQuality::exact_text
                                                                    : ToolResultSourceQuality::exact_structured;
  }
  // Both conditions are needed. A primary payload of kind text with a mixed shape passes the first
  // and fails the second; a plain string stored as structured passes the second and fails the
  // first. Each ends as char_excerpt.
  p.json_pointer_supported =
      p.raw_shape != ToolResultRawShape::text_blob && !(primary && kind != McpPrimaryPayloadKind::structured);
  p.read_mode = p.json_pointer_supported ? ToolResultReadMode::json_pointer : ToolResultReadMode::char_excerpt;
  return p;
}

// Passing "none" on to classify_read_profile would give a primary payload unknown quality and no
// pointer. With this step an array becomes structured, and so exact_structured with json_pointer.
McpPrimaryPayloadKind prepared_primary_payload_kind(McpPrimaryPayloadKind kind, const Json& value) {
  if (kind != McpPrimaryPayloadKind::none) return kind;
  return classify_raw_shape(value) == ToolResultRawShape::text_blob ? McpPrimaryPayloadKind::text
                                                                    : McpPrimaryPayloadKind::structured;
}

// The flag and the value must agree: the caller passes the primary payload when the flag is true
// and the raw result otherwise. The kind is kept even when nothing is stored, so a profile can say
// text_preview while its source is wire_result.
ToolResultSourceProfile profile_tool_result_source(bool primary_payload_stored, const Json& source,
                                                   McpPrimaryPayloadKind kind) {
  const ToolResultReadProfile r = classify_read_profile(primary_payload_stored, source, kind);
  ToolResultSourceProfile p;
  p.raw_shape = r.raw_shape;
  p.primary_payload_kind = kind;
  p.preferred_read_source =
      primary_payload_stored ? ToolResultRawSource::primary_payload : ToolResultRawSource::wire_result;
  p.json_pointer_supported = r.json_pointer_supported;
  p.preferred_read_mode = r.read_mode;
  p.preferred_read_quality = r.source_quality;
  return p;
}

std::optional<std::string> pick_display_ref(const LiveSessionRuntime& session,
                                            const std::vector<std::string>& output_paths,
                                            const std::vector<std::string>& path_handles,
                                            const std::vector<std::string>& handle_paths) {
  std::optional<std::string> best;
  const auto offer = [&](std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty() || t == "@cwd" || t == "@skill" || t == "@session") return;
    // "report.md" is dropped here, while "out/report.md" goes on to the comparison.
    if (!t.starts_with("@tool:") && t.find('/') == std::string_view::npos) return;
    // The strict comparison keeps the earlier of two equal candidates, so the order of the three
    // loops below breaks ties. The text is copied because t may view a handle that ends with its
    // loop step.
    if (!best || compare_reference_priority(t, *best) < 0) best = std::string(t);
  };
  SessionPathHandleIndex index(session);
  for (const auto& path : output_paths) {
    // A path without a handle in the index is skipped, not offered as a raw path.
    if (auto handle = index.handle_for(path)) offer(*handle);
  }
  for (const auto& path : handle_paths) {
    if (auto handle = index.handle_for(path)) offer(*handle);
  }
  for (const auto& handle : path_handles) offer(handle);
  return best;
}

// The flag outranks the payload: a failed call is "error" even if its status says "partial". An
// unlisted word such as "done" counts as "ok". The returned views point to literals, so they
// outlive the local word.
std::string_view tool_result_status(const Json& payload, bool failed) {
  if (failed) return "error";
  const Json* status = json_member(payload, "status");
  if (!status || !status->is_string()) return "ok";
  const std::string word = ascii_lower(trim(status->get_ref<const std::string&>()));
  if (word == "error" || word == "failed") return "error";
  if (word == "partial") return "partial";
  return "ok";
}

Result<PersistedToolResultArtifact> persist_tool_result_artifact(const LiveSessionRuntime& session,
                                                                 std::string_view request_id, std::uint32_t step,
                                                                 std::string_view tool_call_id,
                                                                 std::string_view tool_name,
                                                                 std::string_view tool_provider, const Json& result,
                                                                 bool failed, const ToolResultArtifactInputs& inputs) {
  const std::string ref = make_tool_result_artifact_ref(request_id, step, tool_call_id);
  auto folder = artifact_folder(session.folder, ref);
  if (!folder) return fail(folder.error());
  if (Status made = create_dir_all(*folder); !made) return fail(made.error());

  // Each text is written and let go before the next is made: a large result is held once
  // as JSON and at most once as text.
  std::size_t wire_bytes = 0;
  {
    const std::string wire_text = to_json_pretty(result);
    // Counts the bytes of the pretty text as written to the file, not of the result as it was
    // received.
    wire_bytes = wire_text.size();
    if (Status st = write_file_replace(*folder / kWireResult, wire_text); !st) return fail(st.error());
  }

  McpPrimaryPayload extracted = extract_mcp_result_payload(result);
  // A text_preview payload is not stored as primary; the manifest then sends readers to the wire
  // result, though it still records the kind.
  const bool stored = (extracted.kind == McpPrimaryPayloadKind::structured ||
                       extracted.kind == McpPrimaryPayloadKind::text) &&
                      extracted.value.has_value();
  if (stored) {
    if (Status st = write_file_replace(*folder / kPrimaryPayload, to_json_pretty(*extracted.value)); !st) {
      return fail(st.error());
    }
  }
  const ToolResultSourceProfile profile =
      profile_tool_result_source(stored, stored ? *extracted.value : result, extracted.kind);

  // These are the paths inside the result's own path_handles objects, unlike inputs.path_handles,
  // which holds handle texts. They serve only the choice of display_ref; entries without a string
  // path, or with a blank one, are skipped.
  std::vector<std::string> handle_paths;
  if (const Json* handles = json_member(result, "path_handles"); handles && handles->is_array()) {
    for (const Json& entry : *handles) {
      const Json* path = json_member(entry, "path");
      if (!path || !path->is_string()) continue;
      const std::string_view t = trim(path->get_ref<const std::string&>());
      if (!t.empty()) handle_paths.emplace_back(t);
    }
  }

  ToolResultArtifactManifest m;
  m.schema_version = kToolResultSchemaVersion;
  m.artifact_ref = ref;
  m.request_id = std::string(request_id);
  m.step = step;
  m.tool_call_id = std::string(tool_call_id);
  m.tool_name = std::string(tool_name);
  m.tool_provider = std::string(tool_provider);
  m.status = manifest_status(result, failed);
  m.is_error = failed;
  m.mcp_server_name = inputs.mcp_server_name;
  m.mcp_original_name = inputs.mcp_original_name;
  m.mcp_role = inputs.mcp_role;
  m.schema_fingerprint = inputs.schema_fingerprint;
  m.created_at = rfc3339_utc_offset(now());
  m.wire_result_path = std::string(kWireResult);
  // Set exactly when primary_payload_present is true; the two must change together.
  if (stored) m.primary_payload_path = std::string(kPrimaryPayload);
  m.citation_units_path = std::string(kCitationUnits);
  m.metric_units_path = std::string(kMetricUnits);
  m.wire_result_bytes = wire_bytes;
  m.primary_payload_present = stored;
  m.raw_shape = profile.raw_shape;
  m.primary_payload_kind = profile.primary_payload_kind;
  m.json_pointer_supported = profile.json_pointer_supported;
  m.preferred_read_source = profile.preferred_read_source;
  m.preferred_read_quality = profile.preferred_read_quality;
  m.preferred_read_mode = profile.preferred_read_mode;
  m.path_handles = inputs.path_handles;
  m.output_paths = inputs.output_paths;
  m.display_ref = pick_display_ref(session, inputs.output_paths, inputs.path_handles, handle_paths);
  m.primary_payload_parse_failure = extracted.parse_failure;
  m.primary_payload_source_chars = extracted.source_chars;

  // The text comes from the citation writer, with "[]" as the fallback if it fails, and serves
  // both files, so the units paths named in the manifest exist from the start.
  const std::string no_units = write_citation_units({}).value_or("[]");
  if (Status st = write_file_replace(*folder / kCitationUnits, no_units); !st) return fail(st.error());
  if (Status st = write_file_replace(*folder / kMetricUnits, no_units); !st) return fail(st.error());
  // Written last, so a first-time artifact cannot be read through its manifest until the files it
  // names are in place.
  if (Status st = write_artifact_manifest(*folder, m); !st) return fail(st.error());

  PersistedToolResultArtifact out;
  out.artifact_ref = ref;
  out.manifest = std::move(m);
  // With a primary payload stored, readers take it and never the wire result; they extract
  // it again from the result they hold, so neither is copied into the record for them.
  if (!stored) out.wire_result = result;
  return out;
}

Result<ToolResultArtifactManifest> write_artifact_units(const LiveSessionRuntime& session, std::string_view ref,
                                                        const std::vector<Json>& citation_units,
                                                        const std::vector<Json>& metric_units) {
  const auto pretty = [](const std::vector<Json>& units) {
    // Starts as an explicit array because a default Json is null: with no units the file would
    // otherwise hold null instead of a list.
    Json array = Json::array();
    for (const Json& unit : units) array.push_back(unit);
    return to_json_pretty(array);
  };
  return write_unit_texts(session, ref, pretty(citation_units), pretty(metric_units));
}

Result<ToolResultArtifactManifest> write_artifact_unit_records(const LiveSessionRuntime& session,
                                                               std::string_view ref,
                                                               const std::vector<ArtifactCitationUnit>& citation_units,
                                                               const std::vector<ArtifactMetricUnit>& metric_units) {
  // Both texts are made before anything is written, so a unit that cannot be serialized leaves
  // both files and the manifest untouched.
  auto citation_text = write_citation_units(citation_units);
  if (!citation_text) return fail(std::move(citation_text.error()));
  auto metric_text = write_metric_units(metric_units);
  if (!metric_text) return fail(std::move(metric_text.error()));
  return write_unit_texts(session, ref, *citation_text, *metric_text);
}

// Reads the whole manifest, sets the six bundle fields and writes it back, so the other fields,
// display_ref among them, keep their values.
Result<ToolResultArtifactManifest> update_artifact_manifest_refs(const LiveSessionRuntime& session,
                                                                 std::string_view ref,
                                                                 const FollowupBundleRefs& refs) {
  auto folder = artifact_folder(session.folder, ref);
  if (!folder) return fail(folder.error());
  auto manifest = read_artifact_manifest(session, ref);
  if (!manifest) return fail(manifest.error());
  // The bundle's manifest is also the recovery entry, so both fields get the same text. The plain
  // strings are assigned even when empty and then count as present, not absent.
  manifest->recovery_entry_ref = refs.manifest_ref;
  manifest->followup_bundle_manifest_ref = refs.manifest_ref;
  manifest->followup_bundle_primary_ref = refs.primary_ref;
  manifest->followup_bundle_summary_ref = refs.summary_ref;
  manifest->followup_bundle_primary_kind = refs.primary_kind;
  // An absent continuation clears one recorded by an earlier call.
  manifest->followup_bundle_continuation_ref = refs.continuation_ref;
  if (Status st = write_artifact_manifest(*folder, *manifest); !st) return fail(st.error());
  return std::move(*manifest);
}

}  // namespace halvet
