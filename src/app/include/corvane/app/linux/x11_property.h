// Reading one 32-bit property of an X window, as the text delivery's focus and selection
// owners need it. Include after the X11 headers' users are done with templates (Xlib macros).
#pragma once

#include <X11/Xlib.h>

namespace corvane::app::linux_desktop {

// A 32-bit property of `w` of type `type` (CARDINAL or WINDOW) holding one value, or 0.
inline unsigned long window_long_property(Display* dpy, Window w, Atom property, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long value = 0;
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual, &format, &count, &after, &data) == Success &&
      actual == type && format == 32 && count == 1 && data)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

}  // namespace corvane::app::linux_desktop
