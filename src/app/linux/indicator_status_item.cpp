#include "corvane/app/linux/indicator_status_item.h"

#include "corvane/app/linux/dialog_response.h"
#include "corvane/app/linux/outside_destroy.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace corvane::app::linux_desktop {
namespace {

// How long a host may take to pick the item up before we call the desktop host-less.
constexpr guint kHostGraceMs = 3000;

const char* symbol_icon(platform::StatusSymbol s) {
  switch (s) {
    case platform::StatusSymbol::record: return "media-record-symbolic";
    case platform::StatusSymbol::lock: return "changes-prevent-symbolic";
    case platform::StatusSymbol::waveform: break;
  }
  return "audio-input-microphone-symbolic";
}

class IndicatorStatusItem : public platform::StatusItem {
 public:
  IndicatorStatusItem(const std::string& id, const std::string& title) {
    indicator_ = app_indicator_new(id.c_str(), symbol_icon(platform::StatusSymbol::waveform),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, title.c_str());
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    // An indicator without a menu is not exported; the real entries replace this empty one.
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    g_signal_connect(indicator_, "connection-changed", G_CALLBACK(on_connection_changed), this);
    grace_timer_ = g_timeout_add(kHostGraceMs, on_grace_over, this);
  }
  ~IndicatorStatusItem() override {
    if (grace_timer_) g_source_remove(grace_timer_);
    g_signal_handlers_disconnect_by_data(indicator_, this);
    // Destroying the menu releases each item's binding with its handler.
    g_object_unref(indicator_);
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }

  bool has_button() override { return true; }

  bool show_image(const platform::StatusImage& image) override {
    if (!image.file) {
      app_indicator_set_icon_full(indicator_, symbol_icon(image.symbol), image.accessibility_description.c_str());
      return true;
    }
    if (!gdk_pixbuf_get_file_info(image.file->c_str(), nullptr, nullptr)) return false;
    // Hosts look the name up in the theme path we give them. Template drawing and tints have
    // no StatusNotifier form: the private image carries its red itself.
    const std::string dir = image.file->parent_path().string();
    const std::string name = image.file->stem().string();
    app_indicator_set_icon_theme_path(indicator_, dir.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), image.accessibility_description.c_str());
    return true;
  }

  void set_menu(const std::vector<platform::MenuEntry>& entries,
                std::function<void(platform::MenuItemId)> on_activate) override {
    on_activate_ = std::move(on_activate);
    fill(GTK_MENU_SHELL(menu_), entries);
    gtk_widget_show_all(menu_);
    // Re-set so the exported menu is rebuilt from the filled one.
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  }

  void set_state(platform::MenuItemId id, bool on) override {
    states_[id] = on;
    apply_state(id);
  }

  AppIndicator* indicator() const { return indicator_; }
  GtkWidget* menu() const { return menu_; }

 private:
  struct Binding {
    IndicatorStatusItem* self;
    platform::MenuItemId id;
  };

  void fill(GtkMenuShell* shell, const std::vector<platform::MenuEntry>& entries) {
    for (const auto& e : entries) {
      if (e.separator) {
        gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* item =
          e.state ? gtk_check_menu_item_new_with_label(e.title.c_str()) : gtk_menu_item_new_with_label(e.title.c_str());
      if (e.represented) gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
      if (e.key_equivalent.size() == 1) {
        // Shown beside the title with Control, the desktop's default modifier.
        const guint key = gdk_unicode_to_keyval(static_cast<unsigned char>(e.key_equivalent[0]));
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(item))), key, GDK_CONTROL_MASK);
      }
      if (!e.submenu.empty()) {
        GtkWidget* sub = gtk_menu_new();
        fill(GTK_MENU_SHELL(sub), e.submenu);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
      }
      items_[e.id] = item;
      if (e.state) states_[e.id] = *e.state;
      apply_state(e.id);
      if (e.has_action) {
        auto* binding = new Binding{this, e.id};
        g_signal_connect_data(
            item, "activate", G_CALLBACK(on_item_activate), binding,
            [](gpointer data, GClosure*) { delete static_cast<Binding*>(data); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(shell, item);
    }
  }

  void apply_state(platform::MenuItemId id) {
    auto item = items_.find(id);
    auto state = states_.find(id);
    if (item == items_.end() || state == states_.end() || !GTK_IS_CHECK_MENU_ITEM(item->second)) return;
    auto* check = GTK_CHECK_MENU_ITEM(item->second);
    if (gtk_check_menu_item_get_active(check) == state->second) return;
    // Setting the state activates the item; that is not the user's click.
    applying_ = true;
    gtk_check_menu_item_set_active(check, state->second);
    applying_ = false;
  }

  static void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* b = static_cast<Binding*>(data);
    IndicatorStatusItem* self = b->self;
    if (self->applying_) return;
    try {
      if (self->on_activate_) self->on_activate_(b->id);
    } catch (...) {
      // A menu click must not unwind through GTK.
    }
    // GTK flipped the clicked check item itself; the states we were given are the truth.
    for (const auto& [id, on] : self->states_) self->apply_state(id);
  }

  void say_no_host() {
    if (said_no_host_) return;
    said_no_host_ = true;
    g_printerr(
        "CorvaneApp: this desktop has no status-notifier host (system tray), so the status menu is not shown; "
        "the application keeps running (hotkeys work, the workbench opens on first start).\n");
  }

  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
    auto* self = static_cast<IndicatorStatusItem*>(data);
    if (connected) {
      self->was_connected_ = true;
    } else if (self->was_connected_) {
      self->say_no_host();
    }
  }

  static gboolean on_grace_over(gpointer data) {
    auto* self = static_cast<IndicatorStatusItem*>(data);
    self->grace_timer_ = 0;
    gboolean connected = FALSE;
    g_object_get(self->indicator_, "connected", &connected, nullptr);
    if (!connected) self->say_no_host();
    return G_SOURCE_REMOVE;
  }

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::map<platform::MenuItemId, GtkWidget*> items_;
  std::map<platform::MenuItemId, bool> states_;
  std::function<void(platform::MenuItemId)> on_activate_;
  bool applying_ = false;
  bool said_no_host_ = false;
  bool was_connected_ = false;
  guint grace_timer_ = 0;
};

class GtkShell : public platform::AppShell {
 public:
  void choose_file(const std::string& confirm_label, const std::vector<std::string_view>& extensions,
                   std::function<void(std::optional<std::filesystem::path>)> done) override {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(confirm_label.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "取消",
                                    GTK_RESPONSE_CANCEL, confirm_label.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
    // Opened on a folder, not on its list of recent files: a path typed there switches the
    // chooser to browsing and rebuilds its location field while the keys still arrive, which
    // GTK answers with a critical for each key that finds the field gone.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, "音视频文件");
    for (std::string_view ext : extensions) {
      // Glob patterns are case-sensitive: "*.[wW][aA][vV]".
      std::string pattern = "*.";
      for (char c : ext) {
        const char lo = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const char up = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        pattern += lo == up ? std::string(1, c) : std::string{'[', lo, up, ']'};
      }
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    on_dialog_response(dialog, [done = std::move(done)](GtkDialog* d, int response) {
      std::optional<std::filesystem::path> chosen;
      if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
          chosen = std::filesystem::path(name);
          g_free(name);
        }
      }
      done(std::move(chosen));
    });
    // Destroyed from outside, it answers as cancelled.
    let_go_when_destroyed_from_outside(dialog,
                                       [dialog] { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); });
    gtk_widget_show(dialog);
  }

  // An open dialog (the file chooser, the consent alert) is answered as if closed, so the
  // flows waiting on it end before the main loop does.
  void quit() override {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l; l = l->next)
      if (GTK_IS_DIALOG(l->data) && gtk_window_get_modal(GTK_WINDOW(l->data)))
        gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_DELETE_EVENT);
    g_list_free(tops);
    gtk_main_quit();
  }
};

}  // namespace

std::unique_ptr<platform::StatusItem> make_indicator_status_item(const std::string& id, const std::string& title) {
  return std::make_unique<IndicatorStatusItem>(id, title);
}

void* indicator_of(platform::StatusItem& item) { return static_cast<IndicatorStatusItem&>(item).indicator(); }
void* indicator_menu_of(platform::StatusItem& item) { return static_cast<IndicatorStatusItem&>(item).menu(); }

std::unique_ptr<platform::AppShell> make_gtk_shell() { return std::make_unique<GtkShell>(); }

}  // namespace corvane::app::linux_desktop
