#include "corvane/app/linux/desktop_native_actions.h"
#include "corvane/app/dictation/dictation_notices.h"
#include "corvane/app/linux/gobject_ref.h"
#include "corvane/app/linux/outside_destroy.h"
#include "corvane/app/linux/pulse_audio_input.h"
#include "corvane/app/linux/webkit_web_view.h"

#include <X11/Xlib.h>
#include <X11/extensions/record.h>
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace corvane::app::linux_desktop {
namespace {

// Whether the microphone a dictation records from starts, by the capture's own choice of source
// (an output's monitor is none), or what a dictation would say instead. A brief recording: the
// sound server may refuse one.
std::optional<std::string> microphone_problem() {
  const std::unique_ptr<platform::AudioInput> input = make_pulse_audio_input();
  if (auto format = input->device_format(""); !format) return microphone_start_notice(format.error().message);
  const Result<void> started = input->start([](std::span<const float>) {});
  input->stop();
  if (started) return std::nullopt;
  return microphone_start_notice(started.error().message);
}

struct VariantUnref {
  void operator()(GVariant* v) const {
    if (v) g_variant_unref(v);
  }
};
using VariantRef = std::unique_ptr<GVariant, VariantUnref>;

constexpr int kBusTimeoutMs = 2000;

// One call to the accessibility launcher on the session bus; nothing when it does not answer.
VariantRef a11y_launcher_call(const char* interface, const char* method, GVariant* args,
                              const GVariantType* reply_type) {
  if (args) g_variant_ref_sink(args);
  VariantRef keep_args(args);
  GObjectRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus) return nullptr;
  return VariantRef(g_dbus_connection_call_sync(bus.get(), "org.a11y.Bus", "/org/a11y/bus", interface, method, args,
                                                reply_type, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr));
}

// org.a11y.Status.IsEnabled: the desktop's accessibility switch, which Chromium reads at start-up.
bool accessibility_switch_on() {
  VariantRef reply = a11y_launcher_call("org.freedesktop.DBus.Properties", "Get",
                                        g_variant_new("(ss)", "org.a11y.Status", "IsEnabled"), G_VARIANT_TYPE("(v)"));
  if (!reply) return false;
  VariantRef inner;
  {
    GVariant* v = nullptr;
    g_variant_get(reply.get(), "(v)", &v);
    inner.reset(v);
  }
  return inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(inner.get());
}

// Turns the switch on; programs started afterwards join the accessibility bus.
void turn_accessibility_switch_on() {
  // Dropped: whether it took is what the next check reads.
  (void)a11y_launcher_call("org.freedesktop.DBus.Properties", "Set",
                           g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
                           nullptr);
}

// Where the accessibility bus is, found as the AT-SPI library finds it.
std::optional<std::string> accessibility_bus_address() {
  if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given && *given) return std::string(given);
  VariantRef reply = a11y_launcher_call("org.a11y.Bus", "GetAddress", nullptr, G_VARIANT_TYPE("(s)"));
  if (!reply) return std::nullopt;
  const gchar* address = nullptr;
  g_variant_get(reply.get(), "(&s)", &address);
  if (!address || !*address) return std::nullopt;
  return std::string(address);
}

// Text delivery and selection reading go through the registry on the accessibility bus; the
// switch above is not needed for them, so it is not what this state reads.
bool accessibility_registry_answers() {
  const std::optional<std::string> address = accessibility_bus_address();
  if (!address) return false;
  GObjectRef<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr));
  if (!bus) return false;
  VariantRef pong(g_dbus_connection_call_sync(bus.get(), "org.a11y.atspi.Registry", "/org/a11y/atspi/registry",
                                              "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr));
  g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  return pong != nullptr;
}

// The global key listener records the display's key events through the RECORD extension.
bool key_recording_answers() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  int major = 0, minor = 0;
  const bool ok = XRecordQueryVersion(d, &major, &minor);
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
    char** environment = environment_for_other_programs();
    gboolean started =
        g_spawn_async(nullptr, args.data(), environment, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error);
    g_strfreev(environment);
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
    const std::optional<std::string> mic_problem = microphone_problem();
    s.mic = !mic_problem;
    s.mic_problem = mic_problem.value_or("");
    s.ax = accessibility_registry_answers();
    s.ax_switch = accessibility_switch_on();
    s.input = key_recording_answers();
    s.sys_audio = true;
    return s;
  }

  bool open_settings(const std::string& kind) override {
    if (kind == "ax") {
      turn_accessibility_switch_on();
      return open_first({{"gnome-control-center", "universal-access"}, {"xfce4-accessibility-settings"}});
    }
    if (kind == "input") {
      return open_first({{"gnome-control-center", "keyboard"}, {"xfce4-keyboard-settings"}});
    }
    if (kind == "mic") (void)microphone_problem();  // asks the sound server; the result is not used
    return open_first({{"gnome-control-center", "sound"}, {"pavucontrol"}});
  }

  void choose_folder(const std::string& confirm_label, std::function<void(std::optional<std::string>)> done) override {
    GtkWindow* parent = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (gtk_window_is_active(GTK_WINDOW(l->data))) parent = GTK_WINDOW(l->data);
    g_list_free(tops);
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new("选择 Obsidian 库", parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
                                    GTK_RESPONSE_CANCEL, confirm_label.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    // On a folder rather than the recent list, as the import's chooser opens (a path typed into
    // the recent list rebuilds the location field under the keys).
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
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
    // Destroyed from outside, it answers as cancelled.
    let_go_when_destroyed_from_outside(dialog,
                                       [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
    gtk_widget_show_all(dialog);
  }
};

}  // namespace

std::unique_ptr<platform::NativeActions> make_desktop_native_actions() {
  return std::make_unique<DesktopNativeActions>();
}

}  // namespace corvane::app::linux_desktop
