#pragma once
// Skill packages in a user turn: recognising package attachments, counting them, and the
// fixed "@package" handle of the package a repair flow works on.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "runtime/session/live_session.h"

namespace halvet {

// The handle of the skill package a repair flow works on.
inline constexpr std::string_view kPackageHandle = "@package";

// The name or the path, ASCII lower-cased and untrimmed, ends with ".skill" or ".zip".
bool is_skill_package_attachment(const ChatAttachmentInput& attachment);

struct UserAttachmentCounts {
  std::size_t attachments = 0;
  std::size_t packages = 0;
  bool operator==(const UserAttachmentCounts&) const = default;
};
// Over the user messages: all attachments, and the skill package attachments among them.
UserAttachmentCounts count_user_attachments(const std::vector<ChatMessageInput>& messages);

// Whether the attachment is the flow's package (equal as paths, component by component)
// or, without a flow package path, a package attachment; with its home-expanded path.
std::pair<bool, std::filesystem::path> match_package_attachment(const std::optional<std::filesystem::path>& flow_package,
                                                                const ChatAttachmentInput& attachment);

// In a repair_package flow: registers "@package" read-only for the first matching
// attachment of the user messages (with its metadata, then a copy of its upload handle's
// metadata when that handle has any), else for the flow's package path when that names an
// existing regular file (no metadata). Otherwise nothing.
void register_package_attachment_handle(LiveSessionRuntime& runtime, const std::vector<ChatMessageInput>& messages,
                                        const std::optional<SkillFlowContext>& flow);

}  // namespace halvet
