// CorvaneApp: the Linux desktop layer wired to the application's classes.
#include <dlfcn.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

#include "corvane/app/core_bridge.h"
#include "corvane/app/install_paths.h"
#include "corvane/app/linux/glib_dispatch.h"
#include "corvane_core.h"

namespace {

using namespace corvane::app;

std::string shown(const std::optional<std::filesystem::path>& p) { return p ? p->string() : "-"; }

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
  return 0;
}

gboolean quit_on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--print-paths") == 0) return print_paths();
  // Writing to a helper or worker that has gone must fail with EPIPE, not end the application.
  std::signal(SIGPIPE, SIG_IGN);
  gtk_init(&argc, &argv);
  auto dispatch = linux_desktop::make_glib_dispatch();

  // Lives for the whole process and is never destroyed: quitting leaves the engine as it is.
  const auto exe = self_executable();
  static auto* bridge = new CoreBridge(CoreApi::real(), {}, exe ? private_frameworks_dir(*exe) : std::nullopt);
  (void)bridge;

  g_unix_signal_add(SIGTERM, quit_on_signal, nullptr);
  g_unix_signal_add(SIGINT, quit_on_signal, nullptr);
  gtk_main();
  return 0;
}
