#include "platform/shell/asset_store.h"

#include <brotli/decode.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "infra/diagnostics.h"
#include "infra/text.h"

namespace halvet::shell {

namespace {

// A first read of a file page maps the page cache's pages around it too, in windows of this
// size (the kernel's default fault-around), so a blob's neighbours get mapped with it.
constexpr std::uintptr_t kFaultAroundWindow = 64 * 1024;

// Drops the program's mapping of the windows that `blob` touches, inside `pages`. These are
// the program file's read-only data, never written: a later read maps the same bytes again
// from the file's page cache.
void release_blob_pages(std::span<const unsigned char> pages, const unsigned char* blob, std::size_t size) {
  static const std::uintptr_t page = std::max<std::uintptr_t>(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), 1);
  const std::uintptr_t window = std::max(page, kFaultAroundWindow);
  if (pages.empty() || size == 0) return;
  const auto first = reinterpret_cast<std::uintptr_t>(pages.data());
  const auto last = first + pages.size();
  const auto start = reinterpret_cast<std::uintptr_t>(blob);
  const std::uintptr_t from = std::max(start / window * window, (first + page - 1) / page * page);
  const std::uintptr_t to = std::min((start + size + window - 1) / window * window, last / page * page);
  if (from < to) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace

AssetStore::AssetStore()
    : table_(embedded_assets()),
      script_hashes_(embedded_script_hashes()),
      page_hashes_(embedded_page_hashes()),
      releasable_(embedded_asset_pages()) {}
AssetStore::AssetStore(std::span<const EmbeddedAsset> table, std::span<const char* const> script_hashes,
                       std::span<const EmbeddedPageHashes> page_hashes)
    : table_(table), script_hashes_(script_hashes), page_hashes_(page_hashes) {}

std::vector<std::string> AssetStore::script_hashes(std::string_view page) const {
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  for (const auto& entry : page_hashes_) {
    if (std::string_view(entry.page) == page) out.insert(out.end(), entry.hashes.begin(), entry.hashes.end());
  }
  return out;
}

const EmbeddedAsset* AssetStore::find(std::string_view key) const {
  auto it = std::lower_bound(table_.begin(), table_.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return std::string_view(a.path) < k; });
  if (it == table_.end() || it->data == nullptr || std::string_view(it->path) != key) return nullptr;
  return &*it;
}

bool AssetStore::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::string> AssetStore::lookup(std::string_view key) const {
  const EmbeddedAsset* asset = find(key);
  if (asset == nullptr) return std::nullopt;
  std::string out(asset->size, '\0');
  size_t decoded = asset->size;
  if (asset->size == 0) return out;
  if (BrotliDecoderDecompress(asset->packed_size, asset->data, &decoded,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset->size) {
    return std::nullopt;
  }
  release_blob_pages(releasable_, asset->data, asset->packed_size);
  return out;
}

std::string percent_decode_path(std::string_view text) { return sanitize_utf8(percent_decode(text)); }

std::string_view content_type_for(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".txt", "text/plain"},
  };
  for (const auto& [ext, type] : kTypes) {
    if (ends_with(path, ext)) return type;
  }
  return "application/octet-stream";
}

namespace {

// `path` is decoded, its one trailing "/" already removed.
Result<ServedAsset> serve_path(const AssetStore& store, std::string path) {
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  // Join the non-empty components with "/" under a leading "/".
  std::string key;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      key += '/';
      key.append(path, start, end - start);
    }
    start = end + 1;
  }
  if (key.empty()) key = "/";

  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& candidate = candidates[i];
    if (auto bytes = store.lookup(candidate)) {
      ServedAsset out;
      out.key = candidate;
      out.content_type = std::string(content_type_for(candidate));
      out.body = ends_with(candidate, ".html") ? sanitize_utf8(*bytes) : std::move(*bytes);
      if (ends_with(candidate, ".html")) out.content_type += "; charset=utf-8";
      return out;
    }
    if (i + 1 < std::size(candidates)) {
      diag(DiagLevel::debug, "asset " + candidate + " not found, trying " + candidates[i + 1]);
    }
  }
  diag(DiagLevel::error, "asset not found: " + path);
  return fail("asset not found: " + path);
}

std::string_view without_trailing_slash(std::string_view p) {
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

}  // namespace

Result<ServedAsset> serve_asset(const AssetStore& store, std::string_view request_path) {
  return serve_path(store, percent_decode_path(without_trailing_slash(request_path)));
}

Result<ServedAsset> serve_decoded_asset(const AssetStore& store, std::string_view decoded_path) {
  return serve_path(store, sanitize_utf8(without_trailing_slash(decoded_path)));
}

}  // namespace halvet::shell
