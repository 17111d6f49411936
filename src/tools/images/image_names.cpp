/*
 * Derives file names and image references from source texts that may be URLs or local paths. A
 * stem is cut from the last path component and a hash is taken over the whole trimmed text; a
 * reference joins both. File names take another route: they are reduced to a small ASCII set and
 * then given an extension from the MIME type if they lack a known image one. Fallback words keep
 * stems and file names from coming out empty.
 */
#include "tools/images/image_names.h"

#include <array>
#include <cstdio>

#include "infra/curl_url.h"
#include "infra/text.h"
#include "runtime/session/fetched_images.h"

namespace halvet {

namespace {

// The stem of the last component of a path text ("/" and "\\" separate); empty when
// there is no such component.
std::string stem_of_path_text(std::string_view text) {
  const std::size_t cut = text.find_last_of("/\\");
  const std::string_view name = cut == std::string_view::npos ? text : text.substr(cut + 1);
  if (name.empty() || name == "." || name == "..") return std::string();
  // The last dot decides, so "fig.v2.png" gives "fig.v2". A dot in first place starts no
  // extension, so ".png" is kept whole.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// The extension after the last "." of the last component, empty when none.
std::string_view extension_of_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Expects lower-cased input; "PNG" would not be recognised.
bool is_image_extension(std::string_view lower) {
  static constexpr std::array<std::string_view, 6> kExtensions = {"png", "jpg", "jpeg", "gif", "webp", "bmp"};
  for (std::string_view e : kExtensions)
    if (e == lower) return true;
  return false;
}

std::string image_name_trim_char(std::string_view text, char c) {
  const std::size_t first = text.find_first_not_of(c);
  if (first == std::string_view::npos) return std::string();
  const std::size_t last = text.find_last_not_of(c);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The 32-bit FNV-1a hash: XOR first, then multiply, with overflow wrapping modulo 2^32. The cast
// to unsigned char keeps bytes above 127 from being sign-extended, which would make the hash
// depend on the platform's char type.
std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t hash = 0x811c9dc5u;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x01000193u;
  }
  return hash;
}

std::string source_file_stem(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (CurlUrlPtr url = parse_web_url(trimmed)) {
    if (auto path = curl_url_part(url.get(), CURLUPART_PATH)) {
      std::string stem = stem_of_path_text(*path);
      if (!stem.empty()) return stem;
    }
  }
  // Also reached by a URL whose path yields no stem; its whole text is then cut like a file path.
  std::string stem = stem_of_path_text(trimmed);
  return stem.empty() ? std::string("image") : stem;
}

std::string source_path_hash(std::string_view text) {
  // Backslashes are unified first, so the same path written with either separator gets the same
  // hash.
  const std::string slashed = replace_all_text(std::string(trim(text)), "\\", "/");
  // Eight zero-padded hex digits and the terminating null.
  char out[9];
  std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(fnv1a_32(slashed)));
  return out;
}

std::string sanitize_file_name(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    // Works byte by byte, so a character of several UTF-8 bytes becomes several underscores. Those
    // at either end are trimmed below, the inner ones stay.
    if (!keep) c = '_';
  }
  out = image_name_trim_char(out, '_');
  return out.empty() ? std::string("file") : out;
}

std::string image_file_name(std::string_view name, const std::optional<std::string>& mime) {
  std::string_view base = trim(name);
  if (base.empty()) base = "image";
  std::string sanitized = image_name_trim_char(sanitize_file_name(base), '.');
  if (sanitized.empty()) sanitized = "image";
  // A known image extension wins over the MIME type: "a.png" with image/jpeg stays "a.png".
  if (is_image_extension(ascii_lower(extension_of_name(sanitized)))) return sanitized;
  if (!mime) return sanitized;
  // Parameters behind ";" are cut off. Without a ";" find gives npos, and substr then keeps the
  // whole text.
  const std::string type = ascii_lower(trim(std::string_view(*mime).substr(0, mime->find(';'))));
  std::string_view extension;
  if (type == "image/png") extension = "png";
  else if (type == "image/jpeg") extension = "jpg";
  else if (type == "image/gif") extension = "gif";
  else if (type == "image/webp") extension = "webp";
  else if (type == "image/bmp") extension = "bmp";
  else return sanitized;
  // Replaces an extension that is not an image one: "report.pdf" with image/png becomes
  // "report.png".
  std::string stem(trim(stem_of_path_text(sanitized)));
  if (stem.empty()) stem = "image";
  return concat(stem, ".", extension);
}

std::string source_image_ref(std::string_view source) {
  // The hash tells apart sources that share a stem, such as two files named "fig.png" in different
  // folders.
  return concat("@image:", image_ref_slug(source_file_stem(source)), "_1_", source_path_hash(source));
}

}  // namespace halvet
