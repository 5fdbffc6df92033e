// Launch, the status menu, modes and private mode, against the real core.
#include <gtest/gtest.h>

#include "app_harness.h"

namespace corvane::app {
namespace {
using namespace testing_app;

// Flattens a menu into its visible titles, writing each separator as "---", so a whole menu layout
// can be checked with one vector comparison.
std::vector<std::string> titles(const std::vector<platform::MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.separator ? "---" : e.title);
  return out;
}

TEST(AppLaunch, FirstLaunchReadsTheCoreBuildsTheMenuAndOpensTheWorkbench) {
  AppHarness h;
  h.launch();
  // The brand is read from the core's own bootstrap answer rather than written into the test, so
  // the menu titles below follow whatever the core reports.
  const std::string brand = h.rpc("bootstrap")["data"]["brand"]["display_name_zh"];
  ASSERT_FALSE(brand.empty());
  EXPECT_EQ(h.app->brandName(), brand);
  EXPECT_EQ(h.app->currentMode(), "stream_polished");
  EXPECT_EQ(h.app->hotkeys().gestureMode, "hold");
  EXPECT_EQ(h.app->hotkeys().selectionChord, HotkeyChord::parse("ctrl+t"));
  EXPECT_FALSE(h.app->hotkeys().autoSelectionOnMouseUp);
  // Launch is expected to start the input source exactly once.
  EXPECT_EQ(h.input.starts, 1);

  // The menu is built once at launch; a second build would show up here as a count of 2.
  ASSERT_EQ(h.status.menus_set, 1);
  EXPECT_EQ(titles(h.status.menu), (std::vector<std::string>{"打开 " + brand + " 工作台", "---", "语音输出模式",
                                                             "私密模式（左 Alt 轻点切换）", "---", "退出 " + brand}));
  // Only the workbench item (",") and the quit item ("q") carry key equivalents; the mode entries
  // are checked to have none.
  EXPECT_EQ(h.status.menu[0].key_equivalent, ",");
  EXPECT_EQ(h.status.menu[5].key_equivalent, "q");
  // The mode entry only holds the submenu, so it has no action of its own, and private mode starts
  // unchecked.
  EXPECT_FALSE(h.status.menu[2].has_action);
  EXPECT_EQ(h.status.menu[3].state, false);
  std::vector<std::string> modes;
  for (const auto& e : h.status.menu[2].submenu) {
    modes.push_back(e.title);
    // Exactly one mode is checked: the entry whose represented value equals the current mode, here
    // the default stream_polished.
    EXPECT_EQ(e.state, e.represented == "stream_polished") << e.title;
    EXPECT_TRUE(e.key_equivalent.empty());
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"中文智能润色", "中文忠实听写", "中译英实时输入", "中译日实时输入",
                                             "中译韩实时输入", "中译俄实时输入", "中译西实时输入", "中译法实时输入"}));

  // The idle icon is our template image; onboarding is not completed, so the workbench is up.
  ASSERT_FALSE(h.status.shown.empty());
  // The idle icon comes from the light set as a template image; the private and recording icons
  // checked later use the dark set and a red tint instead.
  EXPECT_EQ(h.status.shown.back().file, h.resources / "menubar/light/idle_00.png");
  EXPECT_TRUE(h.status.shown.back().template_image);
  EXPECT_FALSE(h.status.shown.back().tint_red);
  // Onboarding is not completed in the default settings, so launch must have opened the workbench
  // and shown its view once.
  ASSERT_TRUE(h.app->hasWorkbench());
  ASSERT_NE(h.view, nullptr);
  EXPECT_EQ(h.view->shown(), 1);
}

TEST(AppLaunch, SettingsDecideModeGestureChordAutomaticSelectionAndTheWorkbench) {
  // Each case lists a settings patch and what launch must derive from it; a std::nullopt chord
  // means the hotkey text did not parse as a chord.
  struct Case {
    const char* name;
    json config;
    std::string mode, gesture;
    std::optional<HotkeyChord> chord;
    bool automatic, workbench;
  } cases[] = {
      {"translation mode turns automatic selection on",
       {{"realtime_mode", "translate_ja"}},
       "translate_ja",
       "hold",
       HotkeyChord::parse("ctrl+t"),
       true,
       true},
      {"switched off in a translation mode",
       {{"realtime_mode", "translate_fr"}, {"selection_translate_auto_in_translate_mode", false}},
       "translate_fr",
       "hold",
       HotkeyChord::parse("ctrl+t"),
       false,
       true},
      {"a key alone is no chord; toggle gesture; onboarded",
       {{"selection_translate_hotkey", "t"}, {"dictation_gesture", "toggle"}, {"onboarding_completed", true}},
       "stream_polished",
       "toggle",
       std::nullopt,
       false,
       false},
      {"another chord",
       {{"selection_translate_hotkey", "cmd+shift+space"}, {"onboarding_completed", true}},
       "stream_polished",
       "hold",
       HotkeyChord{platform::kFlagCommand | platform::kFlagShift, 49},
       false,
       false},
  };
  for (const auto& c : cases) {
    // A fresh harness per case keeps settings and menu state from one case out of the next.
    AppHarness h(c.config);
    h.launch();
    EXPECT_EQ(h.app->currentMode(), c.mode) << c.name;
    EXPECT_EQ(h.app->hotkeys().gestureMode, c.gesture) << c.name;
    EXPECT_EQ(h.app->hotkeys().selectionChord, c.chord) << c.name;
    EXPECT_EQ(h.app->hotkeys().autoSelectionOnMouseUp, c.automatic) << c.name;
    EXPECT_EQ(h.app->hasWorkbench(), c.workbench) << c.name;
    // The submenu's check marks must follow the mode that launch derived, not the default one.
    for (const auto& e : h.status.menu[2].submenu) EXPECT_EQ(e.state, e.represented == c.mode) << c.name;
  }
}

// A core that gives no engine: every value stays as built in and the workbench opens.
TEST(AppLaunch, WithoutAnEngineTheInitialValuesStay) {
  // The table is static, so the lambdas it holds stay valid for as long as the harness may call
  // them.
  static const CoreApi no_engine = [] {
    CoreApi a = CoreApi::real();
    // Returning a null handle from create means the application gets no engine to query.
    a.create = [](const char*, const char*, const char*, const char*, const char*) -> void* { return nullptr; };
    return a;
  }();
  // The settings ask for translate_ko and mark onboarding done, yet with no engine neither is
  // read, so the mode stays the default and the workbench still opens.
  AppHarness h(json{{"realtime_mode", "translate_ko"}, {"onboarding_completed", true}}, std::nullopt, no_engine);
  h.launch();
  EXPECT_EQ(h.app->brandName(), kBuiltInBrandName);
  EXPECT_EQ(h.app->currentMode(), "stream_polished");
  EXPECT_EQ(h.status.menu.back().title, std::string("退出 ") + kBuiltInBrandName);
  EXPECT_TRUE(h.app->hasWorkbench());
}

TEST(AppMenu, SelectingAModeStoresItAndTheCoresAnswerWins) {
  AppHarness h(json{{"onboarding_completed", true}});
  h.launch();
  ASSERT_TRUE(h.status.activate("中译日实时输入"));
  // The item is checked as soon as it is chosen, before settle() lets the core's answer arrive.
  EXPECT_EQ(h.status.state_of("中译日实时输入"), true) << "marked at once; the core answers later";
  h.settle();
  EXPECT_EQ(h.app->currentMode(), "translate_ja");
  EXPECT_EQ(h.rpc("config.get")["data"]["realtime_mode"], "translate_ja");
  EXPECT_EQ(h.status.state_of("中译日实时输入"), true);
  EXPECT_EQ(h.status.state_of("中文智能润色"), false);
  EXPECT_TRUE(h.app->hotkeys().autoSelectionOnMouseUp);

  // The settings file cannot be written any more: the core refuses, the old mode comes back.
  fs::remove(h.root / "config.json");
  // A directory now sits where the settings file was, so the core cannot write config.json and
  // refuses the update.
  fs::create_directories(h.root / "config.json" / "blocked");
  ASSERT_TRUE(h.status.activate("中文忠实听写"));
  h.settle();
  // After the refusal the earlier mode is restored both in the application and in the menu's check
  // marks.
  EXPECT_EQ(h.app->currentMode(), "translate_ja");
  EXPECT_EQ(h.status.state_of("中译日实时输入"), true);
  EXPECT_EQ(h.status.state_of("中文忠实听写"), false);

  // The submenu's holder does nothing; the page's settings change is read back.
  ASSERT_TRUE(h.status.activate("语音输出模式"));
  // Removing the blocking directory lets the following config.update succeed.
  fs::remove_all(h.root / "config.json");
  h.rpc("config.update", {{"realtime_mode", "translate_es"}});
  // The update went straight to the core rather than through the menu, so the application is told
  // to read the settings again.
  h.app->nativeConfigDidUpdate();
  h.settle();
  EXPECT_EQ(h.status.state_of("中译西实时输入"), true);
  EXPECT_EQ(h.status.state_of("中译日实时输入"), false);
}

TEST(AppMenu, PrivateModeFromMenuAndHotkeyChangesTheIconAndTheItem) {
  AppHarness h(json{{"onboarding_completed", true}});
  h.launch();
  // The idle image is kept so the test can check that turning private mode off restores exactly
  // it.
  const auto idle = h.status.shown.back();
  ASSERT_TRUE(h.status.activate("私密模式（左 Alt 轻点切换）"));
  EXPECT_TRUE(h.app->isPrivateMode());
  EXPECT_EQ(h.status.state_of("私密模式（左 Alt 轻点切换）"), true);
  EXPECT_EQ(h.status.shown.back(), (platform::StatusImage{.file = h.resources / "menubar/dark/private_idle.png",
                                                          .symbol = platform::StatusSymbol::lock,
                                                          .accessibility_description = h.app->brandName(),
                                                          .template_image = false,
                                                          .tint_red = true}));
  // A tap of left Alt toggles private mode, here turning it off again.
  h.left_option_tap();
  EXPECT_FALSE(h.app->isPrivateMode());
  EXPECT_EQ(h.status.state_of("私密模式（左 Alt 轻点切换）"), false);
  EXPECT_EQ(h.status.shown.back(), idle);

  // While a dictation records the icon is the red recording image, private or not.
  h.left_option_tap();
  // Private mode is on again and the gesture is "hold", so pressing right Alt starts dictation.
  h.right_option(true);
  ASSERT_TRUE(h.app->isDictating());
  EXPECT_EQ(h.status.shown.back(), (platform::StatusImage{.file = h.resources / "menubar/dark/recording.png",
                                                          .symbol = platform::StatusSymbol::record,
                                                          .accessibility_description = "Recording",
                                                          .tint_red = true}));
  // Releasing ends the recording, and since private mode is still on the icon returns to the
  // private idle image.
  h.right_option(false);
  EXPECT_EQ(h.status.shown.back().file, h.resources / "menubar/dark/private_idle.png");
}

TEST(AppMenu, IconFallsBackToSymbolsAndQuitEndsTheLoop) {
  AppHarness h(json{{"onboarding_completed", true}});
  // Marking the idle image as unloadable forces the fallback: a waveform symbol with no file.
  h.status.unloadable = {(h.resources / "menubar/light/idle_00.png").string()};
  h.launch();
  EXPECT_EQ(h.status.shown.back(), (platform::StatusImage{.symbol = platform::StatusSymbol::waveform,
                                                          .accessibility_description = h.app->brandName()}));
  // With the resource folder gone, no image file can load, so every later icon falls back to its
  // symbol, still tinted red where the state needs it.
  fs::remove_all(h.resources);
  h.app->togglePrivateMode();
  EXPECT_EQ(h.status.shown.back(), (platform::StatusImage{.symbol = platform::StatusSymbol::lock,
                                                          .accessibility_description = h.app->brandName(),
                                                          .tint_red = true}));
  h.right_option(true);
  EXPECT_EQ(h.status.shown.back(),
            (platform::StatusImage{
                .symbol = platform::StatusSymbol::record, .accessibility_description = "Recording", .tint_red = true}));
  h.right_option(false);
  h.settle();
  // An item without a button is left alone.
  h.status.button = false;
  // With the status item reporting no button, toggling private mode must not show any new image.
  const auto count = h.status.shown.size();
  h.app->togglePrivateMode();
  EXPECT_EQ(h.status.shown.size(), count);

  // The last menu entry is quit, which is counted on the shell; the first entry opens the
  // workbench.
  ASSERT_TRUE(h.status.activate(h.status.menu.back().title));
  EXPECT_EQ(h.shell.quits, 1);
  ASSERT_TRUE(h.status.activate(h.status.menu.front().title));
  EXPECT_TRUE(h.app->hasWorkbench());
  EXPECT_EQ(h.view->shown(), 1);
}

// The target codes the core was asked to translate into, recorded around the real core.
std::vector<std::string>& asked_targets() {
  static std::vector<std::string> targets;
  return targets;
}
const CoreApi& target_recording_api() {
  static const CoreApi api = [] {
    CoreApi a = meeting_recording_api();
    // Wraps only selection_translate: each requested target is recorded, with a null target stored
    // as "", and the call is then passed on to the real core.
    a.selection_translate = [](void* h, const char* text, const char* target) -> char* {
      asked_targets().push_back(target ? target : "");
      return vc_selection_translate(h, text, target);
    };
    return a;
  }();
  return api;
}

// Every choice the page saves through "config.update" reaches the running application without a
// restart: the microphone by name, the selection's target language and the gesture.
TEST(AppSettings, ChoicesSavedOnThePageTakeEffect) {
  // Empty settings mean the target is automatic, the gesture is hold and no microphone is named.
  AppHarness h(json::object(), std::nullopt, target_recording_api());
  h.launch();
  ASSERT_NE(h.view, nullptr);
  // The text in this reply is the translation the popover is later expected to show.
  h.reply(R"({"ok":true,"ready":true,"text":"こんにちは"})");
  h.element->selected = "good morning";
  const auto translate = [&] {
    asked_targets().clear();
    // Sends key code 17 with Control held, which the test relies on to start translating the
    // selected text.
    h.input.key_down(17, platform::kFlagControl);
    h.dispatch.run_pending();
    h.settle();
    // Returns "(none)" when the core was never asked, so a missed translation shows as a readable
    // mismatch.
    return asked_targets().empty() ? std::string("(none)") : asked_targets().back();
  };
  const auto save = [&](const json& patch) {
    // Saves go through the page's own message path, as the page itself would post them.
    h.view->post(json{{"id", 1}, {"method", "config.update"}, {"params", patch}}.dump());
    h.settle();
  };
  EXPECT_EQ(translate(), "zh") << "automatic: Latin text goes to Chinese";

  // Once saved, the target is used on the very next translation, with no restart.
  save({{"selection_translate_target", "ja"}});
  EXPECT_EQ(h.app->selectionTarget(), "ja");
  EXPECT_EQ(translate(), "ja");
  EXPECT_EQ(h.popover_view.last.text, "こんにちは");

  // The device and gesture are saved together; the hold-then-release that follows shows the toggle
  // gesture is already in force.
  save({{"input_device", "alsa_input.usb-mic"}, {"dictation_gesture", "toggle"}});
  h.right_option(true);
  h.right_option(false);
  // Under toggle, releasing the key leaves dictation running until the next press.
  EXPECT_TRUE(h.app->isDictating()) << "toggle: a release does not stop";
  EXPECT_EQ(h.audio.asked_device(), "alsa_input.usb-mic");
  h.right_option(true);
  EXPECT_FALSE(h.app->isDictating());

  save({{"input_device", ""}, {"selection_translate_target", "auto"}});
  // An empty device name is passed on to the microphone unchanged.
  EXPECT_EQ(h.app->mic().device(), "");
  EXPECT_EQ(translate(), "zh");

  // The page's list of microphones is the sound system's.
  h.audio.set_devices(std::vector<platform::InputDevice>{{"ci_mic", "Pipe"}, {"usb", "USB 麦克风"}});
  // The reply is counted by scripts run in the view, so any new script after the post is the
  // answer.
  const auto before = h.view->scripts().size();
  h.view->post(R"({"id":2,"method":"native.listInputDevices"})");
  h.settle();  // listed off the main thread
  ASSERT_GT(h.view->scripts().size(), before);
  const std::string reply = h.view->scripts().back();
  // The quotes are escaped because the reply's JSON is embedded inside a script string.
  EXPECT_NE(reply.find(R"(\"name\":\"usb\")"), std::string::npos) << reply;
  EXPECT_NE(reply.find("USB 麦克风"), std::string::npos) << reply;
}

}  // namespace
}  // namespace corvane::app
