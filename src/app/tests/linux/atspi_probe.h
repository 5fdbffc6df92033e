// Drives another process's windows as an assistive technology would: finds its objects on the
// accessibility bus by role, name and text, presses buttons and fills text fields. The
// workbench page's elements reach the bus through WebKit's own accessibility tree.
#pragma once

#include <atspi/atspi.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane/app/linux/gobject_ref.h"
#include "main_loop.h"

namespace corvane::app::testing_desktop {

using linux_desktop::GObjectRef;
using Accessible = GObjectRef<AtspiAccessible>;

// A string the library handed over, freed; "" for none.
inline std::string taken(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

inline std::string role_of(AtspiAccessible* a) { return taken(atspi_accessible_get_role_name(a, nullptr)); }
inline std::string name_of(AtspiAccessible* a) { return taken(atspi_accessible_get_name(a, nullptr)); }

// The object's whole text, or "" when it has none.
inline std::string text_of(AtspiAccessible* a) {
  GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a));
  return text ? taken(atspi_text_get_text(text.get(), 0, -1, nullptr)) : "";
}

inline bool has_state(AtspiAccessible* a, AtspiStateType state) {
  GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.get(), state);
}

// The first object under `root` (itself included), depth first, for which `match` holds.
inline Accessible find_accessible(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match,
                                  int depth = 0) {
  if (!root || depth > 64) return nullptr;
  if (match(root)) return Accessible(static_cast<AtspiAccessible*>(g_object_ref(root)));
  const int n = atspi_accessible_get_child_count(root, nullptr);
  for (int i = 0; i < n; ++i) {
    Accessible child(atspi_accessible_get_child_at_index(root, i, nullptr));
    if (Accessible found = find_accessible(child.get(), match, depth + 1)) return found;
  }
  return nullptr;
}

// The application object of process `pid`, read fresh each time: pages re-render.
inline Accessible application_of(int pid) {
  Accessible desktop(atspi_get_desktop(0));
  const int n = atspi_accessible_get_child_count(desktop.get(), nullptr);
  for (int i = 0; i < n; ++i) {
    Accessible app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
    if (app && atspi_accessible_get_process_id(app.get(), nullptr) == guint(pid)) {
      atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
      return app;
    }
  }
  return nullptr;
}

// Polls until an object of process `pid` matches; nothing after `limit`.
inline Accessible wait_for_accessible(int pid, const std::function<bool(AtspiAccessible*)>& match,
                                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Accessible app = application_of(pid))
      if (Accessible found = find_accessible(app.get(), match)) return found;
    if (std::chrono::steady_clock::now() > end) return nullptr;
    g_usleep(100 * 1000);
  }
}

// Where the object is on the screen (X coordinates, top-left origin); all zero when it has no place.
struct ScreenBox {
  int x = 0, y = 0, width = 0, height = 0;
  bool holds(const ScreenBox& inner) const {
    return inner.x >= x && inner.y >= y && inner.x + inner.width <= x + width && inner.y + inner.height <= y + height;
  }
};
inline ScreenBox box_of(AtspiAccessible* a) {
  GObjectRef<AtspiComponent> component(a ? atspi_accessible_get_component_iface(a) : nullptr);
  if (!component) return {};
  AtspiRect* r = atspi_component_get_extents(component.get(), ATSPI_COORD_TYPE_SCREEN, nullptr);
  if (!r) return {};
  const ScreenBox box{r->x, r->y, r->width, r->height};
  g_free(r);
  return box;
}

// The top-level window that holds `a`: its ancestor just below the application.
inline Accessible window_holding(AtspiAccessible* a) {
  if (!a) return nullptr;
  Accessible current(static_cast<AtspiAccessible*>(g_object_ref(a)));
  for (int depth = 0; depth < 64; ++depth) {
    Accessible parent(atspi_accessible_get_parent(current.get(), nullptr));
    if (!parent) return nullptr;
    if (role_of(parent.get()) == "application") return current;
    current = std::move(parent);
  }
  return nullptr;
}

// A label on the screen whose name and text are both `text`, as a screen reader reads it.
inline std::function<bool(AtspiAccessible*)> showing_label(const std::string& text) {
  return [text](AtspiAccessible* a) {
    return role_of(a) == "label" && name_of(a) == text && text_of(a) == text && has_state(a, ATSPI_STATE_SHOWING);
  };
}

inline std::function<bool(AtspiAccessible*)> button_named(const std::string& name) {
  return [name](AtspiAccessible* a) { return role_of(a) == "push button" && name_of(a) == name; };
}

inline std::function<bool(AtspiAccessible*)> role_with_text(const std::string& role, const std::string& text) {
  return [role, text](AtspiAccessible* a) { return role_of(a) == role && text_of(a) == text; };
}

// Runs the object's first action (a button's press, a link's click); answers whether it ran.
inline bool press(AtspiAccessible* a) {
  GObjectRef<AtspiAction> action(a ? atspi_accessible_get_action_iface(a) : nullptr);
  return action && atspi_action_do_action(action.get(), 0, nullptr);
}

inline bool set_text(AtspiAccessible* a, const std::string& text) {
  GObjectRef<AtspiEditableText> editable(a ? atspi_accessible_get_editable_text_iface(a) : nullptr);
  return editable && atspi_editable_text_set_text_contents(editable.get(), text.c_str(), nullptr);
}

// ---------------------------------------------------------------------------------------------
// Objects reached with plain D-Bus calls on the accessibility bus, never through libatspi.
// libatspi asks every application it first meets for its whole tree in one reply
// (org.a11y.atspi.Cache.GetItems). The workbench page's process serves that reply on its
// accessibility thread while the page's main thread may be changing the tree, and WebKitGTK 2.50
// then crashes now and then. A walk through libatspi from the application's window into the page
// is such a first meeting, so the application's own windows and page are looked up here, one
// object at a time, and the collections of the toolkits answer the targeted questions.

// An object as its owner's bus name and its path.
struct BusObject {
  std::string bus, path;
  explicit operator bool() const { return !bus.empty() && !path.empty() && path != "/org/a11y/atspi/null"; }
};
using ObjectMatch = std::function<bool(const BusObject&)>;

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

// The accessibility bus's address, as the session's bus launcher gives it; "" without one.
inline std::string accessibility_bus_address() {
  if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set && *set) return set;
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!session) return "";
  GVariant* reply =
      g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  g_object_unref(session);
  if (!reply) return "";
  const gchar* a = nullptr;
  g_variant_get(reply, "(&s)", &a);
  std::string address = a;
  g_variant_unref(reply);
  return address;
}

inline GDBusConnection* connect_to_accessibility_bus() {
  const std::string address = accessibility_bus_address();
  if (address.empty()) return nullptr;
  return g_dbus_connection_new_for_address_sync(address.c_str(),
                                                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                nullptr, nullptr, nullptr);
}

// The accessibility bus, one connection for the process.
inline GDBusConnection* accessibility_bus() {
  static GDBusConnection* bus = connect_to_accessibility_bus();
  return bus;
}

// One method call on `o`; nothing when it fails (the object went, or has no such interface).
inline VariantRef bus_call(const BusObject& o, const char* interface, const char* method, GVariant* args,
                           const char* reply_type) {
  GDBusConnection* bus = accessibility_bus();
  if (!bus || !o) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return nullptr;
  }
  return VariantRef(g_dbus_connection_call_sync(bus, o.bus.c_str(), o.path.c_str(), interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                                nullptr));
}

inline std::vector<BusObject> references_in(GVariant* array) {
  std::vector<BusObject> out;
  GVariantIter it;
  g_variant_iter_init(&it, array);
  const gchar *bus = nullptr, *path = nullptr;
  while (g_variant_iter_next(&it, "(&s&o)", &bus, &path)) out.push_back({bus, path});
  return out;
}

// The children of `o`. GTK 3 leaves an embedded document (the web view's socket) out of its
// list of children but gives it by index, so an empty list is checked against the count.
inline std::vector<BusObject> children_of(const BusObject& o) {
  if (auto reply = bus_call(o, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))")) {
    VariantRef array(g_variant_get_child_value(reply.get(), 0));
    if (g_variant_n_children(array.get()) > 0) return references_in(array.get());
  }
  auto count = bus_call(o, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.a11y.atspi.Accessible", "ChildCount"), "(v)");
  if (!count) return {};
  VariantRef value(g_variant_get_child_value(count.get(), 0));
  VariantRef inner(g_variant_get_variant(value.get()));
  const int n = g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_INT32) ? g_variant_get_int32(inner.get()) : 0;
  std::vector<BusObject> out;
  for (int i = 0; i < n; ++i) {
    auto child = bus_call(o, "org.a11y.atspi.Accessible", "GetChildAtIndex", g_variant_new("(i)", i), "((so))");
    if (!child) continue;
    const gchar *bus = nullptr, *path = nullptr;
    g_variant_get(child.get(), "((&s&o))", &bus, &path);
    out.push_back({bus, path});
  }
  return out;
}

inline std::string role_of(const BusObject& o) {
  auto reply = bus_call(o, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)");
  if (!reply) return "";
  guint role = 0;
  g_variant_get(reply.get(), "(u)", &role);
  return taken(atspi_role_get_name(AtspiRole(role)));
}

inline std::string name_of(const BusObject& o) {
  auto reply = bus_call(o, "org.freedesktop.DBus.Properties", "Get",
                        g_variant_new("(ss)", "org.a11y.atspi.Accessible", "Name"), "(v)");
  if (!reply) return "";
  GVariant* inner = nullptr;
  g_variant_get(reply.get(), "(v)", &inner);
  std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ? g_variant_get_string(inner, nullptr) : "";
  g_variant_unref(inner);
  return out;
}

// Whether `o` implements the interface, e.g. "org.a11y.atspi.Text" (GTK complains of calls to one
// it lacks).
inline bool implements(const BusObject& o, const std::string& interface) {
  auto reply = bus_call(o, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr, "(as)");
  if (!reply) return false;
  GVariantIter* it = nullptr;
  g_variant_get(reply.get(), "(as)", &it);
  bool found = false;
  const gchar* name = nullptr;
  while (g_variant_iter_next(it, "&s", &name)) found = found || interface == name;
  g_variant_iter_free(it);
  return found;
}

inline std::string text_of(const BusObject& o) {
  if (!implements(o, "org.a11y.atspi.Text")) return "";
  auto reply = bus_call(o, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", 0, -1), "(s)");
  if (!reply) return "";
  const gchar* text = nullptr;
  g_variant_get(reply.get(), "(&s)", &text);
  return text;
}

inline bool has_state(const BusObject& o, AtspiStateType state) {
  auto reply = bus_call(o, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
  if (!reply) return false;
  VariantRef words(g_variant_get_child_value(reply.get(), 0));
  const std::size_t word = std::size_t(state) / 32;
  if (word >= g_variant_n_children(words.get())) return false;
  guint32 bits = 0;
  g_variant_get_child(words.get(), word, "u", &bits);
  return (bits >> (unsigned(state) % 32)) & 1u;
}

inline bool press(const BusObject& o) {
  auto reply = bus_call(o, "org.a11y.atspi.Action", "DoAction", g_variant_new("(i)", 0), "(b)");
  gboolean done = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &done);
  return done;
}

inline bool set_text(const BusObject& o, const std::string& text) {
  auto reply = bus_call(o, "org.a11y.atspi.EditableText", "SetTextContents", g_variant_new("(s)", text.c_str()), "(b)");
  gboolean done = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &done);
  return done;
}

// The objects under `root` (itself left out) in the given states and, when `role` is not
// ATSPI_ROLE_INVALID, of that role, in document order: one question the toolkit answers from its
// own tree. Nothing when `root` has no collection (GTK 4 and Qt 5 have none; GTK 3, Chromium and
// WebKit do); a collection ends at an embedded document, which answers for itself.
inline std::optional<std::vector<BusObject>> collection_matches(const BusObject& root,
                                                                std::vector<AtspiStateType> states,
                                                                AtspiRole role = ATSPI_ROLE_INVALID, int count = 0) {
  GVariantBuilder state_bits, attributes, roles, interfaces;
  g_variant_builder_init(&state_bits, G_VARIANT_TYPE("ai"));
  gint32 words[2] = {0, 0};
  for (AtspiStateType s : states) words[s / 32] |= gint32(1u << (s % 32));
  for (gint32 w : words) g_variant_builder_add(&state_bits, "i", w);
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
  gint32 role_words[4] = {0, 0, 0, 0};
  if (role != ATSPI_ROLE_INVALID) role_words[role / 32] |= gint32(1u << (role % 32));
  for (gint32 w : role_words) g_variant_builder_add(&roles, "i", w);
  g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
  GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &state_bits,
                                 states.empty() ? ATSPI_Collection_MATCH_NONE : ATSPI_Collection_MATCH_ALL, &attributes,
                                 ATSPI_Collection_MATCH_NONE, &roles,
                                 role == ATSPI_ROLE_INVALID ? ATSPI_Collection_MATCH_NONE : ATSPI_Collection_MATCH_ANY,
                                 &interfaces, ATSPI_Collection_MATCH_NONE, FALSE);
  auto reply = bus_call(
      root, "org.a11y.atspi.Collection", "GetMatches",
      g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule, guint(ATSPI_Collection_SORT_ORDER_CANONICAL), count, TRUE),
      "(a(so))");
  if (!reply) return std::nullopt;
  VariantRef array(g_variant_get_child_value(reply.get(), 0));
  return references_in(array.get());
}

// The application objects of process `pid` on the bus (a toolkit may register more than one).
inline std::vector<BusObject> applications_of(int pid) {
  std::vector<BusObject> found;
  GDBusConnection* bus = accessibility_bus();
  if (!bus) return found;
  for (const BusObject& app : children_of({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", app.bus.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (!reply) continue;
    guint owner = 0;
    g_variant_get(reply, "(u)", &owner);
    g_variant_unref(reply);
    if (int(owner) == pid) found.push_back(app);
  }
  return found;
}

// The first object under `root` (itself included), depth first, for which `match` holds. An
// embedded document (the workbench page: another process's objects under the window's socket)
// is walked like the rest, one object at a time.
inline BusObject find_object(const BusObject& root, const ObjectMatch& match, int depth = 0) {
  if (!root || depth > 64) return {};
  if (match(root)) return root;
  for (const BusObject& child : children_of(root))
    if (BusObject found = find_object(child, match, depth + 1)) return found;
  return {};
}

// The whole accessible tree of the process that owns `bus` at once, as a screen reader's library
// asks for it the first time it meets an application: answers whether a reply came.
inline bool read_whole_tree(const std::string& bus) {
  GDBusConnection* connection = accessibility_bus();
  if (!connection) return false;
  GVariant* reply =
      g_dbus_connection_call_sync(connection, bus.c_str(), "/org/a11y/atspi/cache", "org.a11y.atspi.Cache", "GetItems",
                                  nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

// Every text of the objects under `root`, and the whole tree of each other process met under
// it (the page's, under the workbench window's socket) asked for first, as a screen reader does.
// `whole_trees` counts the trees that answered.
inline std::multiset<std::string> read_every_text(const BusObject& root, int* whole_trees = nullptr) {
  std::multiset<std::string> texts;
  std::set<std::string> buses{root.bus};
  find_object(root, [&](const BusObject& o) {
    if (o && buses.insert(o.bus).second && read_whole_tree(o.bus) && whole_trees) ++*whole_trees;
    texts.insert(text_of(o));
    return false;
  });
  return texts;
}

// The first object of process `pid` for which `match` holds, looked for once.
inline BusObject find_in_process(int pid, const ObjectMatch& match) {
  for (const BusObject& app : applications_of(pid))
    if (BusObject found = find_object(app, match)) return found;
  return {};
}

// Polls until an object of process `pid` matches, the GLib loop running in between; nothing
// after `limit`.
inline BusObject wait_for_object(int pid, const ObjectMatch& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (BusObject found = find_in_process(pid, match)) return found;
    if (std::chrono::steady_clock::now() > end) return {};
    pump_for(std::chrono::milliseconds(100));
  }
}

inline ObjectMatch object_button(const std::string& name) {
  return [name](const BusObject& o) { return role_of(o) == "push button" && name_of(o) == name; };
}
inline ObjectMatch object_with_text(const std::string& role, const std::string& text) {
  return [role, text](const BusObject& o) { return role_of(o) == role && text_of(o) == text; };
}

// A label on the screen whose name and text are both `text`, as a screen reader reads it.
inline ObjectMatch object_showing_label(const std::string& text) {
  return [text](const BusObject& o) {
    return role_of(o) == "label" && name_of(o) == text && text_of(o) == text && has_state(o, ATSPI_STATE_SHOWING);
  };
}

// Where the object is on the screen; all zero when it has no place.
inline ScreenBox box_of(const BusObject& o) {
  auto reply = bus_call(o, "org.a11y.atspi.Component", "GetExtents",
                        g_variant_new("(u)", guint(ATSPI_COORD_TYPE_SCREEN)), "((iiii))");
  ScreenBox box;
  if (reply) g_variant_get(reply.get(), "((iiii))", &box.x, &box.y, &box.width, &box.height);
  return box;
}

inline bool grab_focus(const BusObject& o) {
  auto reply = bus_call(o, "org.a11y.atspi.Component", "GrabFocus", nullptr, "(b)");
  gboolean done = FALSE;
  if (reply) g_variant_get(reply.get(), "(b)", &done);
  return done;
}

// An object and the top-level window of its application that holds it.
struct ObjectInWindow {
  BusObject window, object;
};

// Polls until an object of process `pid` matches, window by window; nothing after `limit`.
inline ObjectInWindow wait_for_object_in_window(int pid, const ObjectMatch& match,
                                                std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const BusObject& app : applications_of(pid))
      for (const BusObject& window : children_of(app))
        if (BusObject found = find_object(window, match)) return {window, found};
    if (std::chrono::steady_clock::now() > end) return {};
    pump_for(std::chrono::milliseconds(100));
  }
}

// The focused editable object of process `pid`, asked of each of its windows' collections as
// the application's delivery asks, instead of a walk through every menu item; nothing after
// `limit`.
inline BusObject wait_for_focused_field(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (const BusObject& app : applications_of(pid))
      for (const BusObject& window : children_of(app)) {
        const auto focused = [](const BusObject& o) {
          return has_state(o, ATSPI_STATE_FOCUSED) && has_state(o, ATSPI_STATE_EDITABLE);
        };
        if (const auto found =
                collection_matches(window, {ATSPI_STATE_FOCUSED, ATSPI_STATE_EDITABLE}, ATSPI_ROLE_INVALID, 1)) {
          if (!found->empty()) return found->front();
        } else if (BusObject walked = find_object(window, focused)) {
          return walked;
        }
      }
    if (std::chrono::steady_clock::now() > end) return {};
    pump_for(std::chrono::milliseconds(100));
  }
}

// The windows of process `pid` on the bus with their role, name and the states that decide
// focus, and what their collections say is focused: read when a focused field is missed.
inline std::string describe_windows(int pid) {
  std::string out;
  const auto apps = applications_of(pid);
  if (apps.empty()) return "  (the process has no application on the bus)\n";
  for (const BusObject& app : apps)
    for (const BusObject& window : children_of(app)) {
      out += "  " + role_of(window) + " \"" + name_of(window) + "\"";
      for (auto [state, word] : {std::pair{ATSPI_STATE_ACTIVE, "active"},
                                 {ATSPI_STATE_SHOWING, "showing"},
                                 {ATSPI_STATE_FOCUSED, "focused"}})
        if (has_state(window, state)) out += std::string(" ") + word;
      if (const auto focused = collection_matches(window, {ATSPI_STATE_FOCUSED}, ATSPI_ROLE_INVALID, 1);
          focused && !focused->empty())
        out += "; focused: " + role_of(focused->front()) +
               (has_state(focused->front(), ATSPI_STATE_EDITABLE) ? " (editable)" : "");
      out += "\n";
    }
  return out;
}

// The application's reports of its page process ending, read from its standard error. The
// application loads the page again after a crash; a wait for the page rides out that one reload,
// and a second crash in the same test fails it, naming the crashes.
class PageCrashes {
 public:
  explicit PageCrashes(std::filesystem::path log) : log_(std::move(log)) {}

  // The report lines so far.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("CorvaneApp: the workbench page ")) out.push_back(line);
    return out;
  }

  // Whether a wait may go on: true while at most one crash came; a new one restarts `deadline`
  // from now (the page loads again from the start). A second crash is a test failure.
  bool ride_out(std::chrono::steady_clock::time_point& deadline, std::chrono::milliseconds limit) {
    const auto now = reports();
    if (now.size() == seen_) return true;
    seen_ = now.size();
    if (seen_ >= 2) {
      std::string said;
      for (const auto& l : now) said += "\n  " + l;
      ADD_FAILURE() << "the workbench page crashed " << seen_ << " times in this test:" << said;
      failed_ = true;
      return false;
    }
    deadline = std::chrono::steady_clock::now() + limit;
    return true;
  }
  bool failed() const { return failed_; }

 private:
  std::filesystem::path log_;
  std::size_t seen_ = 0;
  bool failed_ = false;
};

// wait_for_object for an object of the workbench page: a crash of the page's process (the
// application reports it and loads the page again) gives the wait its time again, once per test.
inline BusObject wait_for_page_object(int pid, const ObjectMatch& match, PageCrashes& crashes,
                                      std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (crashes.failed()) return {};
    if (BusObject found = find_in_process(pid, match)) return found;
    if (!crashes.ride_out(deadline, limit)) return {};
    if (std::chrono::steady_clock::now() > deadline) return {};
    pump_for(std::chrono::milliseconds(100));
  }
}

// The process that owns bus name `name` on the accessibility bus, or -1.
inline int owner_pid(const std::string& name) {
  GDBusConnection* bus = accessibility_bus();
  if (!bus) return -1;
  VariantRef reply(g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
  if (!reply) return -1;
  guint pid = 0;
  g_variant_get(reply.get(), "(u)", &pid);
  return int(pid);
}

// Every request for an application's whole tree (Cache.GetItems) made on the accessibility bus
// while this lives, as (asker, asked) bus names, seen as a bus monitor sees them.
class TreeRequestWatch {
 public:
  TreeRequestWatch() {
    monitor_ = connect_to_accessibility_bus();
    if (!monitor_) return;
    filter_ = g_dbus_connection_add_filter(monitor_, &TreeRequestWatch::on_message, this, nullptr);
    const gchar* rules[] = {"type='method_call',interface='org.a11y.atspi.Cache',member='GetItems'", nullptr};
    VariantRef reply(g_dbus_connection_call_sync(
        monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
        g_variant_new("(^asu)", rules, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
    ok_ = reply != nullptr;
  }
  ~TreeRequestWatch() {
    if (!monitor_) return;
    g_dbus_connection_remove_filter(monitor_, filter_);
    g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
    g_object_unref(monitor_);
  }
  TreeRequestWatch(const TreeRequestWatch&) = delete;
  TreeRequestWatch& operator=(const TreeRequestWatch&) = delete;

  bool ok() const { return ok_; }
  std::vector<std::pair<std::string, std::string>> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The requests process `asker` made of a WebKit page process still running, each as "asker ->
  // asked"; names are resolved now, so those of processes gone meanwhile are not counted.
  std::vector<std::string> asked_of_pages_by(int asker) const {
    std::vector<std::string> found;
    for (const auto& [from, to] : requests()) {
      if (owner_pid(from) != asker) continue;
      const int asked = owner_pid(to);
      std::ifstream comm("/proc/" + std::to_string(asked) + "/comm");
      std::string name;
      if (asked > 0 && std::getline(comm, name) && name == "WebKitWebProces") found.push_back(from + " -> " + to);
    }
    return found;
  }

 private:
  // Runs on GDBus's worker thread: records and drops, calling nothing on any bus.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer self) {
    auto* watch = static_cast<TreeRequestWatch*>(self);
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_member(message), "GetItems") == 0) {
      const gchar* from = g_dbus_message_get_sender(message);
      const gchar* to = g_dbus_message_get_destination(message);
      std::lock_guard<std::mutex> lock(watch->mutex_);
      watch->requests_.emplace_back(from ? from : "", to ? to : "");
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }

  GDBusConnection* monitor_ = nullptr;
  guint filter_ = 0;
  bool ok_ = false;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> requests_;
};

}  // namespace corvane::app::testing_desktop
