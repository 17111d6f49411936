#pragma once
// Local files named in a user message's text: pasted paths, "~/" paths and file: URLs
// that name an existing regular file become extra attachments of the message.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"

namespace halvet {

inline constexpr std::size_t kMaxPathMentionsPerMessage = 8;

// One candidate text as an existing regular file (links followed): blanks and the
// surrounding punctuation trimmed; a file: URL on no host or "localhost" is decoded, any
// other text home-expanded. None for folders, missing files, FIFOs, sockets and devices,
// other hosts, and texts holding NUL.
std::optional<std::filesystem::path> existing_file_from_text(std::string_view text);

// At most 8 files in text order. A candidate starts after a blank or an opening mark with
// "file://", "~/", "/" (not after ":"), "\\\\" or a drive prefix; of the text up to the
// line's end (at most about 4 KiB), the longest prefix that names a file wins. Folder
// listings and file checks are cached for the message, so each candidate costs a few
// lookups rather than one per character.
std::vector<ChatAttachmentInput> detect_local_path_mentions(std::string_view text);

// The same scan checking every prefix with existing_file_from_text: the reference the
// cached scan must equal.
std::vector<ChatAttachmentInput> detect_local_path_mentions_exhaustive(std::string_view text);

}  // namespace halvet
