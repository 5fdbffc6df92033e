// XTest input on a connection of the test's own, as another client would inject it: keys,
// chords and the pointer. Include after gtest: Xlib's macros (None, Bool) break its templates.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <initializer_list>
#include <iterator>

namespace corvane::app::testing_desktop {

struct Injector {
  Display* dpy = XOpenDisplay(nullptr);
  Injector() = default;
  // On the X display `display` (":1") instead of the test's own.
  explicit Injector(const char* display) : dpy(XOpenDisplay(display)) {}
  ~Injector() {
    if (dpy) XCloseDisplay(dpy);
  }
  Injector(const Injector&) = delete;
  Injector& operator=(const Injector&) = delete;

  // The key code of a key sym's name ("Control_L", "t") under the display's keymap.
  unsigned code(const char* keysym) { return XKeysymToKeycode(dpy, XStringToKeysym(keysym)); }
  void key(unsigned code, bool down) {
    XTestFakeKeyEvent(dpy, code, down, CurrentTime);
    XFlush(dpy);
  }
  void tap(unsigned code) {
    key(code, true);
    key(code, false);
  }
  // Pressed in order, released in reverse: Control+T is chord({control, t}).
  void chord(std::initializer_list<unsigned> codes) {
    for (unsigned c : codes) XTestFakeKeyEvent(dpy, c, True, CurrentTime);
    for (auto it = std::rbegin(codes); it != std::rend(codes); ++it) XTestFakeKeyEvent(dpy, *it, False, CurrentTime);
    XFlush(dpy);
  }
  void move(int x, int y) {
    XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
    XFlush(dpy);
  }
  void button(bool down) {
    XTestFakeButtonEvent(dpy, 1, down, CurrentTime);
    XFlush(dpy);
  }
  // One notch of the mouse wheel where the pointer is (X's buttons 4 up and 5 down).
  void wheel(bool up) {
    XTestFakeButtonEvent(dpy, up ? 4 : 5, True, CurrentTime);
    XTestFakeButtonEvent(dpy, up ? 4 : 5, False, CurrentTime);
    XFlush(dpy);
  }
  // A left click at (x, y), X coordinates.
  void click(int x, int y) {
    move(x, y);
    button(true);
    button(false);
  }
  int root_height() { return DisplayHeight(dpy, DefaultScreen(dpy)); }
};

}  // namespace corvane::app::testing_desktop
