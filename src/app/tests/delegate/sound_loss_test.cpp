// A microphone or a system audio that goes away during a dictation or a meeting is said to the
// user: on the HUD, on the page at once and in the meeting's outcome; never taken as the end of
// speech.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "app_harness.h"

namespace corvane::app {
namespace {

using namespace testing_app;
using namespace std::chrono_literals;
namespace t = corvane::testing;

constexpr char kRefresh[] = "window.__vpNotify && window.__vpNotify('refresh');";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// The recording meeting's notice on the page, once it has `count` lines (or after 10 s).
std::vector<std::string> page_notice(AppHarness& h, std::size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    h.dispatch.run_pending();
    lines = lines_of(h.app->nativeMeetingState().notice);
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(10ms);
  }
  return lines;
}

int refreshes(const AppHarness& h) {
  const auto scripts = h.view->scripts();
  return static_cast<int>(std::count(scripts.begin(), scripts.end(), kRefresh));
}

NativeResult stop_meeting(AppHarness& h) {
  std::optional<NativeResult> done;
  h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
  h.settle();
  EXPECT_TRUE(done);
  return done ? std::move(*done) : NativeResult{NativeFailure{"no completion"}};
}

bool archived_output(const AppHarness& h) {
  return fs::exists(h.root / "output-archive") && !fs::is_empty(h.root / "output-archive");
}

// The speech before the end is not taken as the dictation: nothing is typed or stored, the HUD
// says why, and the key going up afterwards changes nothing.
TEST(SoundLoss, AMicrophoneThatGoesEndsTheDictationWithItsReason) {
  for (std::string_view reason : {platform::kNoMicrophone, platform::kSoundServerLost}) {
    AppHarness h(json{{"onboarding_completed", true}});
    h.launch();
    h.reply(R"({"ok":true,"ready":true,"text":"二零二四年开会。"})");
    h.right_option(true);
    h.speak(speech());
    ASSERT_TRUE(h.audio.end(std::string(reason)));
    h.dispatch.run_pending();
    EXPECT_FALSE(h.app->isDictating()) << reason;
    EXPECT_TRUE(h.hud_view.shown) << reason;
    EXPECT_EQ(h.hud_view.last.status, reason);
    h.right_option(false);
    h.settle();
    EXPECT_EQ(h.hud_view.last.status, reason);
    EXPECT_EQ(h.element->value, "") << reason;
    EXPECT_FALSE(archived_output(h)) << reason;
    h.dispatch.advance(3s);
    EXPECT_FALSE(h.hud_view.shown) << reason;

    // The next dictation records again, and its end is its own.
    h.right_option(true);
    EXPECT_TRUE(h.app->isDictating()) << reason;
    h.speak(speech());
    h.right_option(false);
    h.settle();
    h.dispatch.advance(50ms);
    EXPECT_EQ(h.element->value, "2024年开会。") << reason;
  }
}

// The meeting goes on without its microphone and keeps what it heard; the page is told at once.
TEST(SoundLoss, AMicrophoneThatGoesMidMeetingIsOnThePageAndInTheSavedMeeting) {
  AppHarness h(json{{"dialogue_recording_consent_accepted", true}});
  h.launch();  // onboarding not done: the workbench is open
  ASSERT_NE(h.view, nullptr);
  ASSERT_FALSE(h.start_meeting("offline_single"));
  h.speak(speech());
  const int before = refreshes(h);
  ASSERT_TRUE(h.audio.end(std::string(platform::kNoMicrophone)));
  const auto lines = page_notice(h, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("麦克风已停止（[0-9]+:[0-5][0-9]）：没有可用的麦克风")))
      << lines[0];
  EXPECT_EQ(refreshes(h), before + 1);
  EXPECT_TRUE(h.app->nativeMeetingState().recording);

  const NativeResult outcome = stop_meeting(h);
  ASSERT_TRUE(std::holds_alternative<json>(outcome)) << std::get<NativeFailure>(outcome).description;
  EXPECT_EQ(std::get<json>(outcome).value("notice", ""), lines[0]);
  std::lock_guard lock(meeting_script().mu);
  EXPECT_EQ(meeting_script().calls.back().mic_n, speech().size()) << "what it heard is transcribed";
  EXPECT_EQ(h.app->nativeMeetingState().notice, "") << "no meeting records";
}

// A tap helper that ends on its own: said on the page at once, with its return when the new one
// sends sound, and in the outcome of the meeting, saved or not.
TEST(SoundLoss, ASystemAudioThatEndsMidMeetingIsOnThePageAndInTheOutcome) {
  struct Case {
    const char* name;
    const char* first_run;           // the helper's first run after its quarter second; later runs record
    std::vector<std::string> lines;  // patterns of the page's lines, in order
    std::string core_answer;         // empty: the real core saves the meeting
  } cases[] = {
      {"the sound server lost: started again",
       "echo 'error: connection to the server lost' >&2\nexit 9",
       {"系统声音已停止（[0-9]+:[0-5][0-9]）：与声音服务器的连接已断开，正在重新连接…",
        "系统声音已恢复（[0-9]+:[0-5][0-9]）"},
       ""},
      {"an end of its own, the meeting not saved",
       "echo 'error: the tap broke' >&2\nexit 3",
       {"系统声音已停止（[0-9]+:[0-5][0-9]）：系统声音程序意外退出（状态 3），正在重新连接…",
        "系统声音已恢复（[0-9]+:[0-5][0-9]）"},
       R"({"ok":false,"error":"转写失败"})"},
      {"killed: never its English name",
       "kill -KILL $$",
       {"系统声音已停止（[0-9]+:[0-5][0-9]）：系统声音程序意外退出（信号 9），正在重新连接…",
        "系统声音已恢复（[0-9]+:[0-5][0-9]）"},
       ""},
  };
  for (const auto& c : cases) {
    t::TempDir bin;
    const fs::path helper = bin.path() / "corvane-audio-tap";
    t::write_file(helper,
                  "#!/bin/sh\n"
                  "if [ -e \"$0.ran\" ]; then echo 'ready: rate=16000' >&2; printf '\\000\\100'\n"
                  "  while :; do echo 'quiet: no_sound' >&2; sleep 0.5; done\n"
                  "fi\n"
                  ": > \"$0.ran\"\n"
                  "head -c 8000 /dev/zero | tr '\\000' '\\100'\n" +
                      std::string(c.first_run) + "\n");
    ::chmod(helper.c_str(), 0755);
    {
      std::lock_guard lock(meeting_script().mu);
      meeting_script().answer = c.core_answer;
    }
    AppHarness h(json{{"dialogue_recording_consent_accepted", true}}, helper);
    h.launch();
    ASSERT_NE(h.view, nullptr);
    const int before = refreshes(h);
    ASSERT_FALSE(h.start_meeting("online_group")) << c.name;
    h.speak(speech());
    const auto lines = page_notice(h, c.lines.size());
    ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(c.lines[i]))) << c.name << ": " << lines[i];
    EXPECT_EQ(refreshes(h), before + static_cast<int>(lines.size())) << c.name << ": each notice at once";
    EXPECT_TRUE(h.app->nativeMeetingState().recording) << c.name;

    const NativeResult outcome = stop_meeting(h);
    std::string joined;
    for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
    if (c.core_answer.empty()) {
      ASSERT_TRUE(std::holds_alternative<json>(outcome)) << c.name;
      EXPECT_EQ(std::get<json>(outcome).value("notice", ""), joined) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<NativeFailure>(outcome)) << c.name;
      const std::string& text = std::get<NativeFailure>(outcome).description;
      EXPECT_TRUE(text.starts_with(nlohmann::json::parse(c.core_answer)["error"].get<std::string>() + "\n")) << text;
      EXPECT_TRUE(text.ends_with("\n" + joined)) << text;
    }
    std::lock_guard lock(meeting_script().mu);
    EXPECT_EQ(meeting_script().calls.back().system_n, meeting_script().calls.back().mic_n)
        << c.name << ": the system track, its gap silence, covers the meeting";
  }
  std::lock_guard lock(meeting_script().mu);
  meeting_script().answer.clear();
}

}  // namespace
}  // namespace corvane::app
