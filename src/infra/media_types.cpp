#include "infra/media_types.h"

#include "infra/text.h"

namespace halvet {

std::optional<std::string> image_mime_for_path(const std::filesystem::path& path) {
  // The last component under the Windows rules: "/" and "\\" both separate.
  const std::string text = path.string();
  const std::size_t sep = text.find_last_of("/\\");
  const std::string name = sep == std::string::npos ? text : text.substr(sep + 1);
  const std::size_t dot = name.rfind('.');
  // A name whose only dot is its first character (".png") has no extension.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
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
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const auto query = rest.find('?'); query != std::string_view::npos) rest = rest.substr(0, query);
  if (rest.empty()) return std::nullopt;
  return image_mime_for_path(std::filesystem::path(std::string(rest)));
}

std::optional<std::string> normalize_image_mime(std::string_view declared) {
  const std::string lower = ascii_lower(trim(declared));
  if (!lower.starts_with("image/")) return std::nullopt;
  if (lower == "image/jpg") return std::string("image/jpeg");
  for (std::string_view known : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/bmp", "image/svg+xml"}) {
    if (lower == known) return lower;
  }
  return std::nullopt;
}

std::size_t path_component_count(const std::filesystem::path& path) {
  std::size_t count = 0;
  for (const auto& part : path) {
    if (!part.empty()) ++count;
  }
  return count;
}

}  // namespace halvet
