// The global input listener on X11: XRecord on a second connection (listen-only), X key codes
// and modifier state translated into the application's key codes and flags, the held-modifier
// mask posted through XTest, and the taken chord as a passive key grab on the root window on a
// connection of its own. Positions follow GDK's current monitors, so
// create it after gtk_init.
#pragma once

#include <cstdint>
#include <memory>

#include "corvane/app/platform/global_input.h"

namespace corvane::app::linux_desktop {

// A listener on `display_name` (nullptr: $DISPLAY) whose events arrive through the GLib
// default main context; start() answers false when no X display or no XRecord is there.
std::unique_ptr<platform::GlobalInputSource> make_x11_input_source(const char* display_name = nullptr);

// The file descriptor of the connection that holds the chord of an X11 source, -1 when there is
// none. For tests that cut it.
int x11_chord_connection(const platform::GlobalInputSource& source);

// The application's key code of an X key code (the evdev keymap's physical positions), or -1.
std::int64_t x11_key_code(unsigned x_keycode);
// The application's modifier flags of an X modifier state.
std::uint64_t x11_modifier_flags(unsigned x_state);

}  // namespace corvane::app::linux_desktop
