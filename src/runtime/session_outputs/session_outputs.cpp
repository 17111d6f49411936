/*
 * Turns the session folders on disk into one sorted list of deliverable files.
 * collect_session_outputs loads the sessions index, finds the folders and runs three sources over
 * each in turn: references in the stored chat, local image assets and a walk of the folder. All
 * three end in add_output_candidate, which filters a path, builds its record and merges it into a
 * CollectionState shared by all sessions, keyed by canonical path. The order of the sources
 * matters: image assets register their preview files first, and the walk then leaves those
 * previews out.
 */
#include "runtime/session_outputs/session_outputs.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/walk_tree.h"
#include "runtime/app_paths.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "runtime/session/session_folders.h"
#include "runtime/session/session_runtime_state.h"
#include "runtime/session/sessions_index.h"
#include "runtime/session/stored_chat.h"
#include "runtime/session_outputs/output_thumbnails.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

struct ClassRow {
  std::string_view type;
  // Unused slots are empty views, which classify_output_file skips. A class with a seventh
  // extension needs a larger array.
  std::array<std::string_view, 6> extensions;
};

// Extensions stand here in lower case because the file's extension is folded before it is
// compared; an upper-case entry would never match.
constexpr ClassRow kClasses[] = {
    {"image", {"png", "jpg", "jpeg", "gif", "svg", "webp"}},
    {"excel", {"xls", "xlsx", "csv"}},
    {"zip", {"zip", "tar", "tgz", "rar", "gz", "7z"}},
    {"text", {"txt", "md"}},
    {"html", {"htm", "html"}},
    {"ppt", {"ppt", "pptx"}},
    {"word", {"doc", "docx"}},
    {"pdf", {"pdf"}},
};

// Compared with the file name as written, so case counts. "chat.md" needs its place here because
// "md" would otherwise class it as text.
constexpr std::string_view kInternalFiles[] = {
    "chat.md", "chat.session.json", "session.runtime.json", "turn_diagnostics.jsonl", "session_tool_index.json",
    "turn_context_index.json", "session_usage_summary.json", "session_usage_events.jsonl",
};
// Folder names the walk does not enter below the session folder, compared as written and not
// folded, unlike the family and working folders.
constexpr std::string_view kPrunedFolders[] = {
    "scripts", "__pycache__", "tool_results", "tool_bundles", "source_index", "node_modules", "payload_dumps",
};
constexpr std::string_view kFamilyFolders[] = {"documents", "presentations", "spreadsheets"};
constexpr std::string_view kWorkingFolders[] = {"qa", "layout", "slides", "assets", "scratch", "preview", "builder", "builders"};
constexpr std::string_view kKeepMarker = "final";

template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), text) != std::end(list);
}

// The named components of a path (root, "." and ".." and non-UTF-8 ones left out), A-Z folded.
std::vector<std::string> folded_components(const fs::path& path) {
  // Positions in the result count named components only: "/a/./B/c.pdf" gives a, b, c.pdf. The
  // index arithmetic of the family-folder rules rests on this.
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string& text = part.native();
    if (text.empty() || text == "/" || text == "." || text == ".." || !is_valid_utf8(text)) continue;
    out.push_back(ascii_lower(text));
  }
  return out;
}

// The position of the family folder of an "outputs" tree, if the path has one.
std::optional<std::size_t> find_deliverable_family(const std::vector<std::string>& parts) {
  const auto it = std::find(parts.begin(), parts.end(), "outputs");
  if (it == parts.end()) return std::nullopt;
  const std::size_t i = static_cast<std::size_t>(it - parts.begin());
  // The family needs at least two components after it, a job folder and something in it.
  // "outputs/documents/job/a.docx" has 4 parts, more than 0 + 3, so the family is at 1;
  // "outputs/documents/a.docx" has 3 and no family.
  if (i + 1 < parts.size() && one_of(parts[i + 1], kFamilyFolders) && parts.size() > i + 3) return i + 1;
  // The same with one folder between: "outputs/run/documents/job/a.docx" has 5 parts, more than 0
  // + 4, and gives 2.
  if (i + 2 < parts.size() && one_of(parts[i + 2], kFamilyFolders) && parts.size() > i + 4) return i + 2;
  return std::nullopt;
}

// The lower rank wins when two sources report the same file. A missing or unknown source ranks
// last.
int source_rank(const std::optional<std::string>& source) {
  if (!source) return 3;
  if (*source == "export") return 0;
  if (*source == "image_asset") return 1;
  if (*source == "filesystem") return 2;
  return 3;
}

// While `ok` is false the other fields are only defaults, so callers test it first.
struct FileStat {
  bool ok = false;
  bool is_dir = false;
  bool is_link = false;
  bool is_regular = false;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
};

// Without `follow` a symlink is described itself, so `is_link` can only be true in that mode.
FileStat stat_path(const fs::path& path, bool follow) {
  struct stat st {};
  FileStat out;
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return out;
  out.ok = true;
  out.is_dir = S_ISDIR(st.st_mode);
  out.is_link = S_ISLNK(st.st_mode);
  out.is_regular = S_ISREG(st.st_mode);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ms = timespec_epoch_ms_clamped(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return out;
}

// Resolves links and dot components and needs an existing path. The error_code form turns a
// missing or unreadable path into none instead of an exception.
std::optional<fs::path> canonical_of(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

struct OutputCandidate {
  fs::path path;
  std::optional<fs::path> preview_path;
  std::string_view source;
};

// `entry` points into the index that collect_session_outputs holds, which must outlive the scan.
// Without `canonical_dir` no candidate of the session is accepted.
struct SessionScan {
  const SessionIndexEntry* entry = nullptr;
  fs::path dir;
  std::optional<fs::path> canonical_dir;
};

// Both members are keyed by the canonical path's text, so one file reached by several spellings
// counts once.
struct CollectionState {
  std::unordered_map<std::string, SessionOutputFile> entries;
  std::unordered_set<std::string> preview_keys;
};

// `path` without the session folder's components in front, as written; none when it does
// not begin with them.
std::optional<std::string> relative_to(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/s/ab/x.pdf" is not taken to lie below "/s/a".
    if (p == path.end() || *d != *p) return std::nullopt;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return path_to_string_lossy(rest);
}

void add_output_candidate(CollectionState& state, const SessionScan& session, const OutputCandidate& candidate) {
  if (!is_output_candidate(candidate.path)) return;
  // Not followed, so a candidate that is itself a symlink is refused even when a chat reference
  // names it.
  const FileStat meta = stat_path(candidate.path, false);
  if (!meta.ok || meta.is_dir || meta.is_link) return;
  if (!session.canonical_dir) return;
  const auto canonical = canonical_of(candidate.path);
  // The canonical forms are compared, so a path that passes through a linked folder and leads out
  // of the session folder is dropped.
  if (!canonical || !components_prefix(*session.canonical_dir, *canonical)) return;
  if (!candidate.path.has_filename()) return;
  const auto type = classify_output_file(candidate.path);
  if (!type) return;
  // Measured against the folder as spelled in `session.dir`. An absolute reference that reaches
  // the same file by another spelling has no relative path and is dropped here.
  auto relative = relative_to(session.dir, candidate.path);
  if (!relative) return;

  SessionOutputFile record;
  record.session_id = session.entry->id;
  record.session_title = session.entry->title;
  record.file_name = path_to_string_lossy(candidate.path.filename());
  record.relative_path = std::move(*relative);
  record.absolute_path = path_to_string_lossy(candidate.path);
  record.file_size = meta.size;
  record.file_type = std::string(*type);
  record.updated_at = meta.mtime_ms;
  record.source = std::string(candidate.source);
  // For every other extension has_thumbnail stays empty, which to_json writes as no key at all
  // rather than false.
  if (const std::string ext = ascii_lower(path_to_string_lossy(candidate.path.extension()));
      ext == ".docx" || ext == ".xlsx" || ext == ".pptx") {
    record.has_thumbnail = office_package_has_thumbnail(candidate.path);
  }
  std::optional<std::string> preview_key;
  if (candidate.preview_path) {
    if (stat_path(*candidate.preview_path, true).ok && output_path_within_root(session.dir, *candidate.preview_path)) {
      record.preview_path = path_to_string_lossy(*candidate.preview_path);
    }
    if (auto preview_canonical = canonical_of(*candidate.preview_path)) preview_key = preview_canonical->native();
  }

  const std::string key = canonical->native();
  // Only the walk gives way to known previews. A preview that an export reference or an image
  // asset names as its own file keeps its entry.
  if (candidate.source == "filesystem" && state.preview_keys.contains(key)) return;
  // An asset that is its own preview is not registered, so the set holds only files that stand for
  // some other file.
  if (preview_key && *preview_key != key) state.preview_keys.insert(*preview_key);
  // The record is passed as a copy, so it is still whole for the replacement in the next step.
  auto [it, inserted] = state.entries.try_emplace(key, record);
  // Equal ranks keep the first record. Within one session the sources run in rank order, so a
  // replacement can only occur when a later session reaches the same file. An image asset (1) that
  // meets an export (0) changes nothing in the entry, though its preview stays registered.
  if (!inserted && source_rank(record.source) < source_rank(it->second.source)) it->second = std::move(record);
}

// A chat that cannot be read contributes nothing and does not fail the collection. Repeated
// references do no harm, since the entries merge by canonical path.
void add_export_candidates(CollectionState& state, const SessionScan& session) {
  auto chat = read_stored_chat_session(session.dir / "chat.session.json");
  if (!chat) return;
  std::vector<std::string> references;
  for (const Json& message : chat->messages) collect_output_references(message, references);
  for (const auto& [id, items] : chat->progress_by_message_id) {
    for (const Json& item : items) collect_output_references(item, references);
  }
  for (const std::string& reference : references) {
    if (auto path = resolve_output_file_path(session.dir, reference)) {
      add_output_candidate(state, session, {*path, std::nullopt, "export"});
    }
  }
}

void add_image_asset_candidates(CollectionState& state, const SessionScan& session) {
  auto runtime = read_session_runtime_file(session.dir / "session.runtime.json");
  if (!runtime) return;
  for (const SessionImageAsset& asset : runtime->image_assets) {
    if (asset.source_type != "local") continue;
    // The original must resolve to a file in the session folder. The preview may fail to resolve;
    // the asset is then added without one.
    auto original = resolve_output_file_path(session.dir, asset.original_source);
    if (!original) continue;
    add_output_candidate(state, session,
                         {*original, resolve_output_file_path(session.dir, asset.preview_source.path_or_url), "image_asset"});
  }
}

// The walk's own result is dropped, so files found before a walk failed stay in the list.
void add_walk_candidates(CollectionState& state, const SessionScan& session) {
  (void)walk_tree(session.dir, WalkOptions{}, [&](const WalkEntry& entry) {
    switch (entry.type) {
      case WalkEntryType::directory:
        // Pruned before it is entered: nothing below a refused folder is looked at.
        return keep_walk_directory(*entry.path, entry.depth, true, false) ? WalkControl::go_on
                                                                          : WalkControl::skip_children;
      // Links are passed over here; add_output_candidate would refuse them as well.
      case WalkEntryType::symlink:
        return WalkControl::go_on;
      default:
        if (is_output_candidate(*entry.path)) add_output_candidate(state, session, {*entry.path, std::nullopt, "filesystem"});
        return WalkControl::go_on;
    }
  });
}

// Bytes compare as unsigned values, so non-ASCII UTF-8 text sorts after ASCII, whatever the
// locale.
std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

}  // namespace

OrderedJson SessionOutputFile::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["sessionId"] = session_id;
  out["sessionTitle"] = session_title;
  out["fileName"] = file_name;
  out["relativePath"] = relative_path;
  out["absolutePath"] = absolute_path;
  out["fileSize"] = file_size;
  out["fileType"] = file_type;
  out["updatedAt"] = updated_at;
  if (source) out["source"] = *source;
  if (preview_path) out["previewPath"] = *preview_path;
  if (has_thumbnail) out["hasThumbnail"] = *has_thumbnail;
  return out;
}

// The keys must match those of to_json; the three it may leave out are optional here.
Result<SessionOutputFile> SessionOutputFile::from_json(const Json& value) {
  SessionOutputFile f;
  JsonObjectReader in(value, "struct SessionOutputFile");
  in.required("sessionId", f.session_id)
      .required("sessionTitle", f.session_title)
      .required("fileName", f.file_name)
      .required("relativePath", f.relative_path)
      .required("absolutePath", f.absolute_path)
      .required("fileSize", f.file_size)
      .required("fileType", f.file_type)
      .required("updatedAt", f.updated_at)
      .optional("source", f.source)
      .optional("previewPath", f.preview_path)
      .optional("hasThumbnail", f.has_thumbnail);
  return in.finish(std::move(f));
}

std::string serialize_session_output_file(const SessionOutputFile& file, bool indented) {
  return indented ? to_json_pretty(file.to_json()) : to_json_text(file.to_json());
}

std::optional<std::string_view> classify_output_file(const fs::path& path) {
  const std::string name = path.filename().native();
  // The last dot decides: "a.tar.gz" has the extension "gz" and is a "zip". "README" and "a." have
  // none.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
  const std::string_view ext_raw = std::string_view(name).substr(dot + 1);
  if (!is_valid_utf8(ext_raw)) return std::nullopt;
  const std::string ext = ascii_lower(ext_raw);
  for (const ClassRow& row : kClasses) {
    for (std::string_view e : row.extensions) {
      if (!e.empty() && e == ext) return row.type;
    }
  }
  return std::nullopt;
}

bool is_output_candidate(const fs::path& path) {
  const std::string name = path.filename().native();
  if (!path.has_filename() || !is_valid_utf8(name)) return false;
  // Dot files must be refused before the class is asked for, since classify_output_file would take
  // ".pdf" for a pdf.
  if (starts_with(name, ".") || one_of(name, kInternalFiles)) return false;
  const std::vector<std::string> parts = folded_components(path);
  if (auto family = find_deliverable_family(parts)) {
    bool working = false;
    // Starts behind the job folder, so a job that is itself called "assets" does not count as a
    // working folder. "outputs/documents/job/qa/p.png" has family 1, and "qa" at 3 marks it as
    // working.
    for (std::size_t i = *family + 2; i < parts.size(); ++i) {
      if (one_of(parts[i], kWorkingFolders) || parts[i] == kKeepMarker) working = true;
    }
    if (working) {
      bool kept = false;
      // Starts one component earlier, at the job folder. A "final" anywhere from there on keeps
      // the file, before or after the working folder: "job/qa/final/a.pdf" passes here, although
      // the walk never enters "job/qa".
      for (std::size_t i = *family + 1; i < parts.size(); ++i) {
        if (parts[i] == kKeepMarker) kept = true;
      }
      if (!kept) return false;
    }
  }
  return classify_output_file(path).has_value();
}

bool keep_walk_directory(const fs::path& path, std::size_t depth, bool is_dir, bool is_symlink) {
  // Depth 0 is the session folder itself, which is entered whatever its name is. Only real folders
  // are judged.
  if (depth == 0 || !is_dir || is_symlink) return true;
  const std::vector<std::string> parts = folded_components(path);
  if (auto family = find_deliverable_family(parts); family && !parts.empty()) {
    bool final_after = false;
    for (std::size_t i = *family + 1; i < parts.size(); ++i) {
      if (parts[i] == kKeepMarker) final_after = true;
    }
    // Only the folder's own name is tested, as its parents were judged on the way down.
    // "outputs/documents/job/qa" is skipped, while "outputs/documents/job/final/qa" is entered.
    if (!final_after && one_of(parts.back(), kWorkingFolders)) return false;
  }
  const std::string name = path_to_string_lossy(path.filename());
  if (name.empty()) return true;
  return !(starts_with(name, ".") || one_of(name, kPrunedFolders));
}

// Walks the value depth first, so an object's own path comes before those nested in it. Scalars
// end the recursion.
void collect_output_references(const Json& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const Json& item : value) collect_output_references(item, out);
    return;
  }
  if (!value.is_object()) return;
  // The first present key decides, whatever its value.
  auto first_text = [&value](std::initializer_list<std::string_view> keys) -> const std::string* {
    for (std::string_view key : keys) {
      // A present key with a non-string value hides the ones after it: a null "pathOrUrl" beside a
      // text "absolutePath" yields no path.
      if (const Json* v = json_member(value, key)) return v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
    }
    return nullptr;
  };
  if (const std::string* path = first_text({"pathOrUrl", "path_or_url", "absolutePath", "absolute_path"})) {
    const std::string* kind = first_text({"sourceType", "source_type"});
    const std::string* origin = first_text({"origin"});
    const std::string* artifact = first_text({"artifactKey", "artifact_key"});
    // One of the three marks is enough; a path without any of them is ignored.
    if ((kind && *kind == "local_path") || (origin && *origin == "export_result") ||
        (artifact && starts_with(*artifact, "export-file:"))) {
      out.push_back(*path);
    }
  }
  for (const auto& [key, member] : value.items()) collect_output_references(member, out);
}

std::optional<fs::path> resolve_output_file_path(const fs::path& session_dir, std::string_view reference) {
  const std::string_view text = trim(reference);
  if (text.empty() || starts_with(text, "http://") || starts_with(text, "https://")) return std::nullopt;
  const fs::path given{std::string(text)};
  fs::path path = given.is_absolute() ? given : session_dir / given;
  const FileStat meta = stat_path(path, true);
  // Links are followed here, so a link to a regular file inside the folder resolves. As a preview
  // it is accepted; as a candidate add_output_candidate still refuses it.
  if (!meta.ok || !meta.is_regular || !output_path_within_root(session_dir, path)) return std::nullopt;
  return path;
}

// Canonicalises on each call, so the answer reflects the disk at that moment. A missing root or
// path gives false.
bool output_path_within_root(const fs::path& root, const fs::path& path) {
  const auto r = canonical_of(root);
  const auto p = canonical_of(path);
  return r && p && components_prefix(*r, *p);
}

std::optional<std::string> canonical_path_key(std::string_view path) {
  auto canonical = canonical_of(fs::path(std::string(path)));
  if (!canonical) return std::nullopt;
  return canonical->native();
}

std::strong_ordering compare_output_entries(const SessionOutputFile& a, const SessionOutputFile& b) {
  // The operands are swapped to put newer files first: with a at 200 and b at 100, 100 <=> 200 is
  // less, so a comes before b.
  if (a.updated_at != b.updated_at) return b.updated_at <=> a.updated_at;
  if (auto c = compare_bytes(a.session_title, b.session_title); c != 0) return c;
  return compare_bytes(a.relative_path, b.relative_path);
}

std::uint64_t sessions_index_mtime_ms() {
  auto dir = sessions_dir();
  if (!dir) return 0;
  const FileStat meta = stat_path(*dir / "sessions.index.json", true);
  return meta.ok ? meta.mtime_ms : 0;
}

Result<CollectedSessionOutputs> collect_session_outputs() {
  auto index = load_sessions_index();
  if (!index) return fail(std::move(index.error()));
  std::vector<SessionScan> sessions;
  for (const SessionIndexEntry& entry : *index) {
    auto dir = find_session_dir(entry.id);
    // A failed lookup ends the whole collection, while a session that simply has no folder is
    // skipped.
    if (!dir) return fail(std::move(dir.error()));
    if (!*dir || !is_directory_followed(**dir)) continue;
    sessions.push_back({&entry, **dir, canonical_of(**dir)});
  }
  CollectedSessionOutputs out;
  // Taken before the long scan, so an index written during the scan has a different time from the
  // one recorded with the result.
  out.sessions_index_mtime = sessions_index_mtime_ms();

  CollectionState state;
  for (const SessionScan& session : sessions) {
    add_export_candidates(state, session);
    add_image_asset_candidates(state, session);
    add_walk_candidates(state, session);
  }
  out.entries.reserve(state.entries.size());
  // Moves the records out of the map, which is not read again. The map has no useful order, hence
  // the sort.
  for (auto& [key, record] : state.entries) out.entries.push_back(std::move(record));
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const SessionOutputFile& a, const SessionOutputFile& b) { return compare_output_entries(a, b) < 0; });
  // Set after the scan, so a copy's age counts from the end of the work and not from its start.
  out.built_at_ms = now_epoch_ms_clamped();
  return out;
}

}  // namespace halvet
