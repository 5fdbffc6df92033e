#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <cstring>

#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/gobject_ref.h"
#include "corvane/app/linux/x11_property.h"
#include "corvane/common/utf8.h"

namespace corvane::app::linux_desktop {
namespace {

// The owner of a GError slot, reusable across calls.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
  GError** out() {
    if (error) g_clear_error(&error);
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

std::optional<std::string> take_string(gchar* s) {
  if (!s) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.get(), state);
}

constexpr int kNodeBudget = 6000;  // large documents: give up instead of walking for seconds

// Depth-first search for the focused descendant, one call per node.
AtspiAccessible* walk_for_focused(AtspiAccessible* node, int& budget) {
  if (--budget < 0) return nullptr;
  if (has_state(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
  ErrorSlot err;
  const int n = atspi_accessible_get_child_count(node, err.out());
  if (err.failed()) return nullptr;
  for (int i = 0; i < n && budget >= 0; ++i) {
    GObjectRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, err.out()));
    if (!child || err.failed()) continue;
    if (AtspiAccessible* found = walk_for_focused(child.get(), budget)) return found;
  }
  return nullptr;
}

// The focused descendant of a window: one Collection query where the toolkit offers it
// (GTK, Chromium and every ATK application do), else a bounded walk.
AtspiAccessible* find_focused(AtspiAccessible* window, int& budget) {
  if (has_state(window, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(window));
  if (GObjectRef<AtspiCollection> collection{atspi_accessible_get_collection_iface(window)}) {
    GObjectRef<AtspiStateSet> focused(atspi_state_set_new(nullptr));
    atspi_state_set_add(focused.get(), ATSPI_STATE_FOCUSED);
    GObjectRef<AtspiMatchRule> rule(
        atspi_match_rule_new(focused.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                             ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    ErrorSlot err;
    GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                   1, TRUE, err.out());
    if (matches && !err.failed()) {
      AtspiAccessible* found = nullptr;
      if (matches->len > 0) found = g_array_index(matches, AtspiAccessible*, 0);
      for (guint i = 1; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
      g_array_free(matches, TRUE);
      return found;
    }
    if (matches) g_array_free(matches, TRUE);
  }
  return walk_for_focused(window, budget);
}

// The focused object under the first `windows` windows of `app` (the active ones only, or all),
// within `budget`. A question the application fails to answer ends the search: one that hangs
// would make each further question wait for the timeout too.
AtspiAccessible* focused_in_windows(AtspiAccessible* app, int windows, bool active_only, int& budget) {
  ErrorSlot err;
  for (int w = 0; w < windows; ++w) {
    GObjectRef<AtspiAccessible> window(atspi_accessible_get_child_at_index(app, w, err.out()));
    if (err.failed()) return nullptr;
    if (!window || (active_only && !has_state(window.get(), ATSPI_STATE_ACTIVE))) continue;
    if (AtspiAccessible* found = find_focused(window.get(), budget)) return found;
  }
  return nullptr;
}

// The length an InsertText call gives with `text`. GTK takes bytes, as the interface says; Qt
// resizes the string to the length as UTF-16 units, so a byte count pads Chinese text with
// whatever memory follows it.
int insert_length(AtspiAccessible* element, const std::string& text) {
  ErrorSlot err;
  // Toolkits answer the name on their application object only.
  GObjectRef<AtspiAccessible> app(atspi_accessible_get_application(element, err.out()));
  const auto toolkit =
      app && !err.failed() ? take_string(atspi_accessible_get_toolkit_name(app.get(), err.out())) : std::nullopt;
  if (err.failed() || !toolkit || *toolkit != "Qt") return int(text.size());
  int units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += utf8::next(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

class AtspiElement : public platform::FocusedElement {
 public:
  explicit AtspiElement(GObjectRef<AtspiAccessible> a) : a_(std::move(a)) {}

  bool is_secure_field() override {
    ErrorSlot err;
    return atspi_accessible_get_role(a_.get(), err.out()) == ATSPI_ROLE_PASSWORD_TEXT && !err.failed();
  }

  bool can_set_selected_text() override {
    GObjectRef<AtspiEditableText> ed(atspi_accessible_get_editable_text_iface(a_.get()));
    return ed && has_state(a_.get(), ATSPI_STATE_EDITABLE);
  }

  std::optional<std::string> value() override {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    if (!text) return std::nullopt;
    ErrorSlot err;
    const int n = atspi_text_get_character_count(text.get(), err.out());
    if (err.failed()) return std::nullopt;
    auto out = take_string(atspi_text_get_text(text.get(), 0, n, err.out()));
    if (err.failed()) return std::nullopt;
    return out;
  }

  bool set_selected_text(const std::string& value) override {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    GObjectRef<AtspiEditableText> ed(atspi_accessible_get_editable_text_iface(a_.get()));
    if (!text || !ed) return false;
    ErrorSlot err;
    int at = atspi_text_get_caret_offset(text.get(), err.out());
    if (err.failed()) return false;
    if (atspi_text_get_n_selections(text.get(), err.out()) > 0 && !err.failed()) {
      AtspiRange* range = atspi_text_get_selection(text.get(), 0, err.out());
      if (range && !err.failed() && range->end_offset > range->start_offset) {
        at = range->start_offset;
        const gboolean deleted =
            atspi_editable_text_delete_text(ed.get(), range->start_offset, range->end_offset, err.out());
        g_free(range);
        if (!deleted || err.failed()) return false;
      } else {
        g_free(range);
      }
    }
    const gboolean ok =
        atspi_editable_text_insert_text(ed.get(), at, value.c_str(), insert_length(a_.get(), value), err.out());
    return ok && !err.failed();
  }

  std::optional<std::string> selected_text() override {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    if (!text) return std::nullopt;
    ErrorSlot err;
    const int n = atspi_text_get_n_selections(text.get(), err.out());
    if (err.failed()) return std::nullopt;
    if (n <= 0) return std::string();
    AtspiRange* range = atspi_text_get_selection(text.get(), 0, err.out());
    if (!range || err.failed()) {
      g_free(range);
      return std::nullopt;
    }
    auto out = take_string(atspi_text_get_text(text.get(), range->start_offset, range->end_offset, err.out()));
    g_free(range);
    if (err.failed()) return std::nullopt;
    return out;
  }

 private:
  GObjectRef<AtspiAccessible> a_;
};

class AtspiAccess : public platform::AccessibilityAccess {
 public:
  AtspiAccess() {
    initialised_ = atspi_init() >= 0;
    // A hung application must not freeze the caller's main loop for the library's 25 s default.
    if (initialised_) atspi_set_timeout(1500, 5000);
    if (initialised_) stop_hearing_tree_changes();
  }

  bool is_trusted() override {
    if (!initialised_) return false;
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    ErrorSlot err;
    atspi_accessible_get_child_count(desktop.get(), err.out());
    return !err.failed();
  }

  std::unique_ptr<platform::FocusedElement> focused_element() override {
    if (!initialised_) return nullptr;
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    ErrorSlot err;
    const int apps = atspi_accessible_get_child_count(desktop.get(), err.out());
    if (err.failed()) return nullptr;
    const guint self = static_cast<guint>(getpid());
    // Active windows first: a stale focused flag in a background window must not win.
    for (const bool active_only : {true, false}) {
      int budget = kNodeBudget;
      for (int i = 0; i < apps; ++i) {
        GObjectRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, err.out()));
        if (!app || err.failed()) continue;
        // Our own windows answer on this very thread: asking them would block until the timeout.
        if (atspi_accessible_get_process_id(app.get(), err.out()) == self || err.failed()) continue;
        const int windows = atspi_accessible_get_child_count(app.get(), err.out());
        if (err.failed()) continue;
        if (AtspiAccessible* found = focused_in_windows(app.get(), windows, active_only, budget))
          return std::make_unique<AtspiElement>(GObjectRef<AtspiAccessible>(found));
      }
    }
    return nullptr;
  }

  platform::FocusedProgram focused_program() override {
    platform::FocusedProgram program;
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return program;
    Display* dpy = gdk_x11_display_get_xdisplay(gdk);
    // A window may go away between two requests; GDK would abort on the error.
    gdk_x11_display_error_trap_push(gdk);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // The focus sits on a toplevel or one of its children (a reparenting manager adds a frame
    // above): the root's child is the same window for all of them.
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 16; ++depth) {
      if (!program.pid)
        program.pid = static_cast<std::int64_t>(window_long_property(dpy, focus, pid_atom, XA_CARDINAL));
      Window root = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(dpy, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root || parent == None) {
        program.window = focus;
        break;
      }
      focus = parent;
    }
    // A frame holds no _NET_WM_PID of its own: the client inside it does.
    if (program.window && !program.pid)
      program.pid = static_cast<std::int64_t>(client_pid_below(dpy, program.window, pid_atom));
    gdk_x11_display_error_trap_pop_ignored(gdk);
    // Without a window of its own the program cannot be told apart: nothing more is asked.
    if (!program.window || program.pid <= 0) return program;
    GObjectRef<AtspiAccessible> app = application_of(static_cast<guint>(program.pid));
    if (!app) return program;
    program.application = app->parent.app->bus_name;
    program.focus = focus_in(app.get());
    return program;
  }

 private:
  static unsigned long client_pid_below(Display* dpy, Window frame, Atom property) {
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    unsigned long pid = 0;
    if (!XQueryTree(dpy, frame, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !pid; ++i) pid = window_long_property(dpy, children[i], property, XA_CARDINAL);
    if (children) XFree(children);
    return pid;
  }

  // The accessibility application `pid` runs (with a bus name), or nothing. Asks the bus daemon
  // for process ids only, never the applications, so a hung one holds nothing up.
  GObjectRef<AtspiAccessible> application_of(guint pid) {
    if (!initialised_) return {};
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return {};
    ErrorSlot err;
    const int apps = atspi_accessible_get_child_count(desktop.get(), err.out());
    for (int i = 0; !err.failed() && i < apps; ++i) {
      GObjectRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, err.out()));
      if (!app || err.failed()) {
        err.out();
        continue;
      }
      if (atspi_accessible_get_process_id(app.get(), err.out()) == pid && !err.failed() && app->parent.app &&
          app->parent.app->bus_name)
        return app;
      err.out();
    }
    return {};
  }

  // The object of `app` that has the focus, as "<bus name> <object path>": a tab or field of
  // its own each. Its active windows are asked first, as for the element a delivery writes to;
  // "" when it exposes none.
  static std::string focus_in(AtspiAccessible* app) {
    ErrorSlot err;
    const int windows = atspi_accessible_get_child_count(app, err.out());
    if (err.failed()) return {};
    for (const bool active_only : {true, false}) {
      int budget = kNodeBudget;
      if (GObjectRef<AtspiAccessible> found{focused_in_windows(app, windows, active_only, budget)}) {
        const AtspiObject& object = found->parent;
        if (!object.app || !object.app->bus_name || !object.path) return {};
        return std::string(object.app->bus_name) + " " + object.path;
      }
    }
    return {};
  }

  // The library subscribes to every application's tree changes to keep caches this class never
  // reads (it asks each question afresh), and the first change it hears from an application
  // makes it ask that application for its whole tree at once (Cache.GetItems). Among those
  // applications is the workbench's own page: WebKitGTK's page process builds that reply on its
  // accessibility thread while the page changes and can crash doing so. Without the
  // subscriptions the application never asks its page anything.
  static void stop_hearing_tree_changes() {
    DBusConnection* bus = atspi_get_a11y_bus();
    if (!bus) return;
    for (const char* rule : {"type='signal',interface='org.a11y.atspi.Cache',member='AddAccessible'",
                             "type='signal',interface='org.a11y.atspi.Cache',member='RemoveAccessible'",
                             "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
                             "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange'",
                             "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'"})
      dbus_bus_remove_match(bus, rule, nullptr);
  }

  bool initialised_ = false;
};

}  // namespace

std::unique_ptr<platform::AccessibilityAccess> make_atspi_accessibility() { return std::make_unique<AtspiAccess>(); }

}  // namespace corvane::app::linux_desktop
