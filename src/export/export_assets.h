#pragma once
// The pictures of a DOCX or PDF export: every distinct image reference of the document
// fetched (http, https) or read (file URLs, "@session/…", absolute or session-relative
// paths) a few at a time, and the bytes put into the image blocks. A reference that gives
// nothing leaves its block without data; the writer shows a placeholder line for it.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "export/export_document.h"
#include "infra/result.h"

namespace halvet {

// The largest image an export reads or fetches; HALVET_EXPORT_ASSET_MAX_BYTES overrides it.
inline constexpr std::uint64_t kDefaultExportAssetMaxBytes = 32ull << 20;
inline constexpr std::string_view kExportAssetMaxBytesSetting = "HALVET_EXPORT_ASSET_MAX_BYTES";

struct ExportAssetOptions {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{20'000};
  std::size_t max_parallel = 8;
  std::uint64_t max_bytes = kDefaultExportAssetMaxBytes;
  // Hosts whose private or loopback addresses may still be fetched (the web fetch allow list).
  std::vector<std::string> private_address_allowed_hosts;
  // Folders mounted into the session: their pictures may be read besides the session's own.
  std::vector<std::filesystem::path> mounted_roots;
};

// The built-in limits with the size setting and the web fetch allow list read now.
ExportAssetOptions default_export_asset_options();

// Trimmed, non-empty image addresses in document order (quotes included), each once.
std::vector<std::string> collect_export_image_refs(const std::vector<ExportBlock>& blocks);

// The bytes of a regular file (devices, FIFOs and folders give none, without blocking);
// none as well when it is larger than `max_bytes`.
std::optional<std::string> read_asset_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The bytes one reference gives, or none.
std::optional<std::string> resolve_export_asset(std::string_view reference, const std::filesystem::path& session_folder,
                                                const ExportAssetOptions& options, std::stop_token stop = {});

// Each image block whose address, as written, is in the map gets a copy of its bytes.
void apply_resolved_assets(std::vector<ExportBlock>& blocks, const std::map<std::string, std::string>& assets);

// Collects, resolves (at most `max_parallel` at once) and applies. Fails only when the
// options cannot make an HTTP client; a document without references fetches nothing.
Status prepare_export_assets(std::vector<ExportBlock>& blocks, const std::filesystem::path& session_folder,
                             const ExportAssetOptions& options, std::stop_token stop = {});

}  // namespace halvet
