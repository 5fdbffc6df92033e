// The workbench in a real WebKitGTK window under the private desktop, over the real core.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "atspi_probe.h"
#include "corvane/app/app_delegate.h"
#include "corvane/app/headless/headless_desktop.h"
#include "corvane/app/headless/headless_shell.h"
#include "corvane/app/headless/scripted_audio.h"
#include "corvane/app/linux/gtk_panels.h"
#include "corvane/app/linux/pulse_audio_input.h"
#include "corvane/app/linux/screen_space.h"
#include "corvane/app/linux/software_gl.h"
#include "corvane/app/linux/x11_input.h"
#include "corvane/common/mutex.h"
#include "corvane/storage/archive.h"
#include "corvane/testing/processes.h"
#include "corvane/testing/support.h"
#include "desktop_fixture.h"
#include "pipe_source.h"
#include "screen_shot.h"
#include "workbench_harness.h"
#include "xtest_input.h"

namespace corvane::app {
namespace {

using nlohmann::json;
using testing::eval;
using testing::wait_for;
using testing_desktop::pump_for;
using testing_desktop::pump_until;

class FollowUpDelegate : public WorkbenchNativeDelegate {
 public:
  WebKitWebView* view = nullptr;
  int config_updates = 0;
  void nativeStartMeeting(const std::string&, NativeStartCompletion completion) override { completion(std::nullopt); }
  void nativeStopMeeting(NativeCompletion) override {}
  void nativeImportAudioFile(NativeCompletion) override {}
  Result<std::vector<platform::InputDevice>> nativeInputDevices() override {
    return std::vector<platform::InputDevice>{};
  }
  // Marks the page before anything later on the main queue can reach it.
  void nativeConfigDidUpdate() override {
    ++config_updates;
    webkit_web_view_evaluate_javascript(view, "window.__followUp = true;", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }
};

// The visible part of the view as test-artefacts/workbench/`name`; answers whether it was written.
bool snapshot(WebKitWebView* view, const std::string& name) {
  const auto shots = std::filesystem::path(corvane::testing::build_dir()) / "test-artefacts" / "workbench";
  std::filesystem::create_directories(shots);
  const std::string png = (shots / name).string();
  std::filesystem::remove(png);
  if (cairo_surface_t* s = testing::visible_snapshot(view)) {
    cairo_surface_write_to_png(s, png.c_str());
    cairo_surface_destroy(s);
  }
  return std::filesystem::exists(png);
}

// The running page processes this process started.
std::vector<pid_t> page_processes() {
  std::vector<pid_t> found;
  for (const auto& p : corvane::testing::processes_under(getpid()))
    if (p.command == "WebKitWebProces" && p.ppid == getpid() && p.state != 'Z')
      found.push_back(static_cast<pid_t>(p.pid));
  return found;
}

// Records as the application does: one meeting at a time, refused with its reason while one runs;
// a stopped meeting is transcribing until the test lets its answer go.
class RecordingDelegate : public FollowUpDelegate {
 public:
  bool recording = false;
  int stops = 0;
  NativeCompletion transcribing;
  void nativeStartMeeting(const std::string&, NativeStartCompletion completion) override {
    if (recording) return completion(NativeFailure{kMeetingAlreadyRecording});
    recording = true;
    completion(std::nullopt);
  }
  void nativeStopMeeting(NativeCompletion completion) override {
    ++stops;
    recording = false;
    transcribing = std::move(completion);
  }
  NativeMeetingState nativeMeetingState() override {
    return {recording, recording ? "online_group" : "", transcribing ? 1 : 0};
  }
  void transcribed() { std::exchange(transcribing, nullptr)(json::object()); }
};

class WorkbenchWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_desktop::desktop_session()) GTEST_SKIP() << "needs the private desktop session";
    linux_desktop::prepare_page_process_environment();  // as the application does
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

  // Ends the page processes as a crash would (the script engine handles SIGSEGV itself); answers
  // whether there were any. The old document is marked first, so a page loaded after is told apart.
  bool crash_page() {
    eval(web(), "window.__old = true; 1");
    const auto pids = page_processes();
    for (pid_t pid : pids) kill(pid, SIGKILL);
    return !pids.empty();
  }
  // Whether a page loaded after the last crash shows the meeting section.
  bool back_on_the_meeting() {
    return wait_for(web(), "!window.__old && !!document.getElementById('meet-start')", std::chrono::seconds(30));
  }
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

  // A record of one turn, `seconds_ago` old, in the data root's archive.
  void save_record(const std::string& id, const std::string& title, std::time_t seconds_ago) {
    auto store = storage::open_archive_store(tmp.path());
    storage::DialogueArchive a;
    a.archive_id = id;
    a.created_at_utc = {std::time(nullptr) - seconds_ago, 0};
    a.title = title;
    a.source_kind = "offline_single";
    a.duration_s = 30;
    a.turns = {{0, 0.5f, 12.0f, "spk_0", "local", "我们先看一下预算。", "ok"}};
    ASSERT_TRUE(storage::save_dialogue_archive(store, a));
  }
  // A window opened whose page started a meeting with its button, `delegate` recording it.
  void start_meeting_on_the_page(std::shared_ptr<WorkbenchWindowController>& c,
                                 std::shared_ptr<RecordingDelegate>& delegate) {
    c = open();
    delegate = std::make_shared<RecordingDelegate>();
    c->setNativeDelegate(delegate);
    c->showAndFocus();
    ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
    eval(web(), "document.querySelector('nav a[data-s=meet]').click(); 1");
    ASSERT_TRUE(wait_for(web(), "!!document.getElementById('meet-start')"));
    eval(web(), "document.getElementById('meet-start').click(); 1");
    ASSERT_TRUE(wait_for(web(), "!document.getElementById('meet-stop').disabled"));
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
  EXPECT_EQ(eval(web(), "location.protocol + '//' + location.host + location.pathname"),
            "kestrune-ui://app/index.html");
  int w = 0, h = 0;
  gtk_window_get_size(window(), &w, &h);
  EXPECT_EQ(std::make_pair(w, h), std::make_pair(1080, 720));
  EXPECT_TRUE(webkit_web_view_is_ephemeral(web()));
  EXPECT_FALSE(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(web())));
  // Drawn without OpenGL where a processor would draw the OpenGL (Xvfb has no GPU).
  EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(web())) ==
                WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
            linux_desktop::gl_renders_in_software());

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
  eval(web(),
       "window.__followUp = false; window.__order = '';"
       "(function(){var o=window.__vpResolve;window.__vpResolve=function(i,t){if(i===9004)"
       "window.__order = window.__followUp ? 'follow-up first' : 'reply first';return o&&o(i,t);};})()");
  json updated = round_trip(9004, "config.update", "{realtime_mode:'translate_en'}");
  EXPECT_EQ(updated["data"]["realtime_mode"], "translate_en");
  EXPECT_EQ(eval(web(), "window.__order"), "follow-up first");
  EXPECT_EQ(delegate->config_updates, 1);

  // Every path of the scheme is the page, with exactly the two header fields.
  eval(web(),
       "fetch('kestrune-ui://app/other.css').then(function(r){var h=[];r.headers.forEach(function(v,k){h.push(k+"
       "'='+v)});return r.text().then(function(t){window.__fetched=r.status+'|'+h.sort().join(';')+'|'+"
       "(t.indexOf('<nav id=\"nav\">')>0)})}).catch(function(e){window.__fetched='error '+e});1");
  ASSERT_TRUE(wait_for(web(), "typeof window.__fetched === 'string'"));
  EXPECT_EQ(eval(web(), "window.__fetched"), "200|cache-control=no-store;content-type=text/html; charset=utf-8|true");

  // Other schemes are refused: the page stays where it is.
  for (const char* target : {"https://example.com/", "file:///etc/hosts", "about:blank"}) {
    eval(web(), std::string("location.href = '") + target + "'; 1");
    pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(eval(web(), "location.protocol + '//' + location.host + location.pathname"),
              "kestrune-ui://app/index.html")
        << target;
  }
  EXPECT_EQ(eval(web(), testing::kFirstSectionRendered), "true");

  // The page's own refresh push asks the core again.
  EXPECT_EQ(eval(web(),
                 "window.__refreshed = 0; (function(){var p=window.webkit.messageHandlers.vpBridge,o=p.postMessage"
                 ".bind(p);p.postMessage=function(m){if(m.method==='bootstrap')window.__refreshed++;o(m);};"
                 "})(); 1"),
            "1");
  c->notifyRefresh();
  EXPECT_TRUE(wait_for(web(), "window.__refreshed === 1"));

  // Closing hides; shown again before the page is let go, the same page is there.
  gtk_window_close(window());
  pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window())); }, std::chrono::seconds(5));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
  c->showAndFocus();
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_EQ(eval(web(), "window.__order"), "follow-up first") << "the page kept its state";

  // Where painting is the processor's, a long section's scrollbar takes its own room, drawn once,
  // rather than floating over the page and fading in and out frame by frame.
  eval(web(), "document.querySelector('nav a[data-s=set]').click(); 1");
  ASSERT_TRUE(wait_for(web(), "(function(m){return m.scrollHeight > m.clientHeight})(document.querySelector('main'))"));
  EXPECT_EQ(eval(web(), "(function(m){return String(m.offsetWidth > m.clientWidth)})(document.querySelector('main'))"),
            linux_desktop::gl_renders_in_software() ? "true" : "false");

  // A look at the real window, kept with the other artefacts.
  EXPECT_TRUE(snapshot(web(), "webkit-window.png"));
}

// The first window's content and frame within the work area, whatever the screen and its panels.
TEST(WorkbenchFirstPlace, FitsAndCentresInTheWorkArea) {
  struct Case {
    const char* what;
    int work_x, work_y, work_width, work_height;
    linux_desktop::WindowPlace want;
  } cases[] = {
      {"1280x800 without panels: the size asked", 0, 0, 1280, 800, {92, 16, 1080, 720, 860, 580}},
      {"a panel at the top: below it, still whole", 0, 30, 1280, 770, {92, 31, 1080, 720, 860, 580}},
      {"panels top and bottom take the height", 0, 28, 1280, 744, {92, 28, 1080, 696, 860, 580}},
      {"1024x600: shrunk, and so is the minimum", 0, 0, 1024, 600, {0, 0, 1008, 552, 860, 552}},
      {"800x480 beside a left dock", 48, 0, 752, 480, {48, 0, 736, 432, 736, 432}},
      {"a second monitor to the right", 1280, 0, 1920, 1080, {1692, 156, 1080, 720, 860, 580}},
  };
  for (const Case& c : cases) {
    const auto p =
        linux_desktop::first_window_place(1080, 720, 860, 580, c.work_x, c.work_y, c.work_width, c.work_height, 16, 48);
    EXPECT_EQ(std::tie(p.x, p.y, p.width, p.height, p.min_width, p.min_height),
              std::tie(c.want.x, c.want.y, c.want.width, c.want.height, c.want.min_width, c.want.min_height))
        << c.what << ": " << p.x << "," << p.y << " " << p.width << "x" << p.height;
    EXPECT_LE(p.x + p.width + 16, c.work_x + c.work_width) << c.what;
    EXPECT_LE(p.y + p.height + 48, c.work_y + c.work_height) << c.what;
  }
}

// The page's process collects with one thread and WebKit runs no system-memory monitor, unless
// the user chose otherwise; the programs the application starts besides get the environment the
// user gave it.
TEST(WorkbenchPageProcess, EngineSettingsUnlessChosenAndOnlyForThePage) {
  struct Setting {
    const char* name;
    const char* ours;
    const char* users;
  };
  const Setting settings[] = {{"JSC_numberOfGCMarkers", "1", "3"},
                              {"WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", "0"}};
  const auto other_programs_get = [](const char* name) {
    char** environment = linux_desktop::environment_for_other_programs();
    const char* value = g_environ_getenv(environment, name);
    std::optional<std::string> got = value ? std::optional<std::string>(value) : std::nullopt;
    g_strfreev(environment);
    return got;
  };
  std::deque<corvane::testing::EnvScope> chosen;
  for (const Setting& s : settings) chosen.emplace_back(s.name, s.users);
  linux_desktop::prepare_page_process_environment();
  for (const Setting& s : settings) {
    EXPECT_STREQ(std::getenv(s.name), s.users);
    EXPECT_EQ(other_programs_get(s.name), s.users);
  }

  for (const Setting& s : settings) unsetenv(s.name);
  linux_desktop::prepare_page_process_environment();
  for (const Setting& s : settings) {
    EXPECT_STREQ(std::getenv(s.name), s.ours);
    EXPECT_EQ(other_programs_get(s.name), std::nullopt) << s.name;
  }
}

// With the window closed the page's process ends; opening the window again loads the page on the
// section and at the scroll position it had, and the bridge carries its requests as before.
TEST_F(WorkbenchWindow, AClosedWindowLetsItsPageGoAndComesBackWhereItWas) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  eval(web(), "document.querySelector('nav a[data-s=set]').click(); 1");
  ASSERT_TRUE(wait_for(web(), "document.querySelector('main').scrollHeight > 1200")) << "the settings are drawn";
  eval(web(), "document.querySelector('main').scrollTop = 300; window.__old = true; 1");
  ASSERT_TRUE(wait_for(web(), "location.search === '?y=300' && location.hash === '#set'")) << "kept in the address";
  ASSERT_FALSE(page_processes().empty());

  gtk_window_close(window());
  EXPECT_TRUE(pump_until([&] { return page_processes().empty(); }, std::chrono::seconds(30)))
      << "the page's process stayed with the window closed";
  // Nothing of WebKit's keeps polling in the tray: its system-memory monitor, a thread of this
  // process that WebKit names "PressureMonitor", never started.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    EXPECT_EQ(corvane::testing::read_file(task.path() / "comm").find("PressureMonitor"), std::string::npos)
        << task.path();
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window())));
  EXPECT_EQ(web(), nullptr);

  c->showAndFocus();
  ASSERT_NE(web(), nullptr);
  EXPECT_TRUE(wait_for(web(),
                       "!window.__old && !!document.querySelector('#s-set.on .card [data-key]') && "
                       "document.querySelector('main').scrollTop === 300"))
      << eval(web(), "location.hash + ' ' + document.querySelector('main').scrollTop").value_or("");
  const auto pages = page_processes();
  ASSERT_EQ(pages.size(), 1u);
  // Started again, the page's process still collects with one thread.
  EXPECT_NE(corvane::testing::read_file("/proc/" + std::to_string(pages[0]) + "/environ")
                .find(std::string("JSC_numberOfGCMarkers=1") + '\0'),
            std::string::npos);
  EXPECT_EQ(round_trip(9101, "config.get")["ok"], true);
  EXPECT_TRUE(snapshot(web(), "reopened-settings.png"));
}

// On the desktop's own screen (1280x800 here) the first window, frame and all, lies in the work area.
TEST_F(WorkbenchWindow, TheFirstWindowFitsTheWorkArea) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window()));
  ASSERT_NE(shown, nullptr);
  GdkRectangle frame, work;
  gdk_window_get_frame_extents(shown, &frame);
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), shown), &work);
  EXPECT_GE(frame.x, work.x);
  EXPECT_GE(frame.y, work.y);
  EXPECT_LE(frame.x + frame.width, work.x + work.width);
  EXPECT_LE(frame.y + frame.height, work.y + work.height) << frame.x << "," << frame.y << " " << frame.width << "x"
                                                          << frame.height << " in " << work.width << "x" << work.height;
  int width = 0, height = 0;
  gtk_window_get_size(window(), &width, &height);
  if (work.width >= 1080 + 16 && work.height >= 720 + 48) {
    EXPECT_EQ(width, 1080);
    EXPECT_EQ(height, 720);
  }
  // The whole screen, to see the window's place on it.
  const testing_desktop::Shot shot =
      testing_desktop::settled_shot(0, 0, work.x + work.width, work.y + work.height, "first-window.png");
  EXPECT_NE(shot.pixbuf, nullptr);
}

// The window opened from the tray while the HUD showed over its place: once the capsule goes,
// what lay under it is the page, like the rest of the window, not a blank rectangle.
TEST_F(WorkbenchWindow, TheWindowOpenedAgainIsWholeWhereTheHudWas) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  pump_for(std::chrono::milliseconds(500));
  int wx = 0, wy = 0, ww = 0, wh = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window())), &wx, &wy);
  gtk_window_get_size(window(), &ww, &wh);
  // The capsule over the lower middle of the window, as wide as a notice makes it.
  const int hx = wx + ww / 2 - 153, hy = wy + wh - 120;
  const auto hud = linux_desktop::make_gtk_hud_view();
  platform::HudState notice;
  notice.status = "听写引擎正在启动，请稍候";
  notice.width = 306;
  notice.label = {34, 14, 250, 20};
  const platform::Rect place = linux_desktop::ScreenSpace::current().from_top_left(hx, hy, 306, 48);
  notice.origin = {place.x, place.y};
  // Closed to the tray, the HUD comes and the window is opened from the tray while it shows.
  gtk_window_close(window());
  pump_for(std::chrono::milliseconds(300));
  hud->show(notice);
  pump_for(std::chrono::milliseconds(500));
  c->showAndFocus();
  pump_for(std::chrono::milliseconds(1500));
  hud->hide();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  // The strip holding the capsule's place and the page's ground beside it, as on screen.
  const testing_desktop::Shot strip =
      testing_desktop::settled_shot(hx - 40, hy, 306 + 80, 48, "workbench-reopened-after-hud.png");
  ASSERT_NE(strip.pixbuf, nullptr);
  const auto ground = strip.at(5, 24);
  int unlike = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 40; x < 40 + 306; ++x) unlike += strip.at(x, y) != ground;
  EXPECT_LT(unlike, 306 * 48 / 2) << "the capsule's place is not the page's ground";
}

// The HUD coming and going over the window while the page paints for the first time: the
// page shows whole, not only in the capsule's place.
TEST_F(WorkbenchWindow, TheFirstPaintIsWholeThoughTheHudCameAndWentOverIt) {
  auto c = open();
  c->showAndFocus();
  pump_for(std::chrono::milliseconds(60));
  int wx = 0, wy = 0, ww = 0, wh = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window())), &wx, &wy);
  gtk_window_get_size(window(), &ww, &wh);
  const auto hud = linux_desktop::make_gtk_hud_view();
  platform::HudState notice;
  notice.status = "听写引擎正在启动，请稍候";
  notice.width = 306;
  notice.label = {34, 14, 250, 20};
  const platform::Rect place =
      linux_desktop::ScreenSpace::current().from_top_left(wx + ww / 2 - 153, wy + wh - 120, 306, 48);
  notice.origin = {place.x, place.y};
  // A user pressing the dictation key again and again while the window opens.
  for (int i = 0; i < 12; ++i) {
    hud->show(notice);
    pump_for(std::chrono::milliseconds(150));
    hud->hide();
    pump_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  // The navigation column, far from the capsule's place: its names are drawn on its ground.
  const testing_desktop::Shot side =
      testing_desktop::settled_shot(wx + 10, wy + 80, 150, 300, "workbench-first-paint-after-hud.png");
  ASSERT_NE(side.pixbuf, nullptr);
  const auto ground = side.at(140, 290);
  int unlike = 0;
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 150; ++x) unlike += side.at(x, y) != ground;
  EXPECT_GT(unlike, 500) << "the navigation column is blank";
}

// The desktop's accessibility switch (org.a11y.Status.IsEnabled), read and set as a desktop's
// settings program does.
std::optional<bool> accessibility_switch(std::optional<bool> set = std::nullopt) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* args = set ? g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(*set))
                       : g_variant_new("(ss)", "org.a11y.Status", "IsEnabled");
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties",
                                  set ? "Set" : "Get", args, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  std::optional<bool> value = set;
  if (!set) {
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    value = g_variant_get_boolean(inner);
    g_variant_unref(inner);
  }
  g_variant_unref(reply);
  return value;
}

// The permissions section as a user sees it: accessibility refused where no registry answers,
// allowed where one does, and its button turning the desktop's switch on; a sound server left with
// only an output's monitor has no microphone, as a dictation finds.
TEST_F(WorkbenchWindow, PermissionStatesFollowTheDesktopAndTheAccessibilityButtonTurnsItsSwitchOn) {
  ASSERT_EQ(accessibility_switch(false), false);
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  // An accessibility bus on which no registry runs: text delivery cannot work there. Named
  // after the page's own processes started, so only the checks look there.
  const std::string socket = tmp.str() + "/a11y-without-registry";
  testing_desktop::Child registryless({"sh", "-c",
                                       "exec dbus-daemon --session --nofork --nopidfile --address=unix:path=" +
                                           corvane::testing::shell_quote(socket) + " 2>/dev/null"});
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(socket); }, std::chrono::seconds(5)));
  std::optional<corvane::testing::EnvScope> elsewhere(std::in_place, "AT_SPI_BUS_ADDRESS", "unix:path=" + socket);
  eval(web(), "document.querySelector('nav a[data-s=perm]').click(); 1");
  const auto state = [](const char* kind) {
    return std::string("(function(){var b=document.querySelector('#s-perm button[data-kind=") + kind +
           "]');return b?b.closest('tr').children[2].firstChild.textContent:''})()";
  };
  const std::string note = "(function(){var e=document.getElementById('ax-switch');return e?e.textContent:''})()";
  ASSERT_TRUE(wait_for(web(), state("ax") + " === '未允许'"));
  EXPECT_EQ(eval(web(), state("mic")), "已允许") << "the session's sound server records";
  EXPECT_EQ(eval(web(), state("input")), "已允许") << "Xvfb answers the key-recording extension";
  EXPECT_EQ(eval(web(), note), "桌面辅助开关未打开：Chromium 等程序只能粘贴");
  EXPECT_TRUE(snapshot(web(), "permissions-accessibility-off.png"));

  // The button turns the switch on; the page checks again by itself and shows it.
  eval(web(), "document.querySelector('#s-perm button[data-kind=ax]').click(); 1");
  EXPECT_TRUE(wait_for(web(), note + ".indexOf('桌面辅助开关已打开') === 0", std::chrono::seconds(10)));
  EXPECT_EQ(accessibility_switch(), true);
  EXPECT_EQ(eval(web(), state("ax")), "未允许") << "the switch alone brings no registry";

  // The session's own accessibility bus, whose registry answers.
  elsewhere.reset();
  eval(web(), "document.getElementById('perm-check').click(); 1");
  EXPECT_TRUE(wait_for(web(), state("ax") + " === '已允许'"));
  EXPECT_TRUE(snapshot(web(), "permissions-accessibility-on.png"));
  accessibility_switch(false);

  // No microphone left, the output's monitor the default source: said as a dictation says it.
  testing_desktop::SessionMicrophoneAway away;
  ASSERT_TRUE(away.gone());
  ASSERT_TRUE(testing_desktop::set_default_source("ci_out.monitor"));
  eval(web(), "document.getElementById('perm-check').click(); 1");
  EXPECT_TRUE(wait_for(web(), state("mic") + " === '没有可用的麦克风'")) << eval(web(), state("mic")).value_or("");
  EXPECT_TRUE(snapshot(web(), "permissions-no-microphone.png"));
}

// What the core refuses when it is given (a hotword longer than a phrase, an inbox out of the
// vault) is said on the page in words and nothing is kept; a long hotword a hand edit left in
// the store wraps in its table, its source and count staying on one line each.
TEST_F(WorkbenchWindow, WhatTheCoreRefusesIsSaidInWordsAndALongHotwordWraps) {
  const std::string hand_edited(2000, 'h');
  corvane::testing::write_file(tmp.path() / "user_hotwords.json",
                               R"({"active":[{"term":")" + hand_edited + R"(","source":"user","frequency":12}]})");
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  eval(web(), "document.querySelector('nav a[data-s=hot]').click(); 1");
  ASSERT_TRUE(wait_for(web(), "!!document.querySelector('#s-hot table.hw td')"));
  // The lines the text of a cell of the table takes, and whether the table fits its card.
  const auto lines = [&](const std::string& cell) {
    return eval(web(),
                "(function(){var r=document.createRange();r.selectNodeContents(document.querySelector("
                "'#s-hot table.hw " +
                    cell + "'));return r.getClientRects().length})()")
        .value_or("");
  };
  EXPECT_NE(lines("tr:nth-child(2) td:nth-child(1)"), "1") << "the long term wraps";
  EXPECT_EQ(lines("tr:nth-child(2) td:nth-child(4)"), "1") << "来源";
  EXPECT_EQ(lines("tr:nth-child(2) td:nth-child(5)"), "1") << "次数";
  for (int title = 2; title <= 5; ++title)
    EXPECT_EQ(lines("th:nth-child(" + std::to_string(title) + ")"), "1") << "title " << title;
  EXPECT_EQ(eval(web(),
                 "(function(){var t=document.querySelector('#s-hot table.hw');"
                 "return t.scrollWidth<=t.parentElement.clientWidth})()"),
            "true");
  EXPECT_TRUE(snapshot(web(), "hotwords-long-term.png"));

  const std::string error = "document.getElementById('err').textContent";
  const std::string store = corvane::testing::read_file(tmp.path() / "user_hotwords.json");
  eval(web(), "document.getElementById('hw-term').value='" + std::string(20000, 'x') +
                  "'; document.getElementById('hw-add').click(); 1");
  EXPECT_TRUE(wait_for(web(), error + ".indexOf('热词太长：最多 64 个字') >= 0")) << eval(web(), error).value_or("");
  EXPECT_EQ(corvane::testing::read_file(tmp.path() / "user_hotwords.json"), store);

  eval(web(), "document.querySelector('nav a[data-s=set]').click(); 1");
  const std::string inbox = "document.querySelector('#s-set input[data-key=obsidian_inbox_subdir]')";
  ASSERT_TRUE(wait_for(web(), "!!" + inbox));
  eval(web(), inbox + ".value='../../escaped'; " + inbox + ".dispatchEvent(new Event('change')); 1");
  EXPECT_TRUE(wait_for(web(), error + ".indexOf('收件文件夹必须在 Obsidian 库之内') >= 0"))
      << eval(web(), error).value_or("");
  EXPECT_TRUE(snapshot(web(), "settings-inbox-refused.png"));
  EXPECT_EQ(corvane::testing::read_file(tmp.path() / "config.json").find("escaped"), std::string::npos);
  EXPECT_TRUE(wait_for(web(), inbox + ".value !== '../../escaped'")) << "the field shows what is stored";
}

// The microphone's settings button starts the desktop's sound settings program when one is
// installed, and says that none is when none is.
TEST_F(WorkbenchWindow, TheMicrophoneSettingsButtonOpensASoundSettingsProgramOrSaysThereIsNone) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  eval(web(), "document.querySelector('nav a[data-s=perm]').click(); 1");
  ASSERT_TRUE(wait_for(web(), "!!document.querySelector('#s-perm button[data-kind=mic]')"));
  const std::string error = "document.getElementById('err').textContent";
  {
    const auto empty = tmp.path() / "no-programs";
    std::filesystem::create_directories(empty);
    corvane::testing::EnvScope path("PATH", empty.string());
    eval(web(), "document.querySelector('#s-perm button[data-kind=mic]').click(); 1");
    EXPECT_TRUE(wait_for(web(), error + ".indexOf('没有找到声音设置程序') >= 0")) << eval(web(), error).value_or("");
    EXPECT_TRUE(snapshot(web(), "permissions-no-sound-settings.png"));
  }
  // A stand-in for the mixer program that notes it was started.
  const auto bin = tmp.path() / "bin";
  const auto started = tmp.path() / "pavucontrol-started";
  std::filesystem::create_directories(bin);
  {
    std::ofstream script(bin / "pavucontrol");
    script << "#!/bin/sh\ntouch " << corvane::testing::shell_quote(started.string()) << "\n";
  }
  std::filesystem::permissions(bin / "pavucontrol", std::filesystem::perms::owner_all);
  corvane::testing::EnvScope path("PATH", bin.string() + ":/usr/bin:/bin");
  eval(web(), "document.querySelector('#err b').click(); 1");
  ASSERT_TRUE(wait_for(web(), "!document.getElementById('err').classList.contains('show')"));
  eval(web(), "document.querySelector('#s-perm button[data-kind=mic]').click(); 1");
  EXPECT_TRUE(pump_until([&] { return std::filesystem::exists(started); }, std::chrono::seconds(20)));
  pump_for(std::chrono::milliseconds(500));
  EXPECT_EQ(eval(web(), error), "");
}

TEST_F(WorkbenchWindow, NoPageFailsTheLoadWithKestruneUI500) {
  struct Failure {
    std::string domain;
    int code = 0;
    bool seen = false;
  } failure;
  auto c = open(false);
  g_signal_connect(web(), "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError* e, gpointer d) {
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

// A page process that crashes does not leave a dead window: the page comes back on the section
// it showed and carries requests again. One that keeps crashing is not restarted in a loop, and
// opening the workbench again gives it another try.
TEST_F(WorkbenchWindow, ACrashedPageComesBackOnItsSectionAndACrashLoopIsCut) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  eval(web(), "document.querySelector('nav a[data-s=meet]').click(); 1");
  ASSERT_TRUE(wait_for(web(), "!!document.getElementById('meet-start')"));
  for (int crashes = 1; crashes <= 3; ++crashes) {
    SCOPED_TRACE(crashes);
    ASSERT_TRUE(crash_page());
    ASSERT_TRUE(back_on_the_meeting());
    EXPECT_EQ(round_trip(9100 + crashes, "config.get")["ok"], true);
  }

  ASSERT_TRUE(crash_page());
  pump_for(std::chrono::seconds(3));
  EXPECT_TRUE(page_processes().empty()) << "a fourth crash within the minute is not restarted";
  EXPECT_FALSE(eval(web(), "1").has_value());

  c->showAndFocus();
  ASSERT_TRUE(back_on_the_meeting());
  EXPECT_EQ(round_trip(9200, "config.get")["ok"], true);
}

// The page loaded again mid-meeting asks the application and shows the recording at once, and
// can stop it; from the stop until the transcript is saved it says the meeting is transcribing,
// also when it is loaded again in between.
TEST_F(WorkbenchWindow, AMeetingRecordingThroughAPageCrashCanStillBeStopped) {
  std::shared_ptr<WorkbenchWindowController> c;
  std::shared_ptr<RecordingDelegate> delegate;
  ASSERT_NO_FATAL_FAILURE(start_meeting_on_the_page(c, delegate));
  EXPECT_TRUE(delegate->recording);

  const std::string state = "(function(){var e=document.getElementById('meet-state');return e?e.textContent:''})()";
  ASSERT_TRUE(crash_page());
  ASSERT_TRUE(back_on_the_meeting());
  ASSERT_TRUE(wait_for(web(), "!document.getElementById('meet-stop').disabled"));
  EXPECT_EQ(eval(web(), state), "● 正在录制…");
  EXPECT_EQ(eval(web(), "String(document.getElementById('meet-start').disabled)"), "true")
      << "a second start would be refused";
  EXPECT_EQ(eval(web(), "document.getElementById('meet-mode').value"), "online_group") << "the mode that records";
  EXPECT_EQ(eval(web(), "document.getElementById('err').textContent"), "") << "learnt without a refused start";
  EXPECT_TRUE(snapshot(web(), "meeting-after-crash.png"));

  eval(web(), "document.getElementById('meet-stop').click(); 1");
  ASSERT_TRUE(pump_until([&] { return delegate->stops == 1; }, std::chrono::seconds(20)));
  EXPECT_FALSE(delegate->recording);
  ASSERT_TRUE(wait_for(web(), state + " === '正在转写…'"));
  EXPECT_EQ(eval(web(), "String(document.getElementById('meet-stop').disabled)"), "true");
  EXPECT_TRUE(snapshot(web(), "meeting-transcribing.png"));

  // Loaded again while the transcription runs: the page shows it, and its end.
  ASSERT_TRUE(crash_page());
  ASSERT_TRUE(back_on_the_meeting());
  ASSERT_TRUE(wait_for(web(), state + " === '正在转写…'"));
  EXPECT_EQ(eval(web(), "String(document.getElementById('meet-stop').disabled)"), "true");
  delegate->transcribed();
  EXPECT_TRUE(wait_for(web(), state + " === ''"));
  EXPECT_EQ(eval(web(), "String(document.getElementById('meet-start').disabled)"), "false");
}

// The window closed while a meeting is transcribed, past the page's release: the meeting's failure
// (its words and where its recording is kept) is shown when the window comes back, once, and the
// page comes back with the mode chosen, the record open and the mirror typed.
TEST_F(WorkbenchWindow, APageLetGoLosesNothing) {
  save_record("dlg-a", "周会", 60);
  save_record("dlg-b", "导入的访谈", 120);
  auto c = open();
  auto delegate = std::make_shared<RecordingDelegate>();
  c->setNativeDelegate(delegate);
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  eval(web(), "document.querySelector('nav a[data-s=model]').click(); 1");
  ASSERT_TRUE(wait_for(web(), "!!document.getElementById('mirror')"));
  eval(web(),
       "var m = document.getElementById('mirror'); m.value = 'https://mirror.example/hf';"
       "m.dispatchEvent(new Event('input')); 1");
  eval(web(), "document.querySelector('nav a[data-s=meet]').click(); 1");
  ASSERT_TRUE(wait_for(web(), "!!document.querySelector('[data-id=dlg-b]')"));
  eval(web(),
       "document.querySelector('[data-id=dlg-b]').click(); var s = document.getElementById('meet-mode');"
       "s.value = 'online_1v1'; s.dispatchEvent(new Event('change')); 1");
  ASSERT_TRUE(wait_for(web(), "(document.getElementById('dlg-view') || {}).textContent.indexOf('导入的访谈') >= 0"));
  eval(web(), "document.getElementById('meet-start').click(); 1");
  ASSERT_TRUE(wait_for(web(), "!document.getElementById('meet-stop').disabled"));
  eval(web(), "document.getElementById('meet-stop').click(); 1");
  ASSERT_TRUE(pump_until([&] { return delegate->stops == 1; }, std::chrono::seconds(20)));

  gtk_window_close(window());
  ASSERT_TRUE(pump_until([&] { return page_processes().empty(); }, std::chrono::seconds(30)));
  const std::string failure = "会议记录无法保存\n会议录音已保留，可稍后导入转写：\n/tmp/meeting-recordings/m.wav";
  std::exchange(delegate->transcribing, nullptr)(NativeFailure{failure});
  pump_for(std::chrono::milliseconds(50));

  c->showAndFocus();
  ASSERT_TRUE(
      wait_for(web(), "document.getElementById('err').textContent.indexOf('/tmp/meeting-recordings/m.wav') >= 0"))
      << eval(web(), "document.getElementById('err').textContent").value_or("");
  EXPECT_EQ(eval(web(), "document.getElementById('err').textContent"), "×" + failure);
  EXPECT_TRUE(wait_for(web(),
                       "(document.getElementById('dlg-view') || {}).textContent.indexOf('导入的访谈') >= 0 && "
                       "document.querySelector('[data-id=dlg-b]').classList.contains('sel')"))
      << "the open record";
  EXPECT_EQ(eval(web(), "document.getElementById('meet-mode').value"), "online_1v1");
  EXPECT_TRUE(snapshot(web(), "reopened-meeting-failure.png"));
  eval(web(), "document.querySelector('nav a[data-s=model]').click(); 1");
  EXPECT_TRUE(wait_for(web(), "document.getElementById('mirror').value === 'https://mirror.example/hf'"));
  // Shown, so no longer kept (the page said so before it showed it): a page loaded next does not
  // say it again.
  EXPECT_EQ(round_trip(9301, "native.messages", "{shown: []}")["data"]["messages"], json::array());
}

// A meeting stopped just before the window was closed: its outcome comes 0.2 s after the close,
// while the hidden page still lives. Nobody saw it, so the page neither shows nor acknowledges it:
// the page of the next opening shows it, once, whether that is the same page shown again or a
// new one after the old was let go.
TEST_F(WorkbenchWindow, AnOutcomeThatComesWhileTheWindowIsClosedIsShownOnceOnTheNextOpening) {
  save_record("dlg-new", "刚停止的会议", 60);
  const std::string notice = "会议记录已保存（演示）";
  const std::string notice_shown =
      "(document.getElementById('meet-notice') || {}).textContent === '" + notice +
      "' && (document.getElementById('dlg-view') || {}).textContent.indexOf('刚停止的会议') >= 0";
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "reopened after the page was let go" : "reopened before the page was let go");
    std::shared_ptr<WorkbenchWindowController> c;
    std::shared_ptr<RecordingDelegate> delegate;
    ASSERT_NO_FATAL_FAILURE(start_meeting_on_the_page(c, delegate));
    eval(web(), "document.getElementById('meet-stop').click(); window.__old = true; 1");
    ASSERT_TRUE(pump_until([&] { return delegate->stops == 1; }, std::chrono::seconds(20)));

    gtk_window_close(window());
    pump_for(std::chrono::milliseconds(200));
    // What WebKitGTK tells a page whose window is hidden.
    ASSERT_EQ(eval(web(), "document.visibilityState"), "hidden");
    std::exchange(delegate->transcribing, nullptr)(json{{"archive_id", "dlg-new"}, {"notice", notice}});
    pump_for(std::chrono::milliseconds(500));
    EXPECT_EQ(eval(web(), "String(!!document.getElementById('meet-notice'))"), "false") << "shown to nobody";
    const json kept = round_trip(9401, "native.messages", "{shown: []}")["data"]["messages"];
    ASSERT_EQ(kept.size(), 1u) << "the hidden page acknowledged what it did not show: " << kept.dump();
    EXPECT_EQ(kept[0]["reply"]["data"]["notice"], notice);

    if (let_go) {
      ASSERT_TRUE(pump_until([&] { return page_processes().empty(); }, std::chrono::seconds(30)));
    }
    c->showAndFocus();
    EXPECT_TRUE(wait_for(web(), notice_shown))
        << eval(web(), "document.getElementById('s-meet').textContent").value_or("");
    EXPECT_EQ(eval(web(), "String(!window.__old)"), let_go ? "true" : "false");
    EXPECT_EQ(round_trip(9402, "native.messages", "{shown: []}")["data"]["messages"], json::array())
        << "acknowledged once shown";
    if (!let_go) {
      EXPECT_TRUE(snapshot(web(), "outcome-shown-on-reopening.png"));
    }
    controllers.clear();
    pump_for(std::chrono::milliseconds(50));
  }
}

// Opened again, the window comes where the first one came, centred in the work area, whether its
// page was kept or let go meanwhile, and wherever it was before it closed. GTK forgets a hidden
// window's place: a window manager then put it at the screen's left edge. Here, without one, the X
// server would keep it where it was, so the window is moved there first, as a user might drag it.
TEST_F(WorkbenchWindow, TheWindowOpenedAgainIsPlacedAsTheFirst) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  // Where the frame is once the window shows.
  const auto place = [&] {
    pump_until(
        [&] {
          GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window()));
          return shown && gdk_window_is_visible(shown);
        },
        std::chrono::seconds(10));
    pump_for(std::chrono::milliseconds(300));
    GdkRectangle frame;
    gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(window())), &frame);
    return std::make_pair(frame.x, frame.y);
  };
  const auto first = place();
  GdkRectangle work;
  gdk_monitor_get_workarea(
      gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(GTK_WIDGET(window()))), &work);
  EXPECT_GT(first.first, work.x) << "the first window is centred, not at the edge";
  for (const bool let_go : {false, true}) {
    SCOPED_TRACE(let_go ? "page let go" : "page kept");
    gtk_window_move(window(), work.x, work.y);
    ASSERT_TRUE(pump_until([&] { return place() == std::make_pair(work.x, work.y); }, std::chrono::seconds(10)));
    gtk_window_close(window());
    if (let_go)
      ASSERT_TRUE(pump_until([&] { return page_processes().empty(); }, std::chrono::seconds(30)));
    else
      pump_for(std::chrono::milliseconds(300));
    c->showAndFocus();
    EXPECT_EQ(place(), first);
  }
  EXPECT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
}

// Kept meetings as the application lists them: one row each, with its tracks; a row being
// transcribed (here until the test lets the answer go) is listed as such, and a delete is
// refused meanwhile. One whose filesystem keeps no locks is marked.
// The list is read on the background pool.
class KeptMeetingsDelegate : public FollowUpDelegate {
 public:
  int transcribe_requests = 0;
  NativeCompletion transcribing;
  std::vector<UnfinishedRecording> nativeUnfinishedRecordings() override EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return rows_;
  }
  // As the application counts it: a page loaded meanwhile learns when it ends.
  NativeMeetingState nativeMeetingState() override { return {false, "", transcribing ? 1 : 0}; }
  void nativeTranscribeRecording(const std::string& name, NativeCompletion completion) override EXCLUDES(mu_) {
    ++transcribe_requests;
    {
      MutexLock lock(mu_);
      for (UnfinishedRecording& r : rows_)
        if (r.name == name) r.transcribing = true;
    }
    transcribing = std::move(completion);
  }
  void transcribed(const std::string& name) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      std::erase_if(rows_, [&](const UnfinishedRecording& r) { return r.name == name; });
    }
    std::exchange(transcribing, nullptr)(json::object());
  }

 private:
  Mutex mu_;
  std::vector<UnfinishedRecording> rows_ GUARDED_BY(mu_) = {
      {"2026-03-05_14-30-00", "2026-03-05 14:30:00", {"microphone", "system-audio"}, 125, false},
      {"2026-03-06_09-00-00", "2026-03-06 09:00:00", {"microphone"}, 61, false, true},
  };
};

TEST_F(WorkbenchWindow, AKeptMeetingIsOneRowAndShowsItsTranscriptionOnEveryRedraw) {
  auto c = open();
  auto delegate = std::make_shared<KeptMeetingsDelegate>();
  c->setNativeDelegate(delegate);
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  eval(web(), "document.querySelector('nav a[data-s=meet]').click(); 1");
  const std::string row = "document.querySelector('#unfinished tr[data-name=\"2026-03-05_14-30-00\"]')";
  ASSERT_TRUE(wait_for(web(), "!!" + row));
  EXPECT_EQ(eval(web(), row + ".children[1].textContent"), "麦克风 + 系统声音");
  EXPECT_EQ(eval(web(), row + ".children[2].textContent"), "2:05");
  EXPECT_EQ(eval(web(), row + ".children[0].textContent"), "2026-03-05 14:30:00");
  // On a filesystem without locks nothing tells whether another session uses it: said.
  EXPECT_EQ(eval(web(),
                 "document.querySelector('#unfinished tr[data-name=\"2026-03-06_09-00-00\"]').children[0]"
                 ".textContent"),
            "2026-03-06 09:00:00无法确认是否有其他会话正在使用");
  eval(web(), row + ".querySelector('button').click(); 1");
  ASSERT_TRUE(wait_for(web(), row + ".children[3].textContent === '正在转写…'"));
  EXPECT_EQ(eval(web(), "String(" + row + ".querySelectorAll('button').length)"), "0");
  EXPECT_EQ(delegate->transcribe_requests, 1);
  EXPECT_TRUE(snapshot(web(), "kept-meeting-transcribing.png"));

  // Drawn again from what the application says, not from the button pressed.
  ASSERT_TRUE(crash_page());
  ASSERT_TRUE(back_on_the_meeting());
  ASSERT_TRUE(wait_for(web(), "!!" + row + " && " + row + ".children[3].textContent === '正在转写…'"));
  delegate->transcribed("2026-03-05_14-30-00");
  ASSERT_TRUE(wait_for(web(), "!document.querySelector('#unfinished tr[data-name=\"2026-03-05_14-30-00\"]')"));
  EXPECT_EQ(eval(web(), "String(document.querySelectorAll('#unfinished button').length)"), "2")
      << "the other meeting keeps its buttons";
}

TEST_F(WorkbenchWindow, ObsidianFolderChooser) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  eval(web(),
       "(function(){var o=window.__vpResolve;window.__vpResolve=function(i,t){if(i===77)window.__picked=t;"
       "return o&&o(i,t);};window.webkit.messageHandlers.vpBridge.postMessage({id:77,method:"
       "'native.pickObsidianFolder'});})(); 1");
  GtkWidget* chooser = nullptr;
  ASSERT_TRUE(pump_until(
      [&] {
        for (GtkWindow* w : testing_desktop::toplevels())
          if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(w)), "corvane-folder-chooser") == 0 &&
              gtk_widget_get_visible(GTK_WIDGET(w)))
            chooser = GTK_WIDGET(w);
        return chooser != nullptr;
      },
      std::chrono::seconds(20)));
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

// The application with its workbench in a real web view; besides the input source and the
// microphone a test brings, its desktop pieces are headless.
struct AppOnThePage {
  AppOnThePage(platform::Dispatch& dispatch, platform::GlobalInputSource& input, platform::AudioInput& audio,
               platform::NativeActions& native, const std::filesystem::path& data_root)
      : platform{dispatch,
                 status,
                 shell,
                 input,
                 accessibility,
                 pasteboard,
                 screens,
                 hud_view,
                 popover_view,
                 alert,
                 audio,
                 decoder,
                 native,
                 [this](const platform::WebViewSettings& s, platform::WebViewHooks h) {
                   auto v = linux_desktop::webkit_web_view_factory()(s, std::move(h));
                   view = WEBKIT_WEB_VIEW(linux_desktop::webkit_view_of(*v));
                   return v;
                 }} {
    AppLocations locations;
    locations.core.data_root = data_root.string();
    app = CorvaneAppDelegate::create(platform, locations);
    app->applicationDidFinishLaunching();  // onboarding is not completed: the workbench opens
    // once the core's answers are back
    pump_until([this] { return view != nullptr; }, std::chrono::seconds(20));
  }

  headless::RecordingStatusItem status;
  headless::ScriptedShell shell;
  headless::HeadlessAccessibility accessibility;
  headless::HeadlessPasteboard pasteboard;
  headless::HeadlessScreens screens;
  headless::RecordingHudView hud_view;
  headless::RecordingPopoverView popover_view;
  headless::ScriptedAlertView alert;
  headless::ScriptedMediaDecoder decoder;
  WebKitWebView* view = nullptr;
  AppPlatform platform;
  std::shared_ptr<CorvaneAppDelegate> app;
};

// The application itself behind the real page: what a person picks in the settings section
// reaches the running application, and the microphone it offers is the sound server's own.
TEST_F(WorkbenchWindow, SettingsChosenOnThePageTakeEffectInTheApplication) {
  testing_desktop::PipeSource second("ci_mic2", "Second");
  ASSERT_TRUE(second.loaded());
  auto audio = linux_desktop::make_pulse_audio_input();
  headless::HeadlessInputSource input;
  AppOnThePage on_page(*dispatch, input, *audio, *native, tmp.path() / "app");
  auto& app = on_page.app;
  WebKitWebView* view = on_page.view;
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(wait_for(view, testing::kFirstSectionRendered));

  eval(view, "document.querySelector('nav a[data-s=set]').click(); 1");
  ASSERT_TRUE(wait_for(view, "!!document.querySelector('[data-key=input_device] option[value=ci_mic2]')"))
      << "the sound server's second source is offered";
  EXPECT_EQ(eval(view, "document.querySelector('[data-key=input_device] option[value=ci_mic2]').textContent"),
            "Second");
  // A person's pick: the control changes and says so.
  const auto pick = [&](const std::string& key, const std::string& value) {
    eval(view, "(function(){var e=document.querySelector('[data-key=" + key + "]');e.value='" + value +
                   "';e.dispatchEvent(new Event('change'));return 1})()");
  };
  pick("input_device", "ci_mic2");
  pick("dictation_gesture", "toggle");
  pick("selection_translate_target", "ja");
  EXPECT_TRUE(pump_until(
      [&] {
        return app->mic().device() == "ci_mic2" && app->hotkeys().gestureMode == "toggle" &&
               app->selectionTarget() == "ja";
      },
      std::chrono::seconds(20)))
      << app->mic().device() << " " << app->hotkeys().gestureMode << " " << app->selectionTarget();
  EXPECT_TRUE(snapshot(view, "settings-webkit.png"));

  // The application's microphone now records the chosen source, which alone hears the speech.
  corvane::testing::TempDir speech_dir("corvane-speech");
  const auto speech = corvane::testing::make_speech(speech_dir, "Chosen on the page.");
  ASSERT_FALSE(speech.empty());
  ASSERT_TRUE(app->mic().start());
  ASSERT_TRUE(second.play(speech));
  pump_for(std::chrono::milliseconds(1500));
  const auto recorded = app->mic().stop().samples;
  EXPECT_EQ(recorded.size(), speech.size());
  EXPECT_GT(corvane::testing::best_correlation(recorded, speech, 160), 0.999);

  // Back to the default: the setting is emptied and the default source records again.
  pick("input_device", "");
  EXPECT_TRUE(pump_until([&] { return app->mic().device().empty(); }, std::chrono::seconds(20)));
  ASSERT_TRUE(app->mic().start());
  ASSERT_TRUE(testing_desktop::play_into_microphone(speech));
  pump_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(app->mic().stop().samples.size(), speech.size());

  // A microphone plugged in meanwhile is offered once the section is entered again.
  testing_desktop::PipeSource third("ci_mic3", "Third");
  ASSERT_TRUE(third.loaded());
  EXPECT_EQ(eval(view, "String(!!document.querySelector('[data-key=input_device] option[value=ci_mic3]'))"), "false");
  eval(view,
       "document.querySelector('nav a[data-s=home]').click(); document.querySelector('nav a[data-s=set]').click(); 1");
  EXPECT_TRUE(wait_for(view, "!!document.querySelector('[data-key=input_device] option[value=ci_mic3]')"));
}

// Every section read over the accessibility bus as a screen reader reads it, while the page
// goes on asking the application how things stand: the whole tree at once, then each object's
// text. The page's process lives through it, and what the reader finds is the section shown.
TEST_F(WorkbenchWindow, EverySectionCanBeReadOverTheAccessibilityBus) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  const std::vector<pid_t> pages = page_processes();
  ASSERT_FALSE(pages.empty());
  eval(web(), "window.__kept = true; 1");
  // Read on a thread of its own, as a reader in another process would: this process's window
  // answers the bus from the main loop, which runs meanwhile.
  const auto read_page = [] {
    std::multiset<std::string> texts;
    int whole_trees = 0;
    for (int round = 0; round < 3; ++round)
      for (const testing_desktop::BusObject& app : testing_desktop::applications_of(getpid()))
        texts.merge(testing_desktop::read_every_text(app, &whole_trees));
    return std::make_pair(texts, whole_trees);
  };
  for (const std::string section : {"home", "perm", "set", "hot", "model", "meet", "hist", "stat", "vp"}) {
    SCOPED_TRACE(section);
    eval(web(), "document.querySelector('nav a[data-s=" + section + "]').click(); 1");
    ASSERT_TRUE(wait_for(web(), "!!document.querySelector('#s-" + section + ".on h2')"));
    pump_for(std::chrono::milliseconds(1500));  // the section's own reads have come back
    const std::string heading = eval(web(), "document.querySelector('#s-" + section + " h2').textContent").value_or("");
    // The application tells the page to refresh while the reader reads, as it does after each
    // dictation: a refresh that changes nothing must not change the tree under the reader.
    auto reading = std::async(std::launch::async, read_page);
    ASSERT_TRUE(pump_until(
        [&] {
          c->notifyRefresh();
          pump_for(std::chrono::milliseconds(150));
          return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        },
        std::chrono::seconds(180)));
    const auto [texts, whole_trees] = reading.get();
    EXPECT_GE(whole_trees, 3) << "the page's whole tree, once a round";
    EXPECT_TRUE(texts.count(heading)) << "the reader did not find the heading " << heading;
    ASSERT_TRUE(wait_for(web(), "window.__kept === true")) << "the page was loaded again: its process crashed";
    ASSERT_EQ(page_processes(), pages);
  }
}

// Control+T grabbed by another program before the application starts: the settings page says
// the chord is taken beside its field, stops saying it once that program lets it go, and says
// nothing once another chord is chosen.
TEST_F(WorkbenchWindow, ChordHeldByAnotherProgramIsSaidOnTheSettingsPage) {
  testing_desktop::Injector other;
  ASSERT_NE(other.dpy, nullptr);
  XGrabKey(other.dpy, int(other.code("t")), ControlMask, DefaultRootWindow(other.dpy), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other.dpy, False);
  auto input = linux_desktop::make_x11_input_source();
  headless::ScriptedAudioInput audio;
  AppOnThePage on_page(*dispatch, *input, audio, *native, tmp.path() / "app");
  auto& app = on_page.app;
  WebKitWebView* view = on_page.view;
  ASSERT_NE(view, nullptr);
  ASSERT_TRUE(wait_for(view, testing::kFirstSectionRendered));
  EXPECT_TRUE(app->hotkeys().selectionChordHeldElsewhere());

  eval(view, "document.querySelector('nav a[data-s=set]').click(); 1");
  const std::string said = "(function(){var e=document.getElementById('chord-busy');return !!e&&e.textContent==='" +
                           std::string("快捷键已被其他程序占用") +
                           "'&&e.parentNode.contains(document.querySelector("
                           "'[data-key=selection_translate_hotkey]'))})()";
  ASSERT_TRUE(wait_for(view, said));
  EXPECT_EQ(eval(view, "document.querySelector('[data-key=selection_translate_hotkey]').value"), "ctrl+t");
  EXPECT_TRUE(snapshot(view, "settings-chord-taken.png"));

  // The other program lets the chord go: the application takes it, and the open section stops
  // saying it is taken, without being opened again.
  XUngrabKey(other.dpy, int(other.code("t")), ControlMask, DefaultRootWindow(other.dpy));
  XSync(other.dpy, False);
  EXPECT_TRUE(wait_for(view, "!document.getElementById('chord-busy')", std::chrono::seconds(30)));
  EXPECT_FALSE(app->hotkeys().selectionChordHeldElsewhere());
  EXPECT_TRUE(wait_for(view, "!!document.querySelector('#s-set.on [data-key=selection_translate_hotkey]')"));

  eval(view,
       "(function(){var e=document.querySelector('[data-key=selection_translate_hotkey]');e.value='ctrl+y';"
       "e.dispatchEvent(new Event('change'));return 1})()");
  EXPECT_TRUE(pump_until([&] { return app->hotkeys().selectionChord == HotkeyChord::parse("ctrl+y"); },
                         std::chrono::seconds(15)));
  EXPECT_FALSE(app->hotkeys().selectionChordHeldElsewhere());
  EXPECT_TRUE(wait_for(view, "!document.getElementById('chord-busy')"));
}

// A right click on the page offers what serves its fields and selected text, never the browser's
// Back, Forward, Stop and Reload, and on the page's background nothing at all. The real engine
// builds the menu for a real click; a handler after the application's records what would be
// shown and keeps it from popping up, so no menu holds the pointer afterwards.
TEST_F(WorkbenchWindow, TheRightClickMenuServesEditingAndNeverBrowses) {
  auto c = open();
  c->showAndFocus();
  ASSERT_TRUE(wait_for(web(), testing::kFirstSectionRendered));
  std::vector<std::vector<WebKitContextMenuAction>> shown;
  g_signal_connect(web(), "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                  gpointer data) -> gboolean {
                     std::vector<WebKitContextMenuAction> actions;
                     for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next)
                       actions.push_back(webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(i->data)));
                     static_cast<std::vector<std::vector<WebKitContextMenuAction>>*>(data)->push_back(actions);
                     return TRUE;
                   }),
                   &shown);
  eval(web(),
       "window.__rightClicks = 0; document.addEventListener('contextmenu', function () { "
       "window.__rightClicks++; }); 1");
  testing_desktop::Injector input;
  ASSERT_NE(input.dpy, nullptr);
  int origin_x = 0, origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(web())), &origin_x, &origin_y);
  int clicks = 0;
  // A right click at (x, y) of the page, once the page has seen it.
  auto right_click = [&](int x, int y) {
    input.move(origin_x + x, origin_y + y);
    XTestFakeButtonEvent(input.dpy, 3, True, CurrentTime);
    XTestFakeButtonEvent(input.dpy, 3, False, CurrentTime);
    XFlush(input.dpy);
    return wait_for(web(), "window.__rightClicks === " + std::to_string(++clicks));
  };
  // The menu a right click in the middle of `selector` brings, after `prepare` ran.
  auto menu_on = [&](const std::string& prepare, const std::string& selector) {
    eval(web(), "(function(){" + prepare + ";return 1})()");
    const json middle = json::parse(eval(web(), "JSON.stringify((function(){var r=document.querySelector('" + selector +
                                                    "').getBoundingClientRect();"
                                                    "return [r.x+r.width/2,r.y+r.height/2]})())")
                                        .value_or("null"),
                                    nullptr, false);
    const std::size_t before = shown.size();
    if (!middle.is_array() || !right_click(int(middle[0].get<double>()), int(middle[1].get<double>())) ||
        !pump_until([&] { return shown.size() > before; }, std::chrono::seconds(10)))
      return std::optional<std::vector<WebKitContextMenuAction>>();
    return std::optional(shown.back());
  };

  // The background of the section list, where the engine offers navigation only.
  ASSERT_TRUE(right_click(84, 690));
  const std::set<WebKitContextMenuAction> editing = {WEBKIT_CONTEXT_MENU_ACTION_COPY,
                                                     WEBKIT_CONTEXT_MENU_ACTION_CUT,
                                                     WEBKIT_CONTEXT_MENU_ACTION_PASTE,
                                                     WEBKIT_CONTEXT_MENU_ACTION_DELETE,
                                                     WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL,
                                                     WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION,
                                                     WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT};
  const auto check = [&](const std::optional<std::vector<WebKitContextMenuAction>>& actions,
                         std::initializer_list<WebKitContextMenuAction> needed) {
    ASSERT_TRUE(actions && !actions->empty()) << "no menu";
    for (WebKitContextMenuAction a : *actions) EXPECT_TRUE(editing.count(a)) << "action " << int(a);
    for (WebKitContextMenuAction a : needed)
      EXPECT_NE(std::find(actions->begin(), actions->end(), a), actions->end()) << "missing action " << int(a);
    EXPECT_NE(actions->front(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION) << "a separator before every item";
    EXPECT_NE(actions->back(), WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION) << "a separator after every item";
  };
  {
    SCOPED_TRACE("selected text");
    check(menu_on("var r=document.createRange();r.selectNodeContents(document.querySelector('main section.on h2'));"
                  "getSelection().removeAllRanges();getSelection().addRange(r)",
                  "main section.on h2"),
          {WEBKIT_CONTEXT_MENU_ACTION_COPY});
  }
  // Menus come in the order of the clicks: had the background offered one, it would be first.
  EXPECT_EQ(shown.size(), 1u) << "the page's background offered a menu";
  eval(web(), "document.querySelector('nav a[data-s=hot]').click(); 1");
  ASSERT_TRUE(wait_for(web(), "!!document.getElementById('hw-term')"));
  {
    SCOPED_TRACE("a field");
    check(menu_on("var e=document.getElementById('hw-term');e.value='Kubernetes';e.focus();e.select()", "#hw-term"),
          {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE});
  }
}

}  // namespace
}  // namespace corvane::app
