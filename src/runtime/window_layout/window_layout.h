#pragma once
// Where the main window and the document preview windows go and how large they are: a
// monitor is picked, a size in logical pixels is derived from its work area, the window is
// shrunk when it would not fit and centred; the main window is brought to the front at
// start and on request. Events `window.layout` and `window.main_window_ready`.
#include <optional>
#include <string_view>

#include "infra/result.h"
#include "platform/shell/app.h"

namespace halvet {

// Constants of one kind of window, in logical pixels.
struct WindowLayoutProfile {
  double min_width;
  double min_height;
  double wide_width;  // the 16:10 box's largest size
  double wide_height;
  double square_width;  // the 4:3 box's largest size
  double square_height;
};

inline constexpr WindowLayoutProfile kMainWindowProfile{980, 600, 1000, 625, 980, 735};
inline constexpr WindowLayoutProfile kPreviewWindowProfile{720, 540, 960, 600, 900, 675};

// The size for a logical work area: the 16:10 box, or the 4:3 box where only that fits.
shell::LogicalSize layout_window_size(const WindowLayoutProfile& profile, double work_width, double work_height);

// Sizes (unless an explicit size is given, which the window already has), shrinks to the
// work area, logs `window.layout` and positions the window; without a monitor it is only
// centred. Errors: the failing operation's text.
Status apply_window_layout(const shell::App& app, shell::Window& window, const WindowLayoutProfile& profile,
                           std::optional<shell::LogicalSize> explicit_size, std::string_view reason);
// The main window laid out; nothing when it does not exist.
Status layout_main_window(const shell::App& app, std::string_view reason);
// The main window's monitor, else the one under the cursor, else the primary one.
std::optional<shell::Monitor> preview_monitor(const shell::App& app);
// The preview profile's size on preview_monitor's work area (960 x 600 without a monitor).
shell::LogicalSize preview_window_size(const shell::App& app);
// Laid out with the preview profile, then focused.
Status layout_preview_window(const shell::App& app, shell::Window& window, std::string_view reason);
// The main window laid out (a failure only logged), shown and focused.
// Error "main window not found" when there is none.
Status restore_main_window(const shell::App& app, std::string_view reason);

}  // namespace halvet
