// CorvaneApp: the Linux desktop layer wired to the application's classes. The process has no
// window and no taskbar entry of its own: a status item, the HUD and popover panels, and the
// workbench window once it is opened.
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "corvane/app/app_delegate.h"
#include "corvane/app/install_paths.h"
#include "corvane/app/linux/desktop_native_actions.h"
#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/ffmpeg_media_decoder.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane/app/linux/gtk_panels.h"
#include "corvane/app/linux/indicator_status_item.h"
#include "corvane/app/linux/instance_name.h"
#include "corvane/app/linux/pulse_audio_input.h"
#include "corvane/app/linux/webkit_web_view.h"
#include "corvane/app/linux/x11_input.h"
#include "corvane_core.h"
// Last: its macros (Status, None, Bool) would rename the application's own names.
#include <X11/Xlib.h>

namespace {

using namespace corvane::app;

std::string shown(const std::optional<std::filesystem::path>& p) { return p ? p->string() : "-"; }

// The session bus's name for the application, before its display's part: one instance per
// graphical session.
constexpr const char* kApplicationId = "app.corvane.Corvane";

// Where this installation's parts are, one "name: path" line each, without starting the desktop.
int print_paths() {
  const auto exe = self_executable();
  const auto private_dir = exe ? private_frameworks_dir(*exe) : std::nullopt;
  Dl_info core{};
  const bool found = dladdr(reinterpret_cast<void*>(&vc_create), &core) != 0 && core.dli_fname;
  std::printf("executable: %s\n", shown(exe).c_str());
  std::printf("core: %s\n", found ? core.dli_fname : "-");
  std::printf("private: %s\n", shown(private_dir).c_str());
  std::printf("asr: %s\n", private_dir ? (*private_dir / "asr").c_str() : "-");
  std::printf("llm_worker: %s\n", private_dir ? (*private_dir / "llm" / "corvane-llm-worker").c_str() : "-");
  std::printf("sherpa: %s\n", private_dir ? (*private_dir / "sherpa").c_str() : "-");
  std::printf("tap_helper: %s\n", shown(exe ? tap_helper_path(*exe) : std::nullopt).c_str());
  std::printf("resources: %s\n", shown(exe ? resource_dir(*exe) : std::nullopt).c_str());
  // The bus name a start on $DISPLAY claims, so a script can tell whether one runs there already.
  const char* display = std::getenv("DISPLAY");
  std::printf("instance: %s\n",
              linux_desktop::application_id_for_display(kApplicationId, display ? display : "").c_str());
  return 0;
}

enum class Instance { First, Unchecked, HandedOver };

// The first start owns the application's name on the session bus; a later one asks it to show
// its workbench and leaves before anything of its own (listener, engine, worker) starts.
Instance claim_instance(GApplication* app) {
  GError* error = nullptr;
  if (!g_application_register(app, nullptr, &error)) {
    g_printerr("CorvaneApp: cannot check for a running instance: %s\n", error->message);
    g_error_free(error);
    return Instance::Unchecked;
  }
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) {
    g_printerr("CorvaneApp: no session bus, so it cannot check for a running instance\n");
    return Instance::Unchecked;
  }
  if (!g_application_get_is_remote(app)) return Instance::First;
  g_application_activate(app);
  // The request is sent without waiting for an answer: it must leave before this process does.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  // Whoever started this one (a terminal, a script) learns why nothing else appears here.
  g_printerr("CorvaneApp: already running on this display (%s): it was asked to show its window; this start ends\n",
             g_application_get_application_id(app));
  return Instance::HandedOver;
}

// Runs `work` from a GLib callback, where nothing may be thrown: a failure is said on stderr.
template <typename Work>
void guarded(const char* what, Work work) {
  try {
    work();
  } catch (const std::exception& e) {
    g_printerr("CorvaneApp: %s: %s\n", what, e.what());
  } catch (...) {
    g_printerr("CorvaneApp: %s\n", what);
  }
}

// A logout or a kill asks the application to quit: a meeting still recording is closed on disk.
gboolean quit_on_signal(gpointer delegate) {
  guarded("quitting", [&] { (*static_cast<std::shared_ptr<CorvaneAppDelegate>*>(delegate))->quitApp(); });
  return G_SOURCE_REMOVE;
}

std::shared_ptr<CorvaneAppDelegate>* the_delegate = nullptr;

// The display went away (the session ended or the X server died): Xlib ends the process once
// this returns, so a recording meeting is closed here first.
int on_display_lost(Display*) {
  // The listener's own connection can break at the same moment on its thread: one closes the
  // meeting and ends the process, the other waits for that.
  static std::atomic<bool> closing{false};
  if (closing.exchange(true))
    for (;;) ::pause();
  if (the_delegate) guarded("closing the meeting", [] { (*the_delegate)->closeMeetingForExit(); });
  g_printerr("CorvaneApp: the connection to the X display was lost\n");
  ::_exit(1);
}

// The desktop objects and the delegate live for the whole process and are never destroyed:
// quitting leaves the engine as it is and nothing is written at exit.
struct Desktop {
  std::unique_ptr<platform::Dispatch> dispatch = linux_desktop::make_glib_dispatch();
  std::unique_ptr<platform::StatusItem> status_item = linux_desktop::make_indicator_status_item("corvane", "Corvane");
  std::unique_ptr<platform::AppShell> shell = linux_desktop::make_gtk_shell();
  std::unique_ptr<platform::GlobalInputSource> input = linux_desktop::make_x11_input_source();
  std::unique_ptr<platform::AccessibilityAccess> accessibility = linux_desktop::make_atspi_accessibility(*dispatch);
  std::unique_ptr<platform::Pasteboard> pasteboard = linux_desktop::make_gtk_pasteboard();
  std::unique_ptr<platform::Screens> screens = linux_desktop::make_gdk_screens();
  std::unique_ptr<platform::HudView> hud_view = linux_desktop::make_gtk_hud_view();
  std::unique_ptr<platform::PopoverView> popover_view = linux_desktop::make_gtk_popover_view();
  std::unique_ptr<platform::AlertView> alert_view = linux_desktop::make_gtk_alert_view();
  std::unique_ptr<platform::AudioInput> audio_input = linux_desktop::make_pulse_audio_input();
  std::unique_ptr<platform::MediaDecoder> media_decoder = linux_desktop::make_ffmpeg_media_decoder();
  std::unique_ptr<platform::NativeActions> native_actions = linux_desktop::make_desktop_native_actions();
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-paths") == 0) return print_paths();
  // Writing to a helper or worker that has gone must fail with EPIPE, not end the application.
  std::signal(SIGPIPE, SIG_IGN);
  // Keys, paste, the clipboard count and the HUD's place are X11's; in a Wayland session GTK
  // would pick Wayland, where none of them work, so it runs on XWayland. A GDK_BACKEND asking
  // for Wayland would leave no backend at all; it is put back for the programs started later.
  linux_desktop::prepare_page_process_environment();
  gdk_set_allowed_backends("x11");
  const char* asked_backend = std::getenv("GDK_BACKEND");
  const std::optional<std::string> backend = asked_backend ? std::optional<std::string>(asked_backend) : std::nullopt;
  g_unsetenv("GDK_BACKEND");
  const bool has_display = gtk_init_check(&argc, &argv);
  if (backend) g_setenv("GDK_BACKEND", backend->c_str(), TRUE);
  if (!has_display) {
    g_printerr(
        "CorvaneApp: no X display (DISPLAY is not set or cannot be opened): the hotkeys, the paste "
        "and the windows need X11, or XWayland in a Wayland session\n");
    return 1;
  }
  g_set_prgname("corvane");
  g_set_application_name("Corvane");

  // Kept for the process's life: it holds the name a second start hands over to.
  const std::string instance_id =
      linux_desktop::application_id_for_display(kApplicationId, gdk_display_get_name(gdk_display_get_default()));
  GApplication* instance = g_application_new(instance_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  if (claim_instance(instance) == Instance::HandedOver) return 0;

  auto* desktop = new Desktop;
  AppPlatform platform{*desktop->dispatch,       *desktop->status_item,
                       *desktop->shell,          *desktop->input,
                       *desktop->accessibility,  *desktop->pasteboard,
                       *desktop->screens,        *desktop->hud_view,
                       *desktop->popover_view,   *desktop->alert_view,
                       *desktop->audio_input,    *desktop->media_decoder,
                       *desktop->native_actions, linux_desktop::webkit_web_view_factory()};
  AppLocations locations;
  locations.executable = self_executable();
  if (locations.executable) {
    locations.private_dir = private_frameworks_dir(*locations.executable);
    locations.resource_dir = resource_dir(*locations.executable);
  }
  static auto* delegate = new std::shared_ptr<CorvaneAppDelegate>(CorvaneAppDelegate::create(platform, locations));
  // A second start asked for the application: its window is the way in (there may be no tray).
  g_signal_connect(instance, "activate", G_CALLBACK(+[](GApplication*, gpointer) {
                     guarded("cannot show the workbench", [] { (*delegate)->openWorkbench(); });
                   }),
                   nullptr);
  // Launching has finished once the main loop runs.
  g_idle_add(
      [](gpointer) -> gboolean {
        guarded("start-up failed", [] { (*delegate)->applicationDidFinishLaunching(); });
        return G_SOURCE_REMOVE;
      },
      nullptr);

  the_delegate = delegate;
  XSetIOErrorHandler(on_display_lost);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, quit_on_signal, delegate);
  gtk_main();
  // Background jobs end before the process does, but one deep inside the core (a meeting's
  // transcription takes minutes) must not hold the quit: its tracks stay on disk for the next
  // start. While such a job runs, the exit-time destructors would take its objects from under
  // it. When none runs they have nothing to do either (the engine is never destroyed and the
  // core wrote its files as it went), yet after use the libraries behind them (WebKit, the
  // recognisers, the speech toolkit) held a quit for half a second and more. The process ends
  // without them either way.
  if (!desktop->dispatch->shutdown_background(std::chrono::seconds(1)))
    g_printerr("CorvaneApp: quitting while the core still works; a meeting being transcribed is kept\n");
  std::fflush(nullptr);
  ::_exit(0);
}
