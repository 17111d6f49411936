/*
 * Builds flat summaries of a file write and a document read from the known members of a result.
 * The insert helpers never replace a key that is already there, so where several calls feed one
 * key, their order is the order of preference. Members that are missing or of an unusable type
 * leave no trace in the output.
 */
#include "tools/results/files_summary.h"

#include <cstdint>
#include <vector>

#include "tools/results/summary_values.h"

namespace halvet::summary {

namespace {

// `key` and `source` are separate so that one output member can be filled from result members with
// different names.
void insert_unsigned_if_absent(Json& object, std::string_view key, const Json& result, std::string_view source) {
  if (object.contains(key)) return;
  if (auto n = unsigned_at(result, source)) object[std::string(key)] = *n;
}

void insert_flag_if_absent(Json& object, std::string_view key, const Json& result) {
  if (object.contains(key)) return;
  if (auto flag = flag_at(result, key)) object[std::string(key)] = *flag;
}

}  // namespace

// `object` is checked here because non-objects may be passed in; the call then does nothing.
void insert_text_if_absent(Json& object, std::string_view key, std::optional<std::string> text) {
  if (!text || !object.is_object() || object.contains(key)) return;
  object[std::string(key)] = std::move(*text);
}

Json summarize_files_write_state(const Json* arguments, const Json& result) {
  Json out = Json::object();
  // The action is taken only from the arguments, while the members below come only from the
  // result.
  if (arguments != nullptr) insert_text_if_absent(out, "action", text_at(*arguments, "action"));
  for (std::string_view key : {"write_id", "target_ref", "target_display_name"}) {
    insert_text_if_absent(out, key, text_at(result, key));
  }
  // Four spellings feed the single member content_kind, and the first readable one ends the
  // search: with no content_kind and a type of "markdown", the output says content_kind
  // "markdown".
  for (std::string_view key : {"content_kind", "type", "file_type", "original_type"}) {
    if (auto text = text_at(result, key)) {
      insert_text_if_absent(out, "content_kind", std::move(text));
      break;
    }
  }
  for (std::string_view key : {"next_sequence", "chunk_target_bytes", "recommended_append_max_bytes",
                               "append_payload_max_bytes", "bytes_appended", "chunks_appended", "bytes_written",
                               "chunks_written"}) {
    insert_unsigned_if_absent(out, key, result, key);
  }
  for (std::string_view key : {"transactional", "committed", "atomic_finish"}) insert_flag_if_absent(out, key, result);
  insert_unsigned_if_absent(out, "start_line", result, "start_line");
  insert_unsigned_if_absent(out, "end_line", result, "end_line");
  insert_unsigned_if_absent(out, "total_lines", result, "total_lines");
  // This is a fallback for the line above: a total_lines of 120 stays even if document_line_count
  // says 118.
  insert_unsigned_if_absent(out, "total_lines", result, "document_line_count");
  insert_flag_if_absent(out, "has_more", result);
  return out;
}

Json summarize_document_read(const Json& result) {
  Json out = Json::object();
  insert_flag_if_absent(out, "cached", result);
  auto file_path = text_at(result, "file_path");
  // saved_to is used only when file_path gives no text, and is reported under the name file_path.
  if (!file_path) file_path = text_at(result, "saved_to");
  insert_text_if_absent(out, "file_path", std::move(file_path));
  insert_unsigned_if_absent(out, "line_count", result, "line_count");
  insert_unsigned_if_absent(out, "char_count", result, "char_count");
  if (const Json* sections = json_member(result, "sections"); sections != nullptr && sections->is_array()) {
    std::vector<std::string> texts = collect_trimmed_strings(*sections);
    if (!texts.empty()) {
      // The count is taken before the list is cut, so nine sections give sections_count 9 and six
      // texts.
      out["sections_count"] = static_cast<std::uint64_t>(texts.size());
      if (texts.size() > 6) texts.resize(6);
      out["sections"] = json_text_array(texts);
    }
  }
  std::uint64_t handles = 0;
  if (const Json* path_handles = json_member(result, "path_handles")) {
    handles = collect_handle_strings(*path_handles).size();
  }
  // Written even when it is 0, unlike the other members, so a reader can tell that there are no
  // handles.
  out["path_handles_count"] = handles;
  return out;
}

}  // namespace halvet::summary
