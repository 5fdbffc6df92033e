// The real dispatcher: the GLib default main context is the main thread's queue.
#pragma once

#include <memory>

#include "corvane/app/platform/dispatch.h"

namespace corvane::app::linux_desktop {

// Construct on the thread that runs the GLib (GTK) main loop.
std::unique_ptr<platform::Dispatch> make_glib_dispatch();

}  // namespace corvane::app::linux_desktop
