#include "corvane/app/linux/x11_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>
#include <glib.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/app/linux/screen_space.h"

// Last, and its min and max macros undone: only the connection flags are wanted, to close a
// connection the server cut.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace corvane::app::linux_desktop {
namespace {

using platform::InputEvent;
using platform::InputEventKind;

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// X key codes are evdev codes + 8 on every current X server; the table is positional, as the
// application's key codes are (ANSI layout positions), so chords do not move with the layout.
constexpr std::pair<unsigned, std::int64_t> kKeyTable[] = {
    {38, 0},  {39, 1},  {40, 2},  {41, 3},  {43, 4},   {42, 5},   {52, 6},    {53, 7},   {54, 8},   {55, 9},   {56, 11},
    {24, 12}, {25, 13}, {26, 14}, {27, 15}, {29, 16},  {28, 17},  {10, 18},   {11, 19},  {12, 20},  {13, 21},  {15, 22},
    {14, 23}, {21, 24}, {18, 25}, {16, 26}, {20, 27},  {17, 28},  {19, 29},   {35, 30},  {32, 31},  {30, 32},  {34, 33},
    {31, 34}, {33, 35}, {36, 36}, {46, 37}, {44, 38},  {48, 39},  {45, 40},   {47, 41},  {51, 42},  {59, 43},  {61, 44},
    {57, 45}, {58, 46}, {60, 47}, {23, 48}, {65, 49},  {49, 50},  {22, 51},   {9, 53},   {134, 54}, {133, 55}, {50, 56},
    {66, 57}, {64, 58}, {37, 59}, {62, 60}, {108, 61}, {105, 62}, {119, 117}, {104, 76},
};

bool is_modifier_code(std::int64_t code) { return code >= 54 && code <= 62; }

// The X key code at the position of an application key code, 0 when the table has none.
unsigned x11_code_of(std::int64_t code) {
  for (const auto& [x, app] : kKeyTable) {
    if (app == code) return x;
  }
  return 0;
}

// The modifier bit a key sym is mapped to (Num_Lock is usually Mod2), 0 when it has none.
unsigned modifier_mask_of(Display* dpy, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  XModifierKeymap* map = code ? XGetModifierMapping(dpy) : nullptr;
  if (!map) return 0;
  unsigned mask = 0;
  for (int i = 0; i < 8 * map->max_keypermod && !mask; ++i) {
    if (map->modifiermap[i] == code) mask = 1u << (i / map->max_keypermod);
  }
  XFreeModifiermap(map);
  return mask;
}

// Xlib reports errors through one process-wide handler: while a grab is checked, the errors
// of that one connection are caught here and every other goes on to the handler before.
struct GrabErrorTrap {
  static inline Display* watched = nullptr;
  static inline bool failed = false;
  static inline XErrorHandler previous = nullptr;
  static int on_error(Display* dpy, XErrorEvent* error) {
    if (dpy == watched) {
      failed = true;
      return 0;
    }
    return previous ? previous(dpy, error) : 0;
  }
  explicit GrabErrorTrap(Display* dpy) {
    XSync(dpy, False);
    watched = dpy;
    failed = false;
    previous = XSetErrorHandler(&GrabErrorTrap::on_error);
  }
  // Waits for the server's verdict on everything sent meanwhile.
  bool refused(Display* dpy) {
    XSync(dpy, False);
    return failed;
  }
  ~GrabErrorTrap() {
    XSetErrorHandler(previous);
    watched = nullptr;
  }
};

// A key code with no key sym at any level and no modifier role: no program and no shortcut can
// bind it, so pressing it changes nothing but the "modifier used alone" state of the target.
// Read from the keymap as it is now (a user may remap keys while we run); 0 when none is free.
unsigned unbound_key_code(Display* dpy) {
  int min = 0, max = 0;
  XDisplayKeycodes(dpy, &min, &max);
  // Key code 8 stands for evdev's reserved code 0: left alone.
  min = std::max(min, 9);
  if (max < min) return 0;
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, KeyCode(min), max - min + 1, &per);
  if (!syms) return 0;
  std::set<unsigned> modifiers;
  if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
    for (int i = 0; i < 8 * map->max_keypermod; ++i) modifiers.insert(map->modifiermap[i]);
    XFreeModifiermap(map);
  }
  unsigned found = 0;
  for (int code = min; code <= max && !found; ++code) {
    const KeySym* row = syms + (code - min) * per;
    if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; }) && !modifiers.count(unsigned(code)))
      found = unsigned(code);
  }
  XFree(syms);
  return found;
}

std::uint64_t flag_of_modifier(std::int64_t code) {
  switch (code) {
    case platform::kKeyCommand:
    case platform::kKeyCommandRight: return platform::kFlagCommand;
    case platform::kKeyShift:
    case platform::kKeyShiftRight: return platform::kFlagShift;
    case platform::kKeyCapsLock: return platform::kFlagCapsLock;
    case platform::kKeyOption:
    case platform::kKeyOptionRight: return platform::kFlagOption;
    case platform::kKeyControl:
    case platform::kKeyControlRight: return platform::kFlagControl;
    default: return 0;
  }
}

class X11InputSource : public platform::GlobalInputSource {
 public:
  explicit X11InputSource(const char* display_name) : display_name_(display_name ? display_name : "") {}
  ~X11InputSource() override { stop(); }

  bool start(platform::InputHandler& handler) override {
    if (data_) return true;
    const char* name = display_name_.empty() ? nullptr : display_name_.c_str();
    DisplayPtr control(XOpenDisplay(name));
    if (!control) return false;
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control.get(), &major, &minor)) return false;
    DisplayPtr data(XOpenDisplay(name));
    if (!data) return false;
    XRecordRange* range = XRecordAllocRange();
    if (!range) return false;
    range->device_events.first = KeyPress;
    range->device_events.last = ButtonRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(control.get(), 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context_) return false;
    XSync(control.get(), False);
    if (!XRecordEnableContextAsync(data.get(), context_, &X11InputSource::on_record,
                                   reinterpret_cast<XPointer>(this))) {
      XRecordFreeContext(control.get(), context_);
      context_ = 0;
      return false;
    }
    handler_ = &handler;
    int event_base = 0, error_base = 0;
    // Without XTest a fake key would be a fatal X error: the mask is left out instead.
    can_mask_ = XTestQueryExtension(control.get(), &event_base, &error_base, &major, &minor);
    control_ = std::move(control);
    data_ = std::move(data);
    pressed_.clear();
    GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(data_.get()));
    watch_ = g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                            &X11InputSource::on_readable, this);
    g_io_channel_unref(channel);
    // Replies already buffered by Xlib would wait for the next wake-up otherwise.
    XRecordProcessReplies(data_.get());
    return true;
  }

  void stop() override {
    release_chord();
    if (!data_) return;
    if (watch_) g_source_remove(watch_);
    watch_ = 0;
    XRecordDisableContext(control_.get(), context_);
    XRecordFreeContext(control_.get(), context_);
    XSync(control_.get(), False);
    context_ = 0;
    data_.reset();
    control_.reset();
    handler_ = nullptr;
  }

  void read_pending() override {
    if (!data_) return;
    // Xlib reads what the socket holds at each call; a stream that never pauses is the loop's.
    // A cut connection is the watch's to end: Xlib would meet it as a fatal error.
    pollfd fd{ConnectionNumber(data_.get()), POLLIN, 0};
    for (int reads = 0; reads < kPendingReads && !connection_cut(data_.get()); ++reads) {
      XRecordProcessReplies(data_.get());
      if (::poll(&fd, 1, 0) <= 0) break;
    }
  }

  platform::Point pointer_location() override {
    if (!control_) return {};
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(control_.get(), DefaultRootWindow(control_.get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return to_screen(rx, ry);
  }

  bool take_chord(std::uint64_t modifiers, std::int64_t key_code) override {
    release_chord();
    if (!data_) return false;
    if (key_code == platform::kKeyUnknown) return true;
    const unsigned code = x11_code_of(key_code);
    if (!code) return false;
    unsigned base = 0;
    if (modifiers & platform::kFlagControl) base |= ControlMask;
    if (modifiers & platform::kFlagShift) base |= ShiftMask;
    if (modifiers & platform::kFlagOption) base |= Mod1Mask;
    if (modifiers & platform::kFlagCommand) base |= Mod4Mask;
    wanted_ = WantedChord{base, code};
    try_take();
    return chord_state_ == platform::ChordState::taken;
  }

  platform::ChordState chord_state() const override { return chord_state_; }

  // The chord's connection, for tests that cut it.
  int chord_connection() const { return grab_ ? ConnectionNumber(grab_.get()) : -1; }

  void mask_held_modifier() override {
    if (!control_ || !can_mask_) return;
    const unsigned code = unbound_key_code(control_.get());
    if (!code) return;  // a keymap with every code bound: a lone Alt cannot be masked here
    mask_code_ = code;
    XTestFakeKeyEvent(control_.get(), code, True, CurrentTime);
    XTestFakeKeyEvent(control_.get(), code, False, CurrentTime);
    XFlush(control_.get());
  }

 private:
  struct WantedChord {
    unsigned mods;
    unsigned code;
  };

  // Often enough that a chord let go is ours within a few seconds; one probing grab each time.
  static constexpr guint kRetryMs = 2000;
  static constexpr int kPendingReads = 16;

  void release_chord() {
    if (retry_) g_source_remove(retry_);
    retry_ = 0;
    if (grab_watch_) g_source_remove(grab_watch_);
    grab_watch_ = 0;
    grab_.reset();
    wanted_.reset();
    chord_state_ = platform::ChordState::none;
  }

  // Asks for the wanted chord on the chord's own connection, made first when there is none.
  // Closing that connection gives every grab back at once, and the grabbed key events it
  // receives are read and dropped there (the recording reports them). While the chord cannot be
  // had, the same connection asks again on a timer.
  void try_take() {
    if (!wanted_) return;
    // A cut the watch has not reported yet: Xlib would meet it in the grab's sync below.
    if (grab_ && connection_cut(grab_.get())) abandon_chord_connection();
    if (!grab_) {
      grab_.reset(XOpenDisplay(display_name_.empty() ? nullptr : display_name_.c_str()));
      if (grab_) {
        GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(grab_.get()));
        grab_watch_ = g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                     &X11InputSource::on_grab_readable, this);
        g_io_channel_unref(channel);
      }
    }
    platform::ChordState now = platform::ChordState::no_display;
    if (grab_)
      now = grab_all(grab_.get(), wanted_->mods, wanted_->code) ? platform::ChordState::taken
                                                                : platform::ChordState::held_elsewhere;
    const bool changed = now != chord_state_;
    if (changed) {
      // Said once per change, not at every try.
      const std::string name = grab_ ? chord_name(grab_.get(), wanted_->mods, wanted_->code) : "";
      if (now == platform::ChordState::held_elsewhere)
        g_printerr(
            "CorvaneApp: the selection-translation shortcut %s is already taken by another program; "
            "it also reaches that program until it lets it go\n",
            name.c_str());
      else if (now == platform::ChordState::no_display)
        g_printerr("CorvaneApp: the selection-translation shortcut cannot be taken: 无法连接显示服务器\n");
      else if (chord_state_ != platform::ChordState::none)
        g_printerr("CorvaneApp: the selection-translation shortcut %s is the application's again\n", name.c_str());
    }
    chord_state_ = now;
    if (changed && handler_) handler_->on_chord_state_changed();
    if (now != platform::ChordState::taken && !retry_)
      retry_ = g_timeout_add(kRetryMs, &X11InputSource::on_retry, this);
  }

  // Takes the chord with every combination of the lock keys that may be on (a grab matches its
  // modifier state exactly), or none of them: a chord held in part would reach the other program
  // in some lock states only. The plain chord is asked for first, so a held one costs one grab.
  static bool grab_all(Display* dpy, unsigned base, unsigned code) {
    std::set<unsigned> locks;
    const unsigned num_lock = modifier_mask_of(dpy, XK_Num_Lock), scroll_lock = modifier_mask_of(dpy, XK_Scroll_Lock);
    for (unsigned lock : {unsigned(LockMask), num_lock, scroll_lock})
      if (lock && !(lock & base)) locks.insert(lock);
    const std::vector<unsigned> lock_list(locks.begin(), locks.end());
    const Window root = DefaultRootWindow(dpy);
    const auto each = [&](auto&& fn) {
      for (unsigned subset = 0; subset < (1u << lock_list.size()); ++subset) {
        unsigned mods = base;
        for (std::size_t i = 0; i < lock_list.size(); ++i)
          if (subset & (1u << i)) mods |= lock_list[i];
        fn(mods);
      }
    };
    GrabErrorTrap trap(dpy);
    XGrabKey(dpy, int(code), base, root, False, GrabModeAsync, GrabModeAsync);
    if (trap.refused(dpy)) return false;
    each([&](unsigned mods) {
      if (mods != base) XGrabKey(dpy, int(code), mods, root, False, GrabModeAsync, GrabModeAsync);
    });
    if (!trap.refused(dpy)) return true;
    // Ungrabbing gives back only this connection's grabs, never the other program's.
    each([&](unsigned mods) { XUngrabKey(dpy, int(code), mods, root); });
    XSync(dpy, False);
    return false;
  }

  static gboolean on_retry(gpointer self_ptr) {
    auto* self = static_cast<X11InputSource*>(self_ptr);
    self->retry_ = 0;
    self->try_take();
    return G_SOURCE_REMOVE;
  }

  // Whether the server closed `dpy`'s connection (its client was killed, or the server is going).
  // Looked at before Xlib reads: Xlib would meet the end of the stream as a fatal error.
  static bool connection_cut(Display* dpy) {
    char byte = 0;
    return ::recv(ConnectionNumber(dpy), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Closes a connection the server has cut; the chord is then asked for on a new one. Closed as
  // it is, its last requests would meet the end of the stream and call the process's fatal I/O
  // handler: marked broken first, as Xlib marks a connection it found cut, it sends and reads
  // nothing more, and the close only frees it and its descriptor.
  void abandon_chord_connection() {
    if (grab_watch_) g_source_remove(grab_watch_);
    grab_watch_ = 0;
    Display* dead = grab_.release();
    dead->flags = dead->flags | XlibDisplayIOError;
    XCloseDisplay(dead);
    chord_state_ = platform::ChordState::none;
  }

  // "Ctrl+T" as the log names a chord.
  static std::string chord_name(Display* dpy, unsigned mods, unsigned code) {
    std::string name;
    if (mods & ControlMask) name += "Ctrl+";
    if (mods & ShiftMask) name += "Shift+";
    if (mods & Mod1Mask) name += "Alt+";
    if (mods & Mod4Mask) name += "Super+";
    const char* key = XKeysymToString(XkbKeycodeToKeysym(dpy, KeyCode(code), 0, 0));
    return name + (key ? key : std::to_string(code));
  }

  static gboolean on_grab_readable(GIOChannel*, GIOCondition condition, gpointer self_ptr) {
    auto* self = static_cast<X11InputSource*>(self_ptr);
    Display* dpy = self->grab_.get();
    if ((condition & (G_IO_HUP | G_IO_ERR)) || connection_cut(dpy)) {
      // The source is removed by returning, not by the abandon.
      self->grab_watch_ = 0;
      self->abandon_chord_connection();
      self->try_take();
      return G_SOURCE_REMOVE;
    }
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
    }
    return G_SOURCE_CONTINUE;
  }

  // Positions follow the monitors as they are at the event, not as they were at start.
  static platform::Point to_screen(int x, int y) { return ScreenSpace::current().from_root_pixels(x, y); }

  static gboolean on_readable(GIOChannel*, GIOCondition condition, gpointer self_ptr) {
    auto* self = static_cast<X11InputSource*>(self_ptr);
    if (condition & (G_IO_HUP | G_IO_ERR)) {
      // The X server went away: the listener ends quietly, as a refused one would.
      self->watch_ = 0;
      return G_SOURCE_REMOVE;
    }
    XRecordProcessReplies(self->data_.get());
    return G_SOURCE_CONTINUE;
  }

  static void on_record(XPointer self_ptr, XRecordInterceptData* data) {
    auto* self = reinterpret_cast<X11InputSource*>(self_ptr);
    try {
      if (data->category == XRecordFromServer && data->data_len > 0)
        self->translate(*reinterpret_cast<const xEvent*>(data->data));
    } catch (...) {
      // An X callback is a C boundary; a handler failure loses one event, never the listener.
    }
    XRecordFreeData(data);
  }

  void translate(const xEvent& ev) {
    if (!handler_) return;
    const int type = ev.u.u.type & 0x7f;
    const unsigned detail = ev.u.u.detail;
    // Our own mask comes back through the recording; it is no key of the user's.
    if ((type == KeyPress || type == KeyRelease) && mask_code_ && detail == mask_code_) return;
    const unsigned state = ev.u.keyButtonPointer.state;
    InputEvent out;
    out.location = to_screen(ev.u.keyButtonPointer.rootX, ev.u.keyButtonPointer.rootY);
    switch (type) {
      case ButtonPress:
      case ButtonRelease:
        out.flags = x11_modifier_flags(state);
        if (detail == Button1) {
          out.kind = type == ButtonPress ? InputEventKind::left_mouse_down : InputEventKind::left_mouse_up;
          break;
        }
        // Buttons 4 to 7 are the wheel's steps, which scroll and never move the focus.
        if (type == ButtonRelease || (detail >= Button4 && detail <= 7)) return;
        out.kind = InputEventKind::other_mouse_down;
        break;
      case KeyPress:
      case KeyRelease: {
        const std::int64_t code = x11_key_code(detail);
        out.key_code = code;
        if (is_modifier_code(code)) {
          // X gives the state before the event; the flags must say what holds after it, and
          // an Option bit stays while the other Option key is still down.
          std::uint64_t flags = x11_modifier_flags(state);
          const std::uint64_t bit = flag_of_modifier(code);
          if (type == KeyPress) {
            if (!pressed_.insert(code).second) return;  // auto-repeat of a held modifier
            // Caps Lock locks: its press flips the bit.
            flags = code == platform::kKeyCapsLock ? flags ^ bit : flags | bit;
          } else {
            pressed_.erase(code);
            // The lock changed with the press; its release changes nothing.
            if (code == platform::kKeyCapsLock) return;
            flags &= ~bit;
            for (std::int64_t held : pressed_) {
              if (flag_of_modifier(held) == bit) flags |= bit;
            }
          }
          out.kind = InputEventKind::flags_changed;
          out.flags = flags;
        } else {
          if (type == KeyRelease) return;
          out.kind = InputEventKind::key_down;
          out.flags = x11_modifier_flags(state);
        }
        break;
      }
      default: return;
    }
    handler_->on_input_event(out);
  }

  std::string display_name_;
  DisplayPtr control_;
  DisplayPtr data_;
  XRecordContext context_ = 0;
  guint watch_ = 0;
  DisplayPtr grab_;  // holds the chord's grabs while it is open
  guint grab_watch_ = 0;
  guint retry_ = 0;  // the next try while the chord cannot be had
  std::optional<WantedChord> wanted_;
  platform::ChordState chord_state_ = platform::ChordState::none;
  bool can_mask_ = false;
  unsigned mask_code_ = 0;  // the key code last used as a mask
  platform::InputHandler* handler_ = nullptr;
  std::set<std::int64_t> pressed_;
};

}  // namespace

std::int64_t x11_key_code(unsigned x_keycode) {
  for (const auto& [x, code] : kKeyTable) {
    if (x == x_keycode) return code;
  }
  return platform::kKeyUnknown;
}

std::uint64_t x11_modifier_flags(unsigned state) {
  std::uint64_t flags = 0;
  if (state & ShiftMask) flags |= platform::kFlagShift;
  if (state & LockMask) flags |= platform::kFlagCapsLock;
  if (state & ControlMask) flags |= platform::kFlagControl;
  if (state & (Mod1Mask | Mod5Mask)) flags |= platform::kFlagOption;  // Alt, and AltGr on layouts that have it
  if (state & Mod4Mask) flags |= platform::kFlagCommand;
  return flags;
}

std::unique_ptr<platform::GlobalInputSource> make_x11_input_source(const char* display_name) {
  return std::make_unique<X11InputSource>(display_name);
}

int x11_chord_connection(const platform::GlobalInputSource& source) {
  const auto* x11 = dynamic_cast<const X11InputSource*>(&source);
  return x11 ? x11->chord_connection() : -1;
}

}  // namespace corvane::app::linux_desktop
