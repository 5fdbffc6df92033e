/*
 * Converts positions between top-left, downward-growing y and a y that grows upward from the
 * bottom of the whole monitor layout. current() measures that layout from the default display
 * once, and the other methods rely on its height and scale.
 */
#include "corvane/app/linux/screen_space.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace corvane::app::linux_desktop {

ScreenSpace ScreenSpace::current() {
  ScreenSpace space;
  GdkDisplay* display = gdk_display_get_default();
  const int n = display ? gdk_display_get_n_monitors(display) : 0;
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    // Height is the lowest bottom edge of any monitor; for example, monitors at y=0 with height
    // 1080 and at y=1080 with height 1024 give 2104.
    space.height = std::max(space.height, double(g.y + g.height));
    // X11 has one scale for the whole screen; every monitor reports it.
    space.scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  }
  return space;
}

// Root pixels are divided by scale before flipping; for example, scale 2, height 1080 and y=400
// give 880.
platform::Point ScreenSpace::from_root_pixels(double x, double y) const { return {x / scale, height - y / scale}; }

platform::Rect ScreenSpace::from_top_left(double x, double y, double width, double h) const {
  return {x, height - (y + h), width, h};
}

double ScreenSpace::top_left_y(platform::Point origin, double window_height) const {
  return height - origin.y - window_height;
}

}  // namespace corvane::app::linux_desktop
