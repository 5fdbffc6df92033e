// GTK 3 views of the HUD, the translation popover and the consent alert, and the GDK
// monitors as screens. Create after gtk_init, on the main thread.
#pragma once

#include <memory>

#include "corvane/app/platform/panel_views.h"
#include "corvane/app/platform/screens.h"

namespace corvane::app::linux_desktop {

// GDK monitors with y flipped (origin at the bottom left of the desktop).
std::unique_ptr<platform::Screens> make_gdk_screens();
// A click-through, focus-less capsule kept above other windows.
std::unique_ptr<platform::HudView> make_gtk_hud_view();
// A focus-less floating panel with a selectable label and three buttons.
std::unique_ptr<platform::PopoverView> make_gtk_popover_view();
// A modal informational message dialog.
std::unique_ptr<platform::AlertView> make_gtk_alert_view();

}  // namespace corvane::app::linux_desktop
