#include "platform/shell/page_operations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "infra/crypto.h"
#include "infra/diagnostics.h"
#include "infra/environment.h"
#include "infra/logger.h"
#include "infra/files.h"
#include "infra/home.h"
#include "infra/json.h"
#include "infra/unique_fd.h"
#include "platform/desktop.h"
#include "platform/shell/app_core.h"
#include "platform/shell/deep_link.h"
#include "platform/shell/plugins.h"

namespace halvet::shell {

namespace fs = std::filesystem;

namespace {

PageAnswer answer(Json value) { return PageAnswer{200, to_json_text(value)}; }
PageAnswer refuse(int status, std::string_view text) { return PageAnswer{status, to_json_text(Json(std::string(text)))}; }

std::optional<std::string> string_arg(const Json& args, const char* name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json monitor_json(const Monitor& m) {
  return Json{{"name", m.name},
              {"position", {{"x", m.position.x}, {"y", m.position.y}}},
              {"size", {{"width", m.size.width}, {"height", m.size.height}}},
              {"workArea",
               {{"position", {{"x", m.work_area_position.x}, {"y", m.work_area_position.y}}},
                {"size", {{"width", m.work_area_size.width}, {"height", m.work_area_size.height}}}}},
              {"scaleFactor", m.scale_factor}};
}

Json optional_monitor(const Result<std::optional<Monitor>>& m) {
  if (!m || !*m) return nullptr;
  return monitor_json(**m);
}

// BCP 47 tag of the user's language ("en_GB.UTF-8" -> "en-GB"), or nothing for C/POSIX.
// As gettext reads it: LANGUAGE's first entry goes before the locale's own language,
// unless the locale (LC_ALL, LC_MESSAGES, LANG) is C or POSIX or unset.
Json locale_tag() {
  const auto tag_of = [](std::string_view value) {
    std::string tag(value.substr(0, value.find_first_of(".@")));
    std::replace(tag.begin(), tag.end(), '_', '-');
    return tag;
  };
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    auto value = env_get(name);
    if (!value || value->empty()) continue;
    std::string tag = tag_of(*value);
    if (tag == "C" || tag == "POSIX") return nullptr;
    if (auto language = env_get("LANGUAGE")) {
      std::string_view first = std::string_view(*language).substr(0, language->find(':'));
      if (!first.empty()) return tag_of(first);
    }
    return tag;
  }
  return nullptr;
}

// ---- path -------------------------------------------------------------------------------

Result<fs::path> base_directory(const App& app, const Json& directory) {
  // The numbering of the page's path module.
  static constexpr std::pair<int, std::string_view> kNames[] = {
      {1, "Audio"},    {2, "Cache"},      {3, "Config"},      {4, "Data"},        {5, "LocalData"},
      {6, "Document"}, {7, "Download"},   {8, "Picture"},     {9, "Public"},      {10, "Video"},
      {11, "Resource"}, {12, "Temp"},     {13, "AppConfig"},  {14, "AppData"},    {15, "AppLocalData"},
      {16, "AppCache"}, {17, "AppLog"},   {18, "Desktop"},    {19, "Executable"}, {20, "Font"},
      {21, "Home"},    {22, "Runtime"},   {23, "Template"}};
  std::string_view name;
  for (const auto& [number, n] : kNames) {
    if ((directory.is_number_integer() && directory.get<int>() == number) ||
        (directory.is_string() && directory.get<std::string>() == n)) {
      name = n;
    }
  }
  if (name.empty()) return fail("unknown base directory");
  const auto app_dir = [&app](XdgBase base) -> Result<fs::path> {
    auto dir = xdg_base_dir(base);
    if (!dir) return fail(std::move(dir.error()));
    return *dir / app.info().identifier;
  };
  if (name == "Home") return home_dir();
  if (name == "Data" || name == "LocalData") return xdg_base_dir(XdgBase::data);
  if (name == "Config") return xdg_base_dir(XdgBase::config);
  if (name == "Cache") return xdg_base_dir(XdgBase::cache);
  if (name == "AppData" || name == "AppLocalData") return app_dir(XdgBase::data);
  if (name == "AppConfig") return app_dir(XdgBase::config);
  if (name == "AppCache") return app_dir(XdgBase::cache);
  if (name == "AppLog") {
    // Where the logger writes: the logs folder of the app data root.
    auto root = app_data_root_location();
    if (!root) return fail(std::move(root.error()));
    return *root / "logs";
  }
  if (name == "Temp") return fs::temp_directory_path();
  if (name == "Resource") return app.resource_dir();
  static constexpr std::pair<std::string_view, UserDir> kUserDirs[] = {
      {"Desktop", UserDir::desktop}, {"Document", UserDir::documents}, {"Download", UserDir::download},
      {"Picture", UserDir::pictures}, {"Video", UserDir::videos},      {"Audio", UserDir::music},
      {"Public", UserDir::publicshare}, {"Template", UserDir::templates}};
  for (const auto& [n, which] : kUserDirs) {
    if (name == n) return user_dir(which);
  }
  return fail("base directory unavailable on this platform");
}

std::vector<std::string> string_list(const Json& args, const char* name) {
  std::vector<std::string> out;
  if (!args.is_object()) return out;
  auto it = args.find(name);
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

PageAnswer path_operation(const App& app, std::string_view op, const Json& args) {
  const std::string path = string_arg(args, "path").value_or("");
  if (op == "basename") {
    std::string base = fs::path(path).filename().string();
    if (base.empty()) base = fs::path(path).parent_path().filename().string();
    if (auto ext = string_arg(args, "ext"); ext && !ext->empty() && base.ends_with(*ext)) base.resize(base.size() - ext->size());
    return answer(base);
  }
  if (op == "dirname") return answer(fs::path(path).parent_path().string());
  if (op == "extname") {
    std::string ext = fs::path(path).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    return answer(ext);
  }
  if (op == "is_absolute") return answer(fs::path(path).is_absolute());
  if (op == "normalize") return answer(path.empty() ? std::string(".") : fs::path(path).lexically_normal().string());
  if (op == "join" || op == "resolve") {
    fs::path joined = op == "resolve" ? fs::current_path() : fs::path();
    for (const auto& part : string_list(args, "paths")) joined /= part;
    std::string text = joined.lexically_normal().string();
    if (text.size() > 1 && text.ends_with('/')) text.pop_back();
    return answer(text.empty() ? std::string(".") : text);
  }
  if (op == "resolve_directory") {
    auto base = base_directory(app, args.is_object() && args.contains("directory") ? args["directory"] : Json());
    if (!base) return refuse(400, base.error());
    fs::path out = *base;
    if (!path.empty()) out /= path;
    return answer(out.lexically_normal().string());
  }
  return refuse(404, "unknown shell operation: path." + std::string(op));
}

// ---- window -----------------------------------------------------------------------------

PageAnswer window_operation(const App& app, std::string_view caller, std::string_view module, std::string_view op,
                            const Json& args) {
  // The main window may address another window by label; every other window only itself.
  std::string label(caller);
  if (auto named = string_arg(args, "label"); named && caller == "main") label = *named;
  if (op == "get_all_windows") return answer(app.window_labels());
  if (op == "available_monitors") {
    Json list = Json::array();
    if (auto ms = app.available_monitors()) {
      for (const auto& m : *ms) list.push_back(monitor_json(m));
    }
    return answer(list);
  }
  if (op == "primary_monitor") return answer(optional_monitor(app.primary_monitor()));
  if (op == "monitor_from_point") {
    const double x = args.is_object() ? args.value("x", 0.0) : 0.0;
    const double y = args.is_object() ? args.value("y", 0.0) : 0.0;
    return answer(optional_monitor(app.monitor_from_point(x, y)));
  }
  if (op == "cursor_position") {
    auto p = app.cursor_position();
    return answer(Json{{"x", p->x}, {"y", p->y}});
  }
  if (module == "webview" && op == "get_all_webviews") {
    Json list = Json::array();
    for (const auto& l : app.window_labels()) list.push_back(Json{{"label", l}, {"windowLabel", l}});
    return answer(list);
  }

  AppCore& core = *app.core();
  std::optional<WindowRecord> record;
  {
    std::lock_guard lock(core.window_mutex);
    if (auto it = core.windows.find(label); it != core.windows.end()) record = it->second;
  }
  if (!record) return refuse(400, "window not found: " + label);
  const WindowConfig& s = record->settings;
  auto window = app.get_window(label);
  if (!window) return refuse(400, "window not found: " + label);
  const auto size_json = [](const PhysicalSize& p) { return Json{{"width", p.width}, {"height", p.height}}; };
  const auto status = [](const Status& st, Json value) { return st ? answer(std::move(value)) : refuse(400, st.error()); };

  if (module == "webview") {
    if (op == "webview_position") return answer(Json{{"x", 0}, {"y", 0}});
    if (op == "webview_size") return answer(size_json(*window->inner_size()));
  } else {
    if (op == "is_visible") return answer(record->visible);
    if (op == "is_focused") return answer(record->focused);
    if (op == "is_maximized") return answer(record->maximized);
    if (op == "is_minimized") return answer(record->minimized);
    if (op == "is_fullscreen") return answer(record->fullscreen);
    if (op == "is_decorated") return answer(record->decorations);
    if (op == "is_resizable") return answer(record->resizable);
    if (op == "is_maximizable") return answer(s.maximizable);
    if (op == "is_minimizable") return answer(s.minimizable);
    if (op == "is_closable") return answer(s.closable);
    if (op == "is_always_on_top") return answer(s.always_on_top);
    if (op == "is_enabled") return answer(true);
    if (op == "title") return answer(record->title);
    if (op == "theme") return answer(nullptr);
    if (op == "scale_factor") return answer(*window->scale_factor());
    if (op == "inner_size" || op == "outer_size") return answer(size_json(*window->inner_size()));
    if (op == "inner_position" || op == "outer_position") {
      return answer(Json{{"x", record->position.x}, {"y", record->position.y}});
    }
    if (op == "current_monitor") return answer(optional_monitor(window->current_monitor()));
    if (op == "maximize") return status(window->maximize(), Json{{"maximized", true}});
    if (op == "unmaximize") return status(window->unmaximize(), Json{{"maximized", false}});
    if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
      const bool now = !record->maximized;
      return status(now ? window->maximize() : window->unmaximize(), Json{{"maximized", now}});
    }
    if (op == "minimize") return status(window->minimize(), nullptr);
    if (op == "unminimize") return status(window->unminimize(), nullptr);
    if (op == "show") {
      // The main page could not open a window's tab (a blocked popup): the browser opens it.
      if (args.is_object() && args.value("external", false)) {
        if (core.options.open_browser) core.open_browser(*record);
        return answer(nullptr);
      }
      return status(window->show(), nullptr);
    }
    if (op == "set_focus") return status(window->set_focus(), Json{{"focus", true}});
    if (op == "close") return status(window->close(), Json{{"close", true}});
    // Dragging a browser tab is the browser's; nothing to do.
    if (op == "start_dragging") return answer(nullptr);
  }
  return refuse(404, "unknown shell operation: " + std::string(module) + "." + std::string(op));
}

// ---- events -----------------------------------------------------------------------------

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

PageAnswer event_operation(const App& app, std::string_view op, const Json& args) {
  const auto event = string_arg(args, "event");
  if (op == "unlisten") return answer(nullptr);
  if (!event || !valid_event_name(*event)) return refuse(400, "invalid event name");
  if (op == "listen") {
    // The page's own event stream carries the events; a listen is an acknowledged id.
    static std::atomic<std::uint64_t> next_id{1};
    return answer(next_id++);
  }
  const Json payload = args.is_object() && args.contains("payload") ? args["payload"] : Json();
  if (op == "emit") {
    app.emit(*event, payload);
    return answer(nullptr);
  }
  if (op == "emit_to") {
    std::string target;
    if (args.contains("target") && args["target"].is_string()) target = args["target"].get<std::string>();
    if (args.contains("target") && args["target"].is_object()) target = args["target"].value("label", "");
    if (target.empty()) return refuse(400, "emit_to needs a target label");
    app.emit_to(target, *event, payload);
    return answer(nullptr);
  }
  return refuse(404, "unknown shell operation: event." + std::string(op));
}

}  // namespace

// ---- the operations -----------------------------------------------------------------------

bool is_unavailable_operation(std::string_view module, std::string_view operation) {
  if (module == "webview") return operation == "internal_toggle_devtools";
  return module == "menu" || module == "tray" || module == "image" || module == "resources" || module == "updater" ||
         module == "global-shortcut";
}

std::string unavailable_text(std::string_view module, std::string_view operation) {
  if (module == "global-shortcut") return "global shortcuts are unavailable on Linux";
  return std::string(module) + "." + std::string(operation) + " is unavailable on this platform";
}

bool is_openable_address(std::string_view address) {
  for (std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (address.size() < prefix.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      same = same && std::tolower(static_cast<unsigned char>(address[i])) == prefix[i];
    }
    if (!same) continue;
    const std::string_view rest = address.substr(prefix.size());
    const auto word = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
    if (rest.size() < 2 || !word(static_cast<unsigned char>(rest[0]))) return false;
    // Nothing that could end the address early or smuggle a second argument.
    return std::none_of(address.begin(), address.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  }
  return false;
}

PageAnswer run_page_operation(const App& app, std::string_view label, std::string_view module,
                              std::string_view operation, const Json& args) {
  if (is_unavailable_operation(module, operation)) return refuse(501, unavailable_text(module, operation));
  if (module == "app") {
    const AppInfo& info = app.info();
    if (operation == "name") return answer(info.product_name);
    if (operation == "version" || operation == "shell_version") return answer(info.version);
    if (operation == "identifier") return answer(info.identifier);
    if (operation == "bundle_type") return answer(nullptr);  // not run from an installed package
    if (operation == "register_listener" || operation == "remove_listener") return answer(nullptr);
  } else if (module == "os") {
    const OsInfo os = os_info();
    if (operation == "platform" || operation == "os_type") return answer("linux");
    if (operation == "family") return answer(os.family);
    if (operation == "arch") return answer(os.arch);
    if (operation == "version") return answer(os.version);
    if (operation == "exe_extension") return answer("");
    if (operation == "locale") return answer(locale_tag());
  } else if (module == "path") {
    return path_operation(app, operation, args);
  } else if (module == "event") {
    return event_operation(app, operation, args);
  } else if (module == "deep-link") {
    if (operation == "get_current") {
      auto links = get_current();
      return answer(links.empty() ? Json() : Json(links));
    }
  } else if (module == "shell") {
    if (operation == "open") {
      const auto address = string_arg(args, "path");
      if (!address || !is_openable_address(*address)) return refuse(400, "shell.open refused: address not allowed");
      // The page opens a tab itself; when its browser blocked the tab it asks again with
      // "external" and the system's default handler opens the address.
      if (args.value("external", false)) {
        if (Status st = platform::open_with_default(*address); !st) return refuse(400, st.error());
        return answer(Json{{"path", *address}, {"opened", true}});
      }
      return answer(Json{{"path", *address}, {"opened", false}});
    }
  } else if (module == "window" || module == "webview") {
    return window_operation(app, label, module, operation, args);
  }
  return refuse(404, "unknown shell operation: " + std::string(module) + "." + std::string(operation));
}

// ---- drops ------------------------------------------------------------------------------

Result<std::string> drop_file_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail("invalid file name");
  const std::size_t cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  if (last.empty() || last == "." || last == "..") return fail("invalid file name");
  return std::string(last);
}

Result<fs::path> drop_root(const App& app) {
  if (!app.core()->services.drop_dir.empty()) return app.core()->services.drop_dir;
  auto data = app.app_data_dir();
  if (!data) return fail(data.error());
  return *data / "drops";
}

Result<DropTarget> prepare_drop(const App& app, std::string_view name) {
  auto file_name = drop_file_name(name);
  if (!file_name) return fail(file_name.error());
  auto found = drop_root(app);
  if (!found) return fail(found.error());
  const fs::path root = std::move(*found);
  if (Status st = create_dir_all(root); !st) return fail(st.error());
  // A new folder per drop: never an existing file overwritten, never a name shared.
  for (int attempt = 0; attempt < 8; ++attempt) {
    fs::path folder = fs::absolute(root / random_hex(12));
    if (::mkdir(folder.c_str(), 0700) != 0) continue;
    return DropTarget{folder, folder / atomically_temp_name(*file_name), folder / *file_name};
  }
  return fail("cannot create the drop folder");
}

Result<std::string> finish_drop(const DropTarget& target) {
  std::error_code ec;
  fs::permissions(target.partial, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (!ec) fs::rename(target.partial, target.final_path, ec);
  if (ec) {
    abandon_drop(target);
    return fail("cannot store the dropped file: " + ec.message());
  }
  return target.final_path.string();
}

void abandon_drop(const DropTarget& target) {
  std::error_code ec;
  fs::remove_all(target.folder, ec);
}

namespace {

// ".<six lower-case hex digits>.partial": the temporary name of earlier versions.
bool is_earlier_drop_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".partial";
  if (name.size() != 1 + 6 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix)) return false;
  return name.substr(1, 6).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::size_t remove_unfinished_drops(const fs::path& root) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator drops(root, ec); !ec && drops != fs::directory_iterator(); drops.increment(ec)) {
    std::error_code type_ec;
    // Only the drop folders themselves, never through a link.
    if (!fs::is_directory(drops->symlink_status(type_ec))) continue;
    const fs::path folder = drops->path();
    std::error_code list_ec;
    for (fs::directory_iterator it(folder, list_ec); !list_ec && it != fs::directory_iterator(); it.increment(list_ec)) {
      const std::string name = it->path().filename().string();
      const std::optional<AtomicTempName> temp = parse_atomic_temp_name(name);
      if (!(temp && !temp->target.empty()) && !is_earlier_drop_temp_name(name)) continue;
      if (!fs::is_regular_file(it->symlink_status(type_ec))) continue;
      if (fs::remove(it->path(), type_ec)) ++removed;
    }
    // A drop folder holds one drop: with its unfinished file gone, nothing refers to it.
    if (fs::is_empty(folder, type_ec) && !type_ec) fs::remove(folder, type_ec);
  }
  return removed;
}

Result<std::string> stage_dropped_file(const App& app, std::string_view name, std::string_view bytes) {
  auto target = prepare_drop(app, name);
  if (!target) return fail(target.error());
  const UniqueFd fd(::open(target->partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd || !write_all_fd(fd.get(), bytes)) {
    abandon_drop(*target);
    return fail("cannot write the dropped file");
  }
  return finish_drop(*target);
}

// ---- credential store -------------------------------------------------------------------

PageAnswer run_credential_operation(const App& app, std::string_view operation, const Json& args) {
  static std::mutex store_mutex;
  const PageServices& services = app.core()->services;
  const auto name = string_arg(args, "name");
  if (!name || std::find(services.credential_names.begin(), services.credential_names.end(), *name) ==
                   services.credential_names.end()) {
    return refuse(400, "unknown credential name");
  }
  if (!services.seal || !services.open) return refuse(501, "credential store unavailable");
  fs::path file = services.credential_file;
  if (file.empty()) {
    auto data = app.app_data_dir();
    if (!data) return refuse(500, data.error());
    file = *data / "credentials.json";
  }
  std::lock_guard lock(store_mutex);
  Json stored = Json::object();
  if (path_exists(file)) {
    auto text = read_file_text(file);
    if (!text) return refuse(500, "cannot read the credential store");
    auto parsed = parse_json_strict(*text);
    if (parsed && parsed->is_object()) stored = std::move(*parsed);
  }
  if (operation == "get") {
    auto it = stored.find(*name);
    if (it == stored.end() || !it->is_string()) return answer(nullptr);
    auto plain = services.open(it->get<std::string>());
    // A value that no longer opens (key replaced) counts as absent.
    if (!plain) return answer(nullptr);
    remember_secret_value(*plain);
    return answer(*plain);
  }
  if (operation == "set") {
    const auto value = string_arg(args, "value");
    if (!value) return refuse(400, "credential value must be a string");
    remember_secret_value(*value);
    auto sealed = services.seal(*value);
    if (!sealed) return refuse(500, "cannot seal the credential");
    stored[*name] = *sealed;
  } else if (operation == "remove") {
    if (!stored.contains(*name)) return answer(nullptr);
    stored.erase(*name);
  } else {
    return refuse(404, "unknown shell operation: credentials." + std::string(operation));
  }
  if (Status st = create_dir_all(file.parent_path()); !st) return refuse(500, st.error());
  if (Status st = write_file_atomic(file, to_json_text(stored), 0600); !st) return refuse(500, "cannot write the credential store");
  return answer(nullptr);
}

}  // namespace halvet::shell
