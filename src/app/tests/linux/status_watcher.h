// A minimal tray host for the tests: owns org.kde.StatusNotifierWatcher on the session bus,
// takes item registrations as a desktop panel does and reads the items' properties back.
#pragma once

#include <gio/gio.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::app::testing_desktop {

class StatusWatcher {
 public:
  StatusWatcher() {
    static const char kXml[] =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // No set_property handler, so the read-only properties cannot be written; `this` goes in as
    // user data, so both handlers reach this instance.
    static const GDBusInterfaceVTable vtable = {on_call, on_get_property, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name owned
    // can call the watcher at once.
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // `owned_` is set only in the name-acquired handler, which runs from the main loop, so owned()
    // stays false until the loop has run. With no name-lost handler, it never returns to false.
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<StatusWatcher*>(self)->owned_ = true; },
        nullptr, this, nullptr);
  }
  ~StatusWatcher() {
    // The name is released before the object is withdrawn, so callers stop being routed here
    // before the handlers go away.
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_object_unref(bus_);
  }
  // Copies are deleted: the D-Bus registrations hold this object's address, and each copy's
  // destructor would release the same name, object and connection.
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  bool owned() const { return owned_; }
  // (bus name, object path) of every registered item.
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

  // One property of a registered item, as a host reads it; nullptr when unreadable.
  GVariant* item_property(const std::pair<std::string, std::string>& item, const char* name) const {
    // A standard Properties.Get with a 2000 ms timeout. A missing item, a timeout or a reply other
    // than `(v)` yields null, and the error is not kept.
    GVariant* r =
        g_dbus_connection_call_sync(bus_, item.first.c_str(), item.second.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* value = nullptr;
    // Unpacking `(v)` gives a new reference to the inner value, which the caller owns and must
    // unref, as item_string does.
    g_variant_get(r, "(v)", &value);
    g_variant_unref(r);
    return value;
  }
  std::string item_string(const std::pair<std::string, std::string>& item, const char* name) const {
    GVariant* v = item_property(item, name);
    // An unreadable property and an empty string both come back as "", and so do non-string types.
    if (!v) return "";
    std::string out =
        g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
            ? g_variant_get_string(v, nullptr)
            : "";
    g_variant_unref(v);
    return out;
  }

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<StatusWatcher*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      // `&s` borrows the string from `params`; emplace_back copies it into the vector before the
      // call ends.
      g_variant_get(params, "(&s)", &service);
      // An item names its object path (our sender is the bus name) or a bus name (path fixed).
      if (service[0] == '/')
        self->items_.emplace_back(sender, service);
      else
        self->items_.emplace_back(service, "/StatusNotifierItem");
    }
    // Every method, RegisterStatusNotifierHost included, gets an empty reply; host registrations
    // are not recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer data) {
    auto* self = static_cast<StatusWatcher*>(data);
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    // Any other property name is answered as RegisteredStatusNotifierItems. Each entry is the bus
    // name joined to the path, e.g. (":1.42", "/StatusNotifierItem") becomes
    // ":1.42/StatusNotifierItem".
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& [bus, path] : self->items_) g_variant_builder_add(&b, "s", (bus + path).c_str());
    return g_variant_builder_end(&b);
  }

  GDBusConnection* bus_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  // Items are appended in registration order and never removed, so an item that registers twice is
  // listed twice.
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace corvane::app::testing_desktop
