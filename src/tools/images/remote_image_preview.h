#pragma once
// A remote picture the user asked to see in a page. The pages may load only their own
// assets and data: addresses, so the core fetches the picture for them: through the guarded
// client (no private or loopback address unless the user allowed its host for web fetches,
// at most 20 MiB), accepted only when its bytes decode as PNG, JPEG, GIF or WebP whatever its
// headers say, and handed back as a data: URL.
#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "runtime/session/image_assets.h"

namespace halvet {

struct RemoteImagePreviewOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::milliseconds total_timeout{60'000};
  std::size_t max_bytes = 20u * 1024 * 1024;
  // Hosts whose private or loopback addresses may still be fetched.
  std::vector<std::string> private_address_allowed_hosts;
  std::string ca_file;  // empty: the system's store
};

// The limits above with the web fetch allow list read now.
RemoteImagePreviewOptions default_remote_image_preview_options();

// The picture at `url` (http or https) as a data: URL of its detected type. Errors:
// "URL must be HTTP or HTTPS: {url}", "Failed to fetch image '{url}': {error}" (the guard's
// refusal, "HTTP {status}", "larger than 20 MiB" among them), "Not a supported image:
// {url}: {decoder's text}"; a stop gives "E_REQUEST_CANCELLED".
Result<ImagePreview> fetch_remote_image_preview(std::string_view url, const RemoteImagePreviewOptions& options,
                                                std::stop_token stop = {});

}  // namespace halvet
