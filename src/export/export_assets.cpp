/*
 * Finds the images of an export document, gets the bytes of each distinct address once, and stores
 * them in the image blocks. prepare_export_assets runs the steps in order: it collects the
 * addresses, lets a few threads resolve them into slots of their own, joins the threads, then
 * applies the results. Resolving goes over the network for http and https and to a file otherwise,
 * with the same size cap on both. A picture that cannot be had gives no bytes and does not fail
 * the export.
 */
#include "export/export_assets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "export/export_files.h"
#include "infra/environment.h"
#include "infra/http_client.h"
#include "infra/text.h"
#include "infra/unique_fd.h"
#include "tools/web_fetch/web_fetch_tool.h"

namespace halvet {

namespace {

// Calls `visit` on the images in document order and goes into quotes to any depth. The blocks are
// passed mutable so that the visitor can fill in data.
template <class Visit>
void for_each_export_image(std::vector<ExportBlock>& blocks, const Visit& visit) {
  for (ExportBlock& block : blocks) {
    if (auto* image = std::get_if<ExportImage>(&block.value)) visit(*image);
    else if (auto* quote = std::get_if<ExportQuote>(&block.value)) for_each_export_image(quote->blocks, visit);
  }
}

void collect_asset_refs_into(const std::vector<ExportBlock>& blocks, std::vector<std::string>& refs,
                             std::unordered_set<std::string>& seen) {
  for (const ExportBlock& block : blocks) {
    if (const auto* image = std::get_if<ExportImage>(&block.value)) {
      const std::string_view url = trim(image->url);
      // emplace reports true only for an address not seen before, so a picture used five times is
      // resolved once and keeps the place of its first use.
      if (!url.empty() && seen.emplace(url).second) refs.emplace_back(url);
    } else if (const auto* quote = std::get_if<ExportQuote>(&block.value)) {
      collect_asset_refs_into(quote->blocks, refs, seen);
    }
  }
}

std::optional<std::string> fetch_export_asset(std::string_view url, const ExportAssetOptions& options,
                                              std::stop_token stop) {
  http::Request get;
  get.url = std::string(url);
  get.options.connect_timeout = options.connect_timeout;
  get.options.total_timeout = options.total_timeout;
  get.options.max_response_bytes = static_cast<std::size_t>(options.max_bytes);
  // The addresses come from the model's text: a private, loopback or metadata address is
  // refused unless the user allowed its host for web fetches.
  get.options.refuse_private_addresses = true;
  get.options.private_address_allowed_hosts = options.private_address_allowed_hosts;
  Result<http::Response> response = http::fetch(get, stop);
  // Transport failures and error statuses end alike, without bytes, so the body of a 404 page is
  // not taken for a picture.
  if (!response || response->status >= 400) return std::nullopt;
  return std::move(response->body);
}

}  // namespace

ExportAssetOptions default_export_asset_options() {
  ExportAssetOptions options;
  if (const std::optional<std::string> cap = env_get(kExportAssetMaxBytesSetting)) {
    const std::string_view text = trim(*cap);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Only a whole, positive decimal number replaces the default. "10MB" leaves `end` short of the
    // text's end, "0" fails the last test and an overflowing number sets `error`; each keeps the
    // built-in cap.
    if (error == std::errc() && end == text.data() + text.size() && value > 0) options.max_bytes = value;
  }
  options.private_address_allowed_hosts = web_fetch_allowed_hosts();
  return options;
}

std::vector<std::string> collect_export_image_refs(const std::vector<ExportBlock>& blocks) {
  std::vector<std::string> refs;
  std::unordered_set<std::string> seen;
  collect_asset_refs_into(blocks, refs, seen);
  return refs;
}

std::optional<std::string> read_asset_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer must not wait; it is refused below anyway.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat st {};
  // The open descriptor is examined, not the path, so the type and size belong to the very file
  // that is read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The size is checked before it is used to reserve memory. A file of exactly max_bytes passes,
  // and an empty one gives an empty string, not none.
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    // A file that grows while it is read is held to the cap as well.
    if (bytes.size() + static_cast<std::size_t>(got) > max_bytes) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::optional<std::string> resolve_export_asset(std::string_view reference, const std::filesystem::path& session_folder,
                                                const ExportAssetOptions& options, std::stop_token stop) {
  const std::string_view trimmed = trim(reference);
  if (trimmed.empty()) return std::nullopt;
  if (has_url_scheme(trimmed)) {
    const std::string scheme = ascii_lower(trimmed.substr(0, trimmed.find(':')));
    // Other schemes, such as file URLs, fall through to the path resolver, which is given the
    // session folder and the mounted folders to work with.
    if (scheme == "http" || scheme == "https") return fetch_export_asset(trimmed, options, stop);
  }
  const std::optional<std::filesystem::path> path = resolve_asset_file_path(trimmed, session_folder, options.mounted_roots);
  if (!path) return std::nullopt;
  return read_asset_file(*path, options.max_bytes);
}

void apply_resolved_assets(std::vector<ExportBlock>& blocks, const std::map<std::string, std::string>& assets) {
  for_each_export_image(blocks, [&assets](ExportImage& image) {
    const auto found = assets.find(image.url);
    if (found != assets.end()) image.data = found->second;
  });
}

Status prepare_export_assets(std::vector<ExportBlock>& blocks, const std::filesystem::path& session_folder,
                             const ExportAssetOptions& options, std::stop_token stop) {
  const std::vector<std::string> refs = collect_export_image_refs(blocks);
  // This comes before the options check, so a document without pictures succeeds whatever the
  // settings are.
  if (refs.empty()) return ok();
  if (options.max_parallel == 0 || options.connect_timeout.count() <= 0 || options.total_timeout.count() <= 0)
    return fail("invalid image client settings: parallel fetches and timeouts must be positive");

  // Sized before any thread starts and not resized after. The counter hands each index to one
  // thread, so the slots need no lock.
  std::vector<std::optional<std::string>> results(refs.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < refs.size(); i = next.fetch_add(1))
      results[i] = resolve_export_asset(refs[i], session_folder, options, stop);
  };
  {
    // Leaving this block joins the threads. That must happen before the results are read below,
    // and `work` refers to locals of this function.
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(options.max_parallel, refs.size());
    try {
      // Starts at 1 because the calling thread works too: 3 addresses with a limit of 8 give count
      // = 3, so two threads and this one.
      for (std::size_t i = 1; i < count; ++i) workers.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads than asked for: those started, and this one, take the rest.
    }
    work();
  }
  std::map<std::string, std::string> assets;
  for (std::size_t i = 0; i < refs.size(); ++i)
    if (results[i]) assets.emplace(refs[i], std::move(*results[i]));
  apply_resolved_assets(blocks, assets);
  return ok();
}

}  // namespace halvet
