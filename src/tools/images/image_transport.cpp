/*
 * Builds the image parts of a multimodal call, each holding either a URL or base64 data with its
 * MIME type. The batch function picks a way for each image in turn: remote ones keep their URL or,
 * when inlining is forced, are downloaded, and local ones are read from disk. Both ways of
 * inlining apply the same size cap and refuse empty content. The one piece of shared state is the
 * CA file setting, which a mutex guards and each download reads afresh.
 */
#include "tools/images/image_transport.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "infra/cancel.h"
#include "infra/crypto.h"
#include "infra/http_client.h"
#include "infra/media_types.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "tools/images/image_names.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Used by the download and by both size checks of a local file. The number is written out, so it
// has to follow kMaxImageBytes.
constexpr std::string_view kLargerThanCap = "larger than 20 MiB";

struct DownloadSettings {
  std::mutex mutex;
  std::string ca_file;
};

DownloadSettings& download_settings() {
  // Never deleted, so the mutex stays usable for a download that is still running while the
  // process's static objects are destroyed.
  static DownloadSettings* settings = new DownloadSettings();
  return *settings;
}

std::string download_ca_file() {
  DownloadSettings& settings = download_settings();
  std::lock_guard lock(settings.mutex);
  return settings.ca_file;
}

// A Content-Type value made only of visible ASCII and tabs.
bool is_visible_ascii(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return true;
}

// The URL a model chose, fetched like web_fetch fetches: https only (redirects too),
// never to a local or private address unless the user allowed the host, bounded in time
// and size.
Result<MultimodalImageInput> download_remote_image(const SessionImageAsset& asset, std::stop_token stop) {
  const std::string& url = asset.original_source;
  if (!starts_with(url, "https://")) return fail(concat("URL must be HTTPS: ", url));
  http::Request request;
  request.url = url;
  request.headers = {{"User-Agent", std::string(kImageDownloadUserAgent)}};
  request.options.connect_timeout = std::chrono::seconds(15);
  request.options.total_timeout = std::chrono::seconds(60);
  request.options.https_only = true;
  request.options.max_response_bytes = kMaxImageBytes;
  request.options.refuse_private_addresses = true;
  request.options.private_address_allowed_hosts = web_fetch_allowed_hosts();
  request.options.user_agent = std::string(kImageDownloadUserAgent);
  request.options.ca_file = download_ca_file();
  auto response = http::fetch(request, stop);
  if (!response) {
    // Asked first, since a cancelled fetch also comes back as an error; the caller then gets the
    // bare cancel text without the URL around it.
    if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
    // Matches the wording of the HTTP client's own error. If that text changes, the size case
    // falls through to the general message below.
    if (starts_with(response.error(), "response too large: "))
      return fail(concat("Failed to download remote image '", url, "': ", kLargerThanCap));
    return fail(concat("Failed to download remote image '", url, "': ", response.error()));
  }
  // An HTTP error status still counts as a successful fetch, so without this test an error page
  // would be encoded as an image.
  if (response->status < 200 || response->status > 299) {
    const auto reason = http::http_status_reason(response->status);
    return fail(concat("Failed to download remote image '", url, "': HTTP ", response->status, " ",
                       reason ? *reason : std::string_view("<unknown status code>")));
  }
  std::optional<std::string> mime;
  // The type comes from the header, then the record, then the URL's extension. A header such as
  // application/octet-stream gives none and so does not hide a type the record knows.
  if (const auto type = response->header("content-type"); type && is_visible_ascii(*type))
    mime = image_mime_from_content_type(*type);
  if (!mime) mime = asset.mime;
  if (!mime) mime = image_mime_from_url(url);
  if (!mime) return fail(concat("Remote image '", url, "' did not expose a supported image MIME type"));
  if (response->body.empty()) return fail(concat("Downloaded image is empty: ", url));
  return MultimodalImageInput{"", std::move(mime), base64_encode(response->body)};
}

// The bytes of a file, `expected` of them or up to `cap` + 1 when it has grown, so an
// oversized file is never read whole.
Result<std::string> read_capped(const fs::path& path, std::size_t expected, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::generic_category()).message());
  // The extra byte shows whether the file has grown. With 100 expected and 100 present, 100 of 101
  // are filled and the loop is skipped; had the file grown to 300, the buffer would go from 101 to
  // 202 to 404 and end with 300 read.
  std::string bytes(expected + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reading past the end sets eof and fail but not bad, so the usual short read is not taken for
  // an error.
  if (in.bad()) return fail("read error");
  std::size_t got = static_cast<std::size_t>(in.gcount());
  while (got == bytes.size() && bytes.size() <= cap) {
    bytes.resize(std::min(cap + 1, bytes.size() * 2));
    in.read(bytes.data() + got, static_cast<std::streamsize>(bytes.size() - got));
    if (in.bad()) return fail("read error");
    got += static_cast<std::size_t>(in.gcount());
  }
  bytes.resize(got);
  return bytes;
}

}  // namespace

void set_image_download_ca_file(std::string path) {
  DownloadSettings& settings = download_settings();
  std::lock_guard lock(settings.mutex);
  settings.ca_file = std::move(path);
}

Result<std::pair<std::string, std::string>> load_local_image_inline(std::string_view path) {
  const fs::path expanded = expand_home_path(path);
  const std::string shown = path_to_string_lossy(expanded);
  std::error_code ec;
  const fs::file_status status = fs::status(expanded, ec);
  if (ec || !fs::exists(status)) return fail(concat("File not found: ", shown));
  if (!fs::is_regular_file(status)) return fail(concat("Not a file: ", shown));
  auto mime = resolve_image_mime(expanded, std::nullopt);
  if (!mime) return fail(concat("Unsupported image type: ", shown));
  // The size said up front decides for a file at rest; the capped read still stops a file
  // that grows meanwhile.
  const std::uintmax_t size = fs::file_size(expanded, ec);
  if (!ec && size > kMaxImageBytes) return fail(concat("Failed to read image '", shown, "': ", kLargerThanCap));
  // When the size could not be asked, the cap stands in for it: the buffer then holds one byte
  // more than allowed, enough for the check below to notice an oversized file.
  auto bytes = read_capped(expanded, ec ? kMaxImageBytes : static_cast<std::size_t>(size), kMaxImageBytes);
  if (!bytes) return fail(concat("Failed to read image '", shown, "': ", bytes.error()));
  if (bytes->size() > kMaxImageBytes) return fail(concat("Failed to read image '", shown, "': ", kLargerThanCap));
  if (bytes->empty()) return fail(concat("Image is empty: ", shown));
  return std::pair{base64_encode(*bytes), std::move(*mime)};
}

// Cutting comes before trimming, so " Image/PNG ; q=1" gives "image/png". Without a ";" the whole
// text is taken, as substr accepts npos as a length.
std::optional<std::string> image_mime_from_content_type(std::string_view content_type) {
  // The media type alone: parameters ("; q=1") would break the data: address built from it.
  std::string essence = ascii_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (!starts_with(essence, "image/")) return std::nullopt;
  return essence;
}

// Parts follow the order of the images, and the first one that cannot be prepared fails the whole
// batch.
Result<PreparedImageInputs> prepare_image_transport(const std::vector<ResolvedAnalysisImage>& images, bool force_inline,
                                                    std::stop_token stop) {
  PreparedImageInputs prepared;
  std::size_t url_parts = 0;
  std::size_t inline_parts = 0;
  for (const ResolvedAnalysisImage& image : images) {
    const bool remote = image.asset && image.asset->source_type == "remote";
    if (remote && !force_inline) {
      prepared.parts.push_back(MultimodalImageInput{image.location, image.asset->mime, std::nullopt});
      ++url_parts;
      continue;
    }
    if (remote) {
      auto part = download_remote_image(*image.asset, stop);
      if (!part) return fail(std::move(part.error()));
      prepared.parts.push_back(std::move(*part));
      ++inline_parts;
      continue;
    }
    if (!image.asset) {
      // An image without a record cannot be read from disk; it keeps its URL.
      prepared.parts.push_back(MultimodalImageInput{image.location, std::nullopt, std::nullopt});
      ++url_parts;
      continue;
    }
    const SessionImageAsset& asset = *image.asset;
    // The same choice of file as in analysis_input_of_asset; a change to one needs the other.
    const bool staged = asset.source_type == "local" && asset.preview_source.source_type == "local" &&
                        !trim(asset.preview_source.path_or_url).empty();
    const std::string& path = staged ? asset.preview_source.path_or_url : asset.original_source;
    auto loaded = load_local_image_inline(path);
    if (!loaded) return fail(concat("Failed to read local image '", path, "': ", loaded.error()));
    prepared.parts.push_back(MultimodalImageInput{"", std::move(loaded->second), std::move(loaded->first)});
    ++inline_parts;
  }
  // Two URLs and one inlined file give "mixed". An empty batch counts as "direct", because the
  // inline count is tested first.
  prepared.transport_strategy = inline_parts == 0 ? "direct" : (url_parts == 0 ? "inline" : "mixed");
  return prepared;
}

}  // namespace halvet
