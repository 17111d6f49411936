/*
 * Works out image MIME types and attachment kinds from a path, a URL or a declared type, comparing
 * ASCII-lower-cased text and returning an empty result when nothing matches. Images and
 * attachments weigh their sources in opposite order: for an image a declared type is consulted
 * before the extension, for an attachment the extension comes first. The lookups by declared type
 * or bare extension share one image table, while the path and URL lookups go through
 * image_mime_for_path with its own list.
 */
#include "infra/media_types.h"

#include "infra/curl_url.h"
#include "infra/text.h"

#include <utility>

namespace halvet {

std::optional<std::string> image_mime_for_path(const std::filesystem::path& path) {
  // The last component under the Windows rules: "/" and "\\" both separate.
  const std::string text = path.string();
  // Splitting by hand gives the same name on every platform: both C:\pics\a.PNG and pics/a.PNG end
  // in "a.PNG".
  const std::size_t sep = text.find_last_of("/\\");
  const std::string name = sep == std::string::npos ? text : text.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character (".png") has no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // The last dot counts, so "a.b.png" gives "png", and blanks around the extension are dropped.
  std::string_view ext = trim(std::string_view(name).substr(dot + 1));
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty() || !is_valid_utf8(ext)) return std::nullopt;
  const std::string lower = ascii_lower(ext);
  if (lower == "png") return "image/png";
  if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
  if (lower == "gif") return "image/gif";
  if (lower == "webp") return "image/webp";
  if (lower == "bmp") return "image/bmp";
  if (lower == "svg") return "image/svg+xml";
  return std::nullopt;
}

std::optional<std::string> image_mime_for_url(std::string_view text) {
  std::string_view rest = trim(text);
  // Cuts by plain search without parsing a URL, so relative addresses work as well:
  // "a.png?v=2#top" is reduced to "a.png".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  if (rest.empty()) return std::nullopt;
  return image_mime_for_path(std::filesystem::path(std::string(rest)));
}

std::optional<std::string> image_mime_from_url(std::string_view url) {
  CurlUrlPtr parsed = parse_web_url(url);
  if (!parsed) return std::nullopt;
  // Only the path part is examined, so a host name or query ending in ".png" does not count as an
  // image.
  const auto path = curl_url_part(parsed.get(), CURLUPART_PATH);
  if (!path) return std::nullopt;
  std::optional<std::string> mime = image_mime_for_path(std::filesystem::path(*path));
  if (mime && *mime == "image/svg+xml") return std::nullopt;  // no raster picture for a model
  return mime;
}

namespace {

// Lookups hand out pointers to these rows, which stay valid because the table lives as long as the
// program. The last value is the supported flag; the SVG row is recognised but resolve_image_mime
// never returns it.
constexpr ImageFormat kImageFormats[] = {
    {"png", "image/png", true},   {"jpg", "image/jpeg", true}, {"jpeg", "image/jpeg", true},
    {"gif", "image/gif", true},   {"webp", "image/webp", true}, {"bmp", "image/bmp", true},
    {"svg", "image/svg+xml", false},
};

// Declared document types and the extension each stands for.
constexpr std::pair<std::string_view, std::string_view> kDeclaredDocumentExtensions[] = {
    {"text/csv", "csv"},
    {"text/plain", "txt"},
    {"text/markdown", "md"},
    {"application/pdf", "pdf"},
    {"application/zip", "zip"},
    {"application/x-zip-compressed", "zip"},
    {"application/json", "json"},
    {"application/vnd.ms-excel", "xls"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
};

// No declared type stays distinct from a blank one, which becomes an empty string and matches no
// entry. Parameters after the type are not cut off, so exact comparisons need the bare type.
std::optional<std::string> lowered_declared_type(const std::optional<std::string>& declared) {
  if (!declared) return std::nullopt;
  return ascii_lower(trim(*declared));
}

}  // namespace

const ImageFormat* image_format_for_mime(std::string_view declared) {
  std::string lower = ascii_lower(trim(declared));
  if (!lower.starts_with("image/")) return nullptr;
  // The table holds only the registered spelling, so this common alias is mapped before the
  // search.
  if (lower == "image/jpg") lower = "image/jpeg";
  for (const ImageFormat& format : kImageFormats) {
    if (lower == format.mime) return &format;  // jpeg resolves to the jpg row, the first
  }
  return nullptr;
}

// Accepts the extension with or without its dot and in any case: "png", ".png" and " .PNG " find
// the same row.
const ImageFormat* image_mime_from_extension(std::string_view extension) {
  std::string_view ext = trim(extension);
  while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
  if (ext.empty()) return nullptr;
  const std::string lower = ascii_lower(ext);
  for (const ImageFormat& format : kImageFormats) {
    if (lower == format.extension) return &format;
  }
  return nullptr;
}

// Gives the table's spelling, so " IMAGE/JPG " becomes "image/jpeg". The supported flag is not
// consulted, and SVG passes.
std::optional<std::string> normalize_image_mime(std::string_view declared) {
  const ImageFormat* format = image_format_for_mime(declared);
  if (format == nullptr) return std::nullopt;
  return std::string(format->mime);
}

std::string lowercase_extension(const std::filesystem::path& path) {
  const std::string ext = path.filename().extension().string();
  // The extension includes its dot, so a size of 1 means a name ending in a dot, such as "notes.",
  // and 0 means none at all.
  if (ext.size() <= 1) return {};
  const std::string_view bare = std::string_view(ext).substr(1);
  if (!is_valid_utf8(bare)) return {};
  return ascii_lower(bare);
}

std::optional<std::string> resolve_image_mime(const std::filesystem::path& path,
                                              const std::optional<std::string>& declared) {
  if (declared) {
    const ImageFormat* format = image_format_for_mime(*declared);
    // A declared type outside the table ends the search, even when the path ends in ".png". A
    // known but unsupported one goes on to the extension: "image/svg+xml" with a.png gives
    // "image/png".
    if (format == nullptr) return std::nullopt;
    if (format->supported) return std::string(format->mime);
  }
  const ImageFormat* by_extension = image_mime_from_extension(lowercase_extension(path));
  if (by_extension == nullptr || !by_extension->supported) return std::nullopt;
  return std::string(by_extension->mime);
}

std::optional<std::string> attachment_extension(const std::filesystem::path& path,
                                                const std::optional<std::string>& declared) {
  std::string ext = lowercase_extension(path);
  // The path's extension wins even when it is unknown: "a.xyz" declared as "application/pdf" gives
  // "xyz".
  if (!ext.empty()) return ext;
  const auto type = lowered_declared_type(declared);
  if (!type) return std::nullopt;
  for (const auto& [mime, extension] : kDeclaredDocumentExtensions) {
    if (*type == mime) return std::string(extension);
  }
  return std::nullopt;
}

std::optional<std::string> attachment_content_kind(const std::filesystem::path& path,
                                                   const std::optional<std::string>& declared) {
  const std::string ext = lowercase_extension(path);
  for (std::string_view text_ext : {"md", "txt", "csv", "json"}) {
    if (ext == text_ext) return std::string("text");
  }
  for (std::string_view doc_ext : {"pdf", "xls", "docx", "xlsx", "pptx"}) {
    if (ext == doc_ext) return std::string("document");
  }
  if (ext == "zip" || ext == "skill") return std::string("skill_package");
  // Reached for a missing or unlisted extension, so here "a.xyz" declared as "application/pdf"
  // does count as a document.
  const auto type = lowered_declared_type(declared);
  if (!type) return std::nullopt;
  if (type->starts_with("text/")) return std::string("text");
  for (std::string_view doc_type :
       {"application/pdf", "application/vnd.ms-excel",
        "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
        "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}) {
    if (*type == doc_type) return std::string("document");
  }
  return std::nullopt;
}

std::optional<std::string> attachment_type_label(const std::filesystem::path& path,
                                                 const std::optional<std::string>& declared) {
  const auto ext = attachment_extension(path, declared);
  const auto kind = attachment_content_kind(path, declared);
  // Both parts are needed: "a.xyz" without a declared type has an extension but no kind, hence no
  // label. Declared as "text/plain" it becomes "xyz text".
  if (!ext || !kind) return std::nullopt;
  if (*kind == "text") return *ext + " text";
  if (*kind == "document") return *ext + " document";
  if (*kind == "skill_package") return std::string("skill package");
  // The kinds above are all that attachment_content_kind returns; a kind added there has no label
  // until it is handled here.
  return std::nullopt;
}

std::size_t path_component_count(const std::filesystem::path& path) {
  std::size_t count = 0;
  for (const auto& part : path) {
    // A trailing separator yields an empty last part, which is skipped: "a/b/" counts 2. A root is
    // a part of its own, so "/a/b" counts 3.
    if (!part.empty()) ++count;
  }
  return count;
}

}  // namespace halvet
