#include "corvane/app/linux/webkit_web_view.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/app/linux/gobject_ref.h"
#include "corvane/app/linux/outside_destroy.h"
#include "corvane/app/linux/software_gl.h"

namespace corvane::app::linux_desktop {
namespace {

// Settings the page's engine reads from the environment, each with whether this process set it.
struct EngineSetting {
  const char* name;
  const char* value;
  bool set = false;
};
EngineSetting engine_settings[] = {
    // The page's heap is a few megabytes; each collection otherwise started a thread per
    // processor, most of what an open, idle page cost.
    {"JSC_numberOfGCMarkers", "1"},
    // WebKit's monitor of the system's memory reads /proc every 1-5 s in a thread of this process
    // for as long as it runs, to ask pages to drop caches when the system runs short. The page's
    // caches are a few megabytes and the page itself is let go when the window closes. The monitor
    // cost this process about 0.06 CPU-s a minute, window open or closed: the tray's minute was
    // 0.09-0.12 with it and 0.03-0.06 without.
    {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1"},
};

// The workbench is an application, not a document to browse: of the engine's right-click items
// it keeps the editing ones (and the inspector, offered only with developer extras on).
bool serves_the_workbench(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT: return true;
    default: return false;
  }
}

// Drops every other item; a separator stays only between two kept groups.
void keep_workbench_items(WebKitContextMenu* menu) {
  struct Kept {
    GObjectRef<WebKitContextMenuItem> item;
    bool after_separator;
  };
  std::vector<Kept> kept;
  bool separator = false;
  for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
    if (webkit_context_menu_item_is_separator(item)) {
      separator = !kept.empty();
      continue;
    }
    if (!serves_the_workbench(webkit_context_menu_item_get_stock_action(item))) continue;
    kept.push_back({GObjectRef<WebKitContextMenuItem>(WEBKIT_CONTEXT_MENU_ITEM(g_object_ref(item))), separator});
    separator = false;
  }
  webkit_context_menu_remove_all(menu);  // the items kept above hold their own references
  for (const Kept& k : kept) {
    if (k.after_separator) webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_append(menu, k.item.get());
  }
}

// What a window manager's borders and title bar usually take, known only once the window is mapped.
constexpr int kFrameAllowanceWidth = 16;
constexpr int kFrameAllowanceHeight = 48;

// The monitor the user works on (the pointer's), else the primary one.
GdkMonitor* working_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display))
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      if (GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y)) return m;
    }
  return gdk_display_get_primary_monitor(display);
}

class WebKitView : public platform::WebView {
 public:
  WebKitView(const platform::WebViewSettings& settings, platform::WebViewHooks hooks)
      : settings_(settings), hooks_(std::move(hooks)) {
    content_.reset(webkit_user_content_manager_new());
    std::string signal = "script-message-received::" + settings.message_handler;
    g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&WebKitView::on_message), this);
    webkit_user_content_manager_register_script_message_handler(content_.get(), settings.message_handler.c_str());
    web_settings_.reset(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(web_settings_.get(), settings.developer_extras);
    // Composited through OpenGL drawn by the processor, each section's first painting cost
    // seconds of CPU; painted on the processor directly it costs a tenth of that.
    if (gl_renders_in_software()) {
      webkit_settings_set_hardware_acceleration_policy(web_settings_.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
      // An overlay scrollbar shows on every open and scroll of a long section and fades out
      // frame by frame, and a smooth scroll glides frame by frame: without a compositor each
      // frame repaints the page, several times what the open itself costs. A classic scrollbar
      // is drawn once and a wheel notch moves at once. WebKit follows GTK's scrollbar setting.
      g_object_set(gtk_settings_get_default(), "gtk-overlay-scrolling", FALSE, nullptr);
      webkit_settings_set_enable_smooth_scrolling(web_settings_.get(), FALSE);
    }

    make_window();
  }

  ~WebKitView() override {
    if (load_timer_) g_source_remove(std::exchange(load_timer_, 0));
    g_signal_handlers_disconnect_by_data(content_.get(), this);
    if (window_) let_window_go();
    // The scheme stays registered on the context; nothing reaches `this` once the view is gone.
  }

  // WebKitGTK has no per-request time-out: a load still running after 60 s is stopped.
  void load(const std::string& url) override {
    if (!view_) return;
    if (&url != &kept_url_) kept_url_ = url;
    webkit_web_view_load_uri(view_, url.c_str());
    if (load_timer_) g_source_remove(load_timer_);
    load_timer_ = g_timeout_add_seconds(
        60,
        +[](gpointer self) -> gboolean {
          auto* v = static_cast<WebKitView*>(self);
          v->load_timer_ = 0;
          if (v->view_ && webkit_web_view_is_loading(v->view_)) webkit_web_view_stop_loading(v->view_);
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // A page that was let go hears nothing: the one loaded again asks for everything itself.
  void evaluate_script(const std::string& script) override {
    if (!view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void show_and_focus() override {
    if (release_timer_) g_source_remove(std::exchange(release_timer_, 0));
    if (!window_) {
      make_window();
      load(kept_url_);
    } else if (!view_) {
      make_view();
      load(kept_url_);
    } else if (gave_up_) {  // the user asks for the workbench again: the page gets another try
      gave_up_ = false;
      recent_restarts_.clear();
      webkit_web_view_reload(view_);
    }
    // GTK forgets a hidden window's place: shown again, it came up at the screen's left edge.
    // Asked for before the window shows (for a window manager placing it then) and again once
    // it shows: a hidden window's move alone was not carried out once the window had been moved.
    std::optional<WindowPlace> place;
    if (!gtk_widget_get_visible(window_)) {
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
      place = place_on_working_monitor(width, height);
      if (place) {
        gtk_window_move(GTK_WINDOW(window_), place->x, place->y);
        if (place->width < width || place->height < height)
          gtk_window_resize(GTK_WINDOW(window_), place->width, place->height);
      }
    }
    gtk_widget_show_all(window_);
    if (place) gtk_window_move(GTK_WINDOW(window_), place->x, place->y);
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }

  bool on_screen() const override { return window_ && gtk_widget_get_visible(window_); }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;

 private:
  // The window and its view, placed as the first one was. A window that is destroyed by
  // whoever (the application, or an X client destroying its X window) is let go whole, and the
  // next opening makes a new one.
  void make_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), settings_.title.c_str());
    WindowPlace place{0, 0, settings_.width, settings_.height, settings_.min_width, settings_.min_height};
    if (auto fitted = place_on_working_monitor(settings_.width, settings_.height)) {
      place = *fitted;
      gtk_window_move(GTK_WINDOW(window_), place.x, place.y);
    } else {
      gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    }
    gtk_window_set_default_size(GTK_WINDOW(window_), place.width, place.height);
    GdkGeometry min{};
    min.min_width = place.min_width;
    min.min_height = place.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &min, GDK_HINT_MIN_SIZE);
    make_view();
    gtk_widget_set_size_request(GTK_WIDGET(view_), place.width, place.height);
    // The size request above only sets the first size; afterwards the minimum rules.
    g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* v = static_cast<WebKitView*>(self);
                       if (v->view_) gtk_widget_set_size_request(GTK_WIDGET(v->view_), -1, -1);
                     }),
                     this);
    // A window that goes from over this one (the HUD) exposes a part of it, and the page's
    // frame waiting to be shown was drawn into that part alone: the rest stayed as it was until
    // the page changed again. A part drawn is followed by the whole.
    g_signal_connect(window_, "draw", G_CALLBACK(&WebKitView::on_window_draw), nullptr);
    if (settings_.hide_on_close)
      g_signal_connect(window_, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    if (settings_.release_hidden_after_ms >= 0)
      g_signal_connect(window_, "hide",
                       G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<WebKitView*>(self)->release_later(); }),
                       this);
    let_go_when_destroyed_from_outside(window_, [this] { let_window_go(); });
    g_signal_connect(window_, "destroy",
                     G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<WebKitView*>(self)->let_window_go(); }),
                     this);
  }

  // Centred by the monitor's whole size, the window ran under a panel and off the screen's foot.
  std::optional<WindowPlace> place_on_working_monitor(int width, int height) const {
    GdkMonitor* monitor = working_monitor();
    if (!monitor) return std::nullopt;
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    return first_window_place(width, height, settings_.min_width, settings_.min_height, work.x, work.y, work.width,
                              work.height, kFrameAllowanceWidth, kFrameAllowanceHeight);
  }

  // Whoever destroys the window: its page goes as a released one does (where it stood is kept),
  // and nothing here touches the window or the view again.
  void let_window_go() {
    if (release_timer_) g_source_remove(std::exchange(release_timer_, 0));
    drop_view();
    GtkWidget* window = std::exchange(window_, nullptr);
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);  // nothing when it is already being destroyed
    g_object_unref(window);
  }

  // The context, and with it WebKit's network process (a tenth of the page's memory), stays
  // while the page is let go: a new network process took the reopening from under a second to two.
  void make_view() {
    if (!context_) {
      WebKitWebsiteDataManager* data = settings_.ephemeral_data ? webkit_website_data_manager_new_ephemeral()
                                                                : webkit_website_data_manager_new(nullptr);
      // The page's process measures its own memory by reading /proc/self/smaps, which walks
      // every mapping it has: every 30 s by default, a tenth of an idle page's cost. Its memory
      // grows only with what the user does on it.
      WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
      webkit_memory_pressure_settings_set_poll_interval(pressure, 300);
      context_.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                     "memory-pressure-settings", pressure, nullptr)));
      webkit_memory_pressure_settings_free(pressure);
      g_object_unref(data);
      webkit_web_context_register_uri_scheme(context_.get(), settings_.scheme.c_str(), &WebKitView::on_scheme, this,
                                             nullptr);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         content_.get(), "settings", web_settings_.get(), nullptr));
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebKitView::on_policy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WebKitView::on_page_process_ended), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&WebKitView::on_context_menu), nullptr);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gave_up_ = false;
    recent_restarts_.clear();
  }

  // The view goes a while after the window hid, unless it is shown again meanwhile.
  void release_later() {
    if (!view_ || release_timer_) return;
    release_timer_ = g_timeout_add(
        guint(settings_.release_hidden_after_ms),
        +[](gpointer self) -> gboolean {
          auto* v = static_cast<WebKitView*>(self);
          v->release_timer_ = 0;
          v->drop_view();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // The page keeps where it stands (its section, its scroll position) in its address, which
  // the view answers without asking the page: a hidden page's scripts can wait until it is shown.
  void drop_view() {
    if (!view_) return;
    if (const gchar* uri = webkit_web_view_get_uri(view_); uri && hooks_.allow_navigation(std::string(uri)))
      kept_url_ = uri;
    if (load_timer_) g_source_remove(std::exchange(load_timer_, 0));
    g_signal_handlers_disconnect_by_data(view_, this);
    // Ended here rather than left to the view's teardown, so its end is not taken for a crash.
    webkit_web_view_terminate_web_process(view_);
    gtk_widget_destroy(GTK_WIDGET(view_));
    view_ = nullptr;
  }

  static gboolean on_window_draw(GtkWidget* window, cairo_t* cr, gpointer) {
    GdkRectangle clip;
    if (gdk_cairo_get_clip_rectangle(cr, &clip) &&
        (clip.width < gtk_widget_get_allocated_width(window) || clip.height < gtk_widget_get_allocated_height(window)))
      gtk_widget_queue_draw(window);
    return FALSE;
  }

  static void on_scheme(WebKitURISchemeRequest* request, gpointer self) {
    auto* v = static_cast<WebKitView*>(self);
    try {
      const gchar* uri = webkit_uri_scheme_request_get_uri(request);
      platform::SchemeAnswer a = v->hooks_.serve_scheme(uri ? std::optional<std::string>(uri) : std::nullopt);
      if (!a.response) {
        GError* e = g_error_new_literal(g_quark_from_string(a.failure.domain.c_str()), a.failure.code, "");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
      }
      auto* body = new std::string(std::move(a.response->body));
      GInputStream* stream =
          g_memory_input_stream_new_from_data(body->data(), static_cast<gssize>(body->size()), [](gpointer) {});
      // The stream reads straight from `body`; free it with the stream.
      g_object_set_data_full(G_OBJECT(stream), "corvane-body", body,
                             [](gpointer p) { delete static_cast<std::string*>(p); });
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
      webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.response->status), nullptr);
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [k, val] : a.response->headers) soup_message_headers_append(headers, k.c_str(), val.c_str());
      webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
      webkit_uri_scheme_request_finish_with_response(request, resp);
      g_object_unref(resp);
      g_object_unref(stream);
    } catch (...) {
      GError* e = g_error_new_literal(g_quark_from_static_string(platform::kSchemeErrorDomain), 500, "");
      webkit_uri_scheme_request_finish_error(request, e);
      g_error_free(e);
    }
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
    auto* v = static_cast<WebKitView*>(self);
    try {
      JSCValue* value = webkit_javascript_result_get_js_value(result);
      std::optional<std::string> body;
      if (value && jsc_value_is_object(value) && !jsc_value_is_array(value)) {
        if (char* text = jsc_value_to_json(value, 0)) {
          body = text;
          g_free(text);
        }
      }
      v->hooks_.on_message(v->settings_.message_handler, body);
    } catch (...) {
      // Dropped: a page message must never take the application down.
    }
  }

  // A page process that crashes leaves a window that no longer draws or answers: the page is
  // loaded again in a new process, back on its section (the page keeps it in the address).
  // A page that keeps crashing is left alone after a few tries, not restarted in a loop.
  static void on_page_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* v = static_cast<WebKitView*>(self);
    const gint64 now = g_get_monotonic_time();
    std::erase_if(v->recent_restarts_, [now](gint64 t) { return now - t > kRestartWindowUs; });
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
    if (v->recent_restarts_.size() >= kMaxRestarts) {
      g_printerr("CorvaneApp: the workbench page %s again; it is not loaded again until the window is reopened\n", why);
      v->gave_up_ = true;
      return;
    }
    v->recent_restarts_.push_back(now);
    g_printerr("CorvaneApp: the workbench page %s; loading it again\n", why);
    webkit_web_view_reload(view);
  }

  // An empty menu is not shown at all (a right click on the page's background).
  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
    try {
      keep_workbench_items(menu);
    } catch (...) {
      webkit_context_menu_remove_all(menu);  // no menu rather than the browser's
    }
    return webkit_context_menu_get_n_items(menu) == 0;
  }

  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* v = static_cast<WebKitView*>(self);
    bool allowed = false;
    try {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* req = action ? webkit_navigation_action_get_request(action) : nullptr;
      const gchar* uri = req ? webkit_uri_request_get_uri(req) : nullptr;
      allowed = v->hooks_.allow_navigation(uri ? std::optional<std::string>(uri) : std::nullopt);
    } catch (...) {
      allowed = false;
    }
    if (allowed && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);  // the page never opens windows of its own
    return TRUE;
  }

  platform::WebViewSettings settings_;
  platform::WebViewHooks hooks_;
  GObjectRef<WebKitWebContext> context_;
  GObjectRef<WebKitUserContentManager> content_;
  GObjectRef<WebKitSettings> web_settings_;
  guint load_timer_ = 0;
  guint release_timer_ = 0;
  std::string kept_url_;  // where a released page was, to load it there again
  static constexpr std::size_t kMaxRestarts = 3;
  static constexpr gint64 kRestartWindowUs = 60 * G_USEC_PER_SEC;
  std::vector<gint64> recent_restarts_;
  bool gave_up_ = false;
};

}  // namespace

WindowPlace first_window_place(int width, int height, int min_width, int min_height, int work_x, int work_y,
                               int work_width, int work_height, int frame_width, int frame_height) {
  WindowPlace p;
  p.width = std::max(1, std::min(width, work_width - frame_width));
  p.height = std::max(1, std::min(height, work_height - frame_height));
  p.min_width = std::min(min_width, p.width);
  p.min_height = std::min(min_height, p.height);
  p.x = work_x + std::max(0, (work_width - p.width - frame_width) / 2);
  p.y = work_y + std::max(0, (work_height - p.height - frame_height) / 2);
  return p;
}

platform::WebViewFactory webkit_web_view_factory() {
  return [](const platform::WebViewSettings& settings, platform::WebViewHooks hooks) {
    return std::unique_ptr<platform::WebView>(std::make_unique<WebKitView>(settings, std::move(hooks)));
  };
}

void prepare_page_process_environment() {
  for (EngineSetting& setting : engine_settings) {
    // Present and not what an earlier call set: the user's, kept and passed on.
    const char* present = std::getenv(setting.name);
    if (present && !(setting.set && std::strcmp(present, setting.value) == 0)) {
      setting.set = false;
      continue;
    }
    g_setenv(setting.name, setting.value, TRUE);
    setting.set = true;
  }
}

char** environment_for_other_programs() {
  char** environment = g_get_environ();
  for (const EngineSetting& setting : engine_settings)
    if (setting.set) environment = g_environ_unsetenv(environment, setting.name);
  return environment;
}

void* webkit_window_of(platform::WebView& view) { return static_cast<WebKitView&>(view).window_; }
void* webkit_view_of(platform::WebView& view) { return static_cast<WebKitView&>(view).view_; }

}  // namespace corvane::app::linux_desktop
