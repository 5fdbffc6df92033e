#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <set>

#include "corvane/app/delivery.h"
#include "corvane/app/linux/desktop_text.h"

namespace corvane::app::linux_desktop {
namespace {

// Tells clipboard histories (Klipper, GPaste, CopyQ ...) not to keep the item: the pasted
// dictation is transient and may be private.
constexpr const char* kConcealedTarget = "x-kde-passwordManagerHint";

// Targets that describe the selection instead of carrying its data.
bool is_meta_target(const std::string& name) {
  static const std::set<std::string> meta = {"TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "DELETE",
                                             "INSERT_SELECTION", "INSERT_PROPERTY", "CLIPBOARD_MANAGER"};
  return meta.count(name) > 0;
}

bool is_text_target(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.rfind("text/plain", 0) == 0;
}

struct DisplayCloser {
  void operator()(Display* d) const { if (d) XCloseDisplay(d); }
};

class GtkPasteboard : public platform::Pasteboard {
 public:
  GtkPasteboard() {
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk && GDK_IS_X11_DISPLAY(gdk)) {
      xdpy_ = gdk_x11_display_get_xdisplay(gdk);
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      xtest_ = XTestQueryExtension(xdpy_, &event_base, &error_base, &major, &minor);
      // Owner changes arrive on a connection of our own so GDK's event handling never eats them.
      watcher_.reset(XOpenDisplay(DisplayString(xdpy_)));
      if (watcher_ && XFixesQueryExtension(watcher_.get(), &fixes_event_, &error_base)) {
        XFixesSelectSelectionInput(watcher_.get(), DefaultRootWindow(watcher_.get()),
                                   XInternAtom(watcher_.get(), "CLIPBOARD", False),
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(watcher_.get(), False);
        GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(watcher_.get()));
        watch_ = g_io_add_watch(channel, G_IO_IN, &GtkPasteboard::on_owner_events, this);
        g_io_channel_unref(channel);
      } else {
        watcher_.reset();
      }
    }
  }

  ~GtkPasteboard() override {
    if (watch_) g_source_remove(watch_);
    // GTK would call back into a freed object for a selection we still serve.
    if (owning_) gtk_clipboard_clear(clipboard());
    if (serving_primary_) gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
  }

  platform::PasteboardSnapshot snapshot() override {
    GtkClipboard* cb = clipboard();
    GdkAtom* targets = nullptr;
    gint n = 0;
    // Our own item is read through the same getter a target uses; that is no paste.
    snapshotting_ = true;
    struct Reset { bool& flag; ~Reset() { flag = false; } } reset{snapshotting_};
    if (!gtk_clipboard_wait_for_targets(cb, &targets, &n)) return {};
    platform::PasteboardItem item;
    for (gint i = 0; i < n; ++i) {
      gchar* name_c = gdk_atom_name(targets[i]);
      const std::string name = name_c ? name_c : "";
      g_free(name_c);
      if (name.empty() || is_meta_target(name) || item.count(name)) continue;
      GtkSelectionData* data = gtk_clipboard_wait_for_contents(cb, targets[i]);
      if (!data) continue;  // unreadable types are left out
      const gint length = gtk_selection_data_get_length(data);
      if (length >= 0) {
        item[name] = std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), size_t(length));
      }
      gtk_selection_data_free(data);
    }
    g_free(targets);
    return {item};
  }

  void write_text(const std::string& text, bool transient_markers) override {
    platform::PasteboardItem item{{"UTF8_STRING", text}};
    if (transient_markers) item[kConcealedTarget] = "secret";
    own(item);
  }

  void write_items(const platform::PasteboardSnapshot& items) override {
    // X holds one item per selection; only the first survives a round trip anyway.
    if (items.empty() || items.front().empty()) {
      gtk_clipboard_clear(clipboard());
      owning_ = false;
      content_.reset();
      settle();
      return;
    }
    own(items.front());
  }

  std::int64_t change_count() override {
    settle();
    return changes_;
  }

  std::int64_t served_count() override { return served_; }

  bool post_paste_keystroke() override {
    if (!xdpy_ || !xtest_) return false;
    const PasteKeystroke keys = keystroke_for_focus();
    if (keys == PasteKeystroke::shift_insert && content_) {
      // The xterm family inserts the primary selection: serve the same item there, so its
      // fetch counts for the restore as well.
      GtkTargetList* list = gtk_target_list_new(nullptr, 0);
      gtk_target_list_add_text_targets(list, 0);
      gint n = 0;
      GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
      serving_primary_ = gtk_clipboard_set_with_data(
          gtk_clipboard_get(GDK_SELECTION_PRIMARY), table, guint(n), &GtkPasteboard::on_get,
          [](GtkClipboard*, gpointer self) { static_cast<GtkPasteboard*>(self)->serving_primary_ = false; }, this);
      gtk_target_table_free(table, n);
      gtk_target_list_unref(list);
    }
    std::vector<KeySym> chord;
    switch (keys) {
      case PasteKeystroke::control_v: chord = {XK_Control_L, XK_v}; break;
      case PasteKeystroke::control_shift_v: chord = {XK_Control_L, XK_Shift_L, XK_v}; break;
      case PasteKeystroke::shift_insert: chord = {XK_Shift_L, XK_Insert}; break;
    }
    std::vector<KeyCode> codes;
    for (KeySym sym : chord) {
      const KeyCode code = XKeysymToKeycode(xdpy_, sym);
      if (code == 0) return false;
      codes.push_back(code);
    }
    for (KeyCode code : codes) XTestFakeKeyEvent(xdpy_, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) XTestFakeKeyEvent(xdpy_, *it, False, CurrentTime);
    XFlush(xdpy_);
    return true;
  }

  std::optional<std::string> selection_text() override {
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY));
    if (!text) return std::nullopt;
    std::string out(text);
    g_free(text);
    return out;
  }

 private:
  static GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

  void own(const platform::PasteboardItem& item) {
    auto content = std::make_shared<platform::PasteboardItem>(item);
    std::vector<GtkTargetEntry> entries;
    std::vector<std::string> names;
    bool has_text = false;
    for (const auto& [name, data] : item) {
      if (is_text_target(name)) {
        has_text = true;
        continue;
      }
      names.push_back(name);
    }
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    if (has_text) gtk_target_list_add_text_targets(list, 0);
    for (const auto& name : names) gtk_target_list_add(list, gdk_atom_intern(name.c_str(), FALSE), 0, 0);
    gint n = 0;
    GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
    content_ = content;
    owning_ = gtk_clipboard_set_with_data(clipboard(), table, guint(n), &GtkPasteboard::on_get, &GtkPasteboard::on_clear, this);
    gtk_target_table_free(table, n);
    gtk_target_list_unref(list);
    settle();
  }

  // Text of an item for the text targets: the UTF-8 form when there is one.
  static std::optional<std::string> text_of(const platform::PasteboardItem& item) {
    for (const char* name : {"UTF8_STRING", "text/plain;charset=utf-8", "STRING", "TEXT", "text/plain"}) {
      auto it = item.find(name);
      if (it != item.end()) return it->second;
    }
    return std::nullopt;
  }

  static void on_get(GtkClipboard*, GtkSelectionData* sd, guint, gpointer self_ptr) {
    auto* self = static_cast<GtkPasteboard*>(self_ptr);
    try {
      if (!self->content_) return;
      const platform::PasteboardItem& item = *self->content_;
      gchar* target_c = gdk_atom_name(gtk_selection_data_get_target(sd));
      const std::string target = target_c ? target_c : "";
      g_free(target_c);
      if (is_text_target(target)) {
        if (auto text = text_of(item)) {
          gtk_selection_data_set_text(sd, text->c_str(), int(text->size()));
          if (!self->snapshotting_) ++self->served_;
        }
        return;
      }
      auto it = item.find(target);
      if (it == item.end()) return;
      gtk_selection_data_set(sd, gtk_selection_data_get_target(sd), 8,
                             reinterpret_cast<const guchar*>(it->second.data()), int(it->second.size()));
      if (target != kConcealedTarget && !self->snapshotting_) ++self->served_;
    } catch (...) {
      // A GTK callback is a C boundary: the requester sees a refused conversion.
    }
  }

  static void on_clear(GtkClipboard*, gpointer self_ptr) {
    // Another owner took the clipboard (or we replaced our own item): nothing to free here,
    // the item lives in content_ until the next write.
    static_cast<GtkPasteboard*>(self_ptr)->owning_ = false;
  }

  // Makes the owner-change counter current: our own requests first, then the watcher's events.
  void settle() {
    if (!watcher_) return;
    if (xdpy_) XSync(xdpy_, False);
    XSync(watcher_.get(), False);
    drain();
  }

  void drain() {
    while (XPending(watcher_.get()) > 0) {
      XEvent event;
      XNextEvent(watcher_.get(), &event);
      if (event.type == fixes_event_ + XFixesSelectionNotify) ++changes_;
    }
  }

  static gboolean on_owner_events(GIOChannel*, GIOCondition, gpointer self_ptr) {
    static_cast<GtkPasteboard*>(self_ptr)->drain();
    return G_SOURCE_CONTINUE;
  }

  PasteKeystroke keystroke_for_focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(xdpy_, &focus, &revert);
    // The focus often sits on a child of the window that carries the class hint.
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 16; ++depth) {
      XClassHint hint{};
      if (XGetClassHint(xdpy_, focus, &hint)) {
        const std::string instance = hint.res_name ? hint.res_name : "";
        const std::string klass = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return paste_keystroke_for_window_class(instance, klass);
      }
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(xdpy_, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root) break;
      focus = parent;
    }
    return PasteKeystroke::control_v;
  }

  Display* xdpy_ = nullptr;  // GDK's connection, owned by GDK
  bool xtest_ = false;
  std::unique_ptr<Display, DisplayCloser> watcher_;
  int fixes_event_ = 0;
  guint watch_ = 0;
  std::int64_t changes_ = 0;
  std::int64_t served_ = 0;
  bool owning_ = false;
  bool snapshotting_ = false;
  bool serving_primary_ = false;
  std::shared_ptr<platform::PasteboardItem> content_;
};

}  // namespace

std::unique_ptr<platform::Pasteboard> make_gtk_pasteboard() { return std::make_unique<GtkPasteboard>(); }

}  // namespace corvane::app::linux_desktop
