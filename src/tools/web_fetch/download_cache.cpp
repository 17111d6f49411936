#include "tools/web_fetch/download_cache.h"

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "infra/files.h"
#include "infra/home.h"
#include "infra/json_records.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

struct DownloadIndex {
  std::vector<DownloadIndexItem> items;

  static Result<DownloadIndex> from_json(const Json& value) {
    DownloadIndex index;
    JsonObjectReader in(value, "struct DownloadIndex");
    in.required("items", index.items);
    return in.finish(std::move(index));
  }
};

// One lock per session downloads folder: an index update is a read-modify-write, and two
// overlapping ones would lose an entry.
std::mutex& index_lock(const fs::path& folder) {
  static std::mutex table_lock;
  static auto* locks = new std::map<fs::path, std::unique_ptr<std::mutex>>();  // never destroyed
  std::lock_guard guard(table_lock);
  auto& slot = (*locks)[folder.lexically_normal()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The index last read or written, as its file's bytes and the entries they hold: a cache hit
// finds its own entry unchanged in the file it wrote before, without parsing and writing
// out a thousand entries again. One folder only, so that the memory kept stays one index.
struct LastIndex {
  std::mutex lock;
  fs::path folder;
  std::string text;
  std::vector<DownloadIndexItem> items;
};

LastIndex& last_index() {
  static auto* last = new LastIndex();  // never destroyed
  return *last;
}

Result<fs::path> made_downloads_folder(fs::path folder) {
  if (Status st = create_dir_all(folder); !st) return fail(std::move(st.error()));
  return folder;
}

}  // namespace

Result<fs::path> download_cache_dir() {
  return app_cache_dir("downloads");
}

// A runtime without its session folder must not write relative to the process's working folder.
Result<fs::path> session_downloads_dir(const fs::path& session_folder) {
  if (!session_folder.is_absolute()) return fail("session folder is not set");
  return made_downloads_folder(session_folder / "downloads");
}

OrderedJson DownloadIndexItem::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["url"] = url;
  out["cache_path"] = cache_path;
  out["session_path"] = session_path;
  out["downloaded_at"] = downloaded_at;
  out["file_size"] = file_size;
  out["line_count"] = line_count;
  out["char_count"] = char_count;
  return out;
}

Result<DownloadIndexItem> DownloadIndexItem::from_json(const Json& value) {
  DownloadIndexItem item;
  JsonObjectReader in(value, "struct DownloadIndexItem");
  in.required("id", item.id)
      .required("url", item.url)
      .required("cache_path", item.cache_path)
      .required("session_path", item.session_path)
      .required("downloaded_at", item.downloaded_at)
      .required("file_size", item.file_size)
      .required("line_count", item.line_count)
      .required("char_count", item.char_count);
  return in.finish(std::move(item));
}

Status upsert_download_index(const fs::path& folder, const DownloadIndexItem& item) {
  std::lock_guard guard(index_lock(folder));
  const fs::path path = folder / "index.json";
  std::vector<DownloadIndexItem> items;
  std::optional<std::string> current;  // the file's bytes, when it exists
  if (path_exists(path)) {
    Result<std::string> text = read_file_text(path);
    if (!text) return fail(std::move(text.error()));
    current = std::move(*text);
    LastIndex& last = last_index();
    std::lock_guard last_guard(last.lock);
    if (last.folder == path && last.text == *current) {
      // The file is what this process last read or wrote: its entries are known.
      for (const DownloadIndexItem& existing : last.items)
        if (existing.id == item.id && existing == item) return ok();
      items = last.items;
    } else if (Result<DownloadIndex> index = parse_json_as<DownloadIndex>(*current)) {
      items = std::move(index->items);
    }
  }
  bool replaced = false;
  for (DownloadIndexItem& existing : items) {
    if (existing.id == item.id) {
      existing = item;
      replaced = true;
      break;
    }
  }
  if (!replaced) items.push_back(item);
  OrderedJson list = OrderedJson::array();
  for (const DownloadIndexItem& entry : items) list.push_back(entry.to_json());
  OrderedJson index = OrderedJson::object();
  index["items"] = std::move(list);
  Result<std::string> text = checked_json_text(index, 2);
  if (!text) return fail(std::move(text.error()));
  // A cache hit that changes nothing leaves the file alone; any other difference, keys the
  // reader skips included, is written.
  if (!current || *current != *text)
    if (Status written = write_file_atomic(path, *text); !written) return written;
  LastIndex& last = last_index();
  std::lock_guard last_guard(last.lock);
  last.folder = path;
  last.text = std::move(*text);
  last.items = std::move(items);
  return ok();
}

}  // namespace halvet
