#pragma once
// The user turn made addressable before the first step: attached files and pasted local
// paths become read-only upload handles, images become session image assets, and the
// user's text gets numbered "Attached images", "Attached file handles" and (last user
// message only) "Selected folders" blocks. No file content is read.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "runtime/session/live_session.h"

namespace halvet {

// One numbered line of a block: what the user sees, then the handle the model uses.
struct AttachmentBlockLine {
  std::string label;
  std::string handle;
};

// The trimmed name with ASCII letters lower-cased, digits kept and every run of other
// characters one "_"; "_" trimmed at both ends; "file" when nothing is left.
std::string attachment_name_slug(std::string_view name);
// 32-bit FNV-1a of the trimmed path with "\\" read as "/", as 8 lower-case hex digits.
std::string path_hash8(std::string_view path);
// The path's text (ill-formed UTF-8 as U+FFFD) with "\\" read as "/"; no case folding.
std::string attachment_path_key(const std::filesystem::path& path);

// "@image:<slug>_<index+1>_<hash8>" and "@upload:<slug>_<index+1>_<hash8>".
std::string image_ref_for_attachment(const ChatAttachmentInput& attachment, std::size_t index);
std::string upload_handle_for_attachment(const ChatAttachmentInput& attachment, std::size_t index);

// The text trimmed when there are no lines or it already holds the heading; otherwise the
// trimmed text, a blank line and "<heading>:" with lines "<n>. <label> -> <handle>".
std::string append_numbered_block(std::string_view text, std::string_view heading,
                                  const std::vector<AttachmentBlockLine>& lines);

// The metadata recorded with an attachment's handle: the declared type, content kind,
// type as an extension and, for pdf, xls, docx, xlsx and pptx files whose metadata reads,
// the normalised-text cache file the documents reader would use (the cache folder is
// prepared; the file need not exist). Every field absent for a blank path.
PathHandleMetadata attachment_handle_metadata(const ChatAttachmentInput& attachment);

// For every user message: registers upload handles (with metadata, listed in the turn's
// upload list), records image assets and rewrites the text with its blocks. Attached
// files come first, then existing files named in the text (at most 8, none twice).
void build_attachment_blocks(LiveSessionRuntime& runtime, std::vector<ChatMessageInput>& messages);

// Appends the "Selected folders" block of the session's available mounts to the last
// user message.
void build_selected_folders_block(const LiveSessionRuntime& runtime, std::vector<ChatMessageInput>& messages);

}  // namespace halvet
