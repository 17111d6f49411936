#pragma once
// One input message of a chat request and its attachments, as the request reader fills
// them (chat/requests holds the readers) and as the document scope of a turn
// reads them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct ChatAttachmentInput {
  std::string name;
  std::string path;  // a local path, a "~" path or a URL
  std::optional<std::string> mime_type;  // "mimeType" in the request
  std::optional<std::uint64_t> size;

  static Result<ChatAttachmentInput> from_json(const Json& value);
  bool operator==(const ChatAttachmentInput&) const = default;
};

struct ChatMessageInput {
  std::string role;
  std::string content;
  std::vector<ChatAttachmentInput> attachments;

  static Result<ChatMessageInput> from_json(const Json& value);
  bool operator==(const ChatMessageInput&) const = default;
};

}  // namespace halvet
