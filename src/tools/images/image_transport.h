#pragma once
// How the images of one analysis travel to the model: by URL, which the provider fetches,
// or inline as base64 data. Local files are always inlined; remote images go by URL unless
// inlining is forced, when they are downloaded over HTTPS first.
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/llm/openai_adapter/oneshot.h"
#include "infra/result.h"
#include "tools/images/image_sources.h"

namespace halvet {

// The largest image read from disk or downloaded.
inline constexpr std::size_t kMaxImageBytes = 20u * 1024 * 1024;
inline constexpr std::string_view kImageDownloadUserAgent = "HalvetDesktop/1.0";

struct PreparedImageInputs {
  std::vector<MultimodalImageInput> parts;  // one per image, in order
  std::string transport_strategy;           // "direct", "inline" or "mixed"
  bool relay_used = false;                  // no relay transfer is ever made
};

// The parts of a batch. Errors: "Failed to read local image '{path}': {error}" and the
// download texts ("URL must be HTTPS: {url}", "Failed to download remote image '{url}':
// {error}" (also "HTTP {status}", "larger than 20 MiB" and the private-address refusal),
// "Remote image '{url}' did not expose a supported image MIME type", "Failed to read
// remote image '{url}': {error}", "Downloaded image is empty: {url}"); a stop gives
// "E_REQUEST_CANCELLED".
Result<PreparedImageInputs> prepare_image_transport(const std::vector<ResolvedAnalysisImage>& images, bool force_inline,
                                                    std::stop_token stop = {});

// The image MIME type a Content-Type header names: the type before the first ";",
// trimmed and in ASCII lower case; none when it is not "image/...".
std::optional<std::string> image_mime_from_content_type(std::string_view content_type);

// (base64 data, MIME type) of a local image file (regular, at most 20 MiB). Errors: "File
// not found: {path}", "Not a file: {path}", "Unsupported image type: {path}", "Failed to
// read image '{path}': {error}" (also "larger than 20 MiB"), "Image is empty: {path}".
Result<std::pair<std::string, std::string>> load_local_image_inline(std::string_view path);

// Test seam: the CA file that remote image downloads verify TLS peers against (empty: the
// system's store).
void set_image_download_ca_file(std::string path);

}  // namespace halvet
