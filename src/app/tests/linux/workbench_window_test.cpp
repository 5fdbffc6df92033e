// The workbench in a real WebKitGTK window under the private desktop, over the real core.
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/testing/support.h"
#include "workbench_harness.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::eval;
using testing_desktop::pump_for;
using testing_desktop::pump_until;
using testing::wait_for;

class FollowUpDelegate : public WorkbenchNativeDelegate {
 public:
  WebKitWebView* view = nullptr;
  int config_updates = 0;
  void nativeStartMeeting(const std::string&, NativeStartCompletion completion) override { completion(std::nullopt); }
  void nativeStopMeeting(NativeCompletion) override {}
  void nativeImportAudioFile(NativeCompletion) override {}
  // Marks the page before anything later on the main queue can reach it.
  void nativeConfigDidUpdate() override {
    ++config_updates;
    webkit_web_view_evaluate_javascript(view, "window.__followUp = true;", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
};

class WorkbenchWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    gtk_init(nullptr, nullptr);
    engine = vc_create(tmp.str().c_str(), nullptr, nullptr, nullptr, nullptr);
    dispatch = linux_desktop::make_glib_dispatch();
    native = linux_desktop::make_desktop_native_actions();
  }
  void TearDown() override {
    controllers.clear();
    pump_for(std::chrono::milliseconds(50));
    if (engine) vc_destroy(engine);
  }

  std::shared_ptr<WorkbenchWindowController> open(bool with_page = true) {
    auto c = WorkbenchWindowController::create(*dispatch, testing::c_interface_core(engine, with_page), *native,
                                               [this](const platform::WebViewSettings& s, platform::WebViewHooks h) {
                                                 auto v = linux_desktop::webkit_web_view_factory()(s, std::move(h));
                                                 last_view = v.get();
                                                 return v;
                                               });
    controllers.push_back(c);
    return c;
  }
  WebKitWebView* web() { return WEBKIT_WEB_VIEW(linux_desktop::webkit_view_of(*last_view)); }
  GtkWindow* window() { return GTK_WINDOW(linux_desktop::webkit_window_of(*last_view)); }

  // Posts one message as the page does and answers the response the page received.
  json round_trip(int id, const std::string& method, const std::string& params = "{}") {
    std::string key = "window.__r" + std::to_string(id);
    eval(web(), "(function(){var o=window.__vpResolve;window.__vpResolve=function(i,t){if(i===" + std::to_string(id) +
                    "){" + key + "=t;}return o&&o(i,t);};window.webkit.messageHandlers.vpBridge.postMessage({id:" +
                    std::to_string(id) + ",method:'" + method + "',params:" + params + "});return 1;})()");
    EXPECT_TRUE(wait_for(web(), "typeof " + key + " === 'string'")) << method;
    return json::parse(eval(web(), key).value_or("null"), nullptr, false);
  }

  corvane::testing::TempDir tmp{"corvane-workbench"};
  void* engine = nullptr;
  std::unique_ptr<platform::Dispatch> dispatch;
  std::unique_ptr<platform::NativeActions> native;
  std::vector<std::shared_ptr<WorkbenchWindowController>> controllers;
  platform::WebView* last_view = nullptr;
};

TEST_F(WorkbenchWindow, ServesThePageAndCarriesRequestsBothWays) {
  auto c = open();
  auto delegate = std::make_shared<FollowUpDelegate>();
  delegate->view = web();
  c->setNativeDelegate(delegate);
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered)) << "the page never rendered a section";
  EXPECT_STREQ(gtk_window_get_title(window()), "工作台");
  EXPECT_EQ(eval(web(), "location.protocol + '//' + location.host + location.pathname"), "kestrune-ui://app/index.html");
  int w = 0, h = 0;
  gtk_window_get_size(window(), &w, &h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(1080, 720));
  EXPECT_TRUE(webkit_web_view_is_ephemeral(web()));
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(web())));

  // A forwarded method through the real bridge and core.
  json got = round_trip(9001, "config.get");
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["data"]["realtime_mode"], "stream_polished");

  // A native action answered by the application itself, from the real desktop.
  json perms = round_trip(9002, "native.checkPermissions");
  EXPECT_EQ(perms["ok"], true);
  EXPECT_EQ(perms["data"]["mic"], true) << "the session's sound server has a default source";
  EXPECT_EQ(perms["data"]["input"], true) << "Xvfb has the input extension";
  EXPECT_EQ(perms["data"]["sys_audio"], true);
  EXPECT_TRUE(perms["data"]["ax"].is_boolean());
  EXPECT_EQ(round_trip(9003, "native.foo")["error"], "unsupported native action: native.foo");

  // The settings follow-up reaches the page before the reply does.
  eval(web(), "window.__followUp = false; window.__order = '';"
              "(function(){var o=window.__vpResolve;window.__vpResolve=function(i,t){if(i===9004)"
              "window.__order = window.__followUp ? 'follow-up first' : 'reply first';return o&&o(i,t);};})()");
  json updated = round_trip(9004, "config.update", "{realtime_mode:'translate_en'}");
  EXPECT_EQ(updated["data"]["realtime_mode"], "translate_en");
  EXPECT_EQ(eval(web(), "window.__order"), "follow-up first");
  EXPECT_EQ(delegate->config_updates, 1);

  // Every path of the scheme is the page, with exactly the two header fields.
  eval(web(), "fetch('kestrune-ui://app/other.css').then(function(r){var h=[];r.headers.forEach(function(v,k){h.push(k+"
              "'='+v)});return r.text().then(function(t){window.__fetched=r.status+'|'+h.sort().join(';')+'|'+"
              "(t.indexOf('<nav id=\"nav\">')>0)})}).catch(function(e){window.__fetched='error '+e});1");
  ASSERT_TRUE(wait_for(web(), "typeof window.__fetched === 'string'"));
  EXPECT_EQ(eval(web(), "window.__fetched"), "200|cache-control=no-store;content-type=text/html; charset=utf-8|true");

  // Other schemes are refused: the page stays where it is.
  for (const char* target : {"https://example.com/", "file:///etc/hosts", "about:blank"}) {
    eval(web(), std::string("location.href = '") + target + "'; 1");
    pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(eval(web(), "location.protocol + '//' + location.host + location.pathname"), "kestrune-ui://app/index.html") << target;
  }
  EXPECT_EQ(eval(web(), testing::kFirstSectionRendered), "true");

  // The page's own refresh push asks the core again.
  EXPECT_EQ(eval(web(), "window.__refreshed = 0; (function(){var p=window.webkit.messageHandlers.vpBridge,o=p.postMessage"
                        ".bind(p);p.postMessage=function(m){if(m.method==='bootstrap')window.__refreshed++;o(m);};"
                        "})(); 1"),
            "1");
  c->notifyRefresh();
  EXPECT_TRUE(wait_for(web(), "window.__refreshed === 1"));

  // Closing only hides; showing brings back the same page.
  gtk_window_close(window());
  pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }, std::chrono::seconds(5));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
  c->showAndFocus();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_EQ(eval(web(), "window.__order"), "follow-up first") << "the page kept its state";

  // A look at the real window, kept with the other artefacts.
  std::filesystem::path shots = std::filesystem::path(corvane::testing::build_dir()) / "test-artefacts" / "workbench";
  std::filesystem::create_directories(shots);
  bool shot = false;
  std::string png = (shots / "webkit-window.png").string();
  std::pair<bool*, std::string*> shot_ctx(&shot, &png);
  webkit_web_view_get_snapshot(
      web(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<std::pair<bool*, std::string*>*>(data);
        if (cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr)) {
          cairo_surface_write_to_png(s, p->second->c_str());
          cairo_surface_destroy(s);
        }
        *p->first = true;
      },
      &shot_ctx);
  pump_until([&] { return shot; }, std::chrono::seconds(20));
  EXPECT_TRUE(std::filesystem::exists(png));
}

TEST_F(WorkbenchWindow, NoPageFailsTheLoadWithKestruneUI500) {
  struct Failure {
    std::string domain;
    int code = 0;
    bool seen = false;
  } failure;
  auto c = open(false);
  g_signal_connect(web(), "load-failed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* e, gpointer d) {
                     auto* f = static_cast<Failure*>(d);
                     f->domain = g_quark_to_string(e->domain);
                     f->code = e->code;
                     f->seen = true;
                     return FALSE;
                   }),
                   &failure);
  ASSERT_TRUE(pump_until([&] { return failure.seen; }, std::chrono::seconds(20)));
  EXPECT_EQ(failure.domain, "KestruneUI");
  EXPECT_EQ(failure.code, 500);
}

TEST_F(WorkbenchWindow, ObsidianFolderChooser) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  eval(web(), "(function(){var o=window.__vpResolve;window.__vpResolve=function(i,t){if(i===77)window.__picked=t;"
              "return o&&o(i,t);};window.webkit.messageHandlers.vpBridge.postMessage({id:77,method:"
              "'native.pickObsidianFolder'});})(); 1");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(pump_until([&] {
    for (GtkWindow* w : testing_desktop::toplevels())
      if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(w)), "corvane-folder-chooser") == 0 &&
          gtk_widget_get_visible(GTK_WIDGET(w)))
        chooser = GTK_WIDGET(w);
    return chooser != nullptr;
  }, std::chrono::seconds(20)));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
  GtkWidget* confirm = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  ASSERT_NE(confirm, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(confirm)), "选择 Obsidian 库");
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(wait_for(web(), "typeof window.__picked === 'string'"));
  EXPECT_EQ(json::parse(eval(web(), "window.__picked").value_or("")), (json{{"ok", true}, {"data", {{"path", ""}}}}));
}

}  // namespace
}  // namespace corvane::app
