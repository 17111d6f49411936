/*
 * Decides whether a window may run a shell operation: the module and operation select a row of a
 * fixed table, and that row's pattern is then tested against the window's label. grant_table
 * exposes the same rows for reading, so a listing and a decision cannot differ. The table is a
 * compile-time constant and no other state is kept, so calls need no order and no lock. Adding,
 * widening or removing a grant means editing a row here.
 */
#include "main/grant_table.h"

#include <array>

namespace halvet {

namespace {

// Short names that keep the rows below readable. M admits the main window alone, B the preview
// windows as well.
constexpr GrantWindows M = GrantWindows::main_only;
constexpr GrantWindows B = GrantWindows::main_and_preview;

// Keep one row for each module and operation pair: the lookup stops at the first match, so a
// second row for the same pair would have no effect. The array's length is deduced, so a new row
// needs no count changed.
constexpr std::array kGrants = std::to_array<Grant>({
    // app
    {"app", "bundle_type", M}, {"app", "identifier", M}, {"app", "name", M}, {"app", "register_listener", M},
    {"app", "remove_listener", M}, {"app", "version", M}, {"app", "shell_version", M},
    // deep-link
    {"deep-link", "get_current", M},
    // event
    {"event", "emit", M}, {"event", "emit_to", M}, {"event", "listen", B}, {"event", "unlisten", B},
    // global-shortcut
    {"global-shortcut", "is_registered", M}, {"global-shortcut", "register", M}, {"global-shortcut", "unregister", M},
    {"global-shortcut", "unregister_all", M},
    // image
    {"image", "from_bytes", M}, {"image", "from_path", M}, {"image", "new", M}, {"image", "rgba", M},
    {"image", "size", M},
    // menu
    {"menu", "append", M}, {"menu", "create_default", M}, {"menu", "get", M}, {"menu", "insert", M},
    {"menu", "is_checked", M}, {"menu", "is_enabled", M}, {"menu", "items", M}, {"menu", "new", M},
    {"menu", "popup", M}, {"menu", "prepend", M}, {"menu", "remove", M}, {"menu", "remove_at", M},
    {"menu", "set_accelerator", M}, {"menu", "set_as_app_menu", M}, {"menu", "set_as_help_menu_for_nsapp", M},
    {"menu", "set_as_window_menu", M}, {"menu", "set_as_windows_menu_for_nsapp", M}, {"menu", "set_checked", M},
    {"menu", "set_enabled", M}, {"menu", "set_icon", M}, {"menu", "set_text", M}, {"menu", "text", M},
    // os
    {"os", "arch", M}, {"os", "exe_extension", M}, {"os", "family", M}, {"os", "locale", M}, {"os", "os_type", M},
    {"os", "platform", M}, {"os", "version", M},
    // path
    {"path", "basename", M}, {"path", "dirname", M}, {"path", "extname", M}, {"path", "is_absolute", M},
    {"path", "join", M}, {"path", "normalize", M}, {"path", "resolve", M}, {"path", "resolve_directory", M},
    // resources
    {"resources", "close", M},
    // shell
    {"shell", "open", B},
    // tray
    {"tray", "get_by_id", M}, {"tray", "new", M}, {"tray", "remove_by_id", M}, {"tray", "set_icon", M},
    {"tray", "set_icon_as_template", M}, {"tray", "set_menu", M}, {"tray", "set_show_menu_on_left_click", M},
    {"tray", "set_temp_dir_path", M}, {"tray", "set_title", M}, {"tray", "set_tooltip", M},
    {"tray", "set_visible", M},
    // updater
    {"updater", "check", M}, {"updater", "download", M}, {"updater", "download_and_install", M},
    {"updater", "install", M},
    // webview
    {"webview", "get_all_webviews", M}, {"webview", "internal_toggle_devtools", M}, {"webview", "webview_position", M},
    {"webview", "webview_size", M},
    // window
    {"window", "available_monitors", M}, {"window", "close", M}, {"window", "current_monitor", M},
    {"window", "cursor_position", M}, {"window", "get_all_windows", M}, {"window", "inner_position", M},
    {"window", "inner_size", M}, {"window", "internal_toggle_maximize", M}, {"window", "is_always_on_top", M},
    {"window", "is_closable", M}, {"window", "is_decorated", M}, {"window", "is_enabled", M},
    {"window", "is_focused", M}, {"window", "is_fullscreen", M}, {"window", "is_maximizable", M},
    {"window", "is_maximized", M}, {"window", "is_minimizable", M}, {"window", "is_minimized", M},
    {"window", "is_resizable", M}, {"window", "is_visible", M}, {"window", "maximize", M},
    {"window", "minimize", M}, {"window", "monitor_from_point", M}, {"window", "outer_position", M},
    {"window", "outer_size", M}, {"window", "primary_monitor", M}, {"window", "scale_factor", M},
    {"window", "set_focus", M}, {"window", "show", M}, {"window", "start_dragging", M}, {"window", "theme", M},
    {"window", "title", M}, {"window", "toggle_maximize", M}, {"window", "unmaximize", M},
    {"window", "unminimize", M},
});

// The main label is accepted before the pattern is looked at, so no row can shut the main window
// out. The main label is compared whole and the preview one by prefix: "document-preview-7" passes
// a B row and fails an M row, while "main-2" fails both.
bool matches(GrantWindows windows, std::string_view label) {
  if (label == kMainWindowLabel) return true;
  return windows == GrantWindows::main_and_preview && label.starts_with(kPreviewWindowPrefix);
}

}  // namespace

// The span points at the static array, so it stays valid for the whole run and callers need not
// copy it.
std::span<const Grant> grant_table() { return kGrants; }

// Both names are compared exactly, case included. From "document-preview-7", event.listen finds a
// B row and is allowed, while event.emit finds an M row and is refused.
bool GrantTableAuthority::allows(std::string_view module, std::string_view operation,
                                 std::string_view window_label) const {
  for (const Grant& g : kGrants) {
    // The matching row gives the final answer, a refusal included; later rows are not tried.
    if (g.module == module && g.operation == operation) return matches(g.windows, window_label);
  }
  // Refusal is the default, so a misspelt row or a newly added shell operation stays closed until
  // the table names it.
  return false;
}

}  // namespace halvet
