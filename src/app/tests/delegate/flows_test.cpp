// The dictation, selection-translation, meeting and import flows from the gesture to the
// delivered text or the page's answer, against the real core.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_harness.h"
#include "corvane/app/dictation/dictation_notices.h"

namespace corvane::app {
namespace {
using namespace testing_app;
using namespace std::chrono_literals;

TEST(Dictation, FromTheKeyPressToTheDeliveredText) {
  struct Case {
    const char* name;
    std::string reply;                  // the worker's answer to the correction
    std::vector<float> heard;           // what the microphone delivered
    std::string delivered;              // what the focused field holds afterwards
    std::vector<std::string> statuses;  // the HUD texts shown, in order
  } cases[] = {
      {"corrected text, numerals normalised",
       R"({"ok":true,"ready":true,"text":"  二零二四年开会。\n"})",
       speech(),
       "2024年开会。",
       {"正在聆听...", "本机校对中..."}},
      {"a worker error falls back to the recogniser",
       R"({"ok":false,"ready":true,"error":"boom"})",
       speech(),
       "2024年开会",
       {"正在聆听...", "本机校对中..."}},
      {"silence is skipped: nothing typed",
       R"({"ok":true,"ready":true,"text":"不该出现"})",
       std::vector<float>(16000, 0.0f),
       "",
       {"正在聆听...", "本机校对中..."}},
      {"1,601 samples reach the core",
       R"({"ok":true,"ready":true,"text":"不该出现"})",
       std::vector<float>(1601, 0.0f),
       "",
       {"正在聆听...", "本机校对中..."}},
      {"1,600 samples are dropped before the core",
       R"({"ok":true,"ready":true,"text":"不该出现"})",
       std::vector<float>(1600, 0.0f),
       "",
       {"正在聆听..."}},
  };
  for (const auto& c : cases) {
    AppHarness h(json{{"onboarding_completed", true}});
    h.launch();
    h.reply(c.reply);
    std::vector<std::string> statuses;
    h.right_option(true);
    EXPECT_TRUE(h.app->isDictating()) << c.name;
    EXPECT_TRUE(h.hud_view.shown) << c.name;
    statuses.push_back(h.hud_view.last.status);
    h.speak(c.heard);
    h.dispatch.run_pending();  // level reports reach the HUD on the main thread
    h.right_option(false);
    EXPECT_FALSE(h.app->isDictating()) << c.name;
    if (h.hud_view.shown) statuses.push_back(h.hud_view.last.status);
    h.settle();
    EXPECT_FALSE(h.hud_view.shown) << c.name;
    EXPECT_EQ(statuses, c.statuses) << c.name;
    EXPECT_EQ(h.element->value, c.delivered) << c.name;
    // A delivered dictation leaves its record; a dropped one never reached the core.
    const bool stored = fs::exists(h.root / "output-archive") && !fs::is_empty(h.root / "output-archive");
    EXPECT_EQ(stored, !c.delivered.empty()) << c.name;
  }
}

// A dictation that comes to nothing says why on the HUD for two and a half seconds, then the
// HUD goes; nothing reaches the focused field.
TEST(Dictation, AFailedDictationSaysWhy) {
  struct Case {
    const char* name;
    json config;
    std::function<void(AppHarness&)> break_it;
    const char* notice;
  } cases[] = {
      {"the light recogniser chosen, its models not installed",
       {{"onboarding_completed", true}, {"offline_tier", "lite"}},
       [](AppHarness&) {},
       "识别模型未安装：轻量"},
      {"the microphone does not start",
       {{"onboarding_completed", true}},
       [](AppHarness& h) { h.audio.set_start_result(make_error("Connection refused")); },
       "麦克风无法启动"},
      {"no microphone at all",
       {{"onboarding_completed", true}},
       [](AppHarness& h) { h.audio.set_format(make_error(std::string(platform::kNoMicrophone))); },
       "没有可用的麦克风"},
      {"the paste keystroke cannot be sent",
       {{"onboarding_completed", true}},
       [](AppHarness& h) {
         h.accessibility.trusted = false;
         h.pasteboard.paste_fails = true;
       },
       "无法把文字粘贴到当前程序"},
      {"a password field refuses",
       {{"onboarding_completed", true}},
       [](AppHarness& h) { h.element->secure = true; },
       "密码输入框不接受语音输入"},
  };
  for (const auto& c : cases) {
    AppHarness h(c.config);
    h.launch();
    h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
    c.break_it(h);
    h.right_option(true);
    h.speak(speech());
    h.dispatch.run_pending();
    h.right_option(false);
    h.settle();
    h.dispatch.advance(50ms);  // a delivery answers once the clipboard is saved
    EXPECT_TRUE(h.hud_view.shown) << c.name;
    EXPECT_EQ(h.hud_view.last.status, c.notice) << c.name;
    EXPECT_FALSE(h.hud_view.last.private_badge) << c.name;
    EXPECT_FALSE(h.app->isDictating()) << c.name;
    h.dispatch.advance(2s);
    EXPECT_TRUE(h.hud_view.shown) << c.name << ": long enough to be read";
    h.dispatch.advance(1s);
    EXPECT_FALSE(h.hud_view.shown) << c.name;
    EXPECT_EQ(h.element->value, "") << c.name;
  }
}

// A recogniser tier without its models is said as the key goes down, and nothing records; each
// such press reads the core's status again, so once the models are there and a press has read
// that, the next press records.
TEST(Dictation, AnUninstalledRecogniserIsSaidAtKeyDown) {
  AppHarness h(json{{"onboarding_completed", true}, {"offline_tier", "lite"}});
  h.launch();
  for (int press = 0; press < 2; ++press) {
    h.right_option(true);
    EXPECT_TRUE(h.hud_view.shown) << press;
    EXPECT_EQ(h.hud_view.last.status, "识别模型未安装：轻量") << press;
    EXPECT_FALSE(h.app->isDictating()) << press;
    EXPECT_EQ(h.audio.starts(), 0) << press;
    h.right_option(false);
    // The status read this press started ends before the models arrive; the next press reads it
    // again and finds them.
    h.settle();
    if (press == 0)
      for (const char* file : {"asr_2_lite.bin", "asr_3_lite.bin"})
        fs::copy_file(h.models / "asr_2.bin", h.models / file);
  }
  h.press_records();
}

// With the demonstration models every dictation comes back filtered (as the core reports it:
// skipped, with the guard's reason): the HUD says why, once. Silence the voice detector found
// stays quiet on every model set.
TEST(Dictation, DemonstrationModelsSayWhyNothingIsTyped) {
  static std::string answer;
  static const CoreApi scripted = [] {
    CoreApi a = CoreApi::real();
    a.process_dictation_pcm = [](void*, const float*, std::size_t, const char*, const char*, bool) -> char* {
      return ::strdup(answer.c_str());
    };
    return a;
  }();
  const auto core_answer = [](const char* guard_reason) {
    return json{{"ok", true},
                {"text", ""},
                {"session_id", "s1"},
                {"mode", "stream_polished"},
                {"private", false},
                {"skipped_silence", true},
                {"fallback_used", false},
                {"guard_reason", guard_reason},
                {"asr_elapsed_ms", 5},
                {"llm_elapsed_ms", 5},
                {"error", ""}}
        .dump();
  };
  struct Case {
    const char* name;
    bool demo;
    const char* guard_reason;
    bool said;
  } cases[] = {
      {"filtered, demonstration models", true, "hallucination_filtered", true},
      {"silence, demonstration models", true, "", false},
      {"the voice detector's silence, demonstration models", true, "vad_silence", false},
      {"filtered, real models", false, "hallucination_filtered", false},
  };
  for (const auto& c : cases) {
    answer = core_answer(c.guard_reason);
    AppHarness h(json{{"onboarding_completed", true}}, std::nullopt, scripted, {}, c.demo);
    h.launch();
    h.right_option(true);
    h.speak(speech());
    h.right_option(false);
    h.settle();
    EXPECT_EQ(h.hud_view.shown, c.said) << c.name;
    if (c.said) {
      EXPECT_EQ(h.hud_view.last.status, kDemonstrationModelsNotice) << c.name;
    }
    // Listening, processing, and the notice once.
    EXPECT_EQ(std::count(h.hud_view.calls.begin(), h.hud_view.calls.end(), "show"), c.said ? 3 : 2) << c.name;
    EXPECT_EQ(h.element->value, "") << c.name;
  }
}

// Two seconds of the key held without a word, through the real core and its voice detector: no
// notice on either model set, nothing typed, and the HUD goes.
TEST(Dictation, ASilentDictationStaysQuietOnEveryModelSet) {
  for (const bool demo : {false, true}) {
    AppHarness h(json{{"onboarding_completed", true}}, std::nullopt, meeting_recording_api(), {}, demo);
    h.launch();
    ASSERT_EQ(h.rpc("bootstrap")["data"]["runtime"]["demo_models"], demo);
    h.right_option(true);
    h.speak(std::vector<float>(32000, 0.0f));
    h.right_option(false);
    h.settle();
    h.dispatch.advance(3s);
    EXPECT_FALSE(h.hud_view.shown) << demo;
    EXPECT_EQ(std::count(h.hud_view.calls.begin(), h.hud_view.calls.end(), "show"), 2)
        << demo << ": listening, processing";
    EXPECT_EQ(h.element->value, "") << demo;
  }
}

// A silent meeting and a silent import, through the real core and its voice detector, say
// "没有识别到语音" on every model set: the demonstration models' words are for speech they heard
// and made nothing of (recognisers that answer nothing stand in for their gibberish).
TEST(Meeting, SilenceIsSaidAsSuchOnEveryModelSet) {
  const struct Case {
    const char* name;
    bool demo, speech;
    std::string said;
  } cases[] = {
      {"silence", false, false, kNoSpeechRecognised},
      {"silence, demonstration models", true, false, kNoSpeechRecognised},
      {"speech made nothing of", false, true, kNoSpeechRecognised},
      {"speech made nothing of, demonstration models", true, true, kDemonstrationModelsNotice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, std::nullopt,
                 meeting_recording_api(), {}, c.demo);
    for (const char* slot : {"asr_1.bin", "asr_2.bin", "asr_3.bin"})
      corvane::testing::write_file(h.models / slot, "segment=\n");
    h.launch();
    const std::vector<float> heard = c.speech ? speech() : std::vector<float>(32000, 0.0f);
    std::optional<NativeResult> done;
    const auto said = [&] {
      EXPECT_TRUE(done && std::holds_alternative<json>(*done));
      return done && std::holds_alternative<json>(*done) ? std::get<json>(*done).value("notice", "") : "";
    };

    ASSERT_FALSE(h.start_meeting("offline_single"));
    h.speak(heard);
    h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
    h.settle();
    EXPECT_EQ(said(), c.said);
    EXPECT_EQ(h.hud_view.last.status, "会议记录已保存：" + c.said);

    done.reset();
    h.decoder.script("/tmp/x/heard.wav", Result<std::vector<float>, AudioDecodeError>(heard));
    h.shell.chosen = "/tmp/x/heard.wav";
    h.app->nativeImportAudioFile([&](NativeResult r) { done = std::move(r); });
    h.dispatch.run_pending();
    h.settle();
    EXPECT_EQ(said(), c.said);
    EXPECT_EQ(h.hud_view.last.status, "导入的音频已转写：" + c.said);
  }
}

// A notice does not outlive the next dictation: its timer does not hide that dictation's HUD.
TEST(Dictation, ANewDictationTakesTheHudFromANotice) {
  AppHarness h(json{{"onboarding_completed", true}});
  h.launch();
  h.audio.set_start_result(make_error("Connection refused"));
  h.right_option(true);
  h.right_option(false);
  ASSERT_EQ(h.hud_view.last.status, "麦克风无法启动");
  h.audio.set_start_result({});
  h.dispatch.advance(1s);
  h.right_option(true);
  ASSERT_TRUE(h.app->isDictating());
  h.dispatch.advance(3s);
  EXPECT_TRUE(h.hud_view.shown);
  EXPECT_EQ(h.hud_view.last.status, "正在聆听...");
  h.right_option(false);
}

// A dictation whose note export fails (its inbox made a symbolic link after it was chosen) is
// typed all the same, and the HUD says once why it was not exported: another failing alike says
// nothing, an export that works ends it, and the next failure is told again. A delivery's own
// word goes first, and the export's is told by the next dictation instead.
TEST(Dictation, AnExportThatFailsIsToldOnce) {
  corvane::testing::TempDir place;
  const fs::path vault = place.path() / "vault", inbox = vault / "VoiceInbox";
  const fs::path away = place.path() / "away", kept = place.path() / "kept";  // the real inbox while linked
  fs::create_directories(vault);
  fs::create_directories(away);
  fs::create_directories(kept);
  const auto link_inbox = [&](bool linked) {
    if (fs::is_symlink(inbox))
      fs::remove(inbox);
    else if (fs::exists(inbox))
      fs::rename(inbox, kept);
    if (linked)
      fs::create_directory_symlink(away, inbox);
    else
      fs::rename(kept, inbox);
  };
  AppHarness h(
      json{{"onboarding_completed", true}, {"obsidian_export_enabled", true}, {"obsidian_vault_path", vault.string()}});
  h.launch();
  const std::string refused =
      "听写未导出到 Obsidian：收件文件夹必须在 Obsidian 库之内：不能是绝对路径，不能含“..”或符号链接";
  struct Step {
    const char* what;
    bool linked, unanswered;
    std::string said;  // the HUD's notice after the dictation, empty for none
  } steps[] = {
      {"refused", true, false, refused},        {"refused alike", true, false, ""},
      {"exported", false, false, ""},           {"refused again", true, false, refused},
      {"exported", false, false, ""},           {"refused, the program silent", true, true, kProgramSilentNotice},
      {"refused, typed", true, false, refused},
  };
  for (const auto& s : steps) {
    link_inbox(s.linked);
    h.element->write_unanswered = s.unanswered;
    h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
    h.right_option(true);
    h.speak(speech());
    h.right_option(false);
    h.settle();
    EXPECT_EQ(h.hud_view.shown ? h.hud_view.last.status : "", s.said) << s.what;
    if (!s.unanswered) {
      EXPECT_TRUE(h.element->value->ends_with("2024年开会。")) << s.what;
    }
    h.element->value = std::string();
  }
  EXPECT_TRUE(fs::is_empty(away)) << "nothing exported through the link";
  std::string notes;
  for (const auto& note : fs::directory_iterator(kept)) notes += corvane::testing::read_file(note.path());
  std::size_t exported = 0;
  for (std::size_t at = notes.find("2024年开会"); at != std::string::npos; at = notes.find("2024年开会", at + 1))
    ++exported;
  EXPECT_EQ(exported, 2u) << notes;
}

// What the core loads to answer, and a chord another program lets go, change how things stand
// behind the page, which reads them only when told: the application tells it, whatever the answer.
TEST(Workbench, ThePageIsToldWhatChangedBehindIt) {
  AppHarness h;
  h.launch();  // onboarding not done: the workbench is open
  const std::string told = "window.__vpNotify && window.__vpNotify('state');";
  const auto times_told = [&] {
    const auto scripts = h.view->scripts();
    return std::count(scripts.begin(), scripts.end(), told);
  };
  ASSERT_EQ(times_told(), 0);

  h.right_option(true);
  h.speak(std::vector<float>(16000, 0.0f));  // a second of silence: nothing is typed
  h.right_option(false);
  h.settle();
  EXPECT_EQ(h.element->value, "");
  EXPECT_EQ(times_told(), 1) << "a dictation the core found silent";

  h.reply(R"({"ok":false,"ready":true,"error":"boom"})");
  h.element->selected = "你好";
  h.input.key_down(17, platform::kFlagControl);  // the chord control+T
  h.dispatch.run_pending();
  h.settle();
  EXPECT_EQ(times_told(), 2) << "a translation that failed";

  h.input.held_elsewhere = headless::HeadlessInputSource::Chord{platform::kFlagControl, 17};
  h.input.chord_changed();
  h.dispatch.run_pending();
  EXPECT_EQ(h.app->hotkeys().selectionChordState(), platform::ChordState::held_elsewhere);
  h.input.held_elsewhere.reset();  // the other program let go; the source took it
  h.input.chord_changed();
  h.dispatch.run_pending();
  EXPECT_EQ(times_told(), 4) << "the chord taken by another program and given back";
}

TEST(Dictation, ToggleGesturePasswordFieldAndTheWorkbenchRefresh) {
  AppHarness h(json{{"dictation_gesture", "toggle"}});
  h.launch();  // onboarding not done: the workbench is open
  h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
  const auto scripts_before = h.view->scripts().size();
  h.right_option(true);
  h.right_option(false);  // a release does nothing in toggle mode
  EXPECT_TRUE(h.app->isDictating());
  h.speak(speech());
  h.right_option(true);
  h.right_option(false);
  EXPECT_FALSE(h.app->isDictating());
  h.settle();
  EXPECT_EQ(h.element->value, "2024年开会。");
  auto scripts = h.view->scripts();
  ASSERT_GT(scripts.size(), scripts_before);
  EXPECT_EQ(scripts.back(), "window.__vpNotify && window.__vpNotify('refresh');");

  // A password field is refused: nothing is written and the clipboard is not touched.
  h.element->secure = true;
  h.element->value = "";
  h.right_option(true);
  h.speak(speech());
  h.right_option(true);
  h.settle();
  EXPECT_EQ(h.element->value, "");
  EXPECT_EQ(h.pasteboard.pastes, 0);
}

// Private mode switched off while the dictation is processed: the clipboard path still restores
// on the private delay, because the flag is the one taken when the recording stopped.
TEST(Dictation, PrivateFlagIsTakenWhenTheRecordingStops) {
  AppHarness h(json{{"onboarding_completed", true}});
  h.launch();
  h.accessibility.trusted = false;
  h.pasteboard.items = {{{"text/plain", "earlier"}}};
  h.pasteboard.on_paste = [&] { h.pasteboard.fetch_text(); };
  h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
  h.left_option_tap();
  ASSERT_TRUE(h.app->isPrivateMode());
  h.right_option(true);
  EXPECT_TRUE(h.hud_view.last.private_badge);
  h.speak(speech());
  h.right_option(false);
  h.app->togglePrivateMode();
  h.settle();
  ASSERT_EQ(h.pasteboard.pastes, 1);
  // Private text goes back sooner after the target's read than normal text would.
  h.dispatch.advance(RestoreTiming{}.private_fetch_quiet + 10ms);
  ASSERT_FALSE(h.pasteboard.items.empty());
  EXPECT_EQ(h.pasteboard.items[0].at("text/plain"), "earlier");
  // The core was told the same flag: the text went to the private folder, a stub elsewhere.
  ASSERT_TRUE(fs::exists(h.root / "Private" / "archive"));
  for (const auto& f : fs::directory_iterator(h.root / "output-archive")) {
    const json stub = json::parse(corvane::testing::read_file(f.path()));
    EXPECT_EQ(stub["private_stub"], true);
    EXPECT_EQ(stub["text"], "");
  }
}

// A focused program that takes an accessible write but does not answer it in time (stopped
// after its focus was noted): no paste follows, since the program may take the text once it runs
// again, the HUD says why and where the text is, and the history has it.
TEST(Dictation, AWriteTheProgramDoesNotAnswerIsNotPastedAndTheHudSaysWhy) {
  AppHarness h(json{{"onboarding_completed", true}});
  h.launch();
  h.element->write_unanswered = true;
  h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
  h.right_option(true);
  h.speak(speech());
  h.right_option(false);
  h.settle();
  EXPECT_TRUE(h.hud_view.shown);
  EXPECT_EQ(h.hud_view.last.status, kProgramSilentNotice);
  EXPECT_EQ(h.element->writes, 1);
  EXPECT_EQ(h.pasteboard.pastes, 0);
  EXPECT_EQ(h.pasteboard.changes, 0);
  const json found = h.rpc("archive.search", {{"query", "开会"}});
  ASSERT_EQ(found["data"]["items"].size(), 1u) << found.dump();
}

// A clipboard owner that never answers: the paste is given up instead of emptying the user's
// clipboard, the field is untouched, the HUD says where the text is, and the history has it.
TEST(Dictation, HungClipboardOwnerLosesNothingAndTheHudSaysWhy) {
  AppHarness h(json{{"onboarding_completed", true}});
  h.launch();
  h.accessibility.trusted = false;
  const platform::PasteboardSnapshot earlier = {{{"text/plain", "earlier"}, {"text/html", "<b>earlier</b>"}}};
  h.pasteboard.items = earlier;
  h.pasteboard.clipboard_silent = true;
  h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
  h.right_option(true);
  h.speak(speech());
  h.right_option(false);
  h.settle();
  EXPECT_FALSE(h.hud_view.shown) << "the HUD goes while the clipboard is being saved";
  h.dispatch.advance(2s);
  EXPECT_TRUE(h.hud_view.shown);
  EXPECT_EQ(h.hud_view.last.status, kClipboardBusyNotice);
  EXPECT_EQ(h.pasteboard.pastes, 0);
  EXPECT_EQ(h.pasteboard.changes, 0);
  EXPECT_EQ(h.pasteboard.items, earlier);
  EXPECT_EQ(h.element->value, "");
  const json found = h.rpc("archive.search", {{"query", "开会"}});
  ASSERT_EQ(found["data"]["items"].size(), 1u) << found.dump();
  EXPECT_EQ(found["data"]["items"][0]["text"], "2024年开会。");
  h.dispatch.advance(2500ms);
  EXPECT_FALSE(h.hud_view.shown);
}

// The text goes into the program and field it was spoken into, or nowhere: the focus noted as
// the key went up is compared when the answer comes, and a dictation whose focus moved says so and
// is only in the history. A note that named no program (no X window: a Wayland client, or no
// focus at all), or one of a program that did not say where its focus is, matches nothing, even
// an equal one; where the focused object is known, another tab or field of the same window counts
// as moved.
TEST(Dictation, TextWhoseProgramLostTheFocusIsNotTypedAndIsInTheHistory) {
  const platform::FocusedProgram editor{0x400001, 4242, ":1.7", ":1.7 /org/a11y/atspi/accessible/31"};
  const platform::FocusedProgram terminal{0x400001, 4242, ":1.7", ""};             // exposes no focused object
  const platform::FocusedProgram wayland{0, 0, "", ""};                            // no X window of its own
  const platform::FocusedProgram silent_editor{0x400001, 4242, ":1.7", "", true};  // did not answer in time
  struct Case {
    const char* name;
    platform::FocusedProgram noted, when_answered;
    bool typed;
  } cases[] = {
      {"the same program and field", editor, editor, true},
      {"the same program, no focused object known either time", terminal, terminal, true},
      {"another window of the same process", editor, {0x400099, 4242, ":1.7", editor.focus}, false},
      {"another program", editor, {0x600001, 5151, ":1.9", ":1.9 /org/a11y/atspi/accessible/5"}, false},
      {"no program has the focus", editor, {}, false},
      {"another tab of the same window", editor, {0x400001, 4242, ":1.7", ":1.7 /org/a11y/atspi/accessible/77"}, false},
      {"the focused object gone from the bus", editor, terminal, false},
      {"a program without an X window, still focused", wayland, wayland, false},
      {"a program without an X window, then an X program", wayland, editor, false},
      {"a program that did not answer the note", silent_editor, silent_editor, false},
      {"a program that did not answer the note, then did", silent_editor, editor, false},
  };
  for (const auto& c : cases) {
    AppHarness h(json{{"onboarding_completed", true}});
    h.launch();
    h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
    h.accessibility.program = c.noted;
    h.right_option(true);
    h.speak(speech());
    h.right_option(false);
    h.accessibility.program = c.when_answered;  // the user moved on while the core worked
    h.settle();
    EXPECT_EQ(h.element->value, c.typed ? "2024年开会。" : "") << c.name;
    EXPECT_EQ(h.pasteboard.pastes, 0) << c.name;
    EXPECT_EQ(h.hud_view.shown, !c.typed) << c.name;
    if (!c.typed) {
      EXPECT_EQ(h.hud_view.last.status, kFocusChangedNotice) << c.name;
    }
    const json found = h.rpc("archive.search", {{"query", "开会"}});
    EXPECT_EQ(found["data"]["items"].size(), 1u) << c.name << found.dump();
  }
}

// The user moves on as soon as the key is up: the focus note's answer comes later, and then
// names wherever they went (Control+N's new tab, the field Control+L or a click gives the
// focus). A key other than a modifier, or a mouse button, pressed after the key went up and
// before the answer makes the dictation typed nowhere, also one the main loop had not read yet
// when the answer came; a press before the key went up or after the answer does not. The
// answer is held at a gate until the press is made.
TEST(Dictation, APressBeforeTheFocusNoteAnswersMakesTheTextTypedNowhere) {
  using K = platform::InputEventKind;
  enum class When { while_speaking, after_key_up, unread_at_answer, after_answer };
  const platform::InputEvent control{K::flags_changed, platform::kKeyControl, platform::kFlagControl, {}};
  const platform::InputEvent control_up{K::flags_changed, platform::kKeyControl, 0, {}};
  const platform::InputEvent n_with_control{K::key_down, 45, platform::kFlagControl, {}};
  const platform::InputEvent x{K::key_down, 7, 0, {}};
  struct Case {
    const char* name;
    When when;
    std::vector<platform::InputEvent> pressed;
    bool typed;
    bool toggle = false;
  } cases[] = {
      {"nothing pressed", When::after_key_up, {}, true},
      {"a key while speaking", When::while_speaking, {x}, true},
      {"Shift alone",
       When::after_key_up,
       {{K::flags_changed, platform::kKeyShift, platform::kFlagShift, {}},
        {K::flags_changed, platform::kKeyShift, 0, {}}},
       true},
      {"Control+N", When::after_key_up, {control, n_with_control, control_up}, false},
      {"a click", When::after_key_up, {{K::left_mouse_down, platform::kKeyUnknown, 0, {40, 40}}}, false},
      {"a right click", When::after_key_up, {{K::other_mouse_down, platform::kKeyUnknown, 0, {40, 40}}}, false},
      {"Control+N not read yet as the answer comes", When::unread_at_answer, {control, n_with_control}, false},
      {"a key after the answer", When::after_answer, {x}, true},
      {"toggled off, then Alt+Tab", When::after_key_up, {{K::key_down, 48, platform::kFlagOption, {}}}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppHarness h(json{{"onboarding_completed", true}, {"dictation_gesture", c.toggle ? "toggle" : "hold"}});
    h.launch();
    h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
    h.accessibility.hold_notes = true;
    const auto press = [&](When when) {
      if (when != c.when) return;
      for (const auto& event : c.pressed) {
        if (when == When::unread_at_answer) {
          h.input.unread.push_back(event);
        } else {
          h.input.feed(event);
        }
      }
      h.dispatch.run_pending();
    };
    h.right_option(true);
    if (c.toggle) h.right_option(false);
    h.speak(speech());
    press(When::while_speaking);
    h.right_option(c.toggle);  // hold: the key goes up; toggle: it goes down again
    ASSERT_EQ(h.accessibility.held_notes(), 1u);
    press(When::after_key_up);
    press(When::unread_at_answer);
    if (c.toggle) h.right_option(false);
    h.accessibility.hold_notes = false;
    h.accessibility.answer_held_notes();
    press(When::after_answer);
    h.settle();
    EXPECT_TRUE(h.input.unread.empty());
    EXPECT_EQ(h.element->value, c.typed ? "2024年开会。" : "");
    EXPECT_EQ(h.pasteboard.pastes, 0);
    EXPECT_EQ(h.hud_view.shown, !c.typed);
    if (!c.typed) {
      EXPECT_EQ(h.hud_view.last.status, kFocusChangedNotice);
    }
    const json found = h.rpc("archive.search", {{"query", "开会"}});
    EXPECT_EQ(found["data"]["items"].size(), 1u) << found.dump();
  }
}

// A translation belongs to the popover that asked for it: closed, or replaced by a newer Ctrl+T,
// the popover never shows it.
TEST(SelectionTranslation, AnAbandonedTranslationIsNeverShown) {
  // The answers come a while after the panel opened, as a loaded model's do.
  corvane::testing::EnvScope late("CORVANE_TEST_WORKER_DELAY_MS", "300");
  AppHarness h(json{{"onboarding_completed", true}, {"realtime_mode", "translate_ja"}});
  h.launch();
  h.element->selected = "我们明天开会";
  h.reply(R"({"ok":true,"ready":true,"text":"明日会議です。"})");

  h.input.key_down(17, platform::kFlagControl);
  h.dispatch.run_pending();
  ASSERT_TRUE(h.popover_view.shown);
  h.popover_view.actions.close();
  h.settle();
  EXPECT_FALSE(h.popover_view.shown);
  EXPECT_EQ(h.popover_view.last.text, "正在本机离线翻译...");

  // Two requests: only the second's answer shows, once.
  h.input.key_down(17, platform::kFlagControl);
  h.dispatch.run_pending();
  h.input.key_down(17, platform::kFlagControl);
  h.dispatch.run_pending();
  const auto shows_before = std::count(h.popover_view.calls.begin(), h.popover_view.calls.end(), "show");
  h.settle();
  EXPECT_EQ(std::count(h.popover_view.calls.begin(), h.popover_view.calls.end(), "show") - shows_before, 1);
  EXPECT_EQ(h.popover_view.last.text, "明日会議です。");
}

// "原位替换" types only into the program the text was selected in; when it cannot, the popover
// stays with its translation and says why, and nothing is typed anywhere.
TEST(SelectionTranslation, ReplaceThatCannotBeMadeKeepsThePopoverAndSaysWhy) {
  const platform::FocusedProgram editor{0x400001, 4242, ":1.7", ":1.7 /org/a11y/atspi/accessible/31"};
  const platform::FocusedProgram wayland;  // no X window of its own
  struct Case {
    const char* name;
    platform::FocusedProgram selected_in, at_replace;
    bool clipboard_hung;
    std::string reason;  // empty: replaced
  } cases[] = {
      {"the same program", editor, editor, false, ""},
      {"the focus moved", editor, {0x600001, 5151, ":1.9"}, false, "焦点已离开选中文字的程序，未替换"},
      {"the clipboard's owner hangs", editor, editor, true, "剪贴板被占用，未替换"},
      {"selected in a program without an X window", wayland, wayland, false, "焦点已离开选中文字的程序，未替换"},
  };
  for (const auto& c : cases) {
    AppHarness h(json{{"onboarding_completed", true}, {"realtime_mode", "translate_ja"}});
    h.launch();
    h.accessibility.program = c.selected_in;
    h.element->selected = "我们明天开会";
    h.reply(R"({"ok":true,"ready":true,"text":"明日会議です。"})");
    h.input.key_down(17, platform::kFlagControl);
    h.dispatch.run_pending();
    h.settle();
    ASSERT_EQ(h.popover_view.last.text, "明日会議です。") << c.name;

    h.element->value = "";
    h.accessibility.program = c.at_replace;
    if (c.clipboard_hung) {
      h.accessibility.trusted = false;
      h.pasteboard.clipboard_silent = true;
    }
    h.popover_view.actions.replace();
    h.dispatch.advance(2s);
    if (c.reason.empty()) {
      EXPECT_FALSE(h.popover_view.shown) << c.name;
      EXPECT_EQ(h.element->value, "明日会議です。") << c.name;
      continue;
    }
    EXPECT_TRUE(h.popover_view.shown) << c.name;
    EXPECT_EQ(h.popover_view.last.text, c.reason + "\n明日会議です。") << c.name;
    EXPECT_TRUE(h.popover_view.last.replace_enabled) << c.name;
    EXPECT_EQ(h.element->value, "") << c.name;
    EXPECT_EQ(h.pasteboard.pastes, 0) << c.name;
  }
}

TEST(SelectionTranslation, TargetLanguageRuleAndPopoverTexts) {
  struct Case {
    const char* name;
    std::string chosen;
    std::string mode;
    std::string selected;
    std::string target;
  } cases[] = {
      {"Latin text in a dictation mode goes to Chinese", "auto", "stream_polished", "good morning", "zh"},
      {"one Han character goes to English", "auto", "stream_polished", "hi 你", "en"},
      {"an extension-A ideograph is not Han here", "auto", "stream_faithful", "\xE3\x90\x80", "zh"},
      {"a translation mode names the target", "auto", "translate_ko", "你好", "ko"},
      {"no choice counts as automatic", "", "translate_ru", "你好", "ru"},
      {"a chosen language wins over the text", "ja", "stream_polished", "good morning", "ja"},
      {"a chosen language wins over the mode", "fr", "translate_ko", "你好", "fr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selection_target_code(c.chosen, c.mode, c.selected), c.target) << c.name;
  }
  EXPECT_TRUE(containsHanScalar("\xE4\xB8\x80"));       // U+4E00
  EXPECT_TRUE(containsHanScalar("\xE9\xBF\xBF"));       // U+9FFF
  EXPECT_FALSE(containsHanScalar("\xEF\xA4\x80"));      // U+F900, a compatibility ideograph
  EXPECT_FALSE(containsHanScalar("\xF0\xA0\x80\x80"));  // U+20000, extension B

  AppHarness h(json{{"onboarding_completed", true}, {"realtime_mode", "translate_ja"}});
  h.launch();
  h.element->selected = "  我们明天开会  ";
  struct Flow {
    const char* name;
    std::string reply;
    std::string shown;
  } flows[] = {
      {"the worker's text is shown", R"({"ok":true,"ready":true,"text":" 明日会議です。 "})", "明日会議です。"},
      {"a worker failure is shown in words", R"({"ok":false,"ready":true,"error":"boom"})", "翻译失败：大模型出错"},
      {"an empty translation shows the prefix alone", R"({"ok":true,"ready":true,"text":"  "})", "翻译失败："},
  };
  for (const auto& f : flows) {
    h.reply(f.reply);
    h.popover_view.texts.clear();
    h.input.key_down(17, platform::kFlagControl);  // the chord control+T
    h.dispatch.run_pending();
    h.settle();
    EXPECT_EQ(h.popover_view.texts, (std::vector<std::string>{"正在本机离线翻译...", f.shown})) << f.name;
    EXPECT_EQ(h.popover_view.last.replace_enabled, !f.shown.empty()) << f.name;
  }

  // Replace types the translation like a dictation.
  h.reply(R"({"ok":true,"ready":true,"text":"明日会議です。"})");
  h.input.key_down(17, platform::kFlagControl);
  h.dispatch.run_pending();
  h.settle();
  h.element->value = "";
  h.popover_view.actions.replace();
  EXPECT_FALSE(h.popover_view.shown);
  EXPECT_EQ(h.element->value, "明日会議です。");

  // Nothing selected: nothing happens.
  h.element->selected = "   ";
  h.pasteboard.primary.clear();
  const auto calls = h.popover_view.calls.size();
  h.input.key_down(17, platform::kFlagControl);
  h.dispatch.run_pending();
  EXPECT_EQ(h.popover_view.calls.size(), calls);
}

// The page's meeting actions against the core's meeting pipeline.
TEST(Meeting, ConsentRefusalsAndTheCoresAnswer) {
  AppHarness h(json{{"onboarding_completed", true}});
  h.launch();
  std::optional<NativeResult> done;
  auto completion = [&](NativeResult r) { done = std::move(r); };

  h.alert.answer = 1;  // "取消"
  auto refused = h.start_meeting("offline_single");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->description, kMeetingConsentRefused);
  EXPECT_EQ(h.audio.starts(), 0);
  EXPECT_EQ(h.alert.shown.size(), 1u);

  h.alert.answer = 0;
  const auto before_start = std::chrono::system_clock::now();
  EXPECT_FALSE(h.start_meeting("offline_single"));
  const auto after_start = std::chrono::system_clock::now();
  EXPECT_EQ(h.alert.shown.size(), 2u);
  EXPECT_EQ(h.rpc("config.get")["data"]["dialogue_recording_consent_accepted"], true);
  EXPECT_TRUE(h.app->isRecordingMeeting());
  EXPECT_EQ(h.status.shown.back().symbol, platform::StatusSymbol::record);

  auto again = h.start_meeting("online_1v1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->description, kMeetingAlreadyRecording);
  EXPECT_EQ(h.app->activeMeetingMode(), "offline_single");

  // The dictation gesture is refused with a notice and the meeting keeps the microphone.
  h.right_option(true);
  EXPECT_FALSE(h.app->isDictating());
  EXPECT_EQ(h.hud_view.last.status, kDictationWhileMeeting);
  h.right_option(false);
  h.dispatch.advance(2s);
  EXPECT_TRUE(h.hud_view.shown);
  h.dispatch.advance(1s);
  EXPECT_FALSE(h.hud_view.shown);
  EXPECT_TRUE(h.audio.running());

  // What a page loaded now is told: recording, then transcribing until the answer is back.
  const auto state = [&] {
    const NativeMeetingState s = h.app->nativeMeetingState();
    return std::make_tuple(s.recording, s.mode, s.transcribing);
  };
  EXPECT_EQ(state(), std::make_tuple(true, std::string("offline_single"), 0));
  h.speak(speech());
  h.app->nativeStopMeeting(completion);
  EXPECT_FALSE(h.app->isRecordingMeeting());
  EXPECT_FALSE(done);
  EXPECT_EQ(state(), std::make_tuple(false, std::string(), 1));
  h.settle();
  ASSERT_TRUE(done);
  EXPECT_EQ(state(), std::make_tuple(false, std::string(), 0));
  ASSERT_TRUE(std::holds_alternative<json>(*done)) << std::get<NativeFailure>(*done).description;
  const json& archive = std::get<json>(*done);
  EXPECT_EQ(archive["source_kind"], "offline_single");
  EXPECT_TRUE(archive["title"].get<std::string>().starts_with("会议记录 ")) << archive["title"];
  ASSERT_EQ(archive["turns"].size(), 1u) << archive.dump();
  EXPECT_EQ(archive["turns"][0]["text"], "二零二四年开会");
  EXPECT_TRUE(fs::exists(h.root / "dialogue-archives" / archive["archive_id"].get<std::string>() / "archive.json"));
  {
    std::lock_guard lock(meeting_script().mu);
    ASSERT_FALSE(meeting_script().calls.empty());
    const MeetingCall& call = meeting_script().calls.back();
    EXPECT_EQ(call.mic_n, 48000 + speech().size()) << "the 3 s before the speech are silence of the meeting";
    EXPECT_TRUE(call.system_null);
    EXPECT_EQ(call.source_kind, "offline_single");
    // Titled by its start, as the core titles a meeting it is given no title for.
    EXPECT_TRUE(call.title == meeting_title(before_start) || call.title == meeting_title(after_start)) << call.title;
  }

  done.reset();
  h.app->nativeStopMeeting(completion);
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<NativeFailure>(*done).description, kMeetingNotRecording);

  // A core answer that is not a success with an archive reaches the page as its reason in words.
  const std::string refusal = R"({"ok":false,"error":"failed to save dialogue archive: disk full"})";
  {
    std::lock_guard lock(meeting_script().mu);
    meeting_script().answer = refusal;
  }
  ASSERT_FALSE(h.start_meeting("offline_single"));
  h.app->nativeStopMeeting(completion);
  h.settle();
  ASSERT_TRUE(std::holds_alternative<NativeFailure>(*done));
  EXPECT_EQ(std::get<NativeFailure>(*done).description, "会议记录无法保存");
  {
    std::lock_guard lock(meeting_script().mu);
    meeting_script().answer.clear();
  }

  // Accepted once: later starts asked nothing.
  EXPECT_EQ(h.alert.shown.size(), 2u);
}

// A meeting saved without a word says why. While the workbench is closed the HUD says what became
// of a meeting, as it says the other meeting notices; an open workbench says it itself.
TEST(Meeting, AnEmptyMeetingSaysWhyAndTheHudSpeaksForAClosedWorkbench) {
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  const auto answer = [](const std::string& text) {
    std::lock_guard lock(meeting_script().mu);
    meeting_script().answer = text;
  };
  std::optional<NativeResult> done;
  const auto meeting = [&] {
    done.reset();
    EXPECT_FALSE(h.start_meeting("offline_single"));
    h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
    h.settle();
    EXPECT_TRUE(done);
  };
  answer(R"({"ok":true,"archive":{"archive_id":"dlg-empty","turns":[]}})");
  meeting();
  ASSERT_TRUE(std::holds_alternative<json>(*done));
  EXPECT_EQ(std::get<json>(*done)["notice"], kNoSpeechRecognised);
  EXPECT_TRUE(h.hud_view.shown);
  EXPECT_EQ(h.hud_view.last.status, "会议记录已保存：没有识别到语音");

  h.app->openWorkbench();
  h.settle();
  ASSERT_TRUE(h.view && h.view->on_screen());
  h.dispatch.advance(3s);  // the notice went
  answer(R"({"ok":false,"error":"failed to save dialogue archive: disk full"})");
  meeting();
  EXPECT_TRUE(std::get<NativeFailure>(*done).description.starts_with("会议记录无法保存"));
  EXPECT_FALSE(h.hud_view.shown) << "the page says it";

  h.view->close();
  meeting();
  EXPECT_TRUE(h.hud_view.shown);
  EXPECT_EQ(h.hud_view.last.status, "会议未保存：会议记录无法保存");
  answer("");
}

TEST(Meeting, AMeetingCannotTakeTheMicrophoneFromADictation) {
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  h.right_option(true);
  ASSERT_TRUE(h.app->isDictating());
  auto refused = h.start_meeting("offline_single");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->description, kMeetingWhileDictating);
  EXPECT_FALSE(h.app->isRecordingMeeting());
  EXPECT_EQ(h.audio.starts(), 1);
  EXPECT_TRUE(h.audio.running());
}

// The hotkeys stay live while the consent alert waits for the user: its answer is checked
// against the state at that moment. A dictation running then keeps the microphone; one that
// came and went while the alert was open leaves the way free.
TEST(Meeting, ConsentAnswerIsCheckedAgainstTheDictationRunningThen) {
  for (const bool still_dictating : {true, false}) {
    AppHarness h(json{{"onboarding_completed", true}, {"dictation_gesture", "toggle"}});
    h.launch();
    h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
    h.alert.answer.reset();  // the user reads the alert
    h.start_meeting("offline_single");
    ASSERT_TRUE(h.alert.is_open());
    EXPECT_FALSE(h.started.has_value());
    h.right_option(true);
    h.right_option(false);
    ASSERT_TRUE(h.app->isDictating()) << still_dictating;
    h.speak(speech());
    if (!still_dictating) {
      h.right_option(true);
      h.right_option(false);
      h.settle();
      EXPECT_EQ(h.element->value, "2024年开会。");
    }
    ASSERT_TRUE(h.alert.respond(0));  // "我已了解并同意"
    h.settle();                       // the consent is stored off the main thread, then the meeting starts
    ASSERT_TRUE(h.started.has_value());
    EXPECT_EQ(h.rpc("config.get")["data"]["dialogue_recording_consent_accepted"], true);
    if (still_dictating) {
      ASSERT_TRUE(*h.started);
      EXPECT_EQ((*h.started)->description, kMeetingWhileDictating);
      EXPECT_FALSE(h.app->isRecordingMeeting());
      EXPECT_EQ(h.audio.starts(), 1);
      // The dictation ends as it began and types what was said.
      h.right_option(true);
      h.right_option(false);
      h.settle();
      EXPECT_EQ(h.element->value, "2024年开会。");
    } else {
      EXPECT_FALSE(*h.started);
      EXPECT_TRUE(h.app->isRecordingMeeting());
      EXPECT_EQ(h.audio.starts(), 2);
    }
  }
}

// Online meetings record other applications through the tap helper, a real child process here.
TEST(Meeting, OnlineModesAddTheSystemTrackAndAnArchiveReachesThePage) {
  corvane::testing::TempDir bin;
  const fs::path helper = bin.path() / "corvane-audio-tap";
  // Two samples of 0.5, then it waits to be stopped.
  corvane::testing::write_file(
      helper, "#!/bin/sh\n[ \"$1\" = --tap-system ] || exit 1\nprintf '\\000\\100\\000\\100'\nexec sleep 30\n");
  ::chmod(helper.c_str(), 0755);
  corvane::testing::TempDir other;
  const fs::path not_executable = other.path() / "corvane-audio-tap";
  corvane::testing::write_file(not_executable, "#!/bin/sh\nexit 0\n");
  const json archive = {{"id", "dlg-1"}, {"title", "会议记录"}, {"turns", json::array()}};
  {
    std::lock_guard lock(meeting_script().mu);
    meeting_script().answer = json{{"ok", true}, {"archive", archive}}.dump();
  }
  struct Case {
    const char* mode;
    std::optional<fs::path> helper;
    bool system_null;
    std::size_t system_n;
  } cases[] = {
      {"online_group", helper, false, 32000},   // on the meeting's clock, as long as the microphone's
      {"online_dual", std::nullopt, false, 0},  // no helper: an empty system track, no message
      {"online_1v1", not_executable, false, 0},
      {"offline_single", helper, true, 0},
  };
  for (const auto& c : cases) {
    AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, c.helper);
    h.launch();
    ASSERT_FALSE(h.start_meeting(c.mode)) << c.mode;
    h.speak(std::vector<float>(32000, 0.0f));
    std::optional<NativeResult> done;
    h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
    h.settle();
    ASSERT_TRUE(done) << c.mode;
    ASSERT_TRUE(std::holds_alternative<json>(*done)) << c.mode;
    EXPECT_EQ(std::get<json>(*done), archive) << c.mode;
    std::lock_guard lock(meeting_script().mu);
    const MeetingCall& call = meeting_script().calls.back();
    EXPECT_EQ(call.source_kind, c.mode);
    EXPECT_EQ(call.mic_n, 32000u) << c.mode;
    EXPECT_EQ(call.system_null, c.system_null) << c.mode;
    EXPECT_EQ(call.system_n, c.system_n) << c.mode;
  }
  std::lock_guard lock(meeting_script().mu);
  meeting_script().answer.clear();
}

TEST(Import, ChooserDecoderAndTheCoresAnswer) {
  AppHarness h(json{{"onboarding_completed", true}});
  h.launch();
  std::optional<NativeResult> done;
  auto completion = [&](NativeResult r) { done = std::move(r); };

  // Cancelled: success with an empty map.
  h.app->nativeImportAudioFile(completion);
  EXPECT_FALSE(done);  // the chooser runs from the main queue
  h.dispatch.run_pending();
  ASSERT_TRUE(done);
  EXPECT_EQ(std::get<json>(*done), json::object());
  EXPECT_EQ(h.shell.labels, std::vector<std::string>{kImportPrompt});
  EXPECT_EQ(h.shell.offered,
            (std::vector<std::string>{"wav", "m4a", "mp3", "mp4", "mov", "aac", "flac", "caf", "aiff", "aif"}));

  struct Case {
    const char* name;
    fs::path file;
    std::optional<Result<std::vector<float>, AudioDecodeError>> decoded;  // nothing: unscripted
    std::string scripted_answer;                                          // empty: the real core answers
    std::string failure;                                                  // empty: success with the archive
  } cases[] = {
      {"unreadable file: named", "/tmp/x/broken.m4a", std::nullopt, "", "无法读取音视频文件：/tmp/x/broken.m4a"},
      {"a name that is not UTF-8: named in words the page can carry", "/tmp/x/\xFF.m4a", std::nullopt, "",
       "无法读取音视频文件：/tmp/x/\uFFFD.m4a"},
      {"no audio track", "/tmp/x/silent.mp4",
       Result<std::vector<float>, AudioDecodeError>(AudioDecodeError::no_audio_track()), "", "文件中未检测到音轨"},
      {"a file without one sample", "/tmp/x/noise.m4a",
       Result<std::vector<float>, AudioDecodeError>(std::vector<float>{}), "",
       "原生音频解码失败：the audio track holds no audio"},  // in words once the page is told
      {"the core's archive reaches the page", "/tmp/x/周会.final.wav",
       Result<std::vector<float>, AudioDecodeError>(speech()), "", ""},
      {"a failed answer reaches the page in words", "/tmp/x/周会.wav",
       Result<std::vector<float>, AudioDecodeError>(speech()),
       R"x({"ok":false,"error":"failed to save dialogue archive: Not a directory (os error 20)"})x",
       "会议记录无法保存：路径中有一项不是文件夹"},
  };
  for (const auto& c : cases) {
    if (c.decoded) h.decoder.script(c.file, *c.decoded);
    {
      std::lock_guard lock(meeting_script().mu);
      meeting_script().answer = c.scripted_answer;
    }
    h.shell.chosen = c.file;
    done.reset();
    const std::size_t calls_before = [] {
      std::lock_guard lock(meeting_script().mu);
      return meeting_script().calls.size();
    }();
    h.app->nativeImportAudioFile(completion);
    h.dispatch.run_pending();
    h.settle();
    ASSERT_TRUE(done) << c.name;
    if (!c.failure.empty() && c.scripted_answer.empty()) {
      std::lock_guard lock(meeting_script().mu);
      EXPECT_EQ(meeting_script().calls.size(), calls_before)
          << c.name << ": a file that gave no audio reaches no meeting";
    }
    if (c.failure.empty()) {
      ASSERT_TRUE(std::holds_alternative<json>(*done)) << c.name << std::get<NativeFailure>(*done).description;
      const json& archive = std::get<json>(*done);
      EXPECT_EQ(archive["source_kind"], "imported_file") << c.name;
      EXPECT_EQ(archive["title"], c.file.stem().string()) << c.name;
      ASSERT_EQ(archive["turns"].size(), 1u) << c.name;
      EXPECT_EQ(archive["turns"][0]["text"], "二零二四年开会") << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<NativeFailure>(*done)) << c.name;
      EXPECT_EQ(std::get<NativeFailure>(*done).description, c.failure) << c.name;
    }
    if (c.decoded && c.decoded->ok() && !(*c.decoded)->empty()) {
      std::lock_guard lock(meeting_script().mu);
      const MeetingCall& call = meeting_script().calls.back();
      EXPECT_EQ(call.source_kind, "imported_file") << c.name;
      EXPECT_EQ(call.title, c.file.stem().string()) << c.name;
      EXPECT_TRUE(call.system_null) << c.name;
      EXPECT_EQ(call.mic_n, speech().size()) << c.name;
    }
  }
  std::lock_guard lock(meeting_script().mu);
  meeting_script().answer.clear();
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {
using namespace testing_app;

// A dictation and a meeting still in the core when the delegate goes: nothing is delivered
// and nothing completes.
TEST(Lifetime, JobsEndingAfterTheDelegateIsGoneDoNothing) {
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
  h.right_option(true);
  h.speak(speech());
  h.right_option(false);
  bool completed = false;
  ASSERT_FALSE(h.start_meeting("offline_single"));
  h.speak(speech());
  h.app->nativeStopMeeting([&](NativeResult) { completed = true; });
  std::weak_ptr<CorvaneAppDelegate> gone = h.app;
  h.app.reset();
  EXPECT_TRUE(gone.expired());
  h.settle();
  EXPECT_EQ(h.element->value, "");
  EXPECT_FALSE(completed);
}

}  // namespace
}  // namespace corvane::app
