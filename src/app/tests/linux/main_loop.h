// The GTK main loop of the desktop tests and benchmarks: pumped until a condition holds or a
// time passes, and its toplevel windows as they are now.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

namespace corvane::app::testing_desktop {

inline bool desktop_session() { return std::getenv("CORVANE_DESKTOP_SESSION") != nullptr; }

// Runs the GLib default context until `done` or `limit` passed; answers `done()`. The loop
// waits in poll as the application's own does, so a page message or a task posted from another
// thread is handled the moment it comes (sleeping between idle turns would add up to a
// millisecond to every hop); the tick re-checks conditions that change off the loop.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  struct Tick {
    guint id = g_timeout_add(
        1, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    ~Tick() { g_source_remove(id); }
  } tick;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// Every toplevel window of this process (dialogs included); GTK keeps the references.
inline std::vector<GtkWindow*> toplevels() {
  std::vector<GtkWindow*> out;
  GList* list = gtk_window_list_toplevels();
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WINDOW(l->data));
  g_list_free(list);
  return out;
}

}  // namespace corvane::app::testing_desktop
