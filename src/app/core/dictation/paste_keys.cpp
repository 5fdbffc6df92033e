/*
 * Chooses the keystroke that pastes text into the focused window from its instance and class
 * names. Both names are lower-cased. The instance is checked fully before the class, so a listed
 * instance wins. Each name is looked up first among xterm-family terminals, which get
 * Shift+Insert, then among terminals pasting with Ctrl+Shift+V. A window matching neither list
 * gets plain Ctrl+V.
 */
#include <algorithm>
#include <string>

#include "corvane/app/dictation/delivery.h"
#include "corvane/common/utf8.h"

namespace corvane::app {
namespace {

// Terminal emulators that paste the clipboard with Ctrl+Shift+V (VTE, Konsole, GPU terminals, st ...).
constexpr std::string_view kClipboardTerminals[] = {
    "gnome-terminal",
    "gnome-terminal-server",
    "org.gnome.terminal",
    "kgx",
    "org.gnome.console",
    "ptyxis",
    "org.gnome.ptyxis",
    "konsole",
    "org.kde.konsole",
    "yakuake",
    "xfce4-terminal",
    "terminator",
    "tilix",
    "com.gexperts.tilix",
    "mate-terminal",
    "lxterminal",
    "qterminal",
    "sakura",
    "guake",
    "tilda",
    "terminology",
    "deepin-terminal",
    "alacritty",
    "kitty",
    "wezterm",
    "org.wezfurlong.wezterm",
    "foot",
    "footclient",
    "st",
    "st-256color",
    "cool-retro-term",
    "tabby",
    "hyper",
    "blackbox",
    "com.raggesilver.blackbox",
    "contour",
    "rio",
    "ghostty",
    "com.mitchellh.ghostty",
    "warp",
    "termite",
    "roxterm",
    "lilyterm",
};
// Terminals of the xterm family, whose paste keystroke inserts the primary selection.
constexpr std::string_view kPrimaryTerminals[] = {"xterm",          "uxterm", "urxvt", "rxvt",
                                                  "urxvt-256color", "aterm",  "eterm"};

// Exact, case-sensitive match against an entry, so names must be lower-cased first. A name absent
// from the list, such as "xterm-256color", does not match.
bool listed(const std::string& name, const auto& list) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

}  // namespace

PasteKeystroke paste_keystroke_for_window_class(std::string_view instance, std::string_view klass) {
  for (const std::string& name : {utf8::ascii_lower(instance), utf8::ascii_lower(klass)}) {
    if (listed(name, kPrimaryTerminals)) return PasteKeystroke::shift_insert;
    if (listed(name, kClipboardTerminals)) return PasteKeystroke::control_shift_v;
  }
  return PasteKeystroke::control_v;
}

}  // namespace corvane::app
