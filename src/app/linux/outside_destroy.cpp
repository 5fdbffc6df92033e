#include "corvane/app/linux/outside_destroy.h"

#include <dlfcn.h>

#include <atomic>
#include <set>
#include <utility>

// Last: X11's headers define macros (Status, None, Bool) that break the headers after them.
#include <gdk/gdkx.h>

namespace corvane::app::linux_desktop {
namespace {

// The X windows the guarded windows had. What GTK and WebKit ask of such a window before its end
// is read fails, and GDK ended the process on that error. Main thread only, as GDK's connection is.
std::set<unsigned long> guarded_x_windows;

bool in_a_guarded_window(unsigned long xid) {
  if (guarded_x_windows.contains(xid)) return true;
  GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid);
  return window && guarded_x_windows.contains(GDK_WINDOW_XID(gdk_window_get_toplevel(window)));
}

// Xlib keeps one error handler for the whole process, and GDK puts its own first for as long as
// one of its error traps is pushed: an error read then that the trap did not ask for ends the
// process. GDK painted a window another client had just destroyed, before it heard of the
// destruction, and a trap waiting for the server a moment later read that paint's error (one run
// in three to fifteen of the installed application's test). So the application puts
// XSetErrorHandler (below) in front of Xlib's: this handler stays Xlib's, drops the errors of the
// guarded windows, and hands every other error to the handler a library last set, as Xlib would.
using SetErrorHandler = XErrorHandler (*)(XErrorHandler);
std::atomic<XErrorHandler> handler_set{nullptr};  // by whoever called XSetErrorHandler last
std::atomic<XErrorHandler> xlib_default{nullptr};

// A paint of the dead window goes on after its first failed request: the pixmap that request
// did not make is drawn into and freed, and each of those fails on its own. Errors of a resource
// gone missing that come within a paint's few requests after an expected one are expected too.
constexpr unsigned long kSamePaint = 64;
unsigned long last_expected = 0;  // the serial of the last expected error; 0 before any
int render_bad_picture = -1;      // RENDER's error code for a missing picture, once known

bool expected(XErrorEvent* error) {
  const int code = error->error_code;
  if ((code == BadWindow || code == BadDrawable) && in_a_guarded_window(error->resourceid)) return true;
  const bool missing = code == BadWindow || code == BadDrawable || code == BadPixmap || code == render_bad_picture;
  return missing && last_expected && error->serial >= last_expected && error->serial - last_expected <= kSamePaint;
}

int on_x_error(Display* display, XErrorEvent* error) {
  GdkDisplay* gdk = gdk_display_get_default();
  if (gdk && GDK_IS_X11_DISPLAY(gdk) && display == gdk_x11_display_get_xdisplay(gdk) && expected(error)) {
    last_expected = error->serial;
    return 0;
  }
  const XErrorHandler next = handler_set.load() ? handler_set.load() : xlib_default.load();
  return next ? next(display, error) : 0;
}

// Whether the DestroyNotify of `xid` already waits in Xlib's queue (the server sends it right
// after the UnmapNotify of a window it destroys). Reads what the connection holds, without waiting.
bool destruction_queued(Display* display, unsigned long xid) {
  struct Look {
    unsigned long xid;
    bool found = false;
  } look{xid};
  XEvent unused;
  (void)XCheckIfEvent(
      display, &unused,
      [](Display*, XEvent* e, XPointer arg) -> Bool {
        auto* l = reinterpret_cast<Look*>(arg);
        if (e->type == DestroyNotify && e->xdestroywindow.window == l->xid) l->found = true;
        return False;  // looked at, never taken
      },
      reinterpret_cast<XPointer>(&look));
  return look.found;
}

struct Guard {
  GtkWidget* window;
  std::function<void()> let_go;
  unsigned long xid = 0;
  bool* destroyed = nullptr;  // set while `let_go` runs
};

void note_x_window(GtkWidget* window, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  GdkWindow* shown = gtk_widget_get_window(window);
  if (!shown || !GDK_IS_X11_WINDOW(shown)) return;
  if (render_bad_picture < 0) {
    int opcode = 0, event = 0, error = 0;
    if (XQueryExtension(GDK_WINDOW_XDISPLAY(shown), "RENDER", &opcode, &event, &error))
      render_bad_picture = error + 1;  // after BadPictFormat
  }
  guard->xid = GDK_WINDOW_XID(shown);
  guarded_x_windows.insert(guard->xid);
}

GdkFilterReturn on_x_event(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  const auto* event = static_cast<const XEvent*>(native);
  if (!guard->xid) return GDK_FILTER_CONTINUE;
  // Taken at the unmapping that comes just before, when the destruction is known by then: GTK
  // and WebKit would otherwise answer the unmapping with requests on the dead window.
  const bool gone = (event->type == DestroyNotify && event->xdestroywindow.window == guard->xid) ||
                    (event->type == UnmapNotify && event->xunmap.window == guard->xid &&
                     destruction_queued(event->xany.display, guard->xid));
  if (!gone) return GDK_FILTER_CONTINUE;
  // Let go with GDK's window still whole: it then goes as any other window does, and GDK's own
  // requests on the dead X window fail as expected. The events then go on to GDK, which finds
  // its window already destroyed and drops what it kept of it.
  GtkWidget* window = guard->window;
  bool destroyed = false;
  guard->destroyed = &destroyed;
  g_object_ref(window);
  try {
    if (guard->let_go) guard->let_go();
  } catch (...) {
    // A GDK filter is a C boundary; the window goes below all the same.
  }
  if (!destroyed) gtk_widget_destroy(window);  // `guard` is gone with it
  g_object_unref(window);
  return GDK_FILTER_CONTINUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* guard = static_cast<Guard*>(data);
  if (guard->destroyed) *guard->destroyed = true;
  gdk_window_remove_filter(nullptr, &on_x_event, guard);
  g_signal_handlers_disconnect_by_data(guard->window, guard);
  delete guard;
}

}  // namespace

void let_go_when_destroyed_from_outside(GtkWidget* window, std::function<void()> let_go) {
  auto* guard = new Guard{window, std::move(let_go)};
  g_signal_connect(window, "realize", G_CALLBACK(&note_x_window), guard);
  g_signal_connect(window, "map", G_CALLBACK(&note_x_window), guard);
  g_signal_connect(window, "destroy", G_CALLBACK(&on_destroy), guard);
  gdk_window_add_filter(nullptr, &on_x_event, guard);
  if (gtk_widget_get_realized(window)) note_x_window(window, guard);
}

}  // namespace corvane::app::linux_desktop

// In front of Xlib's own, for every library of the process (see on_x_error). The first call makes
// this handler Xlib's, once, and learns Xlib's default for a library that asks for it (null).
extern "C" XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  using namespace corvane::app::linux_desktop;
  static const auto xlib_set = reinterpret_cast<SetErrorHandler>(dlsym(RTLD_NEXT, "XSetErrorHandler"));
  static const XErrorHandler first = [] {
    if (!xlib_set) return XErrorHandler(nullptr);
    const XErrorHandler found = xlib_set(nullptr);  // Xlib's default is in place after this call
    xlib_default = xlib_set(&on_x_error);
    return found;
  }();
  if (!xlib_set) return nullptr;
  static std::atomic<bool> set_before{false};
  if (set_before.exchange(true)) return handler_set.exchange(handler);
  handler_set = handler;
  return first;
}
