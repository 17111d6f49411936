#pragma once
// Opening documents for preview: a local file (or its hand-over to the default application),
// a remote document from an allowed host, the preview window with its reuse and refresh,
// and opening a previewed document's source.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/result.h"
#include "platform/shell/app.h"
#include "runtime/desktop_states.h"
#include "runtime/local_files/local_path_resolution.h"

namespace halvet {

// {"kind":"system_default"} or {"kind":"preview_window","documentId":…,"previewKind":…}.
struct PreviewOpenResult {
  bool system_default = false;
  std::string document_id;
  PreviewKind preview_kind = PreviewKind::pdf;
};
nlohmann::ordered_json serialize_preview_open_result(const PreviewOpenResult& result);

// The local file the request names, previewed when its type has a viewer and it holds at
// most 100 MiB, else handed to the default application.
Result<PreviewOpenResult> open_local_document_preview(const shell::App& app, DocumentPreviewState& state,
                                                      const LocalPathRequest& request);

// The URL trimmed and normalised when it is https on an allowed host (the domain itself or
// a subdomain); else "Remote preview URL is invalid", "... must use HTTPS", "... is missing
// a host" or "... host is not allowed".
Result<std::string> validate_remote_preview_url(std::string_view url, const std::vector<std::string>& allowed_domains);

// The name shown for a remote document: the hint, else the URL's last segment, else
// "remote-document"; unsafe characters replaced, at most 120 characters, the format
// appended when it has no extension.
std::string remote_preview_file_name(std::optional<std::string_view> hint, std::string_view url, std::string_view format);

// "ja", "zh" or "en" when the trimmed text is exactly one of them.
std::optional<std::string> preview_ui_language(std::optional<std::string_view> text);

struct RemotePreviewRequest {
  std::string url;
  std::optional<std::string> file_name;
  std::optional<std::string> format;
  std::optional<std::string> ui_language;
  bool hide_source_action = false;
};
// Downloads the document (every redirect hop validated before it is followed), stores it as
// an in-memory session and opens its window.
Result<PreviewOpenResult> open_remote_document_preview(const shell::App& app, DocumentPreviewState& state,
                                                       const RemotePreviewRequest& request, std::stop_token stop = {});

// Reuses the window "document-preview-<id>" (laid out, focused, sent
// `document-preview-refresh`) or creates it on "document-preview.html".
Status open_preview_window(const shell::App& app, std::string_view document_id, std::string_view file_name,
                           std::optional<std::string_view> ui_language, bool hide_source_action);

// Opens a local session's file with the default application.
Status open_preview_source(DocumentPreviewState& state, std::string_view document_id);

}  // namespace halvet
