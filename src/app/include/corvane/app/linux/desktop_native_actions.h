// The workbench's native actions on the Linux desktop: PulseAudio for the microphone,
// the AT-SPI bus for accessibility, the X display for key listening, the desktop's settings
// programs, and a GTK folder chooser.
#pragma once

#include <memory>

#include "corvane/app/platform/native_actions.h"

namespace corvane::app::linux_desktop {

// A GTK program's: the chooser on its main thread, the checks off it.
std::unique_ptr<platform::NativeActions> make_desktop_native_actions();

}  // namespace corvane::app::linux_desktop
