#pragma once
// Image decisions about a user turn: remote https image links, local image files a
// multimodal model may take, and turns that carry images and no text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"

namespace halvet {

// A URL text parsed as an absolute URL: its scheme and host as parsed, its path component
// and its re-serialised form (lower-case scheme and host, default port dropped).
struct ParsedAttachmentUrl {
  std::string scheme;
  std::string host;
  std::string path;
  std::optional<std::string> query;
  std::string serialized;
};
std::optional<ParsedAttachmentUrl> parse_attachment_url(std::string_view text);

// Decodes one application/x-www-form-urlencoded component ("+" is a blank, %XX a byte).
std::string form_urldecode(std::string_view text);

// The normalised URL of an https link that names an image: by the declared type (svg
// included), the path's supported extension, or a format query parameter (fmt, ext, mime,
// type, format, extension, content_type). None otherwise.
std::optional<std::string> remote_image_url(const ChatAttachmentInput& attachment);

// Whether a local attachment is an image a model may take; remote links are refused.
// Writes one INFO line naming what decided.
bool is_image_attachment(const ChatAttachmentInput& attachment);

// The last user message has blank text, at least one attachment, and every attachment is
// a remote image link or a local image.
bool is_image_only_upload(const std::vector<ChatMessageInput>& messages);

}  // namespace halvet
