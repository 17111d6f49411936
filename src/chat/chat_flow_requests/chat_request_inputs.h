#pragma once
// The user-side records of a chat request as the turn sees them: the messages with their
// attachments, and the skill-flow context a guided skill flow sends along.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halvet {

struct ChatAttachmentInput {
  std::string name;
  std::string path;  // a local path, a "~" path or a URL
  std::optional<std::string> mime_type;  // "mimeType" in the request
  std::optional<std::uint64_t> size;

  bool operator==(const ChatAttachmentInput&) const = default;
};

struct ChatMessageInput {
  std::string role;
  std::string content;
  std::vector<ChatAttachmentInput> attachments;

  bool operator==(const ChatMessageInput&) const = default;
};

enum class SkillFlowMode { create, update, repair_package };

// The skill flow a turn belongs to, with its package texts kept exactly as sent.
struct SkillFlowContext {
  SkillFlowMode mode = SkillFlowMode::create;
  std::optional<std::string> package_name;
  std::optional<std::string> package_ref;
  std::optional<std::string> package_path;
  std::optional<std::string> original_package_path;
  std::optional<std::string> repaired_package_path;
  std::optional<std::string> error_message;
  std::optional<std::string> repair_summary;
  std::optional<std::string> source;

  bool operator==(const SkillFlowContext&) const = default;
};

}  // namespace halvet
