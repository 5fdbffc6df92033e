// Reads the application's status menu over D-Bus as a tray host would: the menu is exported
// through com.canonical.dbusmenu even when no StatusNotifier host has taken the item.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

namespace corvane::app::testing_desktop {

// Where the status item's menu is exported (the indicator library's path for our id).
inline constexpr char kMenuPath[] = "/org/ayatana/NotificationItem/corvane/Menu";

// The unique bus name of the process `pid`, or "".
inline std::string bus_name_of(GDBusConnection* bus, int pid) {
  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!names) return "";
  std::string found;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  while (found.empty() && g_variant_iter_next(iter, "&s", &name)) {
    if (name[0] != ':') continue;
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!owner) continue;
    guint32 owner_pid = 0;
    g_variant_get(owner, "(u)", &owner_pid);
    g_variant_unref(owner);
    if (static_cast<int>(owner_pid) != pid) continue;
    // The process has a second connection (the accessibility bridge's); the menu is on one.
    GVariant* probe = g_dbus_connection_call_sync(bus, name, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                                  g_variant_new_parsed("(0, -1, @as [])"), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 50, nullptr, nullptr);
    if (probe) {
      found = name;
      g_variant_unref(probe);
    }
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  return found;
}

struct MenuItem {
  int id = 0;
  std::string label;
  int toggle = -1;
  std::vector<MenuItem> children;
};

inline MenuItem read_item(GVariant* v) {
  MenuItem item;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(v, "(i@a{sv}@av)", &item.id, &props, &children);
  // An entry without a label (a separator) reads as "---".
  const gchar* label = nullptr;
  item.label = g_variant_lookup(props, "label", "&s", &label) ? label : "---";
  gint32 toggle = -1;
  if (g_variant_lookup(props, "toggle-state", "i", &toggle)) item.toggle = toggle;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* inner = g_variant_get_variant(boxed);
    item.children.push_back(read_item(inner));
    g_variant_unref(inner);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return item;
}

inline MenuItem layout(GDBusConnection* bus, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                            g_variant_new_parsed("(0, -1, ['label', 'toggle-state'])"), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!r) return {};
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &root);
  MenuItem item = read_item(root);
  g_variant_unref(root);
  g_variant_unref(r);
  return item;
}

// Clicks the menu item `id` as a tray host does; answers whether the application took it.
inline bool click_menu_item(GDBusConnection* bus, const std::string& name, int id) {
  GVariant* clicked = g_dbus_connection_call_sync(bus, name.c_str(), kMenuPath, "com.canonical.dbusmenu", "Event",
                                                  g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!clicked) return false;
  g_variant_unref(clicked);
  return true;
}

}  // namespace corvane::app::testing_desktop
