// What a person sees, checked by looking: a region of the screen as it is now, kept as a PNG
// artefact in the build tree next to the assertions made on its pixels.
#pragma once

#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>

#include "corvane/testing/support.h"
#include "main_loop.h"

namespace corvane::app::testing_desktop {

struct Shot {
  GdkPixbuf* pixbuf = nullptr;
  Shot() = default;
  Shot(Shot&& other) noexcept : pixbuf(std::exchange(other.pixbuf, nullptr)) {}
  Shot(const Shot&) = delete;
  Shot& operator=(const Shot&) = delete;
  Shot& operator=(Shot&& other) noexcept {
    if (this != &other) {
      if (pixbuf) g_object_unref(pixbuf);
      pixbuf = std::exchange(other.pixbuf, nullptr);
    }
    return *this;
  }
  ~Shot() {
    if (pixbuf) g_object_unref(pixbuf);
  }
  int width() const { return gdk_pixbuf_get_width(pixbuf); }
  int height() const { return gdk_pixbuf_get_height(pixbuf); }
  std::array<int, 3> at(int x, int y) const {
    const guchar* p =
        gdk_pixbuf_get_pixels(pixbuf) + y * gdk_pixbuf_get_rowstride(pixbuf) + x * gdk_pixbuf_get_n_channels(pixbuf);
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

// Keeps the shot under test-artefacts as `name` unless empty.
inline void keep_shot(const Shot& s, const std::string& name) {
  if (!s.pixbuf || name.empty()) return;
  const auto dir = std::filesystem::path(corvane::testing::build_dir()) / "test-artefacts";
  std::filesystem::create_directories(dir);
  gdk_pixbuf_save(s.pixbuf, (dir / name).c_str(), "png", nullptr, nullptr);
}

// The region (X coordinates) of the root window, saved under test-artefacts as `name` unless empty.
inline Shot shoot(int x, int y, int w, int h, const std::string& name) {
  gdk_display_sync(gdk_display_get_default());
  Shot s;
  s.pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, w, h);
  keep_shot(s, name);
  return s;
}

// The region once it has stopped changing: shot again after `pause`, the main loop running in
// between, until two shots agree (or `tries` ran out; the last one is answered). A window drawn
// in stages, or fading a scroll indicator, is then compared as it settled, not as it was caught.
inline Shot settled_shot(int x, int y, int w, int h, const std::string& name, int tries = 20,
                         std::chrono::milliseconds pause = std::chrono::milliseconds(150)) {
  Shot last = shoot(x, y, w, h, "");
  for (int i = 0; i < tries && last.pixbuf; ++i) {
    pump_for(pause);
    Shot next = shoot(x, y, w, h, "");
    if (!next.pixbuf) break;
    bool same = true;
    for (int row = 0; row < h && same; ++row)
      for (int col = 0; col < w && same; ++col) same = last.at(col, row) == next.at(col, row);
    last = std::move(next);
    if (same) break;
  }
  keep_shot(last, name);
  return last;
}

}  // namespace corvane::app::testing_desktop
