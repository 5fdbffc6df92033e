// The application's screen convention (points, origin at the bottom left, y up) over the X
// root window, read from GDK's monitors as they are now: key and pointer positions, the
// screen list and the panels' placement all go through this one conversion, so a monitor
// change or a scale factor moves them alike. Main thread, after gtk_init.
#pragma once

#include "corvane/app/platform/screens.h"

namespace corvane::app::linux_desktop {

struct ScreenSpace {
  double height = 0;  // the desktop's height in points: the bottom edge of the lowest monitor
  int scale = 1;      // X pixels per point (GDK's window scale)

  // The layout of GDK's default display now; zero height without one.
  static ScreenSpace current();

  // A position in X root-window pixels (input events, pointer queries) as a screen point.
  platform::Point from_root_pixels(double x, double y) const;
  // A rectangle in GDK's points (top-left origin, y down) as a screen rectangle.
  platform::Rect from_top_left(double x, double y, double width, double height) const;
  // The GDK y (top edge, points) of a window `window_height` tall whose bottom-left corner
  // lands on `origin`.
  double top_left_y(platform::Point origin, double window_height) const;
};

}  // namespace corvane::app::linux_desktop
