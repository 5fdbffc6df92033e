#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>
#include <set>

#include "corvane/app/dictation/delivery.h"
#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/x11_property.h"

namespace corvane::app::linux_desktop {
namespace {

// Tells clipboard histories (Klipper, GPaste, CopyQ ...) not to keep the item: the pasted
// dictation is transient and may be private.
constexpr const char* kConcealedTarget = "x-kde-passwordManagerHint";

// Targets that describe the selection instead of carrying its data.
bool is_meta_target(const std::string& name) {
  static const std::set<std::string> meta = {"TARGETS", "TIMESTAMP",        "MULTIPLE",        "SAVE_TARGETS",
                                             "DELETE",  "INSERT_SELECTION", "INSERT_PROPERTY", "CLIPBOARD_MANAGER"};
  return meta.count(name) > 0;
}

bool is_text_target(const std::string& name) {
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.rfind("text/plain", 0) == 0;
}

struct DisplayCloser {
  void operator()(Display* d) const {
    if (d) XCloseDisplay(d);
  }
};

// Every read is a GTK request answered through a callback: the main loop keeps running while
// an owner takes its time. GTK gives up on an owner that never answers only after 30 s, so a
// request can be finished early (finish_request) and its late answer is then dropped.
class GtkPasteboard : public platform::Pasteboard {
 public:
  GtkPasteboard() {
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk && GDK_IS_X11_DISPLAY(gdk)) {
      gdk_ = gdk;
      xdpy_ = gdk_x11_display_get_xdisplay(gdk);
      int event_base = 0, error_base = 0, major = 0, minor = 0;
      xtest_ = XTestQueryExtension(xdpy_, &event_base, &error_base, &major, &minor);
      // Client ids (and with them process ids) came with X-Resource 1.2.
      int res_major = 0, res_minor = 0;
      xres_ = XResQueryExtension(xdpy_, &event_base, &error_base) && XResQueryVersion(xdpy_, &res_major, &res_minor) &&
              (res_major > 1 || (res_major == 1 && res_minor >= 2));
      // Owner changes arrive on a connection of our own so GDK's event handling never eats them.
      watcher_.reset(XOpenDisplay(DisplayString(xdpy_)));
      if (watcher_ && XFixesQueryExtension(watcher_.get(), &fixes_event_, &error_base)) {
        clipboard_.x_atom = XInternAtom(watcher_.get(), "CLIPBOARD", False);
        primary_.x_atom = XA_PRIMARY;
        for (Atom selection : {clipboard_.x_atom, primary_.x_atom}) {
          XFixesSelectSelectionInput(watcher_.get(), DefaultRootWindow(watcher_.get()), selection,
                                     XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                         XFixesSelectionClientCloseNotifyMask);
        }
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
    // Late answers find their request finished and never reach this object.
    for (auto& [id, request] : pending_) request->finished = true;
    // GTK would call back into a freed object for a selection we still serve.
    for (SelectionState* s : {&clipboard_, &primary_})
      if (s->owning) gtk_clipboard_clear(gtk_clipboard(*s));
  }

  platform::PasteboardRequest request_snapshot(platform::Selection which,
                                               std::function<void(platform::PasteboardSnapshot)> done) override {
    auto request = start_request(which);
    request->snapshot_done = std::move(done);
    gtk_clipboard_request_targets(gtk_clipboard(state(which)), &GtkPasteboard::on_targets, hold(request));
    return request->id;
  }

  platform::PasteboardRequest request_text(platform::Selection which,
                                           std::function<void(std::optional<std::string>)> done) override {
    auto request = start_request(which);
    request->text_done = std::move(done);
    gtk_clipboard_request_text(gtk_clipboard(state(which)), &GtkPasteboard::on_text, hold(request));
    return request->id;
  }

  void finish_request(platform::PasteboardRequest id) override {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    std::shared_ptr<Request> request = it->second;
    if (request->text_done)
      finish_text(*request, std::nullopt);
    else
      finish_snapshot(*request);
  }

  void write_text(platform::Selection which, const std::string& text, bool transient_markers) override {
    platform::PasteboardItem item{{"UTF8_STRING", text}};
    if (transient_markers) item[kConcealedTarget] = "secret";
    own(state(which), item);
  }

  void write_items(platform::Selection which, const platform::PasteboardSnapshot& items) override {
    SelectionState& s = state(which);
    // X holds one item per selection; only the first survives a round trip anyway.
    if (items.empty() || items.front().empty()) {
      gtk_clipboard_clear(gtk_clipboard(s));
      s.owning = false;
      s.content.reset();
      settle();
      return;
    }
    own(s, items.front());
  }

  std::int64_t change_count(platform::Selection which) override {
    settle();
    return state(which).changes;
  }

  std::int64_t served_count() override { return served_; }
  std::int64_t answered_count() override { return answered_; }

  platform::PasteKeystroke paste_keystroke() override {
    if (!xdpy_) return platform::PasteKeystroke::control_v;
    ErrorTrap trap(gdk_);
    return keystroke_for_focus();
  }

  bool post_paste_keystroke(platform::PasteKeystroke keys) override {
    if (!xdpy_ || !xtest_) return false;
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

  bool primary_owned_by_focused_program() override {
    if (!xdpy_) return false;
    ErrorTrap trap(gdk_);
    const Window owner = XGetSelectionOwner(xdpy_, XA_PRIMARY);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(xdpy_, &focus, &revert);
    if (owner == None || focus == None || focus == PointerRoot) return false;
    const Program a = program_of(owner), b = program_of(focus);
    if ((a.pid && a.pid == b.pid) || (a.leader && a.leader == b.leader)) return true;
    // A hidden owner window often carries neither property (Chromium's clipboard window): the
    // X client that created it tells its process, as it does for the focused window.
    const unsigned long owner_client = client_pid(owner), focus_client = client_pid(focus);
    return owner_client && (owner_client == focus_client || owner_client == b.pid);
  }

 private:
  struct SelectionState {
    explicit SelectionState(GdkAtom atom) : gdk_atom(atom) {}
    GdkAtom gdk_atom;
    Atom x_atom = None;
    std::shared_ptr<platform::PasteboardItem> content;  // what we serve while we own it
    bool owning = false;
    std::int64_t changes = 0;
  };

  struct Request {
    GtkPasteboard* self = nullptr;
    platform::PasteboardRequest id = 0;
    GtkClipboard* clipboard = nullptr;
    bool finished = false;
    std::function<void(platform::PasteboardSnapshot)> snapshot_done;
    std::function<void(std::optional<std::string>)> text_done;
    std::vector<GdkAtom> targets;  // still to read, in the owner's order
    std::size_t next = 0;
    std::optional<platform::PasteboardItem> item;  // set once the owner listed its targets
  };

  // The process and client group a window belongs to, from the window or its ancestors.
  struct Program {
    unsigned long pid = 0;
    Window leader = None;
  };

  // GDK aborts on an X error nobody expected; a window may go away between two requests.
  struct ErrorTrap {
    GdkDisplay* display;
    explicit ErrorTrap(GdkDisplay* d) : display(d) {
      if (display) gdk_x11_display_error_trap_push(display);
    }
    ~ErrorTrap() {
      if (display) gdk_x11_display_error_trap_pop_ignored(display);
    }
  };

  SelectionState& state(platform::Selection which) {
    return which == platform::Selection::primary ? primary_ : clipboard_;
  }
  static GtkClipboard* gtk_clipboard(const SelectionState& s) { return gtk_clipboard_get(s.gdk_atom); }
  SelectionState* state_of(GtkClipboard* cb) {
    if (cb == gtk_clipboard(primary_)) return &primary_;
    if (cb == gtk_clipboard(clipboard_)) return &clipboard_;
    return nullptr;
  }

  std::shared_ptr<Request> start_request(platform::Selection which) {
    auto request = std::make_shared<Request>();
    request->self = this;
    request->id = next_request_++;
    request->clipboard = gtk_clipboard(state(which));
    pending_[request->id] = request;
    return request;
  }

  // GTK holds one reference per callback it owes us.
  static gpointer hold(const std::shared_ptr<Request>& request) { return new std::shared_ptr<Request>(request); }
  static std::shared_ptr<Request> take(gpointer data) {
    std::unique_ptr<std::shared_ptr<Request>> held(static_cast<std::shared_ptr<Request>*>(data));
    return *held;
  }

  // A snapshot request answers what it has read so far: no item when the owner never listed its targets.
  static void finish_snapshot(Request& request) {
    if (request.finished) return;
    request.finished = true;
    auto done = std::move(request.snapshot_done);
    request.self->pending_.erase(request.id);
    platform::PasteboardSnapshot snapshot;
    if (request.item) snapshot.push_back(std::move(*request.item));
    if (done) done(std::move(snapshot));
  }
  static void finish_text(Request& request, std::optional<std::string> text) {
    if (request.finished) return;
    request.finished = true;
    auto done = std::move(request.text_done);
    request.self->pending_.erase(request.id);
    if (done) done(std::move(text));
  }

  static void on_targets(GtkClipboard*, GdkAtom* atoms, gint n, gpointer data) {
    std::shared_ptr<Request> request = take(data);
    if (request->finished) return;
    ++request->self->answered_;
    request->item.emplace();
    std::set<std::string> seen;
    for (gint i = 0; atoms && i < n; ++i) {
      gchar* name_c = gdk_atom_name(atoms[i]);
      const std::string name = name_c ? name_c : "";
      g_free(name_c);
      if (name.empty() || is_meta_target(name) || !seen.insert(name).second) continue;
      request->targets.push_back(atoms[i]);
    }
    if (n <= 0) {
      // An empty or unanswering selection lists nothing: there is no item to keep.
      request->item.reset();
    }
    read_next(request);
  }

  // One type at a time, as a requestor that waits for each answer.
  static void read_next(const std::shared_ptr<Request>& request) {
    if (request->next >= request->targets.size()) {
      finish_snapshot(*request);
      return;
    }
    const GdkAtom target = request->targets[request->next++];
    gtk_clipboard_request_contents(request->clipboard, target, &GtkPasteboard::on_contents, hold(request));
  }

  static void on_contents(GtkClipboard*, GtkSelectionData* data, gpointer user) {
    std::shared_ptr<Request> request = take(user);
    if (request->finished) return;
    ++request->self->answered_;
    const gint length = data ? gtk_selection_data_get_length(data) : -1;
    if (length >= 0) {
      gchar* name_c = gdk_atom_name(gtk_selection_data_get_target(data));
      const std::string name = name_c ? name_c : "";
      g_free(name_c);
      (*request->item)[name] =
          std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)), size_t(length));
    }
    // Unreadable types are left out.
    read_next(request);
  }

  static void on_text(GtkClipboard*, const gchar* text, gpointer data) {
    std::shared_ptr<Request> request = take(data);
    if (request->finished) return;
    finish_text(*request, text ? std::optional<std::string>(text) : std::nullopt);
  }

  void own(SelectionState& s, const platform::PasteboardItem& item) {
    auto content = std::make_shared<platform::PasteboardItem>(item);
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
    s.content = content;
    s.owning = gtk_clipboard_set_with_data(gtk_clipboard(s), table, guint(n), &GtkPasteboard::on_get,
                                           &GtkPasteboard::on_clear, this);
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

  static void on_get(GtkClipboard* cb, GtkSelectionData* sd, guint, gpointer self_ptr) {
    auto* self = static_cast<GtkPasteboard*>(self_ptr);
    try {
      SelectionState* s = self->state_of(cb);
      if (!s || !s->content) return;
      const platform::PasteboardItem& item = *s->content;
      gchar* target_c = gdk_atom_name(gtk_selection_data_get_target(sd));
      const std::string target = target_c ? target_c : "";
      g_free(target_c);
      if (is_text_target(target)) {
        if (auto text = text_of(item)) {
          gtk_selection_data_set_text(sd, text->c_str(), int(text->size()));
          ++self->served_;
        }
        return;
      }
      auto it = item.find(target);
      if (it == item.end()) return;
      gtk_selection_data_set(sd, gtk_selection_data_get_target(sd), 8,
                             reinterpret_cast<const guchar*>(it->second.data()), int(it->second.size()));
      if (target != kConcealedTarget) ++self->served_;
    } catch (...) {
      // A GTK callback is a C boundary: the requester sees a refused conversion.
    }
  }

  static void on_clear(GtkClipboard* cb, gpointer self_ptr) {
    // Another owner took the selection (or we replaced our own item): nothing to free here,
    // the item lives in content until the next write.
    if (SelectionState* s = static_cast<GtkPasteboard*>(self_ptr)->state_of(cb)) s->owning = false;
  }

  // Makes the owner-change counters current: our own requests first, then the watcher's events.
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
      if (event.type != fixes_event_ + XFixesSelectionNotify) continue;
      const Atom selection = reinterpret_cast<XFixesSelectionNotifyEvent&>(event).selection;
      if (selection == clipboard_.x_atom) ++clipboard_.changes;
      if (selection == primary_.x_atom) ++primary_.changes;
    }
  }

  static gboolean on_owner_events(GIOChannel*, GIOCondition, gpointer self_ptr) {
    static_cast<GtkPasteboard*>(self_ptr)->drain();
    return G_SOURCE_CONTINUE;
  }

  unsigned long long_property(Window w, Atom property, Atom type) {
    return window_long_property(xdpy_, w, property, type);
  }

  // The process of the X client that created `w` (X-Resource client ids), 0 when the server
  // cannot tell (an older server, or a client on another machine).
  unsigned long client_pid(Window w) {
    if (!xres_) return 0;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    unsigned long pid = 0;
    if (XResQueryClientIds(xdpy_, 1, &spec, &count, &ids) == Success) {
      for (long i = 0; i < count && !pid; ++i) {
        const pid_t p = XResGetClientPid(&ids[i]);
        if (p > 0) pid = static_cast<unsigned long>(p);
      }
    }
    if (ids) XResClientIdsDestroy(count, ids);
    return pid;
  }

  // The parent of `w`, or None once `w` is a toplevel (or gone).
  Window parent_of(Window w) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(xdpy_, w, &root, &parent, &children, &count)) return None;
    if (children) XFree(children);
    return parent == root ? None : parent;
  }

  // Selection owners are often hidden or child windows: the properties sit on a toplevel.
  Program program_of(Window w) {
    const Atom pid_atom = XInternAtom(xdpy_, "_NET_WM_PID", False);
    const Atom leader_atom = XInternAtom(xdpy_, "WM_CLIENT_LEADER", False);
    Program p;
    for (int depth = 0; w != None && depth < 16 && !(p.pid && p.leader); ++depth) {
      if (!p.pid) p.pid = long_property(w, pid_atom, XA_CARDINAL);
      if (!p.leader) p.leader = Window(long_property(w, leader_atom, XA_WINDOW));
      w = parent_of(w);
    }
    return p;
  }

  PasteKeystroke keystroke_for_focus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(xdpy_, &focus, &revert);
    // The focus often sits on a child of the window that carries the class hint.
    if (focus == PointerRoot) return PasteKeystroke::control_v;
    for (int depth = 0; focus != None && depth < 16; ++depth) {
      XClassHint hint{};
      if (XGetClassHint(xdpy_, focus, &hint)) {
        const std::string instance = hint.res_name ? hint.res_name : "";
        const std::string klass = hint.res_class ? hint.res_class : "";
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return paste_keystroke_for_window_class(instance, klass);
      }
      focus = parent_of(focus);
    }
    return PasteKeystroke::control_v;
  }

  GdkDisplay* gdk_ = nullptr;
  Display* xdpy_ = nullptr;  // GDK's connection, owned by GDK
  bool xtest_ = false;
  bool xres_ = false;
  std::unique_ptr<Display, DisplayCloser> watcher_;
  int fixes_event_ = 0;
  guint watch_ = 0;
  SelectionState clipboard_{GDK_SELECTION_CLIPBOARD};
  SelectionState primary_{GDK_SELECTION_PRIMARY};
  std::int64_t served_ = 0;
  std::int64_t answered_ = 0;
  std::map<platform::PasteboardRequest, std::shared_ptr<Request>> pending_;
  platform::PasteboardRequest next_request_ = 1;
};

}  // namespace

std::unique_ptr<platform::Pasteboard> make_gtk_pasteboard() { return std::make_unique<GtkPasteboard>(); }

}  // namespace corvane::app::linux_desktop
