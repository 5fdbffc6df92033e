#include "corvane/app/linux/desktop_native_actions.h"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <X11/Xlib.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::app::linux_desktop {
namespace {

// The sound server lets us record from its default source: open a short record stream.
bool microphone_usable() {
  pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  int error = 0;
  pa_simple* s = pa_simple_new(nullptr, "Corvane", PA_STREAM_RECORD, nullptr, "permission check", &spec, nullptr,
                               nullptr, &error);
  if (!s) return false;
  pa_simple_free(s);
  return true;
}

// One call on the accessibility launcher's properties; nothing when the bus is not there.
GVariant* a11y_properties_call(const char* method, GVariant* args, const GVariantType* reply_type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_variant_unref(g_variant_ref_sink(args));
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                                method, args, reply_type, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

// org.a11y.Status.IsEnabled.
bool accessibility_enabled() {
  GVariant* reply = a11y_properties_call("Get", g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"),
                                         G_VARIANT_TYPE("(v)"));
  bool enabled = false;
  if (reply) {
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    if (inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN)) enabled = g_variant_get_boolean(inner);
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
  }
  return enabled;
}

// Turning the accessibility bus on is the one grant the desktop lets a program make itself.
void request_accessibility() {
  GVariant* reply = a11y_properties_call(
      "Set", g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr);
  if (reply) g_variant_unref(reply);  // dropped: the answer is the same either way
}

// The global key listener needs an X display with the input extension.
bool input_listening_possible() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int opcode = 0, event = 0, error = 0;
  bool ok = XQueryExtension(d, "XInputExtension", &opcode, &event, &error);
  XCloseDisplay(d);
  return ok;
}

// Starts the first installed settings program of `candidates`; answers whether one started.
bool open_first(const std::vector<std::vector<std::string>>& candidates) {
  for (const auto& argv : candidates) {
    gchar* path = g_find_program_in_path(argv[0].c_str());
    if (!path) continue;
    std::vector<gchar*> args;
    args.push_back(path);
    for (std::size_t i = 1; i < argv.size(); ++i) args.push_back(const_cast<gchar*>(argv[i].c_str()));
    args.push_back(nullptr);
    GError* error = nullptr;
    gboolean started = g_spawn_async(nullptr, args.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
    g_clear_error(&error);
    g_free(path);
    if (started) return true;
  }
  return false;
}

class DesktopNativeActions : public platform::NativeActions {
 public:
  platform::PermissionStates check_permissions() override {
    platform::PermissionStates s;
    s.mic = microphone_usable();
    s.ax = accessibility_enabled();
    s.input = input_listening_possible();
    s.sys_audio = true;
    return s;
  }

  bool open_settings(const std::string& kind) override {
    if (kind == "ax") {
      request_accessibility();
      return open_first({{"gnome-control-center", "universal-access"}, {"xfce4-accessibility-settings"}});
    }
    if (kind == "input") {
      input_listening_possible();  // the pre-flight is the request on this desktop
      return open_first({{"gnome-control-center", "keyboard"}, {"xfce4-keyboard-settings"}});
    }
    if (kind == "mic") microphone_usable();  // asks the sound server; the result is not used
    return open_first({{"gnome-control-center", "sound"}, {"pavucontrol"}});
  }

  void choose_folder(const std::string& confirm_label,
                     std::function<void(std::optional<std::string>)> done) override {
    GtkWindow* parent = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (gtk_window_is_active(GTK_WINDOW(l->data))) parent = GTK_WINDOW(l->data);
    g_list_free(tops);
    GtkWidget* dialog = gtk_file_chooser_dialog_new("选择 Obsidian 库", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                    "取消", GTK_RESPONSE_CANCEL, confirm_label.c_str(),
                                                    GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    gtk_widget_set_name(dialog, "corvane-folder-chooser");
    auto* pending = new std::function<void(std::optional<std::string>)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(data);
                       std::optional<std::string> path;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (gchar* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                           path = p;
                           g_free(p);
                         }
                       }
                       gtk_widget_destroy(GTK_WIDGET(d));
                       try {
                         (*cb)(std::move(path));
                       } catch (...) {
                         // Dropped: the page simply gets no folder.
                       }
                       delete cb;
                     }),
                     pending);
    gtk_widget_show_all(dialog);
  }
};

}  // namespace

std::unique_ptr<platform::NativeActions> make_desktop_native_actions() {
  return std::make_unique<DesktopNativeActions>();
}

}  // namespace corvane::app::linux_desktop
