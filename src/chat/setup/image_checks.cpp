#include "chat/setup/image_checks.h"

#include "infra/curl_url.h"
#include "infra/logger.h"
#include "infra/media_types.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr std::string_view kImageQueryKeys[] = {"fmt", "ext", "mime", "type", "format", "extension", "content_type"};

std::string_view trim_chars(std::string_view text, std::string_view chars, bool front, bool back) {
  while (front && !text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (back && !text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// The remote-link text of an attachment path: blanks, then quotes and angle brackets at
// both ends, then trailing sentence punctuation.
std::string_view remote_link_text(std::string_view path) {
  std::string_view text = trim(path);
  text = trim_chars(text, "\"'<>", true, true);
  return trim_chars(text, "!,.:;?", false, true);
}

bool query_names_image(const std::optional<std::string>& query) {
  if (!query) return false;
  std::string_view rest = *query;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    const std::size_t eq = pair.find('=');
    const std::string key = ascii_lower(form_urldecode(pair.substr(0, eq)));
    const std::string value =
        eq == std::string_view::npos ? std::string() : form_urldecode(pair.substr(eq + 1));
    for (std::string_view wanted : kImageQueryKeys) {
      if (key != wanted) continue;
      const std::string lower = ascii_lower(value);
      if (image_format_for_mime(lower) != nullptr) return true;
      std::string_view ext = lower;
      while (!ext.empty() && ext.front() == '.') ext.remove_prefix(1);
      if (image_mime_from_extension(ext) != nullptr) return true;
    }
    if (amp == std::string_view::npos) return false;
    rest.remove_prefix(amp + 1);
  }
}

}  // namespace

std::string form_urldecode(std::string_view text) { return sanitize_utf8(form_url_decode(text)); }

std::optional<ParsedAttachmentUrl> parse_attachment_url(std::string_view text) {
  // libcurl would read the text only up to a NUL.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  CurlUrlPtr url = parse_curl_url(text);
  if (!url) return std::nullopt;
  ParsedAttachmentUrl parsed;
  auto scheme = curl_url_part(url.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  parsed.scheme = ascii_lower(*scheme);
  parsed.host = ascii_lower(curl_url_part(url.get(), CURLUPART_HOST).value_or(""));
  if (!parsed.host.empty()) curl_url_set(url.get(), CURLUPART_HOST, parsed.host.c_str(), 0);
  parsed.path = curl_url_part(url.get(), CURLUPART_PATH).value_or("/");
  parsed.query = curl_url_part(url.get(), CURLUPART_QUERY);
  auto serialized = curl_url_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!serialized) return std::nullopt;
  parsed.serialized = std::move(*serialized);
  return parsed;
}

std::optional<std::string> remote_image_url(const ChatAttachmentInput& attachment) {
  const std::string_view text = remote_link_text(attachment.path);
  if (text.empty()) return std::nullopt;
  auto url = parse_attachment_url(text);
  if (!url || url->scheme != "https" || trim(url->host).empty()) return std::nullopt;
  bool image = attachment.mime_type && image_format_for_mime(*attachment.mime_type) != nullptr;
  if (!image) {
    const ImageFormat* by_ext = image_mime_from_extension(lowercase_extension(std::filesystem::path(url->path)));
    image = by_ext != nullptr && by_ext->supported;
  }
  if (!image) image = query_names_image(url->query);
  if (!image) return std::nullopt;
  return url->serialized;
}

bool is_image_attachment(const ChatAttachmentInput& attachment) {
  if (auto remote = remote_image_url(attachment)) {
    write_log_line(kLogInfo, "[multimodal] Rejected remote image URL attachment for auto-preprocess: " + *remote);
    return false;
  }
  if (auto url = parse_attachment_url(trim(attachment.path)); url && (url->scheme == "http" || url->scheme == "https")) {
    write_log_line(kLogInfo, "[multimodal] Rejected attachment as non-image URL: " + attachment.path);
    return false;
  }
  if (attachment.mime_type) {
    const std::string lower = ascii_lower(trim(*attachment.mime_type));
    if (lower.starts_with("image/")) {
      const ImageFormat* format = image_format_for_mime(lower);
      const bool supported = format != nullptr && format->supported;
      write_log_line(kLogInfo, concat("[multimodal] Attachment MIME check: path='", attachment.path, "', mime='", lower,
                                      "', supported=", bool_text(supported)));
      return supported;
    }
  }
  const std::string ext = lowercase_extension(std::filesystem::path(attachment.path));
  const ImageFormat* format = image_mime_from_extension(ext);
  const bool supported = format != nullptr && format->supported;
  write_log_line(kLogInfo, concat("[multimodal] Attachment extension check: path='", attachment.path, "', ext='", ext,
                                  "', supported=", bool_text(supported)));
  return supported;
}

bool is_image_only_upload(const std::vector<ChatMessageInput>& messages) {
  const ChatMessageInput* last = nullptr;
  for (const ChatMessageInput& message : messages) {
    if (message.role == "user") last = &message;
  }
  if (last == nullptr || !trim(last->content).empty() || last->attachments.empty()) return false;
  for (const ChatAttachmentInput& attachment : last->attachments) {
    if (!remote_image_url(attachment) && !is_image_attachment(attachment)) return false;
  }
  return true;
}

}  // namespace halvet
