// The status item on the Linux desktop: a StatusNotifierItem (libayatana-appindicator3) with
// a GTK menu, and the GTK side of the application shell. Create after gtk_init, main thread.
#pragma once

#include <memory>
#include <string>

#include "corvane/app/platform/app_shell.h"
#include "corvane/app/platform/status_item.h"

namespace corvane::app::linux_desktop {

// An indicator registered as `id`. When no status-notifier host has taken it a few seconds
// after creation (or the host goes away), it says so once on standard error; the application
// keeps running either way.
std::unique_ptr<platform::StatusItem> make_indicator_status_item(const std::string& id, const std::string& title);

// For tests: the AppIndicator* and the GtkMenu* behind an item this factory made.
void* indicator_of(platform::StatusItem& item);
void* indicator_menu_of(platform::StatusItem& item);

// A GTK file chooser and gtk_main_quit.
std::unique_ptr<platform::AppShell> make_gtk_shell();

}  // namespace corvane::app::linux_desktop
