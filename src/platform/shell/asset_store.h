#pragma once
// The web pages packed into the program: Brotli blobs looked up by absolute path.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet::shell {

struct EmbeddedAsset {
  const char* path;              // "/index.html", "/assets/app.js"
  const unsigned char* data;     // Brotli stream
  std::size_t packed_size;
  std::size_t size;              // uncompressed length
};

// The hash sources of one page's inline scripts and styles.
struct EmbeddedPageHashes {
  const char* page;
  std::span<const char* const> hashes;
};

// The generated tables: the files sorted by path, the hash source of every script file
// ("'sha256-<Base64 of its SHA-256>'") and the per-page hashes.
std::span<const EmbeddedAsset> embedded_assets();
std::span<const char* const> embedded_script_hashes();
std::span<const EmbeddedPageHashes> embedded_page_hashes();
// The stretch of the program's read-only data that holds the packed blobs and nothing else,
// starting and ending on a page boundary.
std::span<const unsigned char> embedded_asset_pages();

class AssetStore {
 public:
  AssetStore();  // the embedded tables
  // A caller's table; its blobs are only ever read.
  explicit AssetStore(std::span<const EmbeddedAsset> table, std::span<const char* const> script_hashes = {},
                      std::span<const EmbeddedPageHashes> page_hashes = {});

  // The script hash list together with the per-page entries of `page`.
  std::vector<std::string> script_hashes(std::string_view page) const;

  // Uncompressed bytes of the file at `key`, decompressed afresh; nothing when the key
  // is absent or its blob cannot be decompressed. Over the embedded tables, the program's
  // mapping of served blobs' pages is dropped, a few windows at a time: they stay in the
  // file's page cache, so a later lookup reads them back cheaply, and pages served once no
  // longer count in the program's resident memory.
  std::optional<std::string> lookup(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::size_t size() const { return table_.size(); }

 private:
  const EmbeddedAsset* find(std::string_view key) const;
  std::span<const EmbeddedAsset> table_;
  std::span<const char* const> script_hashes_;
  std::span<const EmbeddedPageHashes> page_hashes_;
  bool gives_pages_back_ = false;  // the embedded tables: served pages are given back
};

struct ServedAsset {
  std::string key;          // the key that answered
  std::string body;
  std::string content_type;
};

// Turns a request path into a file: trailing "/" removed, percent-decoded, "" -> index,
// then the key, key + ".html", key + "/index.html", "/index.html" in turn. Fails
// "asset not found: <path>" when not even the index exists.
Result<ServedAsset> serve_asset(const AssetStore& store, std::string_view request_path);
// The same for a path the server has already decoded (it is not decoded again).
Result<ServedAsset> serve_decoded_asset(const AssetStore& store, std::string_view decoded_path);

// Content type for a file name by its extension; "application/octet-stream" otherwise.
std::string_view content_type_for(std::string_view path);

// Percent-decoding; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_path(std::string_view text);

}  // namespace halvet::shell
