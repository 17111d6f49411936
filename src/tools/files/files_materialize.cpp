#include "tools/files/files_materialize.h"

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/text.h"
#include "tools/results/artifact_store.h"
#include "tools/results/tool_result_prompt_view.h"
#include "tools/results/tool_result_read.h"
#include "tools/files/files_provenance.h"
#include "tools/files/files_write.h"

namespace halvet {
namespace {

std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

Result<Json> materialize_artifact(LiveSessionRuntime& runtime, const std::filesystem::path& target,
                                  const FsArgs& args) {
  const std::optional<std::string> artifact_ref = trimmed_nonblank(args.artifact_ref);
  if (!artifact_ref) return fail("artifact_ref required for materialize");
  ToolResultRawSource source = ToolResultRawSource::wire_result;
  if (const auto given = trimmed_nonblank(args.source)) {
    if (*given == "wire_result") {
      source = ToolResultRawSource::wire_result;
    } else if (*given == "primary_payload") {
      source = ToolResultRawSource::primary_payload;
    } else {
      return fail("files materialize source must be 'wire_result' or 'primary_payload', got '" + *given + "'");
    }
  } else {
    auto manifest = read_artifact_manifest(runtime, *artifact_ref);
    if (!manifest) return fail("files materialize failed to load artifact: " + manifest.error());
    if (manifest->preferred_read_source == ToolResultRawSource::primary_payload || manifest->primary_payload_present) {
      source = ToolResultRawSource::primary_payload;
    }
  }
  const std::optional<std::string> pointer = trimmed_nonblank(args.json_pointer);

  ToolResultReadRequest request;
  request.artifact_ref = *artifact_ref;
  request.source = source;
  request.json_pointer = pointer;
  const ToolResultReadResponse read = tool_result_read(runtime, request, build_exact_read_plan);
  if (read.error) return fail("files materialize failed: " + *read.error);
  if (read.summary_only) {
    return fail("files materialize requires an exact artifact source, but only a derived summary is available");
  }
  if (!read.payload) return fail("files materialize found no exact payload to write");

  const bool is_text = read.payload->is_string();
  const std::string bytes = is_text ? read.payload->get<std::string>() : to_json_pretty(*read.payload, 2) + "\n";
  auto outcome = write_file_atomically(target, bytes);
  if (!outcome) return fail(std::move(outcome.error()));
  if (is_python_path(target)) {
    auto recorded = record_script_provenance(runtime, target, ScriptProvenanceKind::tool_materialized,
                                             "artifact:" + *artifact_ref, PathHandleKind::tool_output, true);
    if (!recorded) return fail(std::move(recorded.error()));
    if (Status s = save_session_runtime_state(runtime); !s) return fail(std::move(s.error()));
  }
  const std::string path_text = files_path_text(target);
  return Json{{"artifact_ref", *artifact_ref},
              {"atomic", true},
              {"bytes_written", static_cast<std::uint64_t>(bytes.size())},
              {"chunk_size_bytes", kFileWritePieceBytes},
              {"chunked", outcome->chunked},
              {"chunks_written", outcome->chunks_written},
              {"content_kind", is_text ? "text" : "json"},
              {"json_pointer_applied", pointer ? Json(*pointer) : Json(nullptr)},
              {"output_paths", Json::array({path_text})},
              {"path", path_text},
              {"source", source == ToolResultRawSource::primary_payload ? "primary_payload" : "wire_result"},
              {"success", true}};
}

}  // namespace halvet
