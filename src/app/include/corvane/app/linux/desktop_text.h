// Text delivery on the Linux desktop: AT-SPI 2 for the focused element, the X CLIPBOARD
// selection through GTK with XFixes as its change counter, XTest for the paste keystroke.
#pragma once

#include <chrono>
#include <memory>

#include "corvane/app/platform/accessibility.h"
#include "corvane/app/platform/dispatch.h"
#include "corvane/app/platform/pasteboard.h"

namespace corvane::app::linux_desktop {

// AT-SPI 2 on the accessibility bus of the session; this process's own windows are skipped by
// the element a delivery writes to. Focus notes answer through `dispatch`, which must outlive
// the access, within `note_bound`.
std::unique_ptr<platform::AccessibilityAccess> make_atspi_accessibility(
    platform::Dispatch& dispatch, std::chrono::milliseconds note_bound = platform::kFocusNoteBound);
// The CLIPBOARD selection of GTK's default display. Create after gtk_init, on the main thread;
// the process serves what it put on the clipboard for as long as it lives.
std::unique_ptr<platform::Pasteboard> make_gtk_pasteboard();

}  // namespace corvane::app::linux_desktop
