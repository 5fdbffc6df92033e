#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gdk/gdkx.h>
#include <unistd.h>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "corvane/app/linux/desktop_text.h"
#include "corvane/app/linux/gobject_ref.h"
#include "corvane/app/linux/x11_property.h"
#include "corvane/common/mutex.h"
#include "corvane/common/utf8.h"

namespace corvane::app::linux_desktop {
namespace {

// The owner of a GError slot, reusable across calls.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error) g_error_free(error);
  }
  GError** out() {
    if (error) g_clear_error(&error);
    return &error;
  }
  bool failed() const { return error != nullptr; }
};

std::optional<std::string> take_string(gchar* s) {
  if (!s) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  GObjectRef<AtspiStateSet> set(atspi_accessible_get_state_set(a));
  return set && atspi_state_set_contains(set.get(), state);
}

constexpr int kNodeBudget = 6000;  // large documents: give up instead of walking for seconds

// Depth-first search for the focused descendant, one call per node.
AtspiAccessible* walk_for_focused(AtspiAccessible* node, int& budget) {
  if (--budget < 0) return nullptr;
  if (has_state(node, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(node));
  ErrorSlot err;
  const int n = atspi_accessible_get_child_count(node, err.out());
  if (err.failed()) return nullptr;
  for (int i = 0; i < n && budget >= 0; ++i) {
    GObjectRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(node, i, err.out()));
    if (!child || err.failed()) continue;
    if (AtspiAccessible* found = walk_for_focused(child.get(), budget)) return found;
  }
  return nullptr;
}

// The focused descendant of a window: one Collection query where the toolkit offers it
// (GTK, Chromium and every ATK application do), else a bounded walk.
AtspiAccessible* find_focused(AtspiAccessible* window, int& budget) {
  if (has_state(window, ATSPI_STATE_FOCUSED)) return static_cast<AtspiAccessible*>(g_object_ref(window));
  if (GObjectRef<AtspiCollection> collection{atspi_accessible_get_collection_iface(window)}) {
    GObjectRef<AtspiStateSet> focused(atspi_state_set_new(nullptr));
    atspi_state_set_add(focused.get(), ATSPI_STATE_FOCUSED);
    GObjectRef<AtspiMatchRule> rule(
        atspi_match_rule_new(focused.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
                             ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    ErrorSlot err;
    GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(), ATSPI_Collection_SORT_ORDER_CANONICAL,
                                                   1, TRUE, err.out());
    if (matches && !err.failed()) {
      AtspiAccessible* found = nullptr;
      if (matches->len > 0) found = g_array_index(matches, AtspiAccessible*, 0);
      for (guint i = 1; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
      g_array_free(matches, TRUE);
      return found;
    }
    if (matches) g_array_free(matches, TRUE);
  }
  return walk_for_focused(window, budget);
}

// The focused object under the first `windows` windows of `app` (the active ones only, or all),
// within `budget`. A question the application fails to answer ends the search: one that hangs
// would make each further question wait for the timeout too.
AtspiAccessible* focused_in_windows(AtspiAccessible* app, int windows, bool active_only, int& budget) {
  ErrorSlot err;
  for (int w = 0; w < windows; ++w) {
    GObjectRef<AtspiAccessible> window(atspi_accessible_get_child_at_index(app, w, err.out()));
    if (err.failed()) return nullptr;
    if (!window || (active_only && !has_state(window.get(), ATSPI_STATE_ACTIVE))) continue;
    if (AtspiAccessible* found = find_focused(window.get(), budget)) return found;
  }
  return nullptr;
}

int utf16_units(const std::string& text) {
  int units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += utf8::next(text, pos) > 0xFFFF ? 2 : 1;
  return units;
}

// The length an InsertText call gives with `text`. GTK takes bytes, as the interface says; Qt
// resizes the string to the length as UTF-16 units, so a byte count pads Chinese text with
// whatever memory follows it.
int insert_length(AtspiAccessible* element, const std::string& text) {
  ErrorSlot err;
  // Toolkits answer the name on their application object only.
  GObjectRef<AtspiAccessible> app(atspi_accessible_get_application(element, err.out()));
  const auto toolkit =
      app && !err.failed() ? take_string(atspi_accessible_get_toolkit_name(app.get(), err.out())) : std::nullopt;
  if (err.failed() || !toolkit || *toolkit != "Qt") return int(text.size());
  return utf16_units(text);
}

class AtspiElement : public platform::FocusedElement {
 public:
  explicit AtspiElement(GObjectRef<AtspiAccessible> a) : a_(std::move(a)) {}

  bool is_secure_field() override {
    ErrorSlot err;
    return atspi_accessible_get_role(a_.get(), err.out()) == ATSPI_ROLE_PASSWORD_TEXT && !err.failed();
  }

  bool can_set_selected_text() override {
    GObjectRef<AtspiEditableText> ed(atspi_accessible_get_editable_text_iface(a_.get()));
    return ed && has_state(a_.get(), ATSPI_STATE_EDITABLE);
  }

  std::optional<std::string> value() override {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    if (!text) return std::nullopt;
    ErrorSlot err;
    const int n = atspi_text_get_character_count(text.get(), err.out());
    if (err.failed()) return std::nullopt;
    auto out = take_string(atspi_text_get_text(text.get(), 0, n, err.out()));
    if (err.failed()) return std::nullopt;
    return out;
  }

  bool set_selected_text(const std::string& value) override {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    GObjectRef<AtspiEditableText> ed(atspi_accessible_get_editable_text_iface(a_.get()));
    if (!text || !ed) return false;
    ErrorSlot err;
    int at = atspi_text_get_caret_offset(text.get(), err.out());
    if (err.failed()) return false;
    if (atspi_text_get_n_selections(text.get(), err.out()) > 0 && !err.failed()) {
      AtspiRange* range = atspi_text_get_selection(text.get(), 0, err.out());
      if (range && !err.failed() && range->end_offset > range->start_offset) {
        at = range->start_offset;
        const gboolean deleted =
            atspi_editable_text_delete_text(ed.get(), range->start_offset, range->end_offset, err.out());
        g_free(range);
        if (!deleted || err.failed()) return false;
      } else {
        g_free(range);
      }
    }
    const gboolean ok =
        atspi_editable_text_insert_text(ed.get(), at, value.c_str(), insert_length(a_.get(), value), err.out());
    return ok && !err.failed();
  }

  std::optional<std::string> selected_text() override {
    GObjectRef<AtspiText> text(atspi_accessible_get_text_iface(a_.get()));
    if (!text) return std::nullopt;
    ErrorSlot err;
    const int n = atspi_text_get_n_selections(text.get(), err.out());
    if (err.failed()) return std::nullopt;
    if (n <= 0) return std::string();
    AtspiRange* range = atspi_text_get_selection(text.get(), 0, err.out());
    if (!range || err.failed()) {
      g_free(range);
      return std::nullopt;
    }
    auto out = take_string(atspi_text_get_text(text.get(), range->start_offset, range->end_offset, err.out()));
    g_free(range);
    if (err.failed()) return std::nullopt;
    return out;
  }

 private:
  GObjectRef<AtspiAccessible> a_;
};

// Where a program's focus is, and the text and selection of its focused element, asked over a
// connection of its own to the accessibility bus on a thread of its own: an application that
// does not answer holds that thread, never the main loop, and only until the question's bound.
// The AT-SPI library cannot do this: its connection is the one GTK's accessibility bridge serves
// this process's own windows on, and it dispatches that connection's messages on the thread of
// whoever waits for an answer.
class FocusAsker {
 public:
  // Connects at once: the first note, taken as the dictation key goes up, must not wait for the
  // connection while the user moves on.
  FocusAsker(platform::Dispatch& dispatch, std::chrono::milliseconds bound)
      : dispatch_(dispatch), bound_(bound), thread_([this] { run(); }) {}

  ~FocusAsker() {
    {
      MutexLock lock(mu_);
      stopping_ = true;
    }
    g_cancellable_cancel(cancel_.get());
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (bus_) g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
  }
  FocusAsker(const FocusAsker&) = delete;
  FocusAsker& operator=(const FocusAsker&) = delete;

  // Completes `program` (its window and process known) with its application and focused object;
  // `done` gets it on the main thread within the bound.
  void ask(platform::FocusedProgram program, std::function<void(platform::FocusedProgram)> done) EXCLUDES(mu_) {
    submit([this, program = std::move(program), done = std::move(done)]() mutable {
      try {
        complete(program);
      } catch (const Silent&) {
        program.focus.clear();
        program.silent = !g_cancellable_is_cancelled(cancel_.get());
      }
      dispatch_.post_main(
          [done = std::move(done), program = std::move(program)]() mutable { done(std::move(program)); });
    });
  }

  // Writes `text` into the focused element of `program`'s application, as write_into does;
  // `done` gets the outcome on the main thread, each question within the bound.
  void write(platform::FocusedProgram program, std::string text, std::function<void(platform::AccessibleWrite)> done)
      EXCLUDES(mu_) {
    submit([this, program = std::move(program), text = std::move(text), done = std::move(done)]() mutable {
      bool asked_to_change = false;
      platform::AccessibleWrite written = platform::AccessibleWrite::unwritable;
      try {
        if (std::optional<Object> element = element_of(program)) written = write_into(*element, text, asked_to_change);
      } catch (const Silent&) {
        if (asked_to_change) written = platform::AccessibleWrite::silent;
      }
      dispatch_.post_main([done = std::move(done), written] { done(written); });
    });
  }

  // The selection of the focused element of `program`'s application; `done` gets it on the main
  // thread, each question within the bound. A program that falls silent has no element.
  void read_selection(platform::FocusedProgram program, std::function<void(platform::AccessibleSelection)> done)
      EXCLUDES(mu_) {
    submit([this, program = std::move(program), done = std::move(done)]() mutable {
      platform::AccessibleSelection out;
      try {
        if (std::optional<Object> element = element_of(program)) {
          out.secure = is_secure(*element);
          if (!out.secure) out.text = selection_of(*element);
          out.element = true;
        }
      } catch (const Silent&) {
        out = {};
      }
      dispatch_.post_main([done = std::move(done), out = std::move(out)]() mutable { done(std::move(out)); });
    });
  }

 private:
  struct Question {
    std::function<void()> work;
    platform::Clock::time_point deadline;
  };
  struct VariantUnref {
    void operator()(GVariant* v) const {
      if (v) g_variant_unref(v);
    }
  };
  using Variant = std::unique_ptr<GVariant, VariantUnref>;
  using Object = std::pair<std::string, std::string>;  // bus name and object path
  // The bus call failed because the application did not answer in time; nothing more is asked.
  struct Silent {};

  void run() EXCLUDES(mu_) {
    deadline_ = platform::Clock::now() + bound_;
    try {
      // The registered applications' processes, known before the first note needs them.
      if (connect()) (void)application_of(0);
    } catch (const Silent&) {
    }
    for (;;) {
      Question q;
      {
        MutexLock lock(mu_);
        while (!stopping_ && queue_.empty()) mu_.wait(wake_);
        if (stopping_) return;
        q = std::move(queue_.front());
        queue_.pop_front();
      }
      deadline_ = q.deadline;
      q.work();
    }
  }

  void submit(std::function<void()> work) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    queue_.push_back({std::move(work), platform::Clock::now() + bound_});
    wake_.notify_one();
  }

  void complete(platform::FocusedProgram& program) {
    if (!connect()) return;
    const std::optional<Object> app = application_of(static_cast<std::uint32_t>(program.pid));
    if (!app) return;
    program.application = app->first;
    if (std::optional<Object> focus = focus_in(*app)) program.focus = focus->first + " " + focus->second;
  }

  // The focused element of `program`'s application, looked for there alone: another program,
  // hung or not, is never asked. The application the note named must still be the process's.
  std::optional<Object> element_of(const platform::FocusedProgram& program) {
    if (!connect() || program.pid <= 0) return std::nullopt;
    const std::optional<Object> app = application_of(static_cast<std::uint32_t>(program.pid));
    if (!app || (!program.application.empty() && program.application != app->first)) return std::nullopt;
    return focus_in(*app);
  }

  // A property of `object`, or nothing when it cannot be read.
  Variant property(const Object& object, const char* interface, const char* name) {
    Variant reply = call(object.first, object.second, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", interface, name), "(v)");
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
  }

  std::optional<int> int_property(const Object& object, const char* interface, const char* name) {
    Variant value = property(object, interface, name);
    if (!value || !g_variant_is_of_type(value.get(), G_VARIANT_TYPE_INT32)) return std::nullopt;
    return g_variant_get_int32(value.get());
  }

  bool is_secure(const Object& element) {
    Variant reply = call(element.first, element.second, "org.a11y.atspi.Accessible", "GetRole", nullptr, "(u)");
    if (!reply) return false;
    std::uint32_t role = 0;
    g_variant_get(reply.get(), "(u)", &role);
    return role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  bool offers(const Object& element, std::string_view interface) {
    Variant reply = call(element.first, element.second, "org.a11y.atspi.Accessible", "GetInterfaces", nullptr, "(as)");
    if (!reply) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(as)", &iter);
    const gchar* name = nullptr;
    bool found = false;
    while (g_variant_iter_next(iter, "&s", &name))
      if (interface == name) found = true;
    g_variant_iter_free(iter);
    return found;
  }

  std::optional<std::string> text_between(const Object& element, int start, int end) {
    Variant reply =
        call(element.first, element.second, "org.a11y.atspi.Text", "GetText", g_variant_new("(ii)", start, end), "(s)");
    if (!reply) return std::nullopt;
    const gchar* text = nullptr;
    g_variant_get(reply.get(), "(&s)", &text);
    return std::string(text ? text : "");
  }

  std::optional<std::string> value_of(const Object& element) {
    const std::optional<int> n = int_property(element, "org.a11y.atspi.Text", "CharacterCount");
    if (!n) return std::nullopt;
    return text_between(element, 0, *n);
  }

  // The first selection's offsets, when there is one that is not empty.
  std::optional<std::pair<int, int>> selection_range(const Object& element) {
    Variant count = call(element.first, element.second, "org.a11y.atspi.Text", "GetNSelections", nullptr, "(i)");
    if (!count) return std::nullopt;
    gint32 n = 0;
    g_variant_get(count.get(), "(i)", &n);
    if (n <= 0) return std::pair<int, int>{0, 0};
    Variant range =
        call(element.first, element.second, "org.a11y.atspi.Text", "GetSelection", g_variant_new("(i)", 0), "(ii)");
    if (!range) return std::nullopt;
    gint32 start = 0, end = 0;
    g_variant_get(range.get(), "(ii)", &start, &end);
    return std::pair<int, int>{start, end};
  }

  std::optional<std::string> selection_of(const Object& element) {
    if (!offers(element, "org.a11y.atspi.Text")) return std::nullopt;
    const std::optional<std::pair<int, int>> range = selection_range(element);
    if (!range) return std::nullopt;
    if (range->second <= range->first) return std::string();
    return text_between(element, range->first, range->second);
  }

  // The length InsertText is given for `text` in `element`'s toolkit, as insert_length says.
  int insert_length_in(const Object& element, const std::string& text) {
    Variant app = call(element.first, element.second, "org.a11y.atspi.Accessible", "GetApplication", nullptr, "((so))");
    if (!app) return int(text.size());
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    g_variant_get(app.get(), "((&s&o))", &name, &path);
    Variant toolkit = property({name, path}, "org.a11y.atspi.Application", "ToolkitName");
    if (!toolkit || !g_variant_is_of_type(toolkit.get(), G_VARIANT_TYPE_STRING) ||
        std::string_view(g_variant_get_string(toolkit.get(), nullptr)) != "Qt")
      return int(text.size());
    return utf16_units(text);
  }

  // Everything is read before the first question that changes the field, so that a program
  // falling silent earlier has been asked to change nothing (`asked_to_change` says otherwise).
  platform::AccessibleWrite write_into(const Object& element, const std::string& text, bool& asked_to_change) {
    using W = platform::AccessibleWrite;
    if (is_secure(element)) return W::secure;
    if (!offers(element, "org.a11y.atspi.EditableText") || !offers(element, "org.a11y.atspi.Text") ||
        !has_state(element, ATSPI_STATE_EDITABLE))
      return W::unwritable;
    const std::optional<std::string> before = value_of(element);
    const std::optional<int> caret = int_property(element, "org.a11y.atspi.Text", "CaretOffset");
    const std::optional<std::pair<int, int>> range = selection_range(element);
    if (!caret || !range) return W::unwritable;
    const int length = insert_length_in(element, text);
    int at = *caret;
    asked_to_change = true;
    if (range->second > range->first) {
      at = range->first;
      Variant deleted = call(element.first, element.second, "org.a11y.atspi.EditableText", "DeleteText",
                             g_variant_new("(ii)", range->first, range->second), "(b)");
      gboolean ok = FALSE;
      if (deleted) g_variant_get(deleted.get(), "(b)", &ok);
      if (!ok) return W::unwritable;
    }
    Variant inserted = call(element.first, element.second, "org.a11y.atspi.EditableText", "InsertText",
                            g_variant_new("(isi)", at, text.c_str(), length), "(b)");
    gboolean ok = FALSE;
    if (inserted) g_variant_get(inserted.get(), "(b)", &ok);
    if (!ok) return W::unwritable;
    const std::optional<std::string> after = value_of(element);
    if (!after || (before && *after == *before)) return W::unwritable;
    return after->find(text) != std::string::npos ? W::inserted : W::unwritable;
  }

  // A call that waits at most until the note's deadline.
  Variant call(const std::string& name, const std::string& path, const char* interface, const char* method,
               GVariant* args, const char* reply_type) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - platform::Clock::now());
    if (left.count() <= 0) {
      if (args) g_variant_unref(g_variant_ref_sink(args));
      throw Silent{};
    }
    GError* error = nullptr;
    Variant reply(g_dbus_connection_call_sync(bus_.get(), name.c_str(), path.c_str(), interface, method, args,
                                              G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                              static_cast<int>(std::min<long long>(left.count(), INT_MAX)),
                                              cancel_.get(), &error));
    if (error) {
      const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                          g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
      g_error_free(error);
      if (silent) throw Silent{};
    }
    return reply;
  }

  bool connect() {
    if (bus_ && !g_dbus_connection_is_closed(bus_.get())) return true;
    bus_.reset();
    const std::optional<std::string> address = bus_address();
    if (!address) return false;
    bus_.reset(g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel_.get(), nullptr));
    if (bus_) g_dbus_connection_set_exit_on_close(bus_.get(), FALSE);
    return bus_ != nullptr;
  }

  // The accessibility bus's address: as given to the process, else from the session's launcher.
  std::optional<std::string> bus_address() {
    if (const char* given = g_getenv("AT_SPI_BUS_ADDRESS"); given && *given) return std::string(given);
    GObjectRef<GDBusConnection> session(g_bus_get_sync(G_BUS_TYPE_SESSION, cancel_.get(), nullptr));
    if (!session) return std::nullopt;
    Variant reply(g_dbus_connection_call_sync(session.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                              "GetAddress", nullptr, G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                              static_cast<int>(bound_.count()), cancel_.get(), nullptr));
    if (!reply) return std::nullopt;
    const gchar* address = nullptr;
    g_variant_get(reply.get(), "(&s)", &address);
    if (!address || !*address) return std::nullopt;
    return std::string(address);
  }

  // The registered application (root object) of process `pid`. Asks the registry and the bus
  // daemon only, never the applications.
  std::optional<Object> application_of(std::uint32_t pid) {
    for (const Object& app : children({"org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"})) {
      auto known = pids_.find(app.first);
      if (known == pids_.end()) {
        Variant reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", app.first.c_str()), "(u)");
        if (!reply) continue;
        std::uint32_t owner = 0;
        g_variant_get(reply.get(), "(u)", &owner);
        // A unique bus name is never given to another connection: its process stays the same.
        known = pids_.emplace(app.first, owner).first;
      }
      if (known->second == pid) return app;
    }
    return std::nullopt;
  }

  std::vector<Object> children(const Object& of) {
    std::vector<Object> out;
    Variant reply = call(of.first, of.second, "org.a11y.atspi.Accessible", "GetChildren", nullptr, "(a(so))");
    if (!reply) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(a(so))", &iter);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(iter, "(&s&o)", &name, &path)) out.emplace_back(name, path);
    g_variant_iter_free(iter);
    return out;
  }

  bool has_state(const Object& object, AtspiStateType state) {
    Variant reply = call(object.first, object.second, "org.a11y.atspi.Accessible", "GetState", nullptr, "(au)");
    if (!reply) return false;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.get(), "(au)", &iter);
    std::uint32_t word = 0;
    bool set = false;
    for (int i = 0; g_variant_iter_next(iter, "u", &word); ++i)
      if (i == state / 32) set = (word >> (state % 32)) & 1u;
    g_variant_iter_free(iter);
    return set;
  }

  // The object of `app` that has the focus: a tab or field of its own each. Its active windows
  // are asked first: a stale focused flag in a background window must not win.
  std::optional<Object> focus_in(const Object& app) {
    const std::vector<Object> windows = children(app);
    for (const bool active_only : {true, false}) {
      int budget = kNodeBudget;
      for (const Object& window : windows) {
        if (active_only && !has_state(window, ATSPI_STATE_ACTIVE)) continue;
        if (std::optional<Object> found = find_focused(window, budget)) return found;
      }
    }
    return std::nullopt;
  }

  // The focused descendant of a window: one Collection query where the toolkit offers it, else
  // a bounded walk.
  std::optional<Object> find_focused(const Object& window, int& budget) {
    if (has_state(window, ATSPI_STATE_FOCUSED)) return window;
    // Focused, in any role, with any attributes and interfaces: the rule the library builds.
    GVariantBuilder states, attributes, roles, interfaces;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    g_variant_builder_add(&states, "i", static_cast<gint32>(1u << ATSPI_STATE_FOCUSED));
    g_variant_builder_add(&states, "i", 0);
    g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_init(&roles, G_VARIANT_TYPE("ai"));
    for (int i = 0; i < 4; ++i) g_variant_builder_add(&roles, "i", 0);
    g_variant_builder_init(&interfaces, G_VARIANT_TYPE("as"));
    GVariant* rule = g_variant_new("((aiia{ss}iaiiasib)uib)", &states, ATSPI_Collection_MATCH_ALL, &attributes,
                                   ATSPI_Collection_MATCH_NONE, &roles, ATSPI_Collection_MATCH_NONE, &interfaces,
                                   ATSPI_Collection_MATCH_NONE, FALSE, ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE);
    if (Variant reply = call(window.first, window.second, "org.a11y.atspi.Collection", "GetMatches", rule, "(a(so))")) {
      GVariantIter* iter = nullptr;
      g_variant_get(reply.get(), "(a(so))", &iter);
      const gchar* name = nullptr;
      const gchar* path = nullptr;
      std::optional<Object> found;
      if (g_variant_iter_next(iter, "(&s&o)", &name, &path)) found.emplace(name, path);
      g_variant_iter_free(iter);
      return found;
    }
    return walk_for_focused(window, budget);
  }

  // Depth-first search for the focused descendant, one question per node.
  std::optional<Object> walk_for_focused(const Object& node, int& budget) {
    if (--budget < 0) return std::nullopt;
    if (has_state(node, ATSPI_STATE_FOCUSED)) return node;
    for (const Object& child : children(node)) {
      if (budget < 0) break;
      if (std::optional<Object> found = walk_for_focused(child, budget)) return found;
    }
    return std::nullopt;
  }

  platform::Dispatch& dispatch_;
  const std::chrono::milliseconds bound_;
  Mutex mu_;
  std::condition_variable wake_;
  std::deque<Question> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  GObjectRef<GCancellable> cancel_{g_cancellable_new()};
  // The asking thread's own.
  GObjectRef<GDBusConnection> bus_;
  std::map<std::string, std::uint32_t> pids_;
  platform::Clock::time_point deadline_;
  std::thread thread_;  // last: started once every member it uses is there
};

class AtspiAccess : public platform::AccessibilityAccess {
 public:
  AtspiAccess(platform::Dispatch& dispatch, std::chrono::milliseconds note_bound) : asker_(dispatch, note_bound) {
    initialised_ = atspi_init() >= 0;
    // A hung application must not freeze the caller's main loop for the library's 25 s default.
    if (initialised_) atspi_set_timeout(1500, 5000);
    if (initialised_) stop_hearing_tree_changes();
  }

  bool is_trusted() override {
    if (!initialised_) return false;
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return false;
    ErrorSlot err;
    atspi_accessible_get_child_count(desktop.get(), err.out());
    return !err.failed();
  }

  std::unique_ptr<platform::FocusedElement> focused_element() override {
    if (!initialised_) return nullptr;
    GObjectRef<AtspiAccessible> desktop(atspi_get_desktop(0));
    if (!desktop) return nullptr;
    ErrorSlot err;
    const int apps = atspi_accessible_get_child_count(desktop.get(), err.out());
    if (err.failed()) return nullptr;
    const guint self = static_cast<guint>(getpid());
    // Active windows first: a stale focused flag in a background window must not win.
    for (const bool active_only : {true, false}) {
      int budget = kNodeBudget;
      for (int i = 0; i < apps; ++i) {
        GObjectRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, err.out()));
        if (!app || err.failed()) continue;
        // Our own windows answer on this very thread: asking them would block until the timeout.
        if (atspi_accessible_get_process_id(app.get(), err.out()) == self || err.failed()) continue;
        const int windows = atspi_accessible_get_child_count(app.get(), err.out());
        if (err.failed()) continue;
        if (AtspiAccessible* found = focused_in_windows(app.get(), windows, active_only, budget))
          return std::make_unique<AtspiElement>(GObjectRef<AtspiAccessible>(found));
      }
    }
    return nullptr;
  }

  void note_focused_program(std::function<void(platform::FocusedProgram)> done) override {
    platform::FocusedProgram program = x_focus();
    // Without a window of its own the program cannot be told apart: nothing more is asked.
    if (!program.window || program.pid <= 0) return done(std::move(program));
    asker_.ask(std::move(program), std::move(done));
  }

  void write_focused(const std::string& text, const std::optional<platform::FocusedProgram>& in,
                     std::function<void(platform::AccessibleWrite)> done) override {
    platform::FocusedProgram program = in ? *in : x_focus();
    if (!other_program(program)) return done(platform::AccessibleWrite::unwritable);
    asker_.write(std::move(program), text, std::move(done));
  }

  void read_focused_selection(const std::optional<platform::FocusedProgram>& in,
                              std::function<void(platform::AccessibleSelection)> done) override {
    platform::FocusedProgram program = in ? *in : x_focus();
    if (!other_program(program)) return done({});
    asker_.read_selection(std::move(program), std::move(done));
  }

 private:
  // Whether `program` is another process whose elements can be looked for: one without a process
  // cannot be found, and this one's own windows take no deliveries.
  bool other_program(const platform::FocusedProgram& program) const {
    return initialised_ && program.pid > 0 && program.pid != static_cast<std::int64_t>(getpid());
  }

  // The X top-level window with the input focus and its process, from the X server alone.
  static platform::FocusedProgram x_focus() {
    platform::FocusedProgram program;
    GdkDisplay* gdk = gdk_display_get_default();
    if (!gdk || !GDK_IS_X11_DISPLAY(gdk)) return program;
    Display* dpy = gdk_x11_display_get_xdisplay(gdk);
    // A window may go away between two requests; GDK would abort on the error.
    gdk_x11_display_error_trap_push(gdk);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy, &focus, &revert);
    // The focus sits on a toplevel or one of its children (a reparenting manager adds a frame
    // above): the root's child is the same window for all of them.
    const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 16; ++depth) {
      if (!program.pid)
        program.pid = static_cast<std::int64_t>(window_long_property(dpy, focus, pid_atom, XA_CARDINAL));
      Window root = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(dpy, focus, &root, &parent, &children, &count)) break;
      if (children) XFree(children);
      if (parent == root || parent == None) {
        program.window = focus;
        break;
      }
      focus = parent;
    }
    // A frame holds no _NET_WM_PID of its own: the client inside it does.
    if (program.window && !program.pid)
      program.pid = static_cast<std::int64_t>(client_pid_below(dpy, program.window, pid_atom));
    gdk_x11_display_error_trap_pop_ignored(gdk);
    return program;
  }

  static unsigned long client_pid_below(Display* dpy, Window frame, Atom property) {
    Window root = None, parent = None, *children = nullptr;
    unsigned count = 0;
    unsigned long pid = 0;
    if (!XQueryTree(dpy, frame, &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !pid; ++i) pid = window_long_property(dpy, children[i], property, XA_CARDINAL);
    if (children) XFree(children);
    return pid;
  }

  // The library subscribes to every application's tree changes to keep caches this class never
  // reads (it asks each question afresh), and the first change it hears from an application
  // makes it ask that application for its whole tree at once (Cache.GetItems). Among those
  // applications is the workbench's own page: WebKitGTK's page process builds that reply on its
  // accessibility thread while the page changes and can crash doing so. Without the
  // subscriptions the application never asks its page anything.
  static void stop_hearing_tree_changes() {
    DBusConnection* bus = atspi_get_a11y_bus();
    if (!bus) return;
    for (const char* rule : {"type='signal',interface='org.a11y.atspi.Cache',member='AddAccessible'",
                             "type='signal',interface='org.a11y.atspi.Cache',member='RemoveAccessible'",
                             "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
                             "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange'",
                             "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged'"})
      dbus_bus_remove_match(bus, rule, nullptr);
  }

  bool initialised_ = false;
  FocusAsker asker_;
};

}  // namespace

std::unique_ptr<platform::AccessibilityAccess> make_atspi_accessibility(platform::Dispatch& dispatch,
                                                                        std::chrono::milliseconds note_bound) {
  return std::make_unique<AtspiAccess>(dispatch, note_bound);
}

}  // namespace corvane::app::linux_desktop
