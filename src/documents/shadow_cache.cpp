#include "documents/shadow_cache.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <vector>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShadowMetaSuffix = ".shadow.meta.json";
constexpr std::string_view kShadowTextSuffix = ".shadow.txt";

std::int64_t shadow_mtime_or_epoch(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return 0;
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::floor<std::chrono::milliseconds>(sys.time_since_epoch()).count();
}

struct ShadowPruneCandidate {
  fs::path meta;
  fs::path text;
  std::int64_t newest_ms;
};

}  // namespace

std::string shadow_cache_key(const fs::path& path, std::uint64_t source_size, std::uint64_t source_mtime_ms,
                             std::string_view extension) {
  const std::string identity =
      concat(sanitize_utf8(path.string()), "#", source_size, "#", source_mtime_ms, "#", extension);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : identity) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

std::pair<fs::path, fs::path> shadow_cache_paths(const fs::path& folder, std::string_view key) {
  return {folder / (std::string(key) + std::string(kShadowTextSuffix)),
          folder / (std::string(key) + std::string(kShadowMetaSuffix))};
}

std::optional<std::uint64_t> file_mtime_epoch_ms(const fs::path& path) {
  std::error_code ec;
  const auto t = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(t);
  const std::int64_t ms = std::chrono::floor<std::chrono::milliseconds>(sys.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void prune_shadow_cache_dir(const fs::path& folder, std::int64_t cutoff_epoch_ms) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  std::vector<ShadowPruneCandidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;  // a failed entry read ends the pass; the count limit is not applied
    const fs::path entry = it->path();
    std::error_code type_ec;
    if (!fs::is_regular_file(entry, type_ec)) continue;
    const std::string name = entry.filename().string();
    if (!is_valid_utf8(name)) continue;
    if (name.ends_with(kShadowMetaSuffix)) {
      const std::string stem = name.substr(0, name.size() - kShadowMetaSuffix.size());
      const fs::path text = folder / (stem + std::string(kShadowTextSuffix));
      const std::int64_t newest = std::max(shadow_mtime_or_epoch(entry), shadow_mtime_or_epoch(text));
      if (newest < cutoff_epoch_ms) {
        std::error_code ignored;
        fs::remove(text, ignored);
        fs::remove(entry, ignored);
      } else {
        candidates.push_back({entry, text, std::max<std::int64_t>(newest, 0)});
      }
    } else if (name.ends_with(kShadowTextSuffix)) {
      const std::string stem = name.substr(0, name.size() - kShadowTextSuffix.size());
      std::error_code meta_ec;
      (void)fs::status(folder / (stem + std::string(kShadowMetaSuffix)), meta_ec);
      if (!meta_ec) continue;  // handled through its metadata file
      if (shadow_mtime_or_epoch(entry) < cutoff_epoch_ms) {
        std::error_code ignored;
        fs::remove(entry, ignored);
      }
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.newest_ms > b.newest_ms; });
  for (std::size_t i = kShadowCacheMaxEntries; i < candidates.size(); ++i) {
    std::error_code ignored;
    fs::remove(candidates[i].text, ignored);
    fs::remove(candidates[i].meta, ignored);
  }
}

Result<fs::path> prepare_shadow_cache_dir() {
  auto cache = runtime_cache_dir();
  if (!cache) return fail(cache.error());
  const fs::path folder = *cache / "document_text" / "shadow";
  if (Status made = create_dir_all(folder); !made) return fail(std::move(made.error()));
  prune_shadow_cache_dir(folder, now_epoch_ms() - kShadowCacheMaxAgeSeconds * 1000);
  return folder;
}

}  // namespace halvet
