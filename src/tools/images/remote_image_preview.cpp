#include "tools/images/remote_image_preview.h"

#include "infra/cancel.h"
#include "infra/crypto.h"
#include "infra/http_client.h"
#include "infra/raster_image.h"
#include "infra/text.h"
#include "tools/images/image_transport.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace halvet {

RemoteImagePreviewOptions default_remote_image_preview_options() {
  RemoteImagePreviewOptions options;
  options.max_bytes = kMaxImageBytes;
  options.private_address_allowed_hosts = web_fetch_allowed_hosts();
  return options;
}

Result<ImagePreview> fetch_remote_image_preview(std::string_view url, const RemoteImagePreviewOptions& options,
                                                std::stop_token stop) {
  const std::string address(trim(url));
  const std::string lowered = ascii_lower(address.substr(0, 8));
  if (!starts_with(lowered, "http://") && !starts_with(lowered, "https://"))
    return fail(concat("URL must be HTTP or HTTPS: ", address));
  const auto failed = [&address](std::string_view why) {
    return fail(concat("Failed to fetch image '", address, "': ", why));
  };

  http::Request request;
  request.url = address;
  request.headers = {{"User-Agent", std::string(kImageDownloadUserAgent)}};
  request.options.connect_timeout = options.connect_timeout;
  request.options.total_timeout = options.total_timeout;
  request.options.max_response_bytes = options.max_bytes;
  // The address comes from text the model or a page wrote: every hop is held to the
  // private address rule, so a click cannot reach the user's own network.
  request.options.refuse_private_addresses = true;
  request.options.private_address_allowed_hosts = options.private_address_allowed_hosts;
  request.options.user_agent = std::string(kImageDownloadUserAgent);
  request.options.ca_file = options.ca_file;
  Result<http::Response> response = http::fetch(request, stop);
  if (!response) {
    if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
    if (starts_with(response.error(), "response too large: ")) return failed("larger than 20 MiB");
    return failed(response.error());
  }
  if (response->status < 200 || response->status > 299) {
    const auto reason = http::http_status_reason(response->status);
    return failed(concat("HTTP ", response->status, " ", reason ? *reason : std::string_view("<unknown status code>")));
  }
  // The bytes decide the type: a page that labels markup or SVG as a picture gets nothing
  // shown, and a picture that does not decode here is not handed to the page's decoder.
  const std::optional<std::string_view> mime = raster_image_mime(response->body);
  if (!mime) return fail(concat("Not a supported image: ", address, ": not a PNG, JPEG, GIF or WebP picture"));
  if (Result<PngImage> decoded = decode_raster_image_as_png(response->body); !decoded)
    return fail(concat("Not a supported image: ", address, ": ", decoded.error()));
  ImagePreview preview;
  preview.mime_type = std::string(*mime);
  preview.size_bytes = response->body.size();
  preview.data_url = concat("data:", *mime, ";base64,", base64_encode(response->body));
  return preview;
}

}  // namespace halvet
