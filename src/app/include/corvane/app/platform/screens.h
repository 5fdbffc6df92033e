// Screen geometry in the application's convention: points, origin at the bottom left of the
// primary screen, y growing upwards. The Linux side flips the X root window's y axis.
#pragma once

#include <optional>
#include <vector>

namespace corvane::app::platform {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double max_x() const { return x + width; }
  double max_y() const { return y + height; }
  // The half-open containment test of a pointer in a rectangle (not flipped).
  bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
};

// One monitor: its whole frame and the part not covered by panels and docks.
struct ScreenGeometry {
  Rect frame;
  Rect visible_frame;
};

class Screens {
 public:
  virtual ~Screens() = default;
  // Every monitor, the main (primary) one first; empty without a display. Main thread.
  virtual std::vector<ScreenGeometry> screens() = 0;
  // The monitor that holds the user's attention (the primary one), or nothing. Main thread.
  virtual std::optional<ScreenGeometry> main_screen() = 0;
};

}  // namespace corvane::app::platform
