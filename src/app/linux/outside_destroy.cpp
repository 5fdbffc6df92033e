#include "corvane/app/linux/outside_destroy.h"

#include <set>
#include <utility>

// Last: X11's headers define macros (Status, None, Bool) that break the headers after them.
#include <gdk/gdkx.h>

namespace corvane::app::linux_desktop {
namespace {

// The X windows the guarded windows had. What GTK and WebKit ask of such a window before its
// end is read fails (WebKit asked for the monitor of the window being unmapped), and GDK ended
// the process on that error. Main thread only, as GDK's connection is.
std::set<unsigned long> guarded_x_windows;
XErrorHandler handler_before = nullptr;

bool in_a_guarded_window(unsigned long xid) {
  if (guarded_x_windows.contains(xid)) return true;
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* window =
      display && GDK_IS_X11_DISPLAY(display) ? gdk_x11_window_lookup_for_display(display, xid) : nullptr;
  return window && guarded_x_windows.contains(GDK_WINDOW_XID(gdk_window_get_toplevel(window)));
}

int on_x_error(Display* display, XErrorEvent* error) {
  if ((error->error_code == BadWindow || error->error_code == BadDrawable) && in_a_guarded_window(error->resourceid))
    return 0;
  return handler_before ? handler_before(display, error) : 0;
}

// Xlib keeps one handler for the whole process. GDK puts its own first while one of its error
// traps is pushed, and that one ends the process on any error outside the trap's requests; a
// trap that waits for the server's answers meanwhile (an XSync) reads the errors of requests sent
// before it on the dead window, and the process ended on one in about a run in ten. So the
// errors of a window destroyed from outside are read with ours first, at once (below), and ours
// is put first again each time a window is realised, mapped or unmapped.
void put_handler_first() {
  if (XErrorHandler was = XSetErrorHandler(&on_x_error); was != &on_x_error) handler_before = was;
}

// Every answer and error of what was sent so far read, with our handler first.
void read_errors_now(Display* display) {
  put_handler_first();
  XSync(display, False);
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
  put_handler_first();
  GdkWindow* shown = gtk_widget_get_window(window);
  if (!shown || !GDK_IS_X11_WINDOW(shown)) return;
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
  Display* display = event->xany.display;
  read_errors_now(display);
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
  read_errors_now(display);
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
  g_signal_connect(window, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer) { put_handler_first(); }), guard);
  g_signal_connect(window, "unmap-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     put_handler_first();
                     return FALSE;
                   }),
                   guard);
  g_signal_connect(window, "destroy", G_CALLBACK(&on_destroy), guard);
  gdk_window_add_filter(nullptr, &on_x_event, guard);
  if (gtk_widget_get_realized(window)) note_x_window(window, guard);
}

}  // namespace corvane::app::linux_desktop
