// Helpers of the tests that drive third-party programs on the private desktop: the
// accessibility switches such programs read at start, the programs started as on a fresh
// account, and their windows found by process and focused.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "corvane/testing/support.h"
#include "desktop_fixture.h"
#include "main_loop.h"

namespace corvane::app::testing_desktop {

// The desktop's accessibility switches for the programs started while it lives: Chromium joins
// the bus on IsEnabled; Qt 5 on its own variable, but run as root it reaches the bus only through
// the address in the root window's AT_SPI_BUS property, which this private session leaves unset.
// Both are taken back at the end.
class AccessibleDesktop {
 public:
  AccessibleDesktop() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (!bus_ || !dpy_) return;
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                    G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return;
    const gchar* address = nullptr;
    g_variant_get(reply, "(&s)", &address);
    XChangeProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "AT_SPI_BUS", False), XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(address), int(std::strlen(address)));
    XSync(dpy_, False);
    g_variant_unref(reply);
    ok_ = set_enabled(true);
  }
  ~AccessibleDesktop() {
    if (ok_) set_enabled(false);
    if (dpy_) {
      XDeleteProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "AT_SPI_BUS", False));
      XCloseDisplay(dpy_);
    }
    if (bus_) g_object_unref(bus_);
  }
  bool ok() const { return ok_; }

 private:
  bool set_enabled(bool on) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus_, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
                                    g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(on)),
                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  GDBusConnection* bus_;
  Display* dpy_ = XOpenDisplay(nullptr);
  bool ok_ = false;
};

// Chromium's profile under the folders `start_fresh` gives a program, for its `--user-data-dir`.
inline constexpr const char* kFreshChromiumProfile = "--user-data-dir=\"$XDG_CONFIG_HOME/chromium\"";

// Runs the shell line `command` as on a fresh account under `home`, its output into `log`: a
// program killed with unsaved text would otherwise meet it at its next start (Mousepad asks in
// a dialog that takes the focus whether to restore the session, GNOME Text Editor opens its
// draft), and runs under one desktop would meet each other's settings. Its temporary folder is
// under `home` too: Chromium's single-instance socket sits in a folder there that outlives a
// Chromium that is stopped.
inline Child start_fresh(const std::filesystem::path& home, const std::string& command,
                         const std::filesystem::path& log) {
  using corvane::testing::shell_quote;
  std::filesystem::create_directories(home / "TMP");
  std::string fresh = "GSETTINGS_BACKEND=memory TMPDIR=" + shell_quote((home / "TMP").string());
  for (const char* kind : {"CONFIG", "DATA", "STATE", "CACHE"})
    fresh += std::string(" XDG_") + kind + "_HOME=" + shell_quote((home / kind).string());
  return Child({"sh", "-c", "export " + fresh + "; " + command + " >" + shell_quote(log.string()) + " 2>&1"});
}

// A property of window `w` as bytes, "" when it has none.
inline std::string window_property(Display* dpy, Window w, const char* name) {
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 4096, False, AnyPropertyType, &type, &format, &n,
                         &after, &data) != Success ||
      !data)
    return "";
  std::string out(reinterpret_cast<const char*>(data), format == 32 ? n * sizeof(long) : n * size_t(format / 8));
  XFree(data);
  return out;
}

// Whether process `pid`, one of its threads or a process it started is runnable (R) or waits
// for the disk (D): on its way, however long a busy machine keeps it from a processor.
inline bool on_its_way(int pid, int depth = 0) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(") ");  // the name may hold spaces and parentheses
    if (close != std::string::npos && close + 2 < text.size() && (text[close + 2] == 'R' || text[close + 2] == 'D'))
      return true;
    if (depth >= 4) continue;
    std::ifstream children(task.path() / "children");
    for (int child; children >> child;)
      if (on_its_way(child, depth + 1)) return true;
  }
  return false;
}

// Runs the main loop until `done`, or until process `pid` and those it started have been off
// their way for `limit` (3 minutes at most); answers `done()`. A third-party program can be
// runnable and unrun for a minute on a busy machine: xterm's terminal process leads a session of
// its own, and the scheduler can leave it waiting while other sessions keep the processor busy.
// Its processes are looked at every 100 ms: Chromium's are many, each with many threads.
inline bool pump_while_on_its_way(int pid, const std::function<bool()>& done, std::chrono::seconds limit) {
  auto on_its_way_at = std::chrono::steady_clock::now(), looked = on_its_way_at;
  bool arrived = false;
  testing_desktop::pump_until(
      [&] {
        if ((arrived = done())) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= looked + std::chrono::milliseconds(100)) {
          looked = now;
          if (on_its_way(pid)) on_its_way_at = now;
        }
        return now - on_its_way_at > limit;
      },
      std::chrono::minutes(3));
  return arrived;
}

// The first viewable top-level window of process `pid` (its _NET_WM_PID), or 0 once it has shown
// none for 20 s while off its way. xterm maps its window only once its terminal's process has
// reported. Looked at every 20 ms: a look asks the X server for every top-level window.
inline Window window_of(Display* dpy, int pid) {
  Window found = 0;
  auto looked = std::chrono::steady_clock::time_point{};
  pump_while_on_its_way(
      pid,
      [&] {
        const auto now = std::chrono::steady_clock::now();
        if (found || now < looked + std::chrono::milliseconds(20)) return found != 0;
        looked = now;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return false;
        for (unsigned i = 0; i < n && !found; ++i) {
          const std::string owner = window_property(dpy, children[i], "_NET_WM_PID");
          XWindowAttributes attributes;
          if (owner.size() >= sizeof(long) && *reinterpret_cast<const long*>(owner.data()) == pid &&
              XGetWindowAttributes(dpy, children[i], &attributes) && attributes.map_state == IsViewable)
            found = children[i];
        }
        if (children) XFree(children);
        return found != 0;
      },
      std::chrono::seconds(20));
  return found;
}

// A program started as `start_fresh` starts it, its first window focused as a click would focus
// it (this desktop has no window manager), a second given to it to settle, and then, when
// `into_field` is given, its caret put into its text field. A failure on the way is a fatal
// failure of the test: HasFatalFailure() tells.
class FocusedProgram {
 public:
  FocusedProgram(Display* dpy, const std::filesystem::path& home, const std::string& command,
                 const std::filesystem::path& log, const std::function<void(Window)>& into_field = {})
      : child_(start_fresh(home, command, log)) {
    focus(dpy, log, into_field);
  }
  int pid() const { return child_.pid(); }

 private:
  // Apart from the constructor, where gtest's fatal assertions cannot stand.
  void focus(Display* dpy, const std::filesystem::path& log, const std::function<void(Window)>& into_field) {
    const Window window = window_of(dpy, child_.pid());
    ASSERT_NE(window, 0u) << corvane::testing::read_file(log);
    ASSERT_EQ(corvane::testing::run_command("xdotool windowfocus --sync " + std::to_string(window)), 0);
    pump_for(std::chrono::seconds(1));
    if (into_field) into_field(window);
  }

  Child child_;
};

}  // namespace corvane::app::testing_desktop
