// What a person sees, checked by looking: a region of the screen as it is now, kept as a PNG
// artefact in the build tree next to the assertions made on its pixels.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <string>
#include <utility>

#include "corvane/testing/support.h"

namespace corvane::app::testing_desktop {

struct Shot {
  GdkPixbuf* pixbuf = nullptr;
  Shot() = default;
  Shot(Shot&& other) noexcept : pixbuf(std::exchange(other.pixbuf, nullptr)) {}
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  ~Shot() { if (pixbuf) g_object_unref(pixbuf); }
  int width() const { return gdk_pixbuf_get_width(pixbuf); }
  int height() const { return gdk_pixbuf_get_height(pixbuf); }
  std::array<int, 3> at(int x, int y) const {
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf);
    return {p[0], p[1], p[2]};
  }
  // How many pixels have a different colour than the top-left corner.
  int pixels_unlike_corner() const {
    const auto corner = at(0, 0);
    int n = 0;
    for (int y = 0; y < height(); ++y)
      for (int x = 0; x < width(); ++x) n += at(x, y) != corner;
    return n;
  }
};

// The region (X coordinates) of the root window, saved under test-artefacts as `name` unless empty.
inline Shot shoot(int x, int y, int w, int h, const std::string& name) {
  gdk_display_sync(gdk_display_get_default());
  Shot s;
  s.pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  if (s.pixbuf && !name.empty()) {
    const auto dir = std::filesystem::path(corvane::testing::build_dir()) / "test-artefacts";
    std::filesystem::create_directories(dir);
    gdk_pixbuf_save(s.pixbuf, (dir / name).c_str(), "png", nullptr, nullptr);
  }
  return s;
}

}  // namespace corvane::app::testing_desktop
