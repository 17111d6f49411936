/*
 * Keeps the preview sessions and serves their content to the preview window. Each session sits
 * under a random id, and an index by local path or source URL lets a repeated open replace the
 * session while keeping its id. The descriptor carries a resource URL that leads back to the
 * request handler, which takes the id out of it and answers with the bytes in memory or the file
 * as it now is on disk. The functions that touch the maps hold state.mutex while they do so, and
 * readers work on a copy. Format and media-type tables decide which viewer a document gets.
 */
#include "runtime/document_preview/preview_sessions.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "infra/crypto.h"
#include "infra/curl_url.h"
#include "infra/environment.h"
#include "infra/files.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

namespace fs = std::filesystem;

DocumentPreviewState::DocumentPreviewState() {
  remote_client.total_timeout = std::chrono::seconds(30);
  remote_client.max_redirects = 5;
  std::string domains(kDefaultPreviewAllowedDomains);
  // A configured list replaces the default one instead of adding to it; a blank value counts as
  // unset.
  if (auto configured = env_get("HALVET_PREVIEW_ALLOWED_DOMAINS"); configured && !trim(*configured).empty()) {
    domains = *configured;
  }
  std::size_t start = 0;
  // Splits at commas and drops blank entries: "a.com, ,B.org" gives "a.com" and "b.org". The last
  // piece sets `start` to size + 1, which ends the loop. Lower case is needed because hosts are
  // compared in lower case.
  while (start <= domains.size()) {
    std::size_t end = domains.find(',', start);
    if (end == std::string::npos) end = domains.size();
    const std::string domain = ascii_lower(trim(std::string_view(domains).substr(start, end - start)));
    if (!domain.empty()) allowed_domains.push_back(domain);
    start = end + 1;
  }
}

std::string_view preview_kind_text(PreviewKind kind) {
  switch (kind) {
    case PreviewKind::pdf: return "pdf";
    case PreviewKind::docx: return "docx";
    case PreviewKind::pptx: return "pptx";
    case PreviewKind::spreadsheet: return "spreadsheet";
    case PreviewKind::markdown: return "markdown";
    case PreviewKind::html: return "html";
  }
  // Reached only by a value outside the enumerators.
  return "pdf";
}

std::string_view preview_source_kind_text(PreviewSourceKind kind) {
  return kind == PreviewSourceKind::remote ? "remote" : "local";
}

namespace {

// `format` is the lookup word, in lower case and without a dot; `mime` becomes the Content-Type
// when the content is served.
struct FormatRow {
  std::string_view format;
  PreviewKind kind;
  std::string_view mime;
};

constexpr FormatRow kFormats[] = {
    {"pdf", PreviewKind::pdf, "application/pdf"},
    {"docx", PreviewKind::docx, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"pptx", PreviewKind::pptx, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"xlsx", PreviewKind::spreadsheet, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xlsm", PreviewKind::spreadsheet, "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"xls", PreviewKind::spreadsheet, "application/vnd.ms-excel"},
    {"csv", PreviewKind::spreadsheet, "text/csv; charset=utf-8"},
    {"ods", PreviewKind::spreadsheet, "application/vnd.oasis.opendocument.spreadsheet"},
    {"md", PreviewKind::markdown, "text/markdown; charset=utf-8"},
    {"markdown", PreviewKind::markdown, "text/markdown; charset=utf-8"},
    {"htm", PreviewKind::html, "text/html; charset=utf-8"},
    {"html", PreviewKind::html, "text/html; charset=utf-8"},
};

struct MediaRow {
  std::string_view media;
  std::string_view format;
};

// Keys are in lower case and without parameters, as detect_preview_kind prepares the header that
// way; hence "macroenabled" here, unlike the spelling in kFormats. Each format named here needs a
// row in kFormats, or the match yields no type.
constexpr MediaRow kMediaTypes[] = {
    {"text/csv", "csv"},
    {"text/html", "html"},
    {"text/markdown", "md"},
    {"text/x-markdown", "md"},
    {"application/pdf", "pdf"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.ms-excel.sheet.macroenabled.12", "xlsm"},
    {"application/vnd.oasis.opendocument.spreadsheet", "ods"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
};

// The last segment of the URL's path as written (not percent-decoded).
std::optional<std::string> last_raw_path_segment(std::string_view url) {
  auto parsed = parse_web_url(url);
  if (!parsed) return std::nullopt;
  auto path = curl_url_part(parsed.get(), CURLUPART_PATH);
  if (!path || path->empty()) return std::nullopt;
  const std::size_t slash = path->rfind('/');
  // A path ending in "/" gives an empty segment, not none; name_extension then finds nothing in
  // it.
  return slash == std::string::npos ? *path : path->substr(slash + 1);
}

shell::SchemeResponse text_response(int status, std::string_view message) {
  shell::SchemeResponse res;
  res.status = status;
  // Errors carry the cross-origin header as well, so that a page from another origin can read the
  // message.
  res.headers = {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain; charset=utf-8"}};
  res.body = std::string(message);
  return res;
}

// The document id a scheme URL names, or none for a URL of another shape.
std::optional<std::string> document_id_of(std::string_view uri) {
  auto parsed = parse_curl_url(uri);
  if (!parsed) return std::nullopt;
  const std::string host = std::string(trim(curl_url_part(parsed.get(), CURLUPART_HOST).value_or("")));
  const std::string path = curl_url_part(parsed.get(), CURLUPART_PATH).value_or("/");
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Empty pieces are skipped, so doubled slashes do not change the result.
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  const bool local_host = host.empty() || host == "localhost" || ends_with(host, ".localhost");
  if (!local_host) {
    if (pieces.empty()) return std::nullopt;
    // With the id as host, "content" must be the first piece. Any other path goes on to the
    // two-piece rule below.
    if (pieces.front() == "content") return host;
  }
  if (pieces.size() == 2 && pieces[1] == "content") return pieces[0];
  return std::nullopt;
}

// "local(.<ext>)" or "memory(<n> bytes)": what a log line may say about the content.
std::string content_label(const DocumentPreviewSession& session) {
  if (session.local_path) {
    const std::string name = session.local_path->filename().string();
    const auto ext = name_extension(name);
    // The name and path are kept out of the log; an extension that is not UTF-8 is shown as empty,
    // giving "local(.)".
    const std::string shown = ext && is_valid_utf8(*ext) ? std::string(*ext) : std::string();
    return concat("local(.", shown, ")");
  }
  return concat("memory(", session.bytes ? session.bytes->size() : 0, " bytes)");
}

}  // namespace

// Tolerates blanks, leading dots and case: " .PDF " finds the "pdf" row. The returned format is
// the cleaned word, which sessions then store.
std::optional<PreviewType> preview_type_for_format(std::string_view text) {
  std::string_view word = trim(text);
  while (!word.empty() && word.front() == '.') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  const std::string format = ascii_lower(word);
  for (const FormatRow& row : kFormats) {
    if (row.format == format) return PreviewType{format, row.kind, std::string(row.mime)};
  }
  return std::nullopt;
}

// "a.tar.gz" gives "gz"; ".bashrc" and "file." give none. The result is a view into `name`, so the
// caller must keep that text alive.
std::optional<std::string_view> name_extension(std::string_view name) {
  if (name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
  return name.substr(dot + 1);
}

// Tries the hint, then the extension in the URL, then the media type, and the first one known
// wins. An unknown word does not end the search: "/get.php" sent as "application/pdf" is still a
// pdf.
std::optional<PreviewType> detect_preview_kind(std::string_view url, std::optional<std::string_view> format_hint,
                                               std::optional<std::string_view> content_type) {
  if (format_hint) {
    if (auto type = preview_type_for_format(*format_hint)) return type;
  }
  if (auto segment = last_raw_path_segment(url)) {
    if (auto ext = name_extension(*segment); ext && is_valid_utf8(*ext)) {
      const std::string_view word = trim(*ext);
      if (!word.empty()) {
        if (auto type = preview_type_for_format(ascii_lower(word))) return type;
      }
    }
  }
  if (content_type) {
    // Parameters are cut off, so "text/HTML; charset=utf-8" is looked up as "text/html". Without a
    // ";" the whole value is used.
    const std::string media = ascii_lower(trim(content_type->substr(0, content_type->find(';'))));
    for (const MediaRow& row : kMediaTypes) {
      if (row.media == media) return preview_type_for_format(row.format);
    }
  }
  return std::nullopt;
}

Result<PreviewFileMeta> check_preview_file(const fs::path& path) {
  struct stat st {};
  // lstat describes the link itself, where stat would follow it and the symlink test below could
  // not fire. This concerns the last path component; links higher up are followed.
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return fail("preview path is a symlink");
  // Refuses directories, pipes, sockets and devices, which have no fixed content to serve.
  if (!S_ISREG(st.st_mode)) return fail("preview path is not a regular file");
  return PreviewFileMeta{static_cast<std::uint64_t>(st.st_size),
                         timespec_epoch_ms_clamped(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

std::uint64_t file_time_to_unix_ms(fs::file_time_type time) {
  const auto sys = std::chrono::file_clock::to_sys(time);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  // Times before 1970 become 0, since the result is unsigned. Parts of a millisecond are dropped:
  // 1,999,999 ns gives 1.
  if (ns < 0) return 0;
  return static_cast<std::uint64_t>(ns / 1'000'000);
}

std::uint64_t unix_time_now() { return now_epoch_ms_clamped(); }

// The lock spans both lookup and insert, so two simultaneous opens of one document end up with one
// id. A session with neither path nor source URL is not indexed and gets a new id each time.
Result<std::string> store_preview_session(DocumentPreviewState& state, DocumentPreviewSession session) {
  std::lock_guard lock(state.mutex);
  std::map<std::string, std::string>* index = nullptr;
  std::string key;
  if (session.local_path) {
    index = &state.by_path;
    // The key is copied out here because the session is moved away before the function ends.
    key = session.local_path->string();
  } else if (session.source_url) {
    index = &state.by_source_url;
    key = *session.source_url;
  }
  if (index) {
    if (auto it = index->find(key); it != index->end()) {
      // The new session takes the old one's place under the same id. The index entry stays valid,
      // as the key is the same.
      state.sessions[it->second] = std::move(session);
      return it->second;
    }
  }
  std::string id = uuid_v4();
  while (state.sessions.contains(id)) id = uuid_v4();
  if (index) (*index)[key] = id;
  state.sessions.emplace(id, std::move(session));
  return id;
}

Result<DocumentPreviewSession> get_preview_session(DocumentPreviewState& state, std::string_view id) {
  std::lock_guard lock(state.mutex);
  auto it = state.sessions.find(std::string(id));
  if (it == state.sessions.end()) return fail("Document preview session not found");
  // Returns a copy, so the caller can use it after the lock is released. Bytes in memory are held
  // by a shared pointer and are not duplicated.
  return it->second;
}

void remove_preview_session(DocumentPreviewState& state, std::string_view id) {
  std::lock_guard lock(state.mutex);
  auto it = state.sessions.find(std::string(id));
  if (it == state.sessions.end()) return;
  // Tests the path before the source URL, in the same order as store_preview_session, so that the
  // entry is erased from the index it was put in.
  if (it->second.local_path) {
    state.by_path.erase(it->second.local_path->string());
  } else if (it->second.source_url) {
    state.by_source_url.erase(*it->second.source_url);
  }
  // Comes last, because the index keys above are read from this entry.
  state.sessions.erase(it);
}

std::string preview_resource_url(std::string_view id, std::uint64_t updated_at, std::uint64_t size_bytes) {
  // Time and size are in the query so that changed content gets a new URL, which a cached copy of
  // the old one does not match. The request handler does not read them.
  return concat("http://document-preview.localhost/", id, "/content?updatedAt=", updated_at, "&sizeBytes=", size_bytes);
}

Result<nlohmann::ordered_json> document_preview_descriptor(DocumentPreviewState& state, std::string_view id) {
  auto session = get_preview_session(state, id);
  if (!session) return fail(std::move(session.error()));
  nlohmann::ordered_json out;
  out["documentId"] = std::string(id);
  out["fileName"] = session->file_name;
  out["previewKind"] = preview_kind_text(session->preview_kind);
  out["format"] = session->format;
  out["mime"] = session->mime;
  out["sizeBytes"] = session->size_bytes;
  out["updatedAt"] = session->updated_at;
  out["resourceUrl"] = preview_resource_url(id, session->updated_at, session->size_bytes);
  out["sourceKind"] = preview_source_kind_text(session->source_kind);
  // Optional fields are left out when unset, not written as null, and hideSourceAction appears
  // only when true.
  if (session->source_url) out["sourceUrl"] = *session->source_url;
  if (session->ui_language) out["uiLanguage"] = *session->ui_language;
  if (session->hide_source_action) out["hideSourceAction"] = true;
  return out;
}

// Answers in order: 405 for a wrong method, 400 for a URL without an id, 404 for an unknown id,
// 403 for a file that fails its check and 500 when reading fails.
shell::SchemeResponse handle_document_preview_request(DocumentPreviewState& state, const shell::SchemeRequest& request) {
  if (request.method == "OPTIONS") {
    shell::SchemeResponse res;
    res.status = 204;
    res.headers = {{"Access-Control-Allow-Origin", "*"}};
    return res;
  }
  const bool head = request.method == "HEAD";
  if (!head && request.method != "GET") return text_response(405, "method not allowed");
  const auto id = document_id_of(request.uri);
  if (!id) return text_response(400, "invalid document preview URL");
  // A copy: the lock is released before any file is read, and in-memory bytes are shared.
  auto session = get_preview_session(state, *id);
  if (!session) return text_response(404, "document preview session not found");
  if (session->local_path) {
    // Stands before the HEAD exit, so HEAD also reports a file that is gone or has become a link.
    if (auto checked = check_preview_file(*session->local_path); !checked) return text_response(403, checked.error());
  }
  shell::SchemeResponse res;
  res.status = 200;
  res.headers = {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", session->mime}};
  // HEAD gets the status and headers without the file being read.
  if (head) return res;

  if (session->bytes) {
    res.body = *session->bytes;
  } else if (session->local_path) {
    std::string failure;
    // Checked once more right before the read, as the file may have changed since the first check.
    // A failure at this point is logged and answered with 500 instead of 403.
    if (auto checked = check_preview_file(*session->local_path); !checked) {
      failure = checked.error();
    } else if (auto bytes = read_file_bytes(*session->local_path); !bytes) {
      failure = concat("failed to read preview file: ", bytes.error());
    } else {
      res.body = std::move(*bytes);
    }
    if (!failure.empty()) {
      write_log_line(kLogError, concat("[document-preview] failed to read content (document_id=", *id,
                                       ", content=", content_label(*session), "): ", failure));
      return text_response(500, failure);
    }
  }
  write_log_line(kLogInfo, concat("[document-preview] served content (document_id=", *id, ", bytes=", res.body.size(), ")"));
  return res;
}

}  // namespace halvet
