#include "runtime/window_layout/window_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

namespace {

constexpr double kWorkAreaShare = 0.72;
constexpr std::size_t kLayoutErrorChars = 120;

// Nearest whole number, halves away from zero.
double round_half_away(double v) { return static_cast<double>(std::lround(v)); }

std::uint32_t to_u32(double v) {
  if (!(v >= 1)) return 1;
  if (v > static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

double effective_scale(const shell::Monitor& m) { return std::max(m.scale_factor, 1.0); }

bool is_preview_label(std::string_view label) { return starts_with(label, shell::kPreviewLabelPrefix); }

// One box (16:10 with the height factor 0.625, 4:3 with 0.75), grown to the minimum size
// and capped at the box's largest size, rounded.
shell::LogicalSize box_size(const WindowLayoutProfile& p, double target_w, double target_h, double max_w,
                            double max_h, bool wide) {
  const double w = std::min(target_w, max_w);
  const double h = std::min(target_h, max_h);
  const double height_of_w = wide ? w * 10 * 0.0625 : w * 3 * 0.25;
  double box_w = w;
  double box_h = height_of_w;
  if (h < height_of_w) {
    box_w = wide ? 16 * h / 10 : 4 * h / 3;
    box_h = h;
  }
  const double s = std::max({p.min_width / box_w, p.min_height / box_h, 1.0});
  return {round_half_away(std::min(box_w * s, max_w)), round_half_away(std::min(box_h * s, max_h))};
}

std::optional<shell::Monitor> monitor_or_none(const Result<std::optional<shell::Monitor>>& found) {
  if (!found) return std::nullopt;
  return *found;
}

std::optional<shell::Monitor> cursor_monitor(const shell::App& app) {
  if (auto cursor = app.cursor_position()) {
    if (auto m = monitor_or_none(app.monitor_from_point(cursor->x, cursor->y))) return m;
  }
  return std::nullopt;
}

}  // namespace

shell::LogicalSize layout_window_size(const WindowLayoutProfile& p, double work_width, double work_height) {
  const double target_w = std::max(kWorkAreaShare * work_width, p.min_width);
  const double target_h = std::max(kWorkAreaShare * work_height, p.min_height);
  const shell::LogicalSize wide = box_size(p, target_w, target_h, p.wide_width, p.wide_height, true);
  if (work_width >= wide.width && work_height >= wide.height) return wide;
  const shell::LogicalSize square = box_size(p, target_w, target_h, p.square_width, p.square_height, false);
  if (square.width <= work_width && square.height <= work_height) return square;
  return wide;
}

std::optional<shell::Monitor> preview_monitor(const shell::App& app) {
  if (auto main = app.get_window("main")) {
    if (auto m = monitor_or_none(main->current_monitor())) return m;
  }
  if (auto m = cursor_monitor(app)) return m;
  return monitor_or_none(app.primary_monitor());
}

shell::LogicalSize preview_window_size(const shell::App& app) {
  double work_w = 960;
  double work_h = 600;
  if (auto m = preview_monitor(app)) {
    const double o = effective_scale(*m);
    work_w = m->work_area_size.width / o;
    work_h = m->work_area_size.height / o;
  }
  return layout_window_size(kPreviewWindowProfile, work_w, work_h);
}

Status apply_window_layout(const shell::App& app, shell::Window& window, const WindowLayoutProfile& profile,
                           std::optional<shell::LogicalSize> explicit_size, std::string_view reason) {
  (void)window.unmaximize();
  (void)window.unminimize();

  std::optional<shell::Monitor> monitor;
  if (is_preview_label(window.label())) {
    monitor = preview_monitor(app);
  } else {
    monitor = cursor_monitor(app);
    if (!monitor) monitor = monitor_or_none(app.primary_monitor());
  }
  if (!monitor) return window.center();

  const double o = effective_scale(*monitor);
  const double work_w = monitor->work_area_size.width;
  const double work_h = monitor->work_area_size.height;
  shell::LogicalSize logical;
  if (explicit_size) {
    logical = *explicit_size;
  } else {
    logical = layout_window_size(profile, work_w / o, work_h / o);
    if (Status st = window.set_inner_size(logical); !st) return st;
  }

  const std::uint32_t width = to_u32(round_half_away(logical.width * o));
  const std::uint32_t height = to_u32(round_half_away(logical.height * o));
  const std::uint32_t min_w = to_u32(round_half_away(profile.min_width * o));
  const std::uint32_t min_h = to_u32(round_half_away(profile.min_height * o));
  const std::uint32_t work_wi = monitor->work_area_size.width;
  const std::uint32_t work_hi = monitor->work_area_size.height;

  std::uint32_t final_w = width;
  std::uint32_t final_h = height;
  if ((width > work_wi || height > work_hi) && work_wi > 0 && work_hi > 0) {
    const double t = std::min({work_w / width, work_h / height, 1.0});
    auto shrink = [t](std::uint32_t size, std::uint32_t work) {
      double v = std::min(round_half_away(size * t), static_cast<double>(work));
      return v < 1 ? std::uint32_t{1} : static_cast<std::uint32_t>(v);
    };
    final_w = std::max(shrink(width, work_wi), std::min(width, min_w));
    final_h = std::max(shrink(height, work_hi), std::min(height, min_h));
  }
  if (final_w != width || final_h != height) {
    if (Status st = window.set_inner_size({final_w / o, final_h / o}); !st) return st;
  }

  const std::int64_t wx = monitor->work_area_position.x;
  const std::int64_t wy = monitor->work_area_position.y;
  const std::int64_t x = final_w < work_wi ? wx + (static_cast<std::int64_t>(work_wi) - final_w) / 2 : wx;
  const std::int64_t y = final_h < work_hi ? wy + (static_cast<std::int64_t>(work_hi) - final_h) / 2 : wy;

  emit_log_event(kLogInfo, "window.layout",
                 nlohmann::json{{"status", "ok"},
                                {"reason", std::string(reason)},
                                {"window_label", window.label()},
                                {"scale_factor", monitor->scale_factor},
                                {"work_area_x", monitor->work_area_position.x},
                                {"work_area_y", monitor->work_area_position.y},
                                {"work_area_width", work_wi},
                                {"work_area_height", work_hi},
                                {"outer_width", final_w},
                                {"outer_height", final_h},
                                {"position_x", x},
                                {"position_y", y}});
  Status placed = window.set_outer_position({clamp_i32(x), clamp_i32(y)});
  if (placed) return placed;
  emit_log_event(kLogWarn, "window.layout",
                 nlohmann::json{{"status", "fallback_center"},
                                {"reason", std::string(reason)},
                                {"window_label", window.label()},
                                {"error_code", truncate_with_marker(placed.error(), kLayoutErrorChars)}});
  return window.center();
}

Status layout_main_window(const shell::App& app, std::string_view reason) {
  auto main = app.get_window("main");
  if (!main) return {};
  return apply_window_layout(app, *main, kMainWindowProfile, std::nullopt, reason);
}

Status layout_preview_window(const shell::App& app, shell::Window& window, std::string_view reason) {
  if (Status st = apply_window_layout(app, window, kPreviewWindowProfile, std::nullopt, reason); !st) return st;
  return window.set_focus();
}

Status restore_main_window(const shell::App& app, std::string_view reason) {
  auto main = app.get_window("main");
  if (!main) return fail("main window not found");
  const bool was_visible = main->is_visible().value_or(false);
  const bool was_focused = main->is_focused().value_or(false);
  if (Status st = layout_main_window(app, reason); !st) {
    emit_log_event(kLogWarn, "window.layout",
                   nlohmann::json{{"status", "failed"},
                                  {"reason", std::string(reason)},
                                  {"window_label", "main"},
                                  {"error_code", truncate_with_marker(st.error(), kLayoutErrorChars)}});
  }
  if (Status st = main->show(); !st) return st;
  if (Status st = main->set_focus(); !st) return st;
  emit_log_event(kLogInfo, "window.main_window_ready",
                 nlohmann::json{{"status", "ok"},
                                {"reason", std::string(reason)},
                                {"was_visible", was_visible},
                                {"was_focused", was_focused},
                                {"is_focused", main->is_focused().value_or(false)},
                                {"app_activated", true},
                                {"native_window_promoted", true}});
  return {};
}

}  // namespace halvet
