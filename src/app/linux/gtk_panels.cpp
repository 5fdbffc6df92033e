#include "corvane/app/linux/gtk_panels.h"

#include "corvane/app/linux/dialog_response.h"
#include "corvane/app/linux/outside_destroy.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "corvane/app/linux/screen_space.h"

namespace corvane::app::linux_desktop {
namespace {

using platform::Rect;

Rect flip(const GdkRectangle& r, const ScreenSpace& space) { return space.from_top_left(r.x, r.y, r.width, r.height); }

class GdkScreens : public platform::Screens {
 public:
  std::vector<platform::ScreenGeometry> screens() override {
    std::vector<platform::ScreenGeometry> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    const ScreenSpace space = ScreenSpace::current();
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    const int n = gdk_display_get_n_monitors(display);
    for (int i = 0; i < n; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle frame, work;
      gdk_monitor_get_geometry(m, &frame);
      gdk_monitor_get_workarea(m, &work);
      platform::ScreenGeometry g{flip(frame, space), flip(work, space)};
      if (m == primary) {
        out.insert(out.begin(), g);
      } else {
        out.push_back(g);
      }
    }
    return out;
  }

  std::optional<platform::ScreenGeometry> main_screen() override {
    auto all = screens();
    if (all.empty()) return std::nullopt;
    return all.front();  // the primary monitor, else the first
  }
};

// Window hints shared by both floating panels: no decoration, above everything, never focused.
GtkWidget* new_floating_window(int width, int height) {
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_resizable(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_window_set_focus_on_map(win, FALSE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
  gtk_window_stick(win);  // on every workspace
  gtk_window_set_default_size(win, width, height);
  gtk_widget_set_size_request(w, width, height);
  GdkScreen* screen = gtk_widget_get_screen(w);
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(w, rgba);
  gtk_widget_set_app_paintable(w, TRUE);
  return w;
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min({r, w / 2, h / 2});
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

constexpr double kRed[3] = {1.0, 0.231, 0.188};  // the system red

// One floating panel window, owned for the life of its view. A window destroyed from outside is
// let go, and the next one asked for is a new one, filled as the first was.
class FloatingWindow {
 public:
  FloatingWindow(int width, int height, GCallback draw, gpointer draw_data, std::function<void(GtkWidget*)> fill)
      : width_(width), height_(height), draw_(draw), draw_data_(draw_data), fill_(std::move(fill)) {}
  ~FloatingWindow() { let_go(); }
  FloatingWindow(const FloatingWindow&) = delete;
  FloatingWindow& operator=(const FloatingWindow&) = delete;
  // Made (and filled) when first asked for, after the view's own members are.
  GtkWidget* get() {
    if (!w_) make();
    return w_;
  }
  void hide() {
    if (w_) gtk_widget_hide(w_);
  }

 private:
  void make() {
    w_ = new_floating_window(width_, height_);
    g_object_ref_sink(w_);
    g_signal_connect(w_, "draw", draw_, draw_data_);
    fill_(w_);
    let_go_when_destroyed_from_outside(w_, [this] { let_go(); });
  }
  void let_go() {
    if (GtkWidget* w = std::exchange(w_, nullptr)) {
      gtk_widget_destroy(w);
      g_object_unref(w);
    }
  }

  int width_, height_;
  GCallback draw_;
  gpointer draw_data_;
  std::function<void(GtkWidget*)> fill_;
  GtkWidget* w_ = nullptr;
};

// Moves a window so its bottom-left corner lands on `origin` (bottom-left convention).
void place(GtkWidget* w, platform::Point origin, double height) {
  const double top = ScreenSpace::current().top_left_y(origin, height);
  gtk_window_move(GTK_WINDOW(w), int(std::lround(origin.x)), int(std::lround(top)));
}

// Shows without activating: the user's application keeps the keyboard focus. The children's
// visibility is the view's own (a hidden badge stays hidden).
void order_front(GtkWidget* w) {
  gtk_widget_show(w);
  if (GdkWindow* gw = gtk_widget_get_window(w)) gdk_window_raise(gw);
}

// A label drawn in `font`, white: a real widget, so its text reaches the accessibility bus.
GtkWidget* white_label(const char* font) {
  GtkWidget* label = gtk_label_new("");
  PangoAttrList* attrs = pango_attr_list_new();
  PangoFontDescription* desc = pango_font_description_from_string(font);
  pango_attr_list_insert(attrs, pango_attr_font_desc_new(desc));
  pango_font_description_free(desc);
  pango_attr_list_insert(attrs, pango_attr_foreground_new(65535, 65535, 65535));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
  pango_attr_list_unref(attrs);
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_widget_set_can_focus(label, FALSE);
  return label;
}

constexpr char kStatusFont[] = "Sans Medium 13px";

class GtkHudView : public platform::HudView {
 public:
  static constexpr int kH = 48;

  GtkHudView() : window_(252, kH, G_CALLBACK(&GtkHudView::on_draw), this, [this](GtkWidget* w) { fill(w); }) {
    apply(state_);
  }

  void show(const platform::HudState& state) override {
    apply(state);
    GtkWidget* window = window_.get();
    place(window, state.origin, kH);
    order_front(window);
    // Mapping the window with its labels gives it back an input area: taken away again.
    pass_clicks_through(window, nullptr);
    gtk_widget_queue_draw(window);
  }
  void update(const platform::HudState& state) override {
    apply(state);
    gtk_widget_queue_draw(window_.get());
  }
  void hide() override { window_.hide(); }

  double text_width(const std::string& text) override {
    (void)window_.get();  // a window destroyed from outside took the label with it
    PangoLayout* layout = gtk_widget_create_pango_layout(status_, text.c_str());
    PangoFontDescription* desc = pango_font_description_from_string(kStatusFont);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return double(logical.width) / PANGO_SCALE;
  }

 private:
  // Rectangles are given bottom-left; GTK and cairo place top-left.
  static double top(const Rect& r) { return kH - r.y - r.height; }

  // The capsule's labels, in a new window: laid out anew by the next state.
  void fill(GtkWidget* window) {
    g_signal_connect(window, "realize", G_CALLBACK(&GtkHudView::pass_clicks_through), nullptr);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed_);
    status_ = white_label(kStatusFont);
    gtk_label_set_xalign(GTK_LABEL(status_), 0);
    // Only a text wider than the widest capsule is cut; the controller sizes the label to the rest.
    gtk_label_set_ellipsize(GTK_LABEL(status_), PANGO_ELLIPSIZE_END);
    badge_ = white_label("Sans Semi-Bold 10.5px");
    gtk_label_set_text(GTK_LABEL(badge_), "私密");
    gtk_fixed_put(GTK_FIXED(fixed_), status_, 0, 0);
    gtk_fixed_put(GTK_FIXED(fixed_), badge_, 0, 0);
    gtk_widget_show(fixed_);
    gtk_widget_show(status_);
    laid_out_ = false;
  }

  void apply(const platform::HudState& state) {
    GtkWidget* window = window_.get();  // a new one is laid out whole
    // Level reports come many times a second and change only the bars: no new layout for them.
    const bool laid_out = laid_out_ && state.width == state_.width && state.label.width == state_.label.width &&
                          state.badge.x == state_.badge.x && state.private_badge == state_.private_badge &&
                          state.status == state_.status;
    state_ = state;
    if (laid_out) return;
    laid_out_ = true;
    const int width = int(std::lround(state.width));
    gtk_widget_set_size_request(window, width, kH);
    gtk_window_resize(GTK_WINDOW(window), width, kH);
    if (state.status != gtk_label_get_text(GTK_LABEL(status_)))
      gtk_label_set_text(GTK_LABEL(status_), state.status.c_str());
    gtk_widget_set_size_request(status_, int(std::lround(state.label.width)), int(std::lround(state.label.height)));
    gtk_fixed_move(GTK_FIXED(fixed_), status_, int(std::lround(state.label.x)), int(std::lround(top(state.label))));
    gtk_widget_set_size_request(badge_, int(std::lround(state.badge.width)), int(std::lround(state.badge.height)));
    gtk_fixed_move(GTK_FIXED(fixed_), badge_, int(std::lround(state.badge.x)), int(std::lround(top(state.badge))));
    gtk_widget_set_visible(badge_, state.private_badge);
  }

  // Clicks go through the capsule to whatever lies below.
  static void pass_clicks_through(GtkWidget* w, gpointer) {
    cairo_region_t* empty = cairo_region_create();
    gtk_widget_input_shape_combine_region(w, empty);
    cairo_region_destroy(empty);
  }

  // The capsule, its dot, the badge's ground and the bars; the labels draw on top.
  static gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer self_ptr) {
    const auto& s = static_cast<GtkHudView*>(self_ptr)->state_;
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    rounded_rect(cr, 0, 0, s.width, kH, 24);
    cairo_set_source_rgba(cr, 0.11, 0.11, 0.13, 0.92);
    cairo_fill(cr);

    cairo_arc(cr, 16 + 5, top({16, 19, 10, 10}) + 5, 5, 0, 2 * M_PI);
    cairo_set_source_rgb(cr, kRed[0], kRed[1], kRed[2]);
    cairo_fill(cr);

    if (s.private_badge) {
      rounded_rect(cr, s.badge.x, top(s.badge), s.badge.width, s.badge.height, 6);
      cairo_set_source_rgba(cr, kRed[0], kRed[1], kRed[2], 0.85);
      cairo_fill(cr);
    }

    cairo_set_source_rgb(cr, 1, 1, 1);
    for (const Rect& bar : s.bars) {
      rounded_rect(cr, bar.x, top(bar), bar.width, bar.height, 2);
      cairo_fill(cr);
    }
    return FALSE;
  }

  FloatingWindow window_;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* badge_ = nullptr;
  platform::HudState state_;
  bool laid_out_ = false;
};

class GtkPopoverView : public platform::PopoverView {
 public:
  static constexpr int kW = 340, kH = 130;

  GtkPopoverView()
      : window_(kW, kH, G_CALLBACK(&GtkPopoverView::on_draw), nullptr, [this](GtkWidget* w) { fill(w); }) {}
  void set_actions(platform::PopoverActions actions) override { actions_ = std::move(actions); }

  void show(const platform::PopoverState& state) override {
    GtkWidget* window = window_.get();
    gtk_label_set_text(GTK_LABEL(label_), state.text.c_str());
    // A new text is read from its beginning.
    GtkAdjustment* v = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll_));
    gtk_adjustment_set_value(v, gtk_adjustment_get_lower(v));
    gtk_widget_set_sensitive(copy_, state.copy_enabled);
    gtk_widget_set_sensitive(replace_, state.replace_enabled);
    place(window, state.origin, kH);
    order_front(window);
  }

  void hide() override { window_.hide(); }

 private:
  void fill(GtkWidget* window) {
    GtkWidget* fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);

    // The text keeps its area whatever its length and scrolls inside it, so the panel keeps its
    // size and its buttons. The area ends where the close button's column starts: the scroll
    // bar stays shown, and under the button its top end could not be reached.
    scroll_ = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    // A scroll bar that stays shows there is more to read.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroll_), FALSE);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroll_), GTK_SHADOW_NONE);
    gtk_widget_set_size_request(scroll_, 312 - 14, 76);
    gtk_fixed_put(GTK_FIXED(fixed), scroll_, 14, kH - 42 - 76);

    label_ = gtk_label_new("");
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(label_), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_selectable(GTK_LABEL(label_), TRUE);
    gtk_label_set_xalign(GTK_LABEL(label_), 0);
    gtk_label_set_yalign(GTK_LABEL(label_), 0);
    gtk_label_set_max_width_chars(GTK_LABEL(label_), 1);  // wrap at the allocated width
    gtk_widget_set_can_focus(label_, FALSE);
    gtk_container_add(GTK_CONTAINER(scroll_), label_);
    // The viewport would paint the theme's ground over the panel's.
    if (GtkWidget* viewport = gtk_bin_get_child(GTK_BIN(scroll_))) {
      GtkCssProvider* clear = gtk_css_provider_new();
      gtk_css_provider_load_from_data(clear, "viewport { background: transparent; }", -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(viewport), GTK_STYLE_PROVIDER(clear),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(clear);
    }

    copy_ = button("复制译文", fixed, 14, kH - 10 - 24, 88, 24, &actions_.copy);
    replace_ = button("原位替换", fixed, 108, kH - 10 - 24, 88, 24, &actions_.replace);
    close_ = button("✕", fixed, 312, kH - 104 - 20, 20, 20, &actions_.close);
    gtk_button_set_relief(GTK_BUTTON(close_), GTK_RELIEF_NONE);
    // Theme padding would push the glyph out of its 20-point square.
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "button { padding: 0; min-width: 0; min-height: 0; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(close_), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_show_all(fixed);
  }

  GtkWidget* button(const char* title, GtkWidget* fixed, int x, int y, int w, int h, std::function<void()>* action) {
    GtkWidget* b = gtk_button_new_with_label(title);
    gtk_widget_set_size_request(b, w, h);
    gtk_widget_set_can_focus(b, FALSE);
    g_signal_connect(b, "clicked", G_CALLBACK(&GtkPopoverView::on_clicked), action);
    gtk_fixed_put(GTK_FIXED(fixed), b, x, y);
    return b;
  }

  static void on_clicked(GtkButton*, gpointer action_ptr) {
    auto* action = static_cast<std::function<void()>*>(action_ptr);
    try {
      if (*action) (*action)();
    } catch (...) {
      // A GTK signal is a C boundary; the action reports its own failures.
    }
  }

  static gboolean on_draw(GtkWidget* w, cairo_t* cr, gpointer) {
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    rounded_rect(cr, 0.5, 0.5, kW - 1, kH - 1, 12);
    cairo_set_source_rgba(cr, 0.97, 0.97, 0.975, 0.98);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.12);  // the separator colour
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    return FALSE;  // the children draw on top
  }

  FloatingWindow window_;
  GtkWidget* scroll_ = nullptr;
  GtkWidget* label_ = nullptr;
  GtkWidget* copy_ = nullptr;
  GtkWidget* replace_ = nullptr;
  GtkWidget* close_ = nullptr;
  platform::PopoverActions actions_;
};

class GtkAlertView : public platform::AlertView {
 public:
  void present(const platform::AlertSpec& spec, std::function<void(int)> on_response) override {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                               spec.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", spec.informative.c_str());
    // Responses are the button indexes; GTK's own (closing the window, Escape) are negative.
    for (size_t i = 0; i < spec.buttons.size(); ++i)
      gtk_dialog_add_button(GTK_DIALOG(dialog), spec.buttons[i].c_str(), int(i));
    if (!spec.buttons.empty()) {
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
      // Enter accepts at once; the selectable texts of the dialog would take the focus otherwise.
      gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0));
    }
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    on_dialog_response(dialog, [count = spec.buttons.size(), done = std::move(on_response)](GtkDialog*, int response) {
      done(response >= 0 && size_t(response) < count ? response : -1);
    });
    // Destroyed from outside, it answers as closed: what waits on it is not left waiting.
    let_go_when_destroyed_from_outside(
        dialog, [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); });
    gtk_widget_show(dialog);
  }
};

}  // namespace

std::unique_ptr<platform::Screens> make_gdk_screens() { return std::make_unique<GdkScreens>(); }
std::unique_ptr<platform::HudView> make_gtk_hud_view() { return std::make_unique<GtkHudView>(); }
std::unique_ptr<platform::PopoverView> make_gtk_popover_view() { return std::make_unique<GtkPopoverView>(); }
std::unique_ptr<platform::AlertView> make_gtk_alert_view() { return std::make_unique<GtkAlertView>(); }

}  // namespace corvane::app::linux_desktop
