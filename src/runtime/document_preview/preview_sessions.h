#pragma once
// Document preview sessions: storing and finding them, their descriptor, the preview type of
// a document, and the handler of the `document-preview` scheme that serves their bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/result.h"
#include "platform/shell/app.h"
#include "runtime/desktop_states.h"

namespace halvet {

// Largest document a preview holds (100 MiB); a file of exactly this size is previewed.
inline constexpr std::uint64_t kPreviewMaxBytes = 104'857'600;

std::string_view preview_kind_text(PreviewKind kind);
std::string_view preview_source_kind_text(PreviewSourceKind kind);

struct PreviewType {
  std::string format;  // the normalised extension ("pdf", "htm", "xlsx")
  PreviewKind kind = PreviewKind::pdf;
  std::string mime;
  bool operator==(const PreviewType&) const = default;
};

// A format or extension text: trimmed, leading dots skipped, ASCII lower-cased, looked up.
std::optional<PreviewType> preview_type_for_format(std::string_view text);
// Hint first, then the extension of the URL's last raw path segment, then the media type.
std::optional<PreviewType> detect_preview_kind(std::string_view url, std::optional<std::string_view> format_hint,
                                               std::optional<std::string_view> content_type);
// The text after the last "." of a name; none for no dot, a name whose only dot is its first
// character, "..", or nothing after the dot.
std::optional<std::string_view> name_extension(std::string_view name);

struct PreviewFileMeta {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
};
// The path's own metadata (a link is not followed). A link gives "preview path is a symlink";
// anything but a regular file (a folder, FIFO, socket or device, whose read might never end)
// gives "preview path is not a regular file"; an unreadable path the system's text.
Result<PreviewFileMeta> check_preview_file(const std::filesystem::path& path);

// Milliseconds since 1970 of a file time or of now; 0 before 1970, saturating.
std::uint64_t file_time_to_unix_ms(std::filesystem::file_time_type time);
std::uint64_t unix_time_now();

// The document id of the session: an existing one for the same local file or source URL
// (whose record is replaced), else a new random UUID.
Result<std::string> store_preview_session(DocumentPreviewState& state, DocumentPreviewSession session);
// "Document preview session not found" for an unknown id.
Result<DocumentPreviewSession> get_preview_session(DocumentPreviewState& state, std::string_view id);
void remove_preview_session(DocumentPreviewState& state, std::string_view id);

// "http://document-preview.localhost/<id>/content?updatedAt=<ms>&sizeBytes=<n>".
std::string preview_resource_url(std::string_view id, std::uint64_t updated_at, std::uint64_t size_bytes);
// The descriptor the preview page reads, keys in their fixed order.
Result<nlohmann::ordered_json> document_preview_descriptor(DocumentPreviewState& state, std::string_view id);

// The scheme's answer to one request.
shell::SchemeResponse handle_document_preview_request(DocumentPreviewState& state, const shell::SchemeRequest& request);

}  // namespace halvet
