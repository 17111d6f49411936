#include "documents/document_text.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "documents/docx_text.h"
#include "documents/document_types.h"
#include "documents/documents.h"
#include "documents/line_window.h"
#include "documents/pdf.h"
#include "documents/pptx_markdown.h"
#include "documents/shadow_cache.h"
#include "documents/spreadsheet.h"
#include "infra/files.h"
#include "infra/hook_slot.h"
#include "infra/json.h"
#include "infra/media_types.h"
#include "infra/text.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

HookSlot<DocumentTextExtractor>& document_text_extractor_slot() {
  static HookSlot<DocumentTextExtractor> slot;
  return slot;
}

std::atomic<std::uint64_t>& reader_run_counter() {
  static std::atomic<std::uint64_t> runs{0};
  return runs;
}

constexpr std::string_view kNeedsOcrMessage =
    "PDF is accessible, but no text layer was extracted. OCR or a text-enabled PDF is required.";
constexpr std::string_view kEmptyTextMessage = "Document is accessible, but no extractable text was found.";

std::string_view reader_failure_message(std::string_view extension) {
  if (extension == "pdf") return "Failed to extract text from the local PDF.";
  if (extension == "docx") return "Failed to extract text from the local Word document.";
  if (extension == "pptx") return "Failed to extract text from the local PowerPoint file.";
  return "Failed to extract text from the local spreadsheet.";
}

std::string string_member(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// The reader of the format; its text member as the table of readers names it.
Result<std::string> run_document_reader(const fs::path& path, std::string_view extension) {
  reader_run_counter().fetch_add(1, std::memory_order_relaxed);
  if (extension == "pdf") return extract_pdf_text(path);
  if (extension == "docx") {
    auto read = extract_docx_text(path);
    if (!read) return fail(std::move(read.error()));
    if (const Json* content = json_member(*read, "content"); content != nullptr && content->is_string()) {
      return content->get<std::string>();
    }
    return string_member(*read, "extracted_text");
  }
  if (extension == "pptx") {
    auto read = extract_pptx_text(path);
    if (!read) return fail(std::move(read.error()));
    return string_member(*read, "content");
  }
  auto read = read_spreadsheet_text(path, 0, 500);
  if (!read) return fail(std::move(read.error()));
  return string_member(*read, "content");
}

bool is_blank(std::string_view text) { return trim(text).empty(); }

// Text past the cap is dropped before it is stored: cut at the last line end within the
// cap (else at a character boundary), with a closing line that says so.
void cap_shadow_text(std::string& content) {
  if (content.size() <= kShadowTextMaxBytes) return;
  const std::uint64_t whole = content.size();
  const std::string_view kept = prefix_at_line_end(content, kShadowTextMaxBytes);
  content.resize(kept.size());
  if (!content.ends_with('\n')) content += '\n';
  content += concat("[The document's text continues: only its first ", kept.size(), " of ", whole,
                    " bytes were kept.]\n");
  content.shrink_to_fit();
}

bool file_metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string resolved_extension(const fs::path& path, const std::optional<std::string>& hint,
                               const std::optional<std::string>& mime_type) {
  if (auto type = classify_document_extension(path, hint, mime_type)) return *type;
  return lowercase_extension(path);
}

}  // namespace

std::uint64_t document_reader_runs() { return reader_run_counter().load(std::memory_order_relaxed); }

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // The runs between carriage returns are copied whole: documents run to many megabytes.
  std::size_t from = 0;
  for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', from)) {
    out.append(text.substr(from, cr - from));
    out += '\n';
    from = cr + 1 < text.size() && text[cr + 1] == '\n' ? cr + 2 : cr + 1;
  }
  out.append(text.substr(from));
  return out;
}

std::string build_extraction_failure(const fs::path& path, std::string_view original_type,
                                     std::string_view error_code, std::string_view message,
                                     std::string_view extraction_mode, const std::optional<std::string>& reason,
                                     bool cache_hit) {
  std::string out = concat("{\"cache_hit\":", bool_text(cache_hit), ",\"content_kind\":\"document\",\"error\":");
  append_json_string(out, message);
  out += ",\"error_code\":";
  append_json_string(out, error_code);
  out += ",\"extraction_mode\":";
  append_json_string(out, extraction_mode);
  out += ",\"extraction_status\":\"failed\",\"normalized\":false,\"original_type\":";
  append_json_string(out, original_type);
  out += ",\"path\":";
  append_json_string(out, sanitize_utf8(path.string()));
  out += ",\"reason\":";
  if (reason) {
    append_json_string(out, *reason);
  } else {
    out += "null";
  }
  out += ",\"retryable\":false,\"suggestion\":";
  append_json_string(out, kDocumentFailureSuggestion);
  out += '}';
  return out;
}

std::string document_error_line(std::string_view error_text) {
  const std::string_view trimmed = trim(error_text);
  const Result<Json> parsed = parse_json_lenient(trimmed);
  if (!parsed || !parsed->is_object()) return std::string(trimmed);
  std::string code = "DOCUMENT_ERROR";
  if (const Json* value = json_member(*parsed, "error_code"); value != nullptr && value->is_string()) {
    const std::string_view text = trim(value->get_ref<const std::string&>());
    if (!text.empty()) code = std::string(text);
  }
  const Json* chosen = json_member(*parsed, "error");
  if (chosen == nullptr) chosen = json_member(*parsed, "message");
  std::string message(trimmed);
  if (chosen != nullptr && chosen->is_string()) {
    const std::string_view text = trim(chosen->get_ref<const std::string&>());
    if (!text.empty()) message = std::string(text);
  }
  return concat(code, ": ", message);
}

Result<NormalizedDocument> extract_local_document_text(const fs::path& path, const std::optional<std::string>& hint,
                                                       const std::optional<std::string>& mime_type) {
  const std::string extension = resolved_extension(path, hint, mime_type);
  if (!is_structured_document_extension(extension)) {
    return fail(concat("unsupported_normalized_document_extension: ", extension, " path=", sanitize_utf8(path.string())));
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail("document_metadata_failed: " + os_error_text(errno));
  const auto source_size = static_cast<std::uint64_t>(info.st_size);
  const std::int64_t mtime_ms =
      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<std::int64_t>(info.st_mtim.tv_nsec) / 1'000'000;
  const ShadowMtimeMs source_mtime_ms = mtime_ms < 0 ? 0 : static_cast<ShadowMtimeMs>(mtime_ms);
  const std::string key = shadow_cache_key(path, source_size, source_mtime_ms, extension);
  auto folder = prepare_shadow_cache_dir();
  if (!folder) return fail(std::move(folder.error()));
  const auto [text_path, meta_path] = shadow_cache_paths(*folder, key);

  if (file_metadata_readable(meta_path)) {
    auto meta_text = read_file_text(meta_path);
    if (!meta_text) return fail("shadow_meta_read_failed: " + meta_text.error());
    auto meta = parse_shadow_meta(*meta_text);
    if (!meta) return fail("shadow_meta_parse_failed: " + meta.error());
    if (meta->cache_version == kShadowCacheVersion) {
      if (ascii_iequals(meta->extraction_status, "failed")) {
        return fail(build_extraction_failure(
            path, meta->original_type, meta->error_code.value_or("DOCUMENT_EXTRACTION_FAILED"),
            meta->error_message.value_or("Failed to extract text from the local document."), meta->extraction_mode,
            meta->error_reason, true));
      }
      if (file_metadata_readable(text_path)) {
        auto stored = read_file_text(text_path);
        if (!stored) return fail("shadow_text_read_failed: " + stored.error());
        if (!is_blank(*stored)) {
          NormalizedDocument hit;
          hit.content = std::move(*stored);
          hit.content_kind = meta->content_kind;
          hit.original_type = meta->original_type;
          hit.extraction_mode = meta->extraction_mode;
          hit.extraction_status = meta->extraction_status;
          hit.shadow_text_path = text_path;
          hit.sections = meta->sections;
          hit.line_count = meta->line_count;
          hit.char_count = meta->char_count;
          hit.cache_hit = true;
          return hit;
        }
      }
    }
  }

  auto read = run_document_reader(path, extension);
  if (!read) {
    const std::string_view message = reader_failure_message(extension);
    std::string failure =
        build_extraction_failure(path, extension, "DOCUMENT_EXTRACTION_FAILED", message, "text_extract", read.error(), false);
    (void)write_shadow_failure_meta(meta_path, path, extension, source_size, source_mtime_ms,
                                    "DOCUMENT_EXTRACTION_FAILED", message, read.error());
    return fail(std::move(failure));
  }
  std::string content = normalize_line_endings(*read);
  cap_shadow_text(content);
  if (is_blank(content)) {
    const bool pdf = extension == "pdf";
    const std::string_view code = pdf ? "DOCUMENT_NEEDS_OCR" : "DOCUMENT_EMPTY_TEXT";
    const std::string_view message = pdf ? kNeedsOcrMessage : kEmptyTextMessage;
    (void)write_shadow_failure_meta(meta_path, path, extension, source_size, source_mtime_ms, code, message,
                                    std::nullopt);
    return fail(build_extraction_failure(path, extension, code, message, "text_extract", std::nullopt, false));
  }
  NormalizedDocument document;
  document.original_type = extension;
  document.shadow_text_path = text_path;
  document.sections = outline_sections(scan_markdown_sections(content));
  document.line_count = count_text_lines(content);
  document.char_count = scalar_count(content);
  ShadowCacheMeta meta;
  meta.original_path = sanitize_utf8(path.string());
  meta.original_type = extension;
  meta.source_size = source_size;
  meta.source_mtime_ms = source_mtime_ms;
  meta.line_count = document.line_count;
  meta.char_count = document.char_count;
  meta.sections = document.sections;
  if (Status written = write_shadow_cache_entry(text_path, meta_path, content, meta); !written) {
    return fail(std::move(written.error()));
  }
  document.content = std::move(content);
  return document;
}

Result<NormalizedDocument> extract_document_text(const fs::path& path, const std::optional<std::string>& hint,
                                                 const std::optional<std::string>& mime_type) {
  if (const DocumentTextExtractor extractor = document_text_extractor_slot().get()) {
    return extractor(path, hint, mime_type);
  }
  return extract_local_document_text(path, hint, mime_type);
}

DocumentTextExtractor set_document_text_extractor(DocumentTextExtractor extractor) {
  return document_text_extractor_slot().exchange(std::move(extractor));
}

Result<std::string> read_attachment_text(const fs::path& path, const std::optional<std::string>& hint,
                                         const std::optional<std::string>& mime_type) {
  const std::string extension = resolved_extension(path, hint, mime_type);
  if (extension == "md" || extension == "json" || extension == "txt" || extension == "csv") {
    auto text = read_file_text(path);
    if (!text) return fail("text_read_failed: " + text.error());
    return normalize_line_endings(*text);
  }
  if (is_structured_document_extension(extension)) {
    auto document = extract_document_text(path, extension, mime_type);
    if (!document) return fail(std::move(document.error()));
    return std::move(document->content);
  }
  return fail(concat("unsupported_attachment_extension: ", extension, " path=", sanitize_utf8(path.string())));
}

}  // namespace halvet
