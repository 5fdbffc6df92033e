// The installed application on the private desktop, dictating and translating into other
// programs: right Alt held through XTest while speech plays into the microphone; the scripted
// recogniser's text, corrected by the scripted worker, arrives in the entry of another GTK
// program, and in third-party editors, a Chromium textarea and xterm. Control+T translates a
// selection in a popover beside the pointer.
#include <gtest/gtest.h>

#include "installed_app.h"

#include <X11/extensions/Xfixes.h>

namespace corvane::app::testing_desktop {
namespace {

TEST_F(InstalledApp, RightAltDictatesIntoAnotherApplicationAndTheMenuHoldsItsItems) {
  use_scripted_models();
  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const std::string name = menu_bus_name(bus, *app);
  ASSERT_FALSE(name.empty()) << corvane::testing::read_file(dir / "app.err");

  MenuItem menu = layout(bus, name);
  ASSERT_EQ(menu.children.size(), 6u);
  const std::string open = menu.children[0].label;
  EXPECT_TRUE(open.starts_with("打开 ") && open.ends_with(" 工作台")) << open;
  EXPECT_EQ(menu.children[1].label, "---");
  EXPECT_EQ(menu.children[2].label, "语音输出模式");
  ASSERT_EQ(menu.children[2].children.size(), 8u);
  EXPECT_EQ(menu.children[2].children[0].label, "中文智能润色");
  EXPECT_EQ(menu.children[2].children[0].toggle, 1);
  EXPECT_EQ(menu.children[2].children[7].label, "中译法实时输入");
  EXPECT_EQ(menu.children[2].children[7].toggle, 0);
  EXPECT_EQ(menu.children[3].label, "私密模式（左 Alt 轻点切换）");
  EXPECT_EQ(menu.children[3].toggle, 0);
  EXPECT_TRUE(menu.children[5].label.starts_with("退出 "));

  // Right Alt held while the microphone hears speech; the HUD shows meanwhile.
  EXPECT_GT(dictate_by_right_alt("app-e2e-hud.png"), 20) << "the HUD's recording dot";

  EXPECT_TRUE(entry.wait_for("plain=2024年开会。", 15s)) << corvane::testing::read_file(dir / "app.err");
  EXPECT_FALSE(fs::is_empty(data / "output-archive"));

  // Private mode from the menu, clicked over D-Bus as a tray host would.
  ASSERT_TRUE(click_menu_item(bus, name, menu.children[3].id));
  EXPECT_TRUE(testing_desktop::pump_until([&] { return layout(bus, name).children[3].toggle == 1; }, 30s));

  // No tray host on this desktop: the application said so once and keeps running.
  EXPECT_TRUE(testing_desktop::pump_until(
      [&] { return corvane::testing::read_file(dir / "app.err").find("no status-notifier host") != std::string::npos; },
      30s));
  testing_desktop::pump_for(3s);
  const std::string said = corvane::testing::read_file(dir / "app.err");
  const auto first = said.find("no status-notifier host");
  EXPECT_NE(first, std::string::npos) << said;
  EXPECT_EQ(said.find("no status-notifier host", first + 1), std::string::npos) << said;
  EXPECT_FALSE(layout(bus, name).children.empty());
  g_object_unref(bus);
}

// The same road with the demonstration models: whatever the guards make of the gibberish of
// random weights, the entry shows exactly what the core stored, and nothing when it stored nothing,
// in which case the HUD says the demonstration models recognise nothing. Two seconds of silence
// say nothing.
TEST_F(InstalledApp, DemonstrationModelsShowTheGuardsHonestVerdict) {
  if (!use_demo_models()) GTEST_SKIP() << "the worker is not built in this configuration";
  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  atspi_init();
  ASSERT_GT(dictate_by_right_alt("app-e2e-demo-hud.png"), 20);
  const auto stored_text = [&] {
    std::string stored;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(data / "output-archive", ec))
      stored = nlohmann::json::parse(corvane::testing::read_file(f.path()))["text"].get<std::string>();
    return stored;
  };
  // The models load on this first dictation. Text that passes the guards is typed; none makes the
  // HUD say why, as the demonstration models' folder is marked.
  bool said = false;
  EXPECT_TRUE(testing_desktop::pump_until(
      [&] {
        said =
            static_cast<bool>(wait_for_accessible(app->pid(), showing_label("演示模型无法识别语音：请安装模型"), 0ms));
        return said || !stored_text().empty();
      },
      90s))
      << corvane::testing::read_file(dir / "app.err");
  EXPECT_TRUE(testing_desktop::pump_until([] { return hud_red_pixels() == 0; }, 30s));
  testing_desktop::pump_for(1s);
  const std::string stored = stored_text();
  // Stored text is typed however long the delivery takes on a loaded machine.
  if (!stored.empty()) {
    EXPECT_TRUE(entry.wait_for("plain=" + stored)) << corvane::testing::read_file(dir / "app.err");
  }
  EXPECT_EQ(entry.last("plain"), stored) << corvane::testing::read_file(dir / "app.err");
  EXPECT_EQ(said, stored.empty()) << stored;

  // The HUD goes from listening to processing as the key goes up, and a notice would replace
  // processing in the same turn: once neither shows, the answer has come.
  testing_desktop::pump_for(3s);  // past the first notice
  Injector keys;
  keys.key(kRightAlt, true);
  ASSERT_TRUE(wait_for_accessible(app->pid(), showing_label("正在聆听..."), 10s));
  ASSERT_EQ(corvane::testing::run_command("head -c 64000 /dev/zero > " + shell_quote(std::getenv("CORVANE_MIC_FIFO"))),
            0);
  testing_desktop::pump_for(2s);
  keys.key(kRightAlt, false);
  const auto showing = [&](const char* label) {
    return static_cast<bool>(wait_for_accessible(app->pid(), showing_label(label), 0ms));
  };
  EXPECT_TRUE(testing_desktop::pump_until([&] { return !showing("正在聆听...") && !showing("本机校对中..."); }, 60s));
  EXPECT_FALSE(showing("演示模型无法识别语音：请安装模型")) << corvane::testing::read_file(dir / "app.err");
  testing_desktop::pump_for(1s);
  EXPECT_FALSE(showing("演示模型无法识别语音：请安装模型"));
  EXPECT_EQ(stored_text(), stored) << "silence is not stored";

  // llama.cpp's ggml (shared libraries in the worker) and whisper.cpp's (linked into the
  // recogniser library) share names: each stays in its own process.
  const std::string worker_maps = maps_of("lib/corvane/llm/corvane-llm-worker");
  EXPECT_NE(worker_maps.find("/libggml-base.so"), std::string::npos) << "the worker is running";
  EXPECT_NE(worker_maps.find("/libggml-cpu-"), std::string::npos);
  EXPECT_EQ(worker_maps.find("crispasr"), std::string::npos);
  if (!std::getenv("CORVANE_WORKER_BIN")) {
    EXPECT_NE(worker_maps.find((prefix / "lib/corvane/llm/libllama.v0.4.0.so").string()), std::string::npos)
        << "the installed worker runs with the libraries beside it";
  }
  const std::string app_maps = maps_of("bin/CorvaneApp");
  EXPECT_NE(app_maps.find("/libcrispasr.so"), std::string::npos);
  EXPECT_EQ(app_maps.find("libggml"), std::string::npos);
}

// With the demonstration models, the workbench open on its overview before a dictation: the
// overview shows the models that dictation loaded without 刷新, and every section can then be read
// over the accessibility bus as a screen reader reads it (the page's whole tree at once, then each
// object's text) without the page's process crashing.
TEST_F(InstalledApp, ThePageFollowsADictationAndEverySectionCanBeReadOverTheBus) {
  if (!use_demo_models()) GTEST_SKIP() << "the worker is not built in this configuration";
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  const int pid = app->pid();
  PageCrashes crashes(dir / "app.err");
  GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(session, nullptr);
  const std::string menu = menu_bus_name(session, *app);
  ASSERT_FALSE(menu.empty());
  ASSERT_TRUE(click_menu_item(session, menu, layout(session, menu).children[0].id));
  g_object_unref(session);
  const auto shown = [](const std::string& text) {
    return [text](const BusObject& o) { return text_of(o) == text && has_state(o, ATSPI_STATE_SHOWING); };
  };
  ASSERT_TRUE(wait_for_page_object(pid, shown("未加载"), crashes, 60s)) << corvane::testing::read_file(dir / "app.err");

  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  atspi_init();
  ASSERT_GT(dictate_by_right_alt("app-e2e-demo-page-hud.png"), 20);
  // The recogniser and the voice detector, loaded by the dictation, on the overview left open.
  const auto loaded = [&] {
    int n = 0;
    for (const BusObject& root : applications_of(pid)) n += int(read_every_text(root).count("已加载"));
    return n;
  };
  EXPECT_TRUE(testing_desktop::pump_until([&] { return loaded() >= 2; }, 90s))
      << corvane::testing::read_file(dir / "app.err");

  for (const std::string section : {"概览", "权限", "设置", "热词", "模型", "会议", "听写历史", "使用统计", "声纹"}) {
    SCOPED_TRACE(section);
    const BusObject nav = wait_for_page_object(pid, object_with_text("section", section), crashes, 30s);
    ASSERT_TRUE(nav);
    ASSERT_TRUE(press(nav));
    ASSERT_TRUE(wait_for_page_object(pid, object_with_text("heading", section), crashes, 30s));
    testing_desktop::pump_for(1s);  // what the section reads has come back
    int whole_trees = 0;
    std::multiset<std::string> texts;
    for (const BusObject& root : applications_of(pid)) texts.merge(read_every_text(root, &whole_trees));
    EXPECT_GE(whole_trees, 1) << "the page's process answered for its whole tree";
    EXPECT_GT(texts.count(section), 0u);
  }
  EXPECT_EQ(crashes.reports(), std::vector<std::string>{}) << corvane::testing::read_file(dir / "app.err");
}

// Control+T over a selection in another program: the popover beside the pointer shows the
// worker's translation, and its replace button types it over the selection.
TEST_F(InstalledApp, ControlTTranslatesTheSelectionAndReplaceTypesIt) {
  use_scripted_models();
  corvane::testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":" Good morning. "})");
  testing_desktop::EntryApp entry({"--text", "早上好", "--select", "0", "3"});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  atspi_init();
  Injector input;
  ASSERT_NE(input.dpy, nullptr);
  const int px = 400, py = 300;  // the pointer, X coordinates
  input.move(px, py);
  input.chord({input.code("Control_L"), input.code("t")});
  // The panel's top left sits 12 points right of and 16 points below the pointer. Its button is
  // pressed once the translation shows, however long a busy machine takes to make it.
  const int left = px + 12, top = py + 16;
  ASSERT_TRUE(wait_for_accessible(app->pid(), showing_label("Good morning."), 30s))
      << corvane::testing::read_file(dir / "app.err");
  testing_desktop::pump_for(300ms);  // drawn, not only on the accessibility bus
  ASSERT_NE(shoot(left, top, 340, 130, "app-e2e-popover.png").pixbuf, nullptr);

  input.click(left + 108 + 44, top + 130 - 10 - 12);
  EXPECT_TRUE(entry.wait_for("plain=Good morning.", 10s)) << corvane::testing::read_file(dir / "app.err");
}

// A popover closed while its translation is still being made never shows that translation.
TEST_F(InstalledApp, AClosedPopoversTranslationNeverAppears) {
  use_scripted_models();
  corvane::testing::write_file(dir.path() / "reply.json", R"({"ok":true,"ready":true,"text":"Good morning."})");
  testing_desktop::EntryApp entry({"--text", "早上好", "--select", "0", "3"});
  ASSERT_TRUE(entry.wait_for("ready"));
  // The language model answers once the test lets it: after the popover is closed.
  const fs::path gate = dir / "model.go";
  auto app = start_app("CORVANE_TEST_WORKER_GATE=" + shell_quote(gate.string()));
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  ASSERT_TRUE(launched(*app)) << log();
  atspi_init();
  Injector input;
  ASSERT_NE(input.dpy, nullptr);
  input.move(400, 300);
  input.chord({input.code("Control_L"), input.code("t")});
  ASSERT_TRUE(wait_for_accessible(app->pid(), showing_label("正在本机离线翻译..."), 20s)) << log();
  Accessible close = wait_for_accessible(app->pid(), button_named("✕"), 30s);
  ASSERT_TRUE(close);
  const ScreenBox b = box_of(close.get());
  input.click(b.x + b.width / 2, b.y + b.height / 2);
  EXPECT_TRUE(testing_desktop::pump_until(
      [&] { return !wait_for_accessible(app->pid(), showing_label("正在本机离线翻译..."), 0ms); }, 30s));
  const fs::path held = gate.string() + ".held";
  EXPECT_TRUE(testing_desktop::pump_until(
      [&] {
        return fs::exists(held) && corvane::testing::read_file(held).find("selection_translate") != std::string::npos;
      },
      30s))
      << "the translation is asked for and held";
  corvane::testing::write_file(gate, "");
  // Well past the answer.
  testing_desktop::pump_for(6s);
  EXPECT_FALSE(wait_for_accessible(app->pid(), showing_label("Good morning."), 0ms)) << log();
}

// A 2,000-character translation near the screen's bottom right corner: the popover keeps its
// 340 x 130, placed by that size left of and above the pointer; its text and buttons are on the
// accessibility bus, and "复制译文" still copies the whole text.
TEST_F(InstalledApp, ALongTranslationStaysInsideThePopover) {
  use_scripted_models();
  std::string translation;
  for (int i = 0; i < 200; ++i) translation += "长译文第" + std::to_string(i % 10) + "句的内容。";
  corvane::testing::write_file(dir.path() / "reply.json",
                               nlohmann::json{{"ok", true}, {"ready", true}, {"text", translation}}.dump());
  testing_desktop::EntryApp entry({"--text", "早上好", "--select", "0", "3"});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  ASSERT_TRUE(launched(*app)) << log();
  atspi_init();
  Injector input;
  ASSERT_NE(input.dpy, nullptr);
  const int w = DisplayWidth(input.dpy, DefaultScreen(input.dpy)), h = input.root_height();
  const int px = w - 10, py = h - 10;
  input.move(px, py);
  input.chord({input.code("Control_L"), input.code("t")});
  Accessible label = wait_for_accessible(app->pid(), showing_label(translation), 30s);
  ASSERT_TRUE(label) << log();
  const ScreenBox panel = box_of(window_holding(label.get()).get());
  EXPECT_EQ(panel.width, 340);
  EXPECT_EQ(panel.height, 130);
  EXPECT_EQ(panel.x, w - 340 - 12);
  EXPECT_EQ(panel.y, py - 18 - 130);
  testing_desktop::pump_for(300ms);
  ASSERT_NE(shoot(panel.x, panel.y, 340, 130, "app-e2e-popover-long.png").pixbuf, nullptr);
  ScreenBox copy_box;
  for (const char* name : {"复制译文", "原位替换"}) {
    Accessible button = wait_for_accessible(app->pid(), button_named(name), 30s);
    ASSERT_TRUE(button) << name;
    EXPECT_TRUE(has_state(button.get(), ATSPI_STATE_SHOWING)) << name;
    const ScreenBox b = box_of(button.get());
    EXPECT_TRUE(panel.holds(b)) << name << " at " << b.x << "," << b.y;
    if (name == std::string("复制译文")) copy_box = b;
  }
  input.click(copy_box.x + copy_box.width / 2, copy_box.y + copy_box.height / 2);
  EXPECT_TRUE(testing_desktop::pump_until(
      [&] { return !wait_for_accessible(app->pid(), showing_label(translation), 0ms); }, 10s));
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(std::string(copied ? copied : ""), translation);
  g_free(copied);
}

// The light recogniser chosen while its models are not installed: the HUD says so as the key
// goes down, whole and on the accessibility bus, then goes; nothing is typed.
TEST_F(InstalledApp, AFailedDictationSaysWhyOnTheHud) {
  use_scripted_models();
  corvane::testing::write_file(data / "config.json", R"({"onboarding_completed": true, "offline_tier": "lite"})");
  testing_desktop::EntryApp entry({});
  ASSERT_TRUE(entry.wait_for("ready"));
  auto app = start_app();
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  ASSERT_TRUE(launched(*app)) << log();
  atspi_init();
  // Said as the key goes down, before anything is spoken; nothing records.
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  keys.key(kRightAlt, true);
  const std::string notice = "识别模型未安装：轻量";
  Accessible label = wait_for_accessible(app->pid(), showing_label(notice), 10s);
  keys.key(kRightAlt, false);
  ASSERT_TRUE(label) << log();
  const ScreenBox capsule = box_of(window_holding(label.get()).get());
  ASSERT_NE(shoot(capsule.x, capsule.y, capsule.width, capsule.height, "app-e2e-hud-failure.png").pixbuf, nullptr);
  GdkWindow* root = gdk_get_default_root_window();
  const int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  EXPECT_EQ(capsule.height, 48);
  EXPECT_EQ(capsule.y, h - 64 - 48);
  EXPECT_NEAR(capsule.x + capsule.width / 2.0, w / 2.0, 1);
  const ScreenBox text = box_of(label.get());
  EXPECT_TRUE(capsule.holds(text));
  // The last character stands inside the label: nothing was cut off.
  GObjectRef<AtspiText> text_iface(atspi_accessible_get_text_iface(label.get()));
  ASSERT_TRUE(text_iface);
  AtspiRect* last = atspi_text_get_character_extents(text_iface.get(), 9, ATSPI_COORD_TYPE_SCREEN, nullptr);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(text.holds({last->x, last->y, last->width, last->height}))
      << last->x << "+" << last->width << " in " << text.x << "+" << text.width;
  EXPECT_GT(last->width, 0);
  g_free(last);
  EXPECT_TRUE(
      testing_desktop::pump_until([&] { return !wait_for_accessible(app->pid(), showing_label(notice), 0ms); }, 10s));
  EXPECT_EQ(hud_red_pixels(), 0);
  EXPECT_EQ(entry.last("plain"), "");
}

// Changes of the CLIPBOARD owner seen through XFixes: a paste delivery takes the clipboard and
// gives it back; a delivery through accessibility leaves it alone.
class ClipboardOwnerWatch {
 public:
  ClipboardOwnerWatch() {
    int error_base = 0;
    if (!dpy_ || !XFixesQueryExtension(dpy_, &event_base_, &error_base)) return;
    XFixesSelectSelectionInput(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "CLIPBOARD", False),
                               XFixesSetSelectionOwnerNotifyMask);
    XSync(dpy_, False);
  }
  ~ClipboardOwnerWatch() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  // Owner changes since the last call.
  int changes() {
    int n = 0;
    XSync(dpy_, False);
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      n += e.type == event_base_ + XFixesSelectionNotify;
    }
    return n;
  }

 private:
  Display* dpy_ = XOpenDisplay(nullptr);
  int event_base_ = 0;
};

// The text a selection holds now, asked as any program would.
std::string selection_text(GdkAtom selection) {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(selection));
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// One third-party program: how it is started, how its text is read back, which road the
// application's delivery takes into it.
struct Target {
  std::string name;
  std::string command;                       // run by sh
  std::string road;                          // "accessibility" or "paste"
  std::function<std::string(int pid)> read;  // the field's text now ("" when unreadable)
  std::function<void(Window)> focus_field;   // puts the caret into the field, once focused
};

// A page with one text field for Chromium, in `folder`. Its title mirrors the field ("=" and the
// text; "-" before any input), so the window's name shows what the field holds.
fs::path write_field_page(const fs::path& folder) {
  const fs::path page = folder / "page.html";
  corvane::testing::write_file(page,
                               "<!doctype html><meta charset=utf-8><title>-</title>"
                               "<textarea id=t autofocus style='width:90%;height:200px'></textarea>"
                               "<script>t.oninput=()=>document.title='='+t.value</script>");
  return page;
}

// What the field page holds, read from the name of Chromium's window of a process.
std::function<std::string(int pid)> field_page_text(Display* dpy) {
  return [dpy](int pid) {
    const std::string name = window_property(dpy, window_of(dpy, pid), "_NET_WM_NAME");
    return name.starts_with("=") ? name.substr(1) : "";
  };
}

// Puts the caret into the field page's field in Chromium. On a loaded machine the window shows
// long before the page, and the page can take keys only many seconds after it is drawn: a paste
// before then goes nowhere. Keys typed through `in` until one arrives, then all taken back, show
// the field has the keyboard.
std::function<void(Window)> page_field_takes_keys(Injector& in) {
  return [&in](Window window) {
    const auto title = [&] { return window_property(in.dpy, window, "_NET_WM_NAME"); };
    ASSERT_TRUE(testing_desktop::pump_until([&] { return title() == "-"; }, 30s)) << "the page never loaded";
    in.click(60, 120);
    bool arrived = false;
    for (int attempt = 0; attempt < 30 && !arrived; ++attempt) {
      in.tap(in.code("a"));
      arrived = testing_desktop::pump_until([&] { return title().starts_with("=a"); }, 3s);
    }
    ASSERT_TRUE(arrived) << "the field takes no keys";
    // Keys are handled in order: the ones still on their way go before the selection.
    in.chord({in.code("Control_L"), in.code("a")});
    in.tap(in.code("BackSpace"));
    ASSERT_TRUE(testing_desktop::pump_until([&] { return title() == "="; }, 30s)) << title();
  };
}

// The focused editable object of process `pid`, as a screen reader finds it.
BusObject focused_field(int pid, std::chrono::milliseconds limit) { return wait_for_focused_field(pid, limit); }

std::string accessible_text(int pid) {
  BusObject field = focused_field(pid, 2s);
  return field ? text_of(field) : "";
}

Target mousepad_target() {
  return {"mousepad", "exec mousepad --disable-server", "accessibility", accessible_text, {}};
}

// Chromium showing the field page, its caret put into the field through `keys`; its pages join
// the accessibility bus only `on_bus`.
Target chromium_target(const fs::path& page, Injector& keys, bool on_bus, const std::string& road) {
  return {"chromium",
          std::string("exec chromium --no-sandbox --no-first-run --disable-gpu ") +
              (on_bus ? "--force-renderer-accessibility " : "") + kFreshChromiumProfile +
              " --window-position=0,0 --window-size=800,500 --app=file://" + shell_quote(page.string()),
          road, field_page_text(keys.dpy), page_field_takes_keys(keys)};
}

// Dictation with right Alt into a GTK 3, a GTK 4 and a Qt 5 editor, a Chromium textarea and
// xterm, each started once: the exact text arrives by the road each program allows, CLIPBOARD
// and PRIMARY hold what they held before, and the next key the user types still goes into the
// field (no menu took the keyboard on the release of Alt).
TEST_F(InstalledApp, DictationLandsInThirdPartyProgramsAndLeavesNoTrace) {
  use_scripted_models();
  const std::string spoken = "2024年开会。";
  const fs::path page = write_field_page(dir.path());
  const std::string xterm_out = dir / "xterm.out";
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  const std::vector<Target> targets = {
      mousepad_target(),
      {"gnome-text-editor",
       "GSK_RENDERER=cairo exec gnome-text-editor --standalone --ignore-session",
       "accessibility",
       accessible_text,
       {}},
      {"featherpad",
       "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 exec featherpad --standalone",
       "accessibility",
       accessible_text,
       {}},
      chromium_target(page, keys, true, "paste"),
      {"xterm",
       "exec xterm -geometry 80x12+0+0 -fa 'WenQuanYi Micro Hei Mono' -fs 12 -e sh -c " +
           shell_quote("stty -icanon; exec cat > " + shell_quote(xterm_out)),
       "paste",
       [&](int) { return fs::exists(xterm_out) ? corvane::testing::read_file(xterm_out) : ""; },
       {}},
  };

  AccessibleDesktop switches;
  ASSERT_TRUE(switches.ok());
  atspi_init();
  auto app = start_app();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_FALSE(menu_bus_name(bus, *app).empty()) << corvane::testing::read_file(dir / "app.err");
  g_object_unref(bus);
  ClipboardOwnerWatch watch;
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };

  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const FocusedProgram program(keys.dpy, dir.path() / (t.name + "-home"), t.command, dir / (t.name + ".log"),
                                 t.focus_field);
    if (HasFatalFailure()) return;
    if (t.road == "accessibility") {
      ASSERT_TRUE(focused_field(program.pid(), 20s))
          << "no focused field on the bus; the program's windows:\n"
          << describe_windows(program.pid())
          << (shoot(0, 0, DisplayWidth(keys.dpy, DefaultScreen(keys.dpy)), keys.root_height(),
                    "app-targets-" + t.name + "-unfocused.png")
                      .pixbuf
                  ? ""
                  : "(no screenshot)");
    }

    // Another program owns both selections, as the user's last copy and selection.
    testing_desktop::EntryApp owner(
        {"--clipboard", "copied before " + t.name, "--primary", "selected before " + t.name});
    ASSERT_TRUE(owner.wait_for("ready"));
    testing_desktop::pump_for(200ms);
    watch.changes();

    dictate_by_right_alt("");
    std::string text;
    EXPECT_TRUE(pump_while_on_its_way(
        program.pid(), [&] { return (text = t.read(program.pid())) == spoken; }, 20s))
        << "holds: " << text << "\n"
        << log();
    // A paste took the clipboard before the text arrived, and gives it back once the target has
    // stopped reading it (each read here would count as the target's): two owner changes, waited
    // for however late a busy machine makes the second. Accessibility never touches it.
    int changes = watch.changes();
    EXPECT_EQ(changes > 0 ? "paste" : "accessibility", t.road);
    if (changes > 0) {
      EXPECT_TRUE(testing_desktop::pump_until([&] { return (changes += watch.changes()) >= 2; }, 30s))
          << "the clipboard was not given back\n"
          << log();
    }
    EXPECT_EQ(selection_text(GDK_SELECTION_CLIPBOARD), "copied before " + t.name);
    EXPECT_EQ(selection_text(GDK_SELECTION_PRIMARY), "selected before " + t.name);

    // The user's next key goes into the field, not into a menu bar the Alt release opened.
    keys.tap(keys.code("x"));
    EXPECT_TRUE(pump_while_on_its_way(
        program.pid(), [&] { return (text = t.read(program.pid())) == spoken + "x"; }, 30s))
        << "holds: " << text;
    if (t.road == "accessibility") {
      EXPECT_TRUE(focused_field(program.pid(), 30s)) << "the field lost the focus";
    }
    const int w = DisplayWidth(keys.dpy, DefaultScreen(keys.dpy)), h = keys.root_height();
    shoot(0, 0, w, h, "app-targets-" + t.name + ".png");
  }
}

// The top-level window holding the X input focus now.
Window focused_toplevel(Display* dpy) {
  Window w = None, root = None, parent = None, *children = nullptr;
  int revert = 0;
  unsigned n = 0;
  XGetInputFocus(dpy, &w, &revert);
  while (w != None && w != PointerRoot && XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    if (children) XFree(children);
    if (parent == root) break;
    w = parent;
  }
  return w;
}

// Gives `w` the X input focus, or none to any window for None (as when a Wayland client has it
// and this application runs under XWayland), and waits until it has.
bool give_focus(Display* dpy, Window w) {
  if (w == None) {
    XSetInputFocus(dpy, None, RevertToNone, CurrentTime);
    XSync(dpy, False);
  } else if (corvane::testing::run_command("xdotool windowfocus --sync " + std::to_string(w)) != 0) {
    return false;
  }
  return testing_desktop::pump_until([&] { return focused_toplevel(dpy) == w; }, 10s);
}

// The text of the dictation the history holds last, "" when none.
std::string last_stored(const fs::path& data) {
  std::string stored;
  if (fs::exists(data / "output-archive"))
    for (const auto& f : fs::directory_iterator(data / "output-archive"))
      stored = nlohmann::json::parse(corvane::testing::read_file(f.path()))["text"].get<std::string>();
  return stored;
}

// A dictation spoken into mousepad whose text comes back after the user moved to a terminal:
// nothing is typed into either, the HUD says why and the history holds the text.
TEST_F(InstalledApp, ADictationAnsweredAfterTheFocusMovedIsTypedNowhere) {
  use_scripted_models();
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  const auto focused_toplevel = [&] { return testing_desktop::focused_toplevel(keys.dpy); };
  const auto give_focus = [&](Window w) { return testing_desktop::give_focus(keys.dpy, w); };
  AccessibleDesktop switches;
  ASSERT_TRUE(switches.ok());
  atspi_init();
  // The other window: a terminal writing what it is given to a file.
  const std::string typed_there = dir / "xterm.out";
  testing_desktop::Child other = start_fresh(dir.path() / "xterm-home",
                                             "exec xterm -geometry 80x12+0+400 -e sh -c " +
                                                 shell_quote("stty -icanon; exec cat > " + shell_quote(typed_there)),
                                             dir / "xterm.log");
  const Window elsewhere = window_of(keys.dpy, other.pid());
  ASSERT_NE(elsewhere, 0u);
  testing_desktop::Child mousepad =
      start_fresh(dir.path() / "mousepad-home", "exec mousepad --disable-server", dir / "mousepad.log");
  const Window pad = window_of(keys.dpy, mousepad.pid());
  ASSERT_NE(pad, 0u) << corvane::testing::read_file(dir / "mousepad.log");
  ASSERT_TRUE(give_focus(pad));
  ASSERT_TRUE(focused_field(mousepad.pid(), 20s));

  // The language model answers once the test lets it.
  const fs::path gate = dir / "model.go";
  auto app = start_app("CORVANE_TEST_WORKER_GATE=" + shell_quote(gate.string()));
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  ASSERT_TRUE(launched(*app)) << log();
  ASSERT_EQ(focused_toplevel(), pad);
  ASSERT_GE(dictate_by_right_alt(""), 0);
  // The application has taken the key's release (and noted the focus) once the HUD says it
  // processes; only then does the user move on, and only then does the answer come.
  ASSERT_TRUE(wait_for_accessible(app->pid(), showing_label("本机校对中..."), 10s)) << log();
  ASSERT_TRUE(give_focus(elsewhere));
  corvane::testing::write_file(gate, "");

  EXPECT_TRUE(wait_for_accessible(app->pid(), showing_label("焦点已变化，文字已存入听写历史"), 40s)) << log();
  testing_desktop::pump_for(1s);
  EXPECT_EQ(accessible_text(mousepad.pid()), "");
  EXPECT_EQ(fs::exists(typed_there) ? corvane::testing::read_file(typed_there) : "", "");
  EXPECT_EQ(last_stored(data), "2024年开会。");
}

// A program that stops answering the accessibility bus while it has the focus (stopped by a
// signal, as a hung one would be): the dictation spoken into it is typed neither into it nor
// anywhere else, the HUD says why and the history holds the text; the HUD and the tray menu
// answer while the application's question to the program goes unanswered.
TEST_F(InstalledApp, ADictationIntoAProgramThatDoesNotAnswerIsTypedNowhere) {
  use_scripted_models();
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  AccessibleDesktop switches;
  ASSERT_TRUE(switches.ok());
  atspi_init();
  testing_desktop::EntryApp entry({"--text", ""});
  ASSERT_TRUE(entry.wait_for("ready"));
  ASSERT_EQ(corvane::testing::run_command("timeout 10 sh -c 'w=$(xdotool search --sync --onlyvisible --pid " +
                                          std::to_string(entry.pid()) + " | head -1); xdotool windowfocus --sync $w'"),
            0);
  ASSERT_TRUE(focused_field(entry.pid(), 20s));
  // The language model answers once the test lets it.
  const fs::path gate = dir / "model.go";
  auto app = start_app("CORVANE_TEST_WORKER_GATE=" + shell_quote(gate.string()));
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };
  ASSERT_TRUE(launched(*app)) << log();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  const std::string menu = menu_bus_name(bus, *app);
  ASSERT_FALSE(menu.empty()) << log();

  ASSERT_EQ(kill(entry.pid(), SIGSTOP), 0);
  struct Resumed {  // a stopped program would not end at the fixture's SIGTERM
    pid_t pid;
    ~Resumed() { kill(pid, SIGCONT); }
  } resumed{entry.pid()};
  ASSERT_GE(dictate_by_right_alt(""), 0);
  ASSERT_TRUE(wait_for_accessible(app->pid(), showing_label("本机校对中..."), 10s)) << log();
  EXPECT_EQ(layout(bus, menu).children.size(), 6u) << "the tray menu answers";
  corvane::testing::write_file(gate, "");

  EXPECT_TRUE(wait_for_accessible(app->pid(), showing_label("焦点已变化，文字已存入听写历史"), 40s)) << log();
  EXPECT_EQ(layout(bus, menu).children.size(), 6u);
  ASSERT_EQ(kill(entry.pid(), SIGCONT), 0);
  testing_desktop::pump_for(1s);
  EXPECT_EQ(entry.last("plain"), "");
  EXPECT_EQ(last_stored(data), "2024年开会。");
  g_object_unref(bus);
}

// Where the focus cannot be named it never counts as unmoved. The X focus given to no window as
// right Alt goes up (a Wayland client has it, as this application sees it under XWayland):
// nothing is typed into mousepad, whose field held the focus while the user spoke, and the HUD
// says why. And mousepad keeping the focus while the user opens another tab: the text lands in
// neither tab.
TEST_F(InstalledApp, ADictationWhoseFocusIsUnnamedOrInAnotherTabIsTypedNowhere) {
  use_scripted_models();
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  AccessibleDesktop switches;
  ASSERT_TRUE(switches.ok());
  atspi_init();
  for (const bool another_tab : {false, true}) {
    SCOPED_TRACE(another_tab ? "another tab" : "no X window focused");
    const std::string name = another_tab ? "tab" : "unnamed";
    testing_desktop::Child mousepad =
        start_fresh(dir.path() / (name + "-home"), "exec mousepad --disable-server", dir / (name + "-mousepad.log"));
    const Window pad = window_of(keys.dpy, mousepad.pid());
    ASSERT_NE(pad, 0u) << corvane::testing::read_file(dir / (name + "-mousepad.log"));
    ASSERT_TRUE(give_focus(keys.dpy, pad));
    const BusObject spoken_into = focused_field(mousepad.pid(), 20s);
    ASSERT_TRUE(spoken_into);
    // The language model answers once the test lets it: after the tab is open.
    const fs::path gate = dir / (name + "-model.go");
    auto app = start_app("CORVANE_TEST_WORKER_GATE=" + shell_quote(gate.string()), name + "-app.err");
    const auto log = [&] { return corvane::testing::read_file(dir / (name + "-app.err")); };
    ASSERT_TRUE(launched(*app)) << log();

    keys.key(kRightAlt, true);
    wait_for_hud();
    ASSERT_EQ(speak_into_microphone("ni hao, jin tian kai hui"), 0);
    testing_desktop::pump_for(600ms);
    if (!another_tab) {
      ASSERT_TRUE(give_focus(keys.dpy, None));
    }
    keys.key(kRightAlt, false);
    ASSERT_TRUE(wait_for_accessible(app->pid(), showing_label("本机校对中..."), 10s)) << log();
    if (another_tab) {
      keys.chord({keys.code("Control_L"), keys.code("n")});
      ASSERT_TRUE(testing_desktop::pump_until(
          [&] {
            const BusObject now = focused_field(mousepad.pid(), 0ms);
            return now && now.path != spoken_into.path;
          },
          30s))
          << "the new tab never took the focus";
    }
    corvane::testing::write_file(gate, "");

    EXPECT_TRUE(wait_for_accessible(app->pid(), showing_label("焦点已变化，文字已存入听写历史"), 40s)) << log();
    testing_desktop::pump_for(1s);
    if (another_tab) {
      EXPECT_EQ(accessible_text(mousepad.pid()), "") << "the new tab";
      keys.chord({keys.code("Control_L"), keys.code("Prior")});
      testing_desktop::pump_for(500ms);
    } else {
      ASSERT_TRUE(give_focus(keys.dpy, pad));
    }
    EXPECT_EQ(accessible_text(mousepad.pid()), "") << "the field spoken into";
    EXPECT_EQ(last_stored(data), "2024年开会。");
    app.reset();
  }
}

// The user presses a key as soon as right Alt is up, before the focused program has said where
// its focus is: the dictation is typed nowhere, as the key might have opened a tab or moved to
// the address bar, and the HUD says why. The program's answer is held by stopping it until the
// key is pressed: the key it then types (a harmless "x") would leave the focus where it was,
// where the text would land were the key not heard.
TEST_F(InstalledApp, AKeyPressedWhileTheFocusNoteIsHeldMakesTheDictationTypedNowhere) {
  use_scripted_models();
  const fs::path page = write_field_page(dir.path());
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  const std::vector<Target> targets = {mousepad_target(), chromium_target(page, keys, true, "paste")};
  AccessibleDesktop switches;
  ASSERT_TRUE(switches.ok());
  atspi_init();
  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const FocusedProgram program(keys.dpy, dir.path() / (t.name + "-home"), t.command, dir / (t.name + ".log"),
                                 t.focus_field);
    if (HasFatalFailure()) return;
    // On the bus: the note asks the program itself, so stopping it holds the answer.
    ASSERT_TRUE(focused_field(program.pid(), 20s)) << "no focused field on the bus";
    auto app = start_app("", t.name + "-app.err");
    const auto log = [&] { return corvane::testing::read_file(dir / (t.name + "-app.err")); };
    ASSERT_TRUE(launched(*app)) << log();

    keys.key(kRightAlt, true);
    wait_for_hud();
    ASSERT_EQ(speak_into_microphone("ni hao, jin tian kai hui"), 0);
    testing_desktop::pump_for(600ms);
    ASSERT_EQ(kill(program.pid(), SIGSTOP), 0);
    struct Resumed {  // a stopped program would not end at the fixture's SIGTERM
      pid_t pid;
      ~Resumed() { kill(pid, SIGCONT); }
    } resumed{program.pid()};
    keys.key(kRightAlt, false);
    keys.tap(keys.code("x"));
    // Both keys are with the server, and what it recorded of them is sent on: the application's
    // listener has them to read before the program can answer.
    XSync(keys.dpy, False);
    XSync(keys.dpy, False);
    ASSERT_EQ(kill(program.pid(), SIGCONT), 0);

    EXPECT_TRUE(wait_for_accessible(app->pid(), showing_label("焦点已变化，文字已存入听写历史"), 40s)) << log();
    std::string text;
    EXPECT_TRUE(testing_desktop::pump_until([&] { return (text = t.read(program.pid())) == "x"; }, 20s))
        << "holds: " << text;
    testing_desktop::pump_for(1s);
    EXPECT_EQ(t.read(program.pid()), "x");
    EXPECT_EQ(last_stored(data), "2024年开会。");
  }
}

// The viewable top-level windows of process `pid` (by _NET_WM_PID).
int windows_of(Display* dpy, int pid) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  int found = 0;
  if (!XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n; ++i) {
    const std::string owner = window_property(dpy, children[i], "_NET_WM_PID");
    XWindowAttributes attributes;
    found += owner.size() >= sizeof(long) && *reinterpret_cast<const long*>(owner.data()) == pid &&
             XGetWindowAttributes(dpy, children[i], &attributes) && attributes.map_state == IsViewable;
  }
  if (children) XFree(children);
  return found;
}

// Control+T over a selection in mousepad and in a Chromium page, as a new user tries it: the
// popover shows the translation and neither program acts on the chord (mousepad would change
// the selected text, Chromium would open a tab). Chromium is started with the desktop's
// accessibility switch off, so it stays off the bus and its selection is read from PRIMARY,
// which a hidden window of its own holds.
TEST_F(InstalledApp, ControlTIsTheApplicationsAloneInMousepadAndChromium) {
  use_scripted_models();
  const std::string original = "Budget meeting at noon.";
  const fs::path page = write_field_page(dir.path());
  Injector keys;
  ASSERT_NE(keys.dpy, nullptr);
  const std::vector<Target> targets = {mousepad_target(), chromium_target(page, keys, false, "selection")};
  atspi_init();
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  const auto log = [&] { return corvane::testing::read_file(dir / "app.err"); };

  for (const Target& t : targets) {
    SCOPED_TRACE(t.name);
    const std::string translation = "预算会议定在中午。（" + t.name + "）";
    corvane::testing::write_file(dir.path() / "reply.json",
                                 nlohmann::json{{"ok", true}, {"ready", true}, {"text", translation}}.dump());
    // The switches are on only for the program that is to be on the bus.
    std::optional<AccessibleDesktop> switches;
    if (t.road == "accessibility") {
      ASSERT_TRUE(switches.emplace().ok());
    }
    const FocusedProgram program(keys.dpy, dir.path() / (t.name + "-home"), t.command, dir / (t.name + ".log"),
                                 t.focus_field);
    if (HasFatalFailure()) return;
    if (!t.focus_field) {
      ASSERT_TRUE(focused_field(program.pid(), 20s)) << "no focused field on the bus";
    }
    ASSERT_EQ(corvane::testing::run_command("xdotool type --delay 20 " + shell_quote(original)), 0);
    std::string text;
    ASSERT_TRUE(testing_desktop::pump_until([&] { return (text = t.read(program.pid())) == original; }, 20s)) << text;
    keys.chord({keys.code("Control_L"), keys.code("a")});
    if (t.road == "selection") {
      ASSERT_TRUE(testing_desktop::pump_until([&] { return selection_text(GDK_SELECTION_PRIMARY) == original; }, 10s))
          << "the page's selection is not the primary selection";
    }
    testing_desktop::pump_for(300ms);
    const int windows = windows_of(keys.dpy, program.pid());

    keys.move(400, 300);
    keys.chord({keys.code("Control_L"), keys.code("t")});
    EXPECT_TRUE(wait_for_accessible(
        app->pid(),
        [&](AtspiAccessible* a) {
          return role_of(a) == "label" && (name_of(a) == translation || text_of(a) == translation);
        },
        20s))
        << log();
    testing_desktop::pump_for(1500ms);
    EXPECT_EQ(t.read(program.pid()), original) << "the program acted on the chord";
    EXPECT_EQ(windows_of(keys.dpy, program.pid()), windows) << "a tab or window opened";
    shoot(0, 0, DisplayWidth(keys.dpy, DefaultScreen(keys.dpy)), keys.root_height(), "app-chord-" + t.name + ".png");
  }
}

// A program that took the clipboard and never answers: the dictation is not pasted over it, the
// field stays empty, the clipboard stays that program's, the HUD says where the text went for a
// moment, and the dictation history holds the text.
TEST_F(InstalledApp, HungClipboardOwnerLosesNothingAndTheHudSaysWhy) {
  use_scripted_models();
  testing_desktop::EntryApp entry({}, /*accessible=*/false);
  ASSERT_TRUE(entry.wait_for("ready"));
  Display* hung = XOpenDisplay(nullptr);
  ASSERT_NE(hung, nullptr);
  const Atom clipboard = XInternAtom(hung, "CLIPBOARD", False);
  const Window owner = XCreateSimpleWindow(hung, DefaultRootWindow(hung), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(hung, clipboard, owner, CurrentTime);
  XSync(hung, False);  // its connection is never read again: no request is answered
  auto app = start_app();
  ASSERT_TRUE(launched(*app)) << corvane::testing::read_file(dir / "app.err");
  ASSERT_GT(dictate_by_right_alt(""), 20);
  // The notice comes once the clipboard could not be saved, whole in its capsule, then goes.
  const std::string busy = "剪贴板被占用，文字已存入听写历史";
  const ObjectInWindow notice = wait_for_object_in_window(app->pid(), object_showing_label(busy), 20s);
  ASSERT_TRUE(notice.object) << corvane::testing::read_file(dir / "app.err");
  const ScreenBox capsule = box_of(notice.window);
  EXPECT_TRUE(capsule.holds(box_of(notice.object)));
  testing_desktop::pump_for(200ms);  // drawn, not only on the accessibility bus
  EXPECT_GT(
      shoot(capsule.x, capsule.y, capsule.width, capsule.height, "app-e2e-clipboard-busy.png").pixels_unlike_corner(),
      500);
  GdkWindow* root = gdk_get_default_root_window();
  shoot(0, 0, gdk_window_get_width(root), gdk_window_get_height(root), "app-e2e-clipboard-busy-screen.png");
  EXPECT_TRUE(
      testing_desktop::pump_until([&] { return !find_in_process(app->pid(), object_showing_label(busy)); }, 10s))
      << "the notice goes again";

  EXPECT_EQ(entry.last("plain"), "");
  EXPECT_EQ(XGetSelectionOwner(hung, clipboard), owner);
  std::vector<std::string> stored;
  for (const auto& f : fs::directory_iterator(data / "output-archive"))
    stored.push_back(nlohmann::json::parse(corvane::testing::read_file(f.path()))["text"].get<std::string>());
  EXPECT_EQ(stored, std::vector<std::string>{"2024年开会。"});
  XCloseDisplay(hung);
}

}  // namespace
}  // namespace corvane::app::testing_desktop
