// The owner of a GObject reference in the desktop layer and its tests: released when the
// holder goes, on every return path.
#pragma once

#include <glib-object.h>

#include <memory>

namespace corvane::app::linux_desktop {

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectUnref>;

}  // namespace corvane::app::linux_desktop
