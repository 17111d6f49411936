/*
 * Recognises skill packages among user attachments and gives the one a repair flow works on a
 * fixed handle. The registering function resolves the flow's package path once, tests the user
 * attachments in order with match_package_attachment and stops at the first match. When none
 * matches, it falls back to the flow's own path, provided that is a regular file on disk. Counting
 * is separate and shares only the suffix test.
 */
#include "chat/setup/package_attachments.h"

#include <system_error>

#include "chat/setup/attachment_blocks.h"
#include "infra/path_util.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {


bool names_skill_package(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return lower.ends_with(".skill") || lower.ends_with(".zip");
}

// The first present of package_path, repaired_package_path and original_package_path;
// blank counts as no path.
std::optional<fs::path> flow_package_path(const SkillFlowContext& flow) {
  // A present but blank path still ends the search: with package_path " " and
  // repaired_package_path set, the result is no path, not the repaired one.
  const std::optional<std::string>* chosen = nullptr;
  for (const auto* text : {&flow.package_path, &flow.repaired_package_path, &flow.original_package_path}) {
    if (text->has_value()) {
      chosen = text;
      break;
    }
  }
  if (chosen == nullptr) return std::nullopt;
  const std::string_view trimmed = trim(**chosen);
  if (trimmed.empty()) return std::nullopt;
  return expand_home_path(trimmed);
}

PathHandleEntry package_handle_entry(fs::path path) {
  return PathHandleEntry{std::move(path), PathHandleKind::upload, /*readable=*/true, /*writable=*/false,
                         /*expires_with_turn=*/false};
}

}  // namespace

bool is_skill_package_attachment(const ChatAttachmentInput& attachment) {
  return names_skill_package(attachment.name) || names_skill_package(attachment.path);
}

UserAttachmentCounts count_user_attachments(const std::vector<ChatMessageInput>& messages) {
  UserAttachmentCounts counts;
  for (const ChatMessageInput& message : messages) {
    if (message.role != "user") continue;
    counts.attachments += message.attachments.size();
    for (const ChatAttachmentInput& attachment : message.attachments) {
      counts.packages += is_skill_package_attachment(attachment) ? 1 : 0;
    }
  }
  return counts;
}

std::pair<bool, fs::path> match_package_attachment(const std::optional<fs::path>& flow_package,
                                                   const ChatAttachmentInput& attachment) {
  const std::string_view trimmed = trim(attachment.path);
  if (trimmed.empty()) return {false, fs::path()};
  fs::path path = expand_home_path(trimmed);
  // With a flow path the suffix plays no part. The comparison is textual, without asking the file
  // system, so "/a/../b.zip" does not match "/b.zip".
  const bool matches = flow_package ? path == *flow_package : is_skill_package_attachment(attachment);
  return {matches, std::move(path)};
}

void register_package_attachment_handle(LiveSessionRuntime& runtime, const std::vector<ChatMessageInput>& messages,
                                        const std::optional<SkillFlowContext>& flow) {
  if (!flow || flow->mode != SkillFlowMode::repair_package) return;
  const std::optional<fs::path> flow_package = flow_package_path(*flow);
  for (const ChatMessageInput& message : messages) {
    if (message.role != "user") continue;
    // The index counts within one message and includes attachments that do not match, because the
    // upload handle below is derived from that position.
    for (std::size_t index = 0; index < message.attachments.size(); ++index) {
      const ChatAttachmentInput& attachment = message.attachments[index];
      auto [matches, path] = match_package_attachment(flow_package, attachment);
      if (!matches) continue;
      register_path_handle(runtime, kPackageHandle, package_handle_entry(std::move(path)));
      if (PathHandleMetadata metadata = attachment_handle_metadata(attachment); !metadata.empty()) {
        set_path_handle_metadata(runtime, kPackageHandle, std::move(metadata));
      }
      const auto upload = runtime.path_handle_metadata.find(upload_handle_for_attachment(attachment, index));
      if (upload != runtime.path_handle_metadata.end()) {
        // Moving a copy leaves the upload handle's own entry intact; moving out of upload->second
        // would empty it.
        PathHandleMetadata copy = upload->second;
        set_path_handle_metadata(runtime, kPackageHandle, std::move(copy));
      }
      return;
    }
  }
  // Reached only when no user attachment matched. Unlike a matched attachment, this path is
  // checked on disk; the error_code form turns a missing file into "not regular" instead of an
  // exception.
  if (!flow_package) return;
  std::error_code ec;
  if (fs::status(*flow_package, ec).type() == fs::file_type::regular) {
    register_path_handle(runtime, kPackageHandle, package_handle_entry(*flow_package));
  }
}

}  // namespace halvet
