#pragma once
// The download cache of web_fetch: one folder shared by every session,
// <app cache>/downloads (app_cache_dir), holding <stem>.md and <stem>.meta.json per document;
// each session's own copies in <session>/downloads beside its download index index.json,
// which lists what the session fetched, one entry per stem, in first-fetch order.
#include <cstdint>
#include <filesystem>
#include <string>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// <app cache>/downloads, created with its parents. Error: "Could not find home
// directory" or the operating system's text.
Result<std::filesystem::path> download_cache_dir();
// <session folder>/downloads, created with its parents. A folder that is empty or relative
// fails "session folder is not set", so nothing lands in the working folder.
Result<std::filesystem::path> session_downloads_dir(const std::filesystem::path& session_folder);

// One entry of index.json; all eight keys are required when the file is read.
struct DownloadIndexItem {
  std::string id;
  std::string url;
  std::string cache_path;
  std::string session_path;
  std::string downloaded_at;
  std::uint64_t file_size = 0;
  std::uint64_t line_count = 0;
  std::uint64_t char_count = 0;

  OrderedJson to_json() const;
  static Result<DownloadIndexItem> from_json(const Json& value);
  bool operator==(const DownloadIndexItem&) const = default;
};

// Puts the entry into <folder>/index.json: an entry of the same id (byte for byte) is
// replaced where it stands, else the entry is appended. A missing index starts empty; one
// that does not parse as an index is replaced by the new entry alone; one that cannot be
// read (not UTF-8 included) fails with the read's text and is left as it is. Written
// whole through a temporary file (pretty JSON, no final line feed); an entry that is there
// already with the same values leaves the file untouched. Updates of one folder run one
// after another within the process.
Status upsert_download_index(const std::filesystem::path& folder, const DownloadIndexItem& item);

}  // namespace halvet
