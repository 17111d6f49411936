#pragma once
// What the front end does with a file it shows: read it as text, preview it as an image,
// open it with its default application or show its folder. Each action resolves the
// front end's text with resolve_local_path first.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "infra/result.h"
#include "runtime/local_files/local_path_resolution.h"
#include "runtime/session/image_assets.h"
#include "runtime/session/live_session.h"

namespace halvet {

inline constexpr std::uint64_t kTextPreviewMaxBytes = 5'242'880;
inline constexpr std::uint64_t kImagePreviewMaxBytes = 20'971'520;

// The file's UTF-8 text (a byte order mark kept). Only regular files are read, and never
// more than the limit plus one byte. Errors: the resolver's text, the system's text when
// the metadata cannot be read, "File too large for preview (<n> bytes > 5242880 bytes)",
// "Failed to read file: not a regular file", "Failed to read file: <system text>",
// "Failed to read file: stream did not contain valid UTF-8".
Result<std::string> read_session_file_content(const LocalPathRequest& request);

// The image as a data URL. Errors: the resolver's text, the system's text for the
// metadata, "Image is empty: <path>", "Image too large for preview (<n> bytes >
// 20971520 bytes)", "Unsupported image type: <path>", "Failed to read image: <text>".
Result<ImagePreview> read_local_image_preview_data(const LocalPathRequest& request);

// Resolves, then open_with_default_app. Any resolver error becomes
// "File not found: <path as given>".
Status open_session_file_in_default_app(const LocalPathRequest& request);

// Resolves (errors as above), then opens the folder itself, or the folder holding the
// file (Linux file managers take no selection).
Status reveal_in_file_manager(const LocalPathRequest& request);

// Hands the absolute form of the path to the launcher as one argument, not waiting for
// the application. A path whose absolute form cannot be built gives the system's text.
Status open_with_default_app(const std::filesystem::path& path);

// Receives the one absolute path to open. The default runs xdg-open through the process
// wrapper (no shell).
using DefaultAppLauncher = std::function<Status(const std::string& target)>;
// Replaces the launcher (tests); an empty function restores the default.
void set_default_app_launcher(DefaultAppLauncher launcher);

// The session's image assets ordered by image_ref in byte order (stable).
std::vector<SessionImageAsset> sorted_session_image_assets(const LiveSessionRuntime& session);

}  // namespace halvet
