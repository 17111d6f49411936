#include "platform/shell/asset_store.h"

#include <brotli/decode.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "infra/diagnostics.h"
#include "infra/text.h"

namespace halvet::shell {

namespace {

// A first read of a file page maps the page cache's pages around it too, in windows of this
// size (the kernel's default fault-around), so a blob's neighbours get mapped with it.
constexpr std::uintptr_t kFaultAroundWindow = 64 * 1024;
// Served windows are given back together once this many have gathered: one call for several
// files, and a file served again meanwhile is read without mapping its pages again.
constexpr std::size_t kReleaseBatch = 8;

// The windows of the embedded blobs served since the last release. Their pages are the
// program file's read-only data, never written: a later read maps the same bytes again from
// the file's page cache, so dropping the mapping under another thread's read is harmless.
class ServedWindows {
 public:
  explicit ServedWindows(std::span<const unsigned char> pages) {
    const std::uintptr_t page = std::max<std::uintptr_t>(static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)), 1);
    window_ = std::max(page, kFaultAroundWindow);
    // Only whole pages inside the stretch are ever given back.
    first_ = (reinterpret_cast<std::uintptr_t>(pages.data()) + page - 1) / page * page;
    last_ = (reinterpret_cast<std::uintptr_t>(pages.data()) + pages.size()) / page * page;
    base_ = first_ / window_ * window_;  // windows lie where the kernel's do
    if (last_ > first_) served_.assign((last_ - base_ + window_ - 1) / window_, false);
  }

  void note(const unsigned char* blob, std::size_t size) {
    const auto start = reinterpret_cast<std::uintptr_t>(blob);
    if (size == 0 || served_.empty() || start + size <= first_ || start >= last_) return;
    std::lock_guard lock(mutex_);
    const std::size_t from = (std::max(start, first_) - base_) / window_;
    const std::size_t to = std::min((std::min(start + size, last_) - base_ + window_ - 1) / window_, served_.size());
    for (std::size_t w = from; w < to; ++w) {
      if (!served_[w]) ++pending_;
      served_[w] = true;
    }
    if (pending_ >= kReleaseBatch) release_locked();
  }

 private:
  void release_locked() {
    for (std::size_t w = 0; w < served_.size();) {
      if (!served_[w]) {
        ++w;
        continue;
      }
      std::size_t end = w;
      while (end < served_.size() && served_[end]) served_[end++] = false;
      const std::uintptr_t from = std::max(base_ + w * window_, first_);
      const std::uintptr_t to = std::min(base_ + end * window_, last_);
      (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
      w = end;
    }
    pending_ = 0;
  }

  std::uintptr_t window_ = kFaultAroundWindow;
  std::uintptr_t first_ = 0;
  std::uintptr_t last_ = 0;
  std::uintptr_t base_ = 0;
  std::mutex mutex_;
  std::vector<bool> served_;  // by window, from base_
  std::size_t pending_ = 0;
};

ServedWindows& embedded_served_windows() {
  static ServedWindows windows(embedded_asset_pages());
  return windows;
}

}  // namespace

AssetStore::AssetStore()
    : table_(embedded_assets()),
      script_hashes_(embedded_script_hashes()),
      page_hashes_(embedded_page_hashes()),
      gives_pages_back_(true) {}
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
  if (gives_pages_back_) embedded_served_windows().note(asset->data, asset->packed_size);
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
