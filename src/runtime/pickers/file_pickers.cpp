/*
 * Shows a system dialog for folders, chat attachments or a skill package and turns the answer into
 * records with a name and a path, plus a size for files. Every chosen entry first passes through
 * file_url_to_path, since it may be a plain path or a file URL. One entry that cannot be converted
 * or read fails the whole pick, while a dialog closed without a choice is a success with nothing
 * in it. The folder and chat pickers share one remembered start folder in the user preferences,
 * written only after a pick has succeeded; the skill picker neither reads nor writes it.
 */
#include "runtime/pickers/file_pickers.h"

#include <sys/stat.h>

#include <cerrno>

#include "infra/files.h"
#include "infra/home.h"
#include "infra/json.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "platform/desktop.h"
#include "runtime/app_paths.h"
#include "runtime/prefs.h"
#include "runtime/session/folder_mounts.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotLocalUrl = "Selected URL is not a local file path: ";

bool is_scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The URL scheme at the start of the text, when the text has one ("file" of "file:///x").
std::optional<std::string_view> url_scheme(std::string_view text) {
  // Any character before the first colon that a scheme cannot hold means there is no scheme: in
  // "notes/a:b" the slash ends the check, so the text is later taken as a plain path.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_scheme_char(text[i], i == 0)) return std::nullopt;
  }
  return text.substr(0, colon);
}


// Both dot checks look at the segment before it is decoded and in lower case, so "%2E" counts as a
// dot just as "." does.
bool is_single_dot(std::string_view raw) { return raw == "." || ascii_lower(raw) == "%2e"; }

bool is_double_dot(std::string_view raw) {
  const std::string lower = ascii_lower(raw);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// The path of a file URL (the text after "file:"), or none when it is not local.
std::optional<std::string> file_url_path(std::string_view rest) {
  // The query and fragment are cut off before decoding, so a "?" or "#" that belongs to a file
  // name survives when written as "%3F" or "%23".
  if (const std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos) rest = rest.substr(0, cut);
  std::string normalized(rest);
  for (char& c : normalized) {
    if (c == '\\') c = '/';  // a backslash separates segments in a file URL, as in a browser
  }
  std::string_view view = normalized;
  std::string_view path;
  // Only an empty host or "localhost" is local: "///x" and "//localhost/x" both give "/x", while
  // "//server/x" gives none. A host with no slash after it stands for the root.
  if (starts_with(view, "//")) {
    view.remove_prefix(2);
    const std::size_t slash = view.find('/');
    const std::string_view host = view.substr(0, slash);
    if (!host.empty() && !ascii_iequals(host, "localhost")) return std::nullopt;
    path = slash == std::string_view::npos ? std::string_view("/") : view.substr(slash);
  } else if (starts_with(view, "/")) {
    path = view;
  } else {
    // Without a leading slash the URL is relative, as in "file:x", and there is no base to resolve
    // it against.
    return std::nullopt;
  }

  // Every branch above leaves a path that starts with "/", so dropping one character is valid and
  // keeps the first segment from being empty.
  path.remove_prefix(1);
  std::vector<std::string> segments;
  bool trailing_slash = false;
  std::size_t start = 0;
  // Resolves dot segments while collecting the decoded ones. For "/a/../b%20c/", "a" is added,
  // ".." removes it, "b c" is added, and the empty last segment sets trailing_slash, giving "/b
  // c/".
  while (true) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view raw = path.substr(start, last ? std::string_view::npos : slash - start);
    if (is_double_dot(raw)) {
      // At the root there is nothing to remove, so "/../x" becomes "/x".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end names a folder, so "/a/b/.." gives "/a/" with its slash.
      trailing_slash = last;
    } else if (is_single_dot(raw)) {
      trailing_slash = last;
    } else {
      std::string decoded = percent_decode(raw);
      // A decoded slash would turn one segment into two, and a zero byte would end the path early
      // in C calls such as stat, so either one refuses the whole URL, as does invalid UTF-8.
      if (decoded.find('/') != std::string::npos || decoded.find('\0') != std::string::npos ||
          !is_valid_utf8(decoded)) {
        return std::nullopt;
      }
      if (last && decoded.empty()) {
        trailing_slash = true;
      } else {
        segments.push_back(std::move(decoded));
      }
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  // Returns before the trailing slash is added, or the root would come out as "//".
  if (out.empty()) return std::string("/");
  if (trailing_slash) out += "/";
  return out;
}

// The last component of a path that names something (".." and roots do not).
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    // A path ending in a slash has an empty last part; skipping it makes "/a/b/" answer "b".
    if (part.empty() || part == path.root_directory() || part == path.root_name()) continue;
    last = part.string();
  }
  if (!last || *last == "." || *last == "..") return std::nullopt;
  return last;
}

// Runs the dialog; a backend that ends without an answer (throws) gives `closed_text`.
Result<std::optional<std::vector<fs::path>>> run_dialog(const platform::DialogRequest& request,
                                                       std::string_view closed_text) {
  try {
    return platform::show_dialog(request);
  } catch (...) {
    return fail(std::string(closed_text));
  }
}

// The start folder as a dialog wants it: a trailing separator opens the dialog inside the
// folder rather than selecting it in its parent.
fs::path as_dialog_folder(fs::path dir) {
  // "/a/" has no file name and stays as it is, while "/a" becomes "/a/".
  if (!dir.has_filename()) return dir;
  return dir / "";
}

// True when `text` is an absolute path of an existing folder (links followed).
bool is_absolute_dir(const fs::path& path) {
  if (!path.is_absolute()) return false;
  // The error code form makes a folder that cannot be examined count as false instead of throwing.
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

// The single and the list serializers both go through to_json, so a key changed here changes in
// both.
OrderedJson PickedFile::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["path"] = path;
  out["size"] = size;
  return out;
}

OrderedJson PickedFolder::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["path"] = path;
  return out;
}

std::string serialize_picked_file(const PickedFile& file) { return to_json_text(file.to_json()); }
std::string serialize_picked_folder(const PickedFolder& folder) { return to_json_text(folder.to_json()); }

std::string serialize_picked_files(std::span<const PickedFile> files) {
  OrderedJson out = OrderedJson::array();
  for (const PickedFile& f : files) out.push_back(f.to_json());
  return to_json_text(out);
}

std::string serialize_picked_folders(std::span<const PickedFolder> folders) {
  OrderedJson out = OrderedJson::array();
  for (const PickedFolder& f : folders) out.push_back(f.to_json());
  return to_json_text(out);
}

Result<fs::path> file_url_to_path(std::string_view entry) {
  if (starts_with(entry, "/")) return fs::path(entry);
  const auto scheme = url_scheme(entry);
  if (!scheme) return fs::path(entry);
  if (ascii_iequals(*scheme, "file")) {
    if (auto path = file_url_path(entry.substr(scheme->size() + 1))) return fs::path(*path);
  }
  return fail(std::string(kNotLocalUrl) + std::string(entry));
}

// stat follows links, so a link reports the size of its target and a broken one fails with the
// system's error text.
Result<PickedFile> read_path_metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  PickedFile file;
  const auto name = last_component(path);
  // A path without a usable last component, such as "/", or with a name that is not UTF-8 is shown
  // as "file".
  file.name = name && is_valid_utf8(*name) ? *name : "file";
  file.path = path_to_string_lossy(path);
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// Keeps the order of the entries, which matters to pick_folders_to_mount: it remembers the first
// one. The first entry that cannot be converted drops those already collected.
Result<std::vector<PickedFolder>> collect_picked_folders(std::span<const fs::path> entries) {
  std::vector<PickedFolder> out;
  out.reserve(entries.size());
  for (const fs::path& entry : entries) {
    auto path = file_url_to_path(entry.native());
    if (!path) return fail(std::move(path.error()));
    out.push_back(PickedFolder{sanitize_utf8(folder_label_from_path(*path)), path_to_string_lossy(*path)});
  }
  return out;
}

// Takes the first that works of the documents folder, the app data folder, the home folder and the
// root. The first two are created when missing; the home folder is taken as it is reported.
fs::path default_picker_dir(const std::optional<fs::path>& app_data_dir) {
  if (auto documents = documents_dir(); documents && create_dir_all(*documents)) return *documents;
  auto home = home_dir();
  if (app_data_dir && create_dir_all(*app_data_dir)) return *app_data_dir;
  if (home) return *home;
  return fs::path("/");
}

fs::path picker_start_dir(const std::optional<fs::path>& app_data_dir) {
  // Preferences that cannot be loaded are treated like ones with no remembered folder, so the
  // dialog still opens.
  auto prefs = load_user_preferences();
  if (prefs && prefs->last_chat_attachment_dir) return fs::path(*prefs->last_chat_attachment_dir);
  return default_picker_dir(app_data_dir);
}

void remember_last_chat_attachment_dir(std::string_view dir) {
  const std::string text(dir);
  Status saved = update_user_preferences([&text](UserPreferences& prefs) -> Status {
    prefs.last_chat_attachment_dir = text;
    return ok();
  });
  // A failed save is only logged, because the pick itself has succeeded and its result must still
  // reach the caller.
  if (!saved) write_log_line(kLogInfo, "[config] Failed to save last chat attachment dir: " + saved.error());
}

Result<std::vector<PickedFolder>> pick_folders_to_mount(const std::optional<fs::path>& app_data_dir) {
  platform::DialogRequest request;
  request.directory = true;
  request.multiple = true;
  request.title = "Select folder(s) to mount";
  request.default_path = as_dialog_folder(picker_start_dir(app_data_dir));
  auto answer = run_dialog(request, "Folder picker closed unexpectedly");
  if (!answer) return fail(std::move(answer.error()));
  if (!*answer) return std::vector<PickedFolder>();
  auto folders = collect_picked_folders(**answer);
  if (!folders) return fail(std::move(folders.error()));
  // Of several folders only the first is remembered, and it is the folder itself: after picking
  // "/data/a" and "/data/b" the next dialog opens inside "/data/a". Since the path may have been
  // altered on its way to text, it is stored only if it still names an existing folder.
  if (!folders->empty()) {
    const std::string first(trim(folders->front().path));
    if (is_absolute_dir(fs::path(first))) remember_last_chat_attachment_dir(first);
  }
  return folders;
}

Result<std::vector<PickedFile>> pick_chat_files(const std::optional<fs::path>& app_data_dir) {
  platform::DialogRequest request;
  request.multiple = true;
  request.title = "Select file(s) to attach";
  std::vector<std::string> patterns;
  for (const char* ext : {"pdf", "xlsx", "xls", "docx", "png", "jpg", "jpeg", "gif", "webp", "svg", "txt", "csv",
                          "json", "md", "zip", "skill", "pptx", "ppt"}) {
    // The dialog filter takes patterns rather than bare extensions, so "pdf" becomes "*.pdf".
    patterns.push_back(std::string("*.") + ext);
  }
  request.filters.emplace_back("Supported Files", std::move(patterns));
  request.default_path = as_dialog_folder(picker_start_dir(app_data_dir));
  auto answer = run_dialog(request, "File picker closed unexpectedly");
  if (!answer) return fail(std::move(answer.error()));
  if (!*answer) return std::vector<PickedFile>();
  std::vector<PickedFile> files;
  for (const fs::path& entry : **answer) {
    auto path = file_url_to_path(entry.native());
    if (!path) return fail(std::move(path.error()));
    // Reading the metadata here means a file that vanished since it was chosen fails the pick
    // before the remembered folder is touched.
    auto file = read_path_metadata(*path);
    if (!file) return fail(std::move(file.error()));
    files.push_back(std::move(*file));
  }
  if (!files.empty()) {
    // For files the containing folder is remembered: "/data/in/a.pdf" stores "/data/in", which the
    // folder picker will then start from as well.
    const fs::path parent = fs::path(std::string(trim(files.front().path))).parent_path();
    if (is_absolute_dir(parent)) remember_last_chat_attachment_dir(path_to_string_lossy(parent));
  }
  return files;
}

Result<std::optional<PickedFile>> pick_skill_package(const std::optional<fs::path>& app_data_dir) {
  platform::DialogRequest request;
  request.title = "Select a skill package";
  request.filters.emplace_back("Skill Packages", std::vector<std::string>{"*.skill", "*.zip"});
  // Calls default_picker_dir directly, so the folder remembered from chat attachments has no
  // influence here.
  request.default_path = as_dialog_folder(default_picker_dir(app_data_dir));
  auto answer = run_dialog(request, "File picker closed unexpectedly");
  if (!answer) return fail(std::move(answer.error()));
  // No answer and an empty list both mean that nothing was picked; testing for the empty list also
  // makes front() below valid.
  if (!*answer || (*answer)->empty()) return std::optional<PickedFile>();
  auto path = file_url_to_path((*answer)->front().native());
  if (!path) return fail(std::move(path.error()));
  auto file = read_path_metadata(*path);
  if (!file) return fail(std::move(file.error()));
  return std::optional<PickedFile>(std::move(*file));
}

}  // namespace halvet
