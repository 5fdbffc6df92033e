// Nothing the user does waits on the main thread for the core, a disk or another program: with a
// core in which every call waits behind a long meeting, a meetings folder that stops answering, or
// a focused program that does not answer, the main loop keeps answering and the answers land later.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "../lock_fs_mount.h"
#include "app_harness.h"
#include "corvane/app/dictation/dictation_notices.h"
#include "corvane/app/meeting/meeting_recorder.h"
#include "held_core.h"

namespace corvane::app {
namespace {
using namespace testing_app;
using namespace std::chrono_literals;
namespace t = corvane::testing;

TEST(MainThread, NoStepWaitsForACoreHeldByAMeeting) {
  HeldCore& core = held();
  {
    std::lock_guard lock(core.mu);
    core.release = false;
  }
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, std::nullopt,
               held_api());
  h.launch();
  ASSERT_FALSE(h.start_meeting("offline_single"));
  h.speak(speech());
  std::optional<NativeResult> transcribed;
  h.app->nativeStopMeeting([&](NativeResult r) { transcribed = std::move(r); });
  {
    std::unique_lock lock(core.mu);
    ASSERT_TRUE(core.cv.wait_for(lock, 10s, [&] { return core.holding; }));
  }

  // Every step the main thread takes, and turns of its loop, while the core is held: a step that
  // waited for the core would end only when the hold gives up, and the hold would be over.
  const auto step = [&](const char*, const std::function<void()>& f) { f(); };
  const auto turn = [&] { h.dispatch.run_pending(); };

  step("opening the workbench", [&] { h.app->openWorkbench(); });
  turn();
  ASSERT_NE(h.view, nullptr);
  step("loading the page", [&] { EXPECT_TRUE(h.view->request(std::string(kWorkbenchPageUrl)).response); });
  step("the page saving a setting",
       [&] { h.view->post(R"({"id":7,"method":"config.update","params":{"selection_translate_target":"en"}})"); });
  turn();
  step("the settings read after a save", [&] { h.app->nativeConfigDidUpdate(); });
  turn();
  step("picking a mode", [&] { ASSERT_TRUE(h.status.activate("中译日实时输入")); });
  turn();
  step("reloading the page", [&] { EXPECT_TRUE(h.view->request(std::string(kWorkbenchPageUrl)).response); });
  std::optional<std::optional<NativeFailure>> started;
  step("asking for a meeting", [&] {
    h.app->nativeStartMeeting("offline_single", [&](std::optional<NativeFailure> f) { started = std::move(f); });
  });
  for (int i = 0; i < 20; ++i) {
    turn();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(h.status.state_of("中译日实时输入"), true) << "the menu answers at once";
  {
    std::lock_guard lock(core.mu);
    ASSERT_TRUE(core.holding) << "a step waited for the core: the hold gave up";
    core.release = true;
  }
  core.cv.notify_all();

  // Once the core is free every answer lands.
  h.settle();
  ASSERT_TRUE(transcribed.has_value());
  EXPECT_EQ(h.app->currentMode(), "translate_ja");
  EXPECT_EQ(h.app->selectionTarget(), "en");
  ASSERT_TRUE(started.has_value());
  EXPECT_FALSE(*started);
  EXPECT_TRUE(h.app->isRecordingMeeting());
  h.app->nativeStopMeeting([](NativeResult) {});
  h.settle();
}

// A focused program that does not answer the accessibility bus: the note of the focus that the
// dictation key's release takes is held, and the HUD, the page and the menu answer meanwhile. The
// core's text waits for the note: a program that never answered (its note found it silent) gets
// nothing and no element is asked for, nor is anything pasted anywhere; one that answers at last
// gets its text.
TEST(MainThread, NoStepWaitsForAFocusedProgramThatDoesNotAnswer) {
  const platform::FocusedProgram editor{0x400001, 4242, ":1.7", ":1.7 /org/a11y/atspi/accessible/31"};
  for (const bool answers_at_last : {false, true}) {
    SCOPED_TRACE(answers_at_last ? "answers at last" : "silent");
    AppHarness h(json{{"onboarding_completed", true}});
    h.launch();
    h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
    h.accessibility.program = editor;
    h.accessibility.hold_notes = true;
    h.right_option(true);
    h.speak(speech());
    h.right_option(false);
    ASSERT_EQ(h.accessibility.held_notes(), 1u);
    EXPECT_EQ(h.hud_view.last.status, "本机校对中...");

    const auto turn = [&] { h.dispatch.run_pending(); };
    h.app->openWorkbench();
    turn();
    ASSERT_NE(h.view, nullptr);
    EXPECT_TRUE(h.view->request(std::string(kWorkbenchPageUrl)).response);
    ASSERT_TRUE(h.status.activate("中译日实时输入"));
    turn();
    EXPECT_EQ(h.status.state_of("中译日实时输入"), true) << "the menu answers at once";
    // The core's answer lands; its text waits for the note.
    h.settle();
    EXPECT_EQ(h.accessibility.held_notes(), 1u);
    EXPECT_EQ(h.element->value, "");
    EXPECT_EQ(h.accessibility.elements, 0);
    EXPECT_EQ(h.pasteboard.pastes, 0);
    EXPECT_EQ(h.hud_view.shown, false);

    // The bound found the program silent, or it answered just in time.
    h.accessibility.program.silent = !answers_at_last;
    h.accessibility.hold_notes = false;
    h.accessibility.answer_held_notes();
    h.settle();
    EXPECT_EQ(h.element->value, answers_at_last ? "2024年开会。" : "");
    EXPECT_EQ(h.pasteboard.pastes, 0);
    if (!answers_at_last) {
      EXPECT_EQ(h.accessibility.elements, 0) << "a silent program's element is not asked for";
      EXPECT_TRUE(h.hud_view.shown);
      EXPECT_EQ(h.hud_view.last.status, kFocusChangedNotice);
    }
    const json found = h.rpc("archive.search", {{"query", "开会"}});
    EXPECT_EQ(found["data"]["items"].size(), 1u) << found.dump();
  }
}

// The engine is created on the background pool: the delegate is built and launched while its
// creation is held, the dictation key says the engine is starting and records nothing, and once
// the engine is there the launch's settings read lands and dictations record.
struct HeldCreation {
  std::mutex mu;
  std::condition_variable cv;
  bool creating = false, release = false;
  std::thread::id thread;
};
HeldCreation& creation() {
  static HeldCreation c;
  return c;
}

TEST(MainThread, TheEngineIsCreatedOffTheMainThreadAndTheKeySaysItIsStarting) {
  static const CoreApi held_create = [] {
    CoreApi a = CoreApi::real();
    a.create = [](const char* root, const char* models, const char* asr, const char* worker,
                  const char* sherpa) -> void* {
      HeldCreation& c = creation();
      {
        std::unique_lock lock(c.mu);
        c.creating = true;
        c.thread = std::this_thread::get_id();
        c.cv.notify_all();
        c.cv.wait_for(lock, 30s, [&] { return c.release; });
      }
      return vc_create(root, models, asr, worker, sherpa);
    };
    return a;
  }();
  HeldCreation& c = creation();
  AppHarness h(json{{"onboarding_completed", true}}, std::nullopt, held_create);
  {
    std::unique_lock lock(c.mu);
    ASSERT_TRUE(c.cv.wait_for(lock, 10s, [&] { return c.creating; }));
  }
  EXPECT_NE(c.thread, std::this_thread::get_id());
  h.app->applicationDidFinishLaunching();
  h.dispatch.run_pending();
  EXPECT_EQ(h.status.menus_set, 0) << "the menu waits for the settings";
  EXPECT_EQ(h.input.starts, 1) << "the keys answer while the engine starts";
  EXPECT_FALSE(h.input.taken) << "no chord is taken from other programs before the settings name it";
  h.right_option(true);
  EXPECT_FALSE(h.app->isDictating());
  EXPECT_EQ(h.audio.starts(), 0);
  EXPECT_TRUE(h.hud_view.shown);
  EXPECT_EQ(h.hud_view.last.status, kEngineStarting);
  h.right_option(false);
  {
    std::lock_guard lock(c.mu);
    ASSERT_TRUE(c.creating) << "the hold must outlast the steps";
    c.release = true;
  }
  c.cv.notify_all();

  h.settle();
  EXPECT_EQ(h.status.menus_set, 1);
  EXPECT_EQ(h.app->hotkeys().selectionChord, HotkeyChord::parse("ctrl+t"));
  EXPECT_TRUE(h.input.taken);
  h.press_records();
}

// The reply the page got for request `id`, decoded; none yet.
std::optional<json> reply_to(const headless::HeadlessWebView& view, int64_t id) {
  const std::string head = "window.__vpResolve && window.__vpResolve(" + std::to_string(id) + ", ";
  for (const std::string& script : view.scripts()) {
    if (script.rfind(head, 0) != 0 || script.size() < head.size() + 2) continue;
    return json::parse(json::parse(script.substr(head.size(), script.size() - head.size() - 2)).get<std::string>());
  }
  return std::nullopt;
}

// The meetings folder on a mount that stops answering (a network disk gone quiet): every call
// on it waits until the test lets it go. The page's 转写 and 删除 of a kept meeting return at
// once, the delete asked after the transcription is refused as one being transcribed, and the
// HUD, the tray menu and the page keep answering; once the disk answers, the transcription lands
// and the meeting's files go.
TEST(MainThread, NoStepWaitsForAMeetingsFolderThatStopsAnswering) {
  t::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path folder = root / "meeting-recordings";
  fs::create_directories(folder);
  testing_locks::LockFsMount mount(dir.path(), "local,gate", folder);
  if (!mount.mounted()) GTEST_SKIP() << mount.why();
  HarnessOverrides where;
  where.root = root;
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, std::nullopt,
               meeting_recording_api(), where);
  h.launch();
  std::string name;
  {
    const KeptRecording kept =
        KeptRecording::keep(folder, std::chrono::system_clock::now() - 1h, speech(), std::nullopt);
    ASSERT_EQ(kept.files().size(), 1u) << kept.failure();
    name = kept.files()[0].stem().string();
    name = name.substr(0, name.rfind('_'));
  }
  h.app->openWorkbench();
  h.dispatch.run_pending();
  ASSERT_NE(h.view, nullptr);

  mount.hold();
  const std::string params = json{{"name", name}}.dump();
  h.view->post(R"({"id":1,"method":"native.transcribeUnfinishedRecording","params":)" + params + "}");
  h.view->post(R"({"id":2,"method":"native.deleteUnfinishedRecording","params":)" + params + "}");
  h.dispatch.run_pending();
  const std::optional<json> refused = reply_to(*h.view, 2);
  ASSERT_TRUE(refused) << "the delete is answered while the disk is held";
  EXPECT_EQ(refused->value("error", ""), kRecordingTranscribing);

  // The HUD: the dictation key shows it listening; released at once, the dictation is dropped.
  h.right_option(true);
  EXPECT_TRUE(h.app->isDictating());
  EXPECT_EQ(h.hud_view.last.status, "正在聆听...");
  h.right_option(false);
  EXPECT_FALSE(h.app->isDictating());
  // The tray menu.
  ASSERT_TRUE(h.status.activate("中译日实时输入"));
  EXPECT_EQ(h.status.state_of("中译日实时输入"), true);
  // The page: a request through the core is answered.
  h.view->post(R"({"id":3,"method":"config.get"})");
  for (const auto limit = std::chrono::steady_clock::now() + 10s;
       !reply_to(*h.view, 3) && std::chrono::steady_clock::now() < limit;) {
    h.dispatch.run_pending();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(reply_to(*h.view, 3)) << "the page's request waited for the disk";
  EXPECT_FALSE(reply_to(*h.view, 1)) << "the transcription waits for the disk, not the window";
  EXPECT_TRUE(fs::exists(dir.path() / "gate")) << "the hold must outlast the steps";

  mount.release();
  h.settle();
  const std::optional<json> transcribed = reply_to(*h.view, 1);
  ASSERT_TRUE(transcribed);
  EXPECT_EQ(transcribed->value("ok", false), true) << transcribed->dump();
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace corvane::app
