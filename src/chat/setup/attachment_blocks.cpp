/*
 * Gives attached files, images and folders short handles and lists them at the end of the user's
 * messages. For each user message, the declared attachments are merged with paths found in its
 * text; each usable entry is then recorded in the session runtime as an image asset, an upload
 * handle or both, and the numbered lists are appended. An entry's image reference and upload
 * handle share one suffix, built from its name, its place in the merged list and its path. Folder
 * handles are only listed, on the last user message, from mounts the runtime already holds.
 */
#include "chat/setup/attachment_blocks.h"

#include <cstdio>
#include <set>
#include <system_error>

#include "chat/setup/image_checks.h"
#include "chat/setup/path_mentions.h"
#include "documents/document_types.h"
#include "documents/shadow_cache.h"
#include "infra/media_types.h"
#include "infra/path_util.h"
#include "infra/text.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

bool is_web_link_text(std::string_view trimmed) {
  return trimmed.starts_with("http://") || trimmed.starts_with("https://");
}

// The name "My Plan.pdf" at index 0 gives "my_plan_pdf_1_" followed by the eight hex digits of the
// path's hash. The index keeps entries with the same name and path apart within a message.
std::string handle_suffix_for_attachment(const ChatAttachmentInput& attachment, std::size_t index) {
  return concat(attachment_name_slug(attachment.name), "_", index + 1, "_", path_hash8(attachment.path));
}

// Works out where the cached form of a structured document belongs, without converting it here.
// Size, modification time and type go into the key along with the path, so an edited file maps to
// a new key. Other types and failed lookups give no target rather than an error.
std::optional<std::string> normalized_read_target_for(const fs::path& path, const std::optional<std::string>& declared) {
  const auto type = classify_document_extension(path, std::nullopt, declared);
  if (!type || !is_structured_document_extension(*type)) return std::nullopt;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto mtime = file_mtime_epoch_ms(path);
  if (!mtime) return std::nullopt;
  auto folder = prepare_shadow_cache_dir();
  if (!folder) return std::nullopt;
  const auto paths = shadow_cache_paths(*folder, shadow_cache_key(path, size, *mtime, *type));
  return sanitize_utf8(paths.first.string());
}

SessionImageAsset attachment_image_asset(std::string image_ref, std::string source_type, std::string original_source,
                                         std::string origin_kind, std::optional<std::string> mime) {
  SessionImageAsset asset;
  asset.image_ref = std::move(image_ref);
  asset.source_type = source_type;
  asset.original_source = original_source;
  asset.origin_kind = std::move(origin_kind);
  asset.preferred_transport = "direct";
  asset.mime = mime;
  // The preview repeats values the asset already copied above, so the parameters can be moved from
  // only at this point.
  asset.preview_source = ImagePreviewSourceRecord{std::move(source_type), std::move(original_source), std::move(mime)};
  return asset;
}

// Stores the asset under its reference; a previous asset of the same source keeps its
// signed URL, expiry and relay key.
void store_attachment_image_asset(LiveSessionRuntime& runtime, SessionImageAsset asset) {
  if (auto it = runtime.image_assets.find(asset.image_ref); it != runtime.image_assets.end()) {
    const SessionImageAsset& old = it->second;
    // A matching reference is not enough: if the source or its type changed, the old signed URL
    // would belong to other content and is dropped.
    if (old.image_ref == asset.image_ref && old.original_source == asset.original_source &&
        old.source_type == asset.source_type) {
      asset.latest_signed_url = old.latest_signed_url;
      asset.expires_at = old.expires_at;
      asset.relay_object_key = old.relay_object_key;
    }
  }
  // The key is copied out first because the asset that holds it is moved in the same call.
  std::string key = asset.image_ref;
  runtime.image_assets.insert_or_assign(std::move(key), std::move(asset));
}

void build_message_attachment_blocks(LiveSessionRuntime& runtime, ChatMessageInput& message) {
  // Holds the normalised local paths of the declared attachments, so a file both attached and
  // mentioned in the text is listed once. Web links are left out, and duplicates among the
  // declared attachments remain.
  std::set<std::string> known;
  for (const ChatAttachmentInput& attachment : message.attachments) {
    const std::string_view path = trim(attachment.path);
    if (!path.empty() && !is_web_link_text(path)) known.insert(attachment_path_key(expand_home_path(path)));
  }
  // Declared attachments come first, so mentions in the text do not change their indexes or
  // handles.
  std::vector<ChatAttachmentInput> combined = message.attachments;
  for (ChatAttachmentInput& mention : detect_local_path_mentions(message.content)) {
    if (known.insert(attachment_path_key(expand_home_path(trim(mention.path)))).second) {
      combined.push_back(std::move(mention));
    }
  }

  std::vector<AttachmentBlockLine> image_lines;
  std::vector<AttachmentBlockLine> file_lines;
  for (std::size_t index = 0; index < combined.size(); ++index) {
    const ChatAttachmentInput& entry = combined[index];
    const std::string_view path = trim(entry.path);
    // A skipped entry still uses up its index. If the second of three files has a blank path, the
    // handles carry 1 and 3 while the list is numbered 1 and 2.
    if (path.empty()) continue;
    const std::string image_ref = image_ref_for_attachment(entry, index);
    // is_image_attachment logs its decision, so it runs at most once per entry.
    std::optional<bool> is_image;
    if (auto url = remote_image_url(entry)) {
      std::optional<std::string> mime;
      if (entry.mime_type && !trim(*entry.mime_type).empty()) mime = normalize_image_mime(*entry.mime_type);
      if (!mime) {
        // Without a declared type, the type is taken from the path part of the URL, so a query
        // string does not hide the extension.
        if (auto parsed = parse_attachment_url(path)) mime = image_mime_for_path(fs::path(parsed->path));
      }
      store_attachment_image_asset(runtime, attachment_image_asset(image_ref, "remote", *url, "user_remote", mime));
      image_lines.push_back({entry.name, image_ref});
    } else {
      is_image = is_image_attachment(entry);
      if (*is_image) {
        const fs::path expanded = expand_home_path(path);
        store_attachment_image_asset(runtime,
                                     attachment_image_asset(image_ref, "local", sanitize_utf8(expanded.string()), "",
                                                            resolve_image_mime(expanded, entry.mime_type)));
        image_lines.push_back({entry.name, image_ref});
      }
    }
    // A web link has no local file to open, so it gets no upload handle. A local image goes on and
    // gets one besides its image reference.
    if (is_web_link_text(path)) continue;

    const fs::path expanded = expand_home_path(path);
    const std::string handle = upload_handle_for_attachment(entry, index);
    register_path_handle(runtime, handle,
                         PathHandleEntry{expanded, PathHandleKind::upload, /*readable=*/true, /*writable=*/false,
                                         /*expires_with_turn=*/false});
    if (PathHandleMetadata metadata = attachment_handle_metadata(entry); !metadata.empty()) {
      set_path_handle_metadata(runtime, handle, std::move(metadata));
    }
    append_turn_handle(runtime.turn_upload_handles, handle);
    // Still unset only when the remote branch above ran, since the other branch decides it.
    if (!is_image) is_image = is_image_attachment(entry);
    if (*is_image) continue;

    std::string label(trim(entry.name));
    if (label.empty()) label = "attachment";
    if (auto type = attachment_type_label(expanded, entry.mime_type)) label = concat(label, " [", *type, "]");
    file_lines.push_back({std::move(label), handle});
  }
  // The inner call places the images before the files. With both lists empty, the content still
  // comes back trimmed.
  message.content = append_numbered_block(append_numbered_block(message.content, "Attached images", image_lines),
                                          "Attached file handles", file_lines);
}

}  // namespace

// Turns each inner run of other bytes into one underscore and drops those at the ends: "Q3 Report
// (final).pdf" becomes "q3_report_final_pdf". Bytes outside ASCII count as gaps, so a name without
// ASCII letters or digits becomes "file".
std::string attachment_name_slug(std::string_view name) {
  std::string out;
  bool pending_gap = false;
  for (char c : trim(name)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      pending_gap = true;
      continue;
    }
    if (pending_gap && !out.empty()) out.push_back('_');
    pending_gap = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out.empty() ? std::string("file") : out;
}

// A 32-bit FNV-1a hash that relies on unsigned wrap-around. Backslashes hash as slashes, so both
// spellings of a path give the same digits.
std::string path_hash8(std::string_view path) {
  std::uint32_t hash = 0x811c9dc5u;
  for (char c : trim(path)) {
    hash ^= static_cast<unsigned char>(c == '\\' ? '/' : c);
    hash *= 16777619u;
  }
  char out[9];
  std::snprintf(out, sizeof out, "%08x", hash);
  return out;
}

std::string attachment_path_key(const fs::path& path) { return path_to_slash_string(path); }

std::string image_ref_for_attachment(const ChatAttachmentInput& attachment, std::size_t index) {
  return "@image:" + handle_suffix_for_attachment(attachment, index);
}

std::string upload_handle_for_attachment(const ChatAttachmentInput& attachment, std::size_t index) {
  return "@upload:" + handle_suffix_for_attachment(attachment, index);
}

// Finding the heading anywhere in the text counts as the block being present, which keeps a second
// run over the same message from adding it twice.
std::string append_numbered_block(std::string_view text, std::string_view heading,
                                  const std::vector<AttachmentBlockLine>& lines) {
  const std::string_view trimmed = trim(text);
  if (lines.empty() || contains_text(text, heading)) return std::string(trimmed);
  std::string block = concat(heading, ":");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    block += concat("\n", i + 1, ". ", lines[i].label, " -> ", lines[i].handle);
  }
  if (trimmed.empty()) return block;
  return concat(trimmed, "\n\n", block);
}

// A blank path yields empty metadata, which the caller takes as nothing to store.
PathHandleMetadata attachment_handle_metadata(const ChatAttachmentInput& attachment) {
  PathHandleMetadata metadata;
  const std::string_view trimmed = trim(attachment.path);
  if (trimmed.empty()) return metadata;
  const fs::path path = expand_home_path(trimmed);
  metadata.mime_type = attachment.mime_type;
  metadata.content_kind = attachment_content_kind(path, attachment.mime_type);
  metadata.original_type = attachment_extension(path, attachment.mime_type);
  metadata.normalized_read_target = normalized_read_target_for(path, attachment.mime_type);
  return metadata;
}

void build_attachment_blocks(LiveSessionRuntime& runtime, std::vector<ChatMessageInput>& messages) {
  for (ChatMessageInput& message : messages) {
    if (message.role == "user") build_message_attachment_blocks(runtime, message);
  }
}

void build_selected_folders_block(const LiveSessionRuntime& runtime, std::vector<ChatMessageInput>& messages) {
  std::vector<AttachmentBlockLine> lines;
  for (const SessionFolderMount& mount : runtime.folder_mounts) {
    const std::string_view root = trim(mount.root_path);
    if (root.empty()) continue;
    const fs::path path = expand_home_path(root);
    std::error_code ec;
    // The error_code overload makes an unreadable path count as no directory instead of throwing,
    // and the mount is left out of the list.
    if (!path.is_absolute() || !fs::is_directory(path, ec)) continue;
    lines.push_back({trim(mount.label).empty() ? mount.root_path : mount.label, concat("@folder:", trim(mount.mount_id))});
  }
  if (lines.empty()) return;
  // Searches from the end, so only the latest user message gets the block; without a user message
  // nothing changes.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    it->content = append_numbered_block(it->content, "Selected folders", lines);
    return;
  }
}

}  // namespace halvet
