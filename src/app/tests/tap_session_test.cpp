#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "corvane/app/system_audio_tap_session.h"
#include "corvane/testing/support.h"

namespace corvane::app {
namespace {
using namespace std::chrono_literals;

TEST(PcmAssembler, SamplesPairAcrossChunkBoundaries) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    std::vector<Bytes> chunks;
    std::vector<float> expected;
    bool pending;
  } cases[] = {
      {"full scale and zero", {{0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00}}, {-1.0f, 32767.0f / 32768.0f, 0.0f}, false},
      {"3 then 1 byte: two samples", {{0x00, 0x80, 0xFF}, {0x7F}}, {-1.0f, 32767.0f / 32768.0f}, false},
      {"a lone byte waits for its partner", {{0x01}}, {}, true},
      {"odd chunks in a row",
       {{0x01}, {0x00, 0x02}, {0x00, 0x03}, {0x00}},
       {1 / 32768.0f, 2 / 32768.0f, 3 / 32768.0f},
       false},
      {"an empty chunk changes nothing", {{0x34}, {}, {0x12}}, {0x1234 / 32768.0f}, false},
      {"a trailing odd byte stays pending", {{0xFF, 0xFF, 0x05}}, {-1 / 32768.0f}, true},
  };
  for (const auto& c : cases) {
    PcmAssembler a;
    std::vector<float> out;
    for (const auto& chunk : c.chunks) a.append(chunk, out);
    EXPECT_EQ(out, c.expected) << c.name;
    EXPECT_EQ(a.has_pending(), c.pending) << c.name;
  }
}

// Scripted helpers are small shell programs: real child processes with exact byte timing.
const std::string kTermTrap = "trap 'touch \"$(dirname \"$0\")/terminated\"; exit 0' TERM";
const std::string kWaitForTerm = kTermTrap + "\nwhile :; do sleep 0.02; done";

class TapSession : public ::testing::Test {
 protected:
  testing::TempDir dir{"corvane-tap"};
  SystemAudioTapSession tap;

  std::string helper(const std::string& body, mode_t mode = 0755, const std::string& name = "corvane-audio-tap") {
    const std::string path = dir / name;
    // A helper that waits for SIGTERM sets its trap first: a stop() that comes while the script
    // is still writing must already find it.
    const std::string trap = body.find(kTermTrap) == std::string::npos ? "" : kTermTrap + "\n";
    testing::write_file(
        path, "#!/bin/sh\n" + trap + "echo \"$@\" > " + testing::shell_quote(dir / "args") + "\n" + body + "\n");
    ::chmod(path.c_str(), mode);
    return path;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  bool exists(const char* name) { return std::filesystem::exists(dir.path() / name); }
  std::string args() {
    wait_for([&] { return exists("args") && !testing::read_file(dir / "args").empty(); });
    return testing::read_file(dir / "args");
  }
};

TEST_F(TapSession, OddByteSplitsAcrossWritesStillPairUp) {
  // 0x0000 0x8000 | split inside the third sample | 0x7FFF, written with pauses between.
  const auto path =
      helper(std::string("printf '\\000\\000\\000'; sleep 0.15; printf '\\200\\377'; sleep 0.15; printf '\\177'\n") +
             kWaitForTerm);
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] { return tap.received_samples() == 3; }));
  EXPECT_EQ(tap.stop().samples, (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768.0f}));
  EXPECT_TRUE(exists("terminated")) << "stop() asks the helper to end with SIGTERM and waits for it";
  EXPECT_EQ(args(), "--tap-system\n");
  EXPECT_TRUE(tap.notices().empty()) << "an end that stop() asked for is no news";
}

TEST_F(TapSession, AHelperThatDiesEarlyLeavesWhatItSent) {
  const auto path = helper("printf '\\001\\000\\002\\000\\003'; exit 3");
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] { return tap.received_samples() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tap.stop().samples, (std::vector<float>{1 / 32768.0f, 2 / 32768.0f})) << "the trailing odd byte is dropped";
  EXPECT_TRUE(tap.stop().samples.empty());
}

TEST_F(TapSession, SilentHelpersAndChattyStandardErrorGiveNoSamplesAndNoHang) {
  // 1 MiB on standard error would block a helper whose stderr pipe nobody drains.
  const auto path =
      helper(std::string("head -c 1048576 /dev/zero >&2; touch \"$(dirname \"$0\")/spoke\"\n") + kWaitForTerm);
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] { return exists("spoke"); }));
  EXPECT_TRUE(tap.stop().samples.empty());
  EXPECT_TRUE(exists("terminated"));
}

TEST_F(TapSession, ProcessIdArguments) {
  struct Case {
    std::optional<std::int32_t> pid;
    const char* expected;
  } cases[] = {
      {std::nullopt, "--tap-system\n"}, {0, "--tap-system\n"}, {-7, "--tap-system\n"}, {4242, "--tap-pid 4242\n"}};
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path() / "args");
    ASSERT_TRUE(tap.start(helper(kWaitForTerm), c.pid));
    EXPECT_EQ(args(), c.expected);
    tap.stop();
  }
}

TEST_F(TapSession, StartingAgainEndsTheEarlierHelperAndKeepsOnlyTheNewStream) {
  ASSERT_TRUE(tap.start(helper(std::string("printf '\\001\\000'\n") + kWaitForTerm)));
  ASSERT_TRUE(wait_for([&] { return tap.received_samples() == 1; }));
  ASSERT_TRUE(tap.start(helper(std::string("printf '\\002\\000\\003\\000'\n") + kWaitForTerm, 0755, "second")));
  EXPECT_TRUE(exists("terminated"));
  ASSERT_TRUE(wait_for([&] { return tap.received_samples() == 2; }));
  EXPECT_EQ(tap.stop().samples, (std::vector<float>{2 / 32768.0f, 3 / 32768.0f}));
}

TEST_F(TapSession, LaunchFailuresAreReportedAndLeaveNoProcess) {
  auto missing = tap.start(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  auto not_executable = tap.start(helper(kWaitForTerm, 0644));
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().message, "Permission denied");
  EXPECT_TRUE(tap.stop().samples.empty());
}

// The owner hears at once, without a stop(), that the system audio ended, when and how.
TEST_F(TapSession, AHelperThatEndsOnItsOwnIsReportedAtOnceWithWhenAndHow) {
  using Cause = SystemAudioNotice::Cause;
  // Each helper ends only once the test opens its gate, so the end's time is at least as long as
  // the test held it, however fast the machine.
  const std::string ready =
      "echo 'ready: rate=44100 channels=2 target_pid=0' >&2\n"
      "while [ ! -e \"$(dirname \"$0\")/gate\" ]; do sleep 0.01; done\n";
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::int32_t> pid;
    Cause cause;
    int code;
    std::string detail;
  } cases[] = {
      {"server gone",
       ready + "echo 'error: the sound server went away: Connection terminated' >&2\n"
               "echo 'stopped: callbacks=3' >&2; exit 9",
       std::nullopt, Cause::Exited, 9, "the sound server went away: Connection terminated"},
      {"the last error line counts",
       ready + "echo 'error: first' >&2; echo 'warn: x' >&2; printf 'error: last' >&2; exit 8", 4242, Cause::Exited, 8,
       "last"},
      {"no line", ready + "exit 3", std::nullopt, Cause::Exited, 3, "exit status 3"},
      {"a signal", ready + "kill -KILL $$", std::nullopt, Cause::Signaled, 9, "killed by signal 9"},
  };
  for (const auto& c : cases) {
    std::mutex m;
    std::vector<SystemAudioNotice> heard;
    tap.set_on_notice([&](const SystemAudioNotice& n) {
      std::lock_guard g(m);
      heard.push_back(n);
    });
    tap.set_restart(false);
    std::filesystem::remove(dir.path() / "gate");
    std::filesystem::remove(dir.path() / "args");
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(tap.start(helper(c.body), c.pid)) << c.what;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return exists("args"); })) << c.what;
    std::this_thread::sleep_for(300ms);
    {
      std::lock_guard g(m);
      EXPECT_TRUE(heard.empty()) << c.what << ": nothing is said while the helper runs";
    }
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    testing::write_file(dir / "gate", "");
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard g(m);
      return !heard.empty();
    })) << c.what;
    const double at_most = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    std::vector<SystemAudioNotice> got;
    {
      std::lock_guard g(m);
      got = heard;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].kind, SystemAudioNotice::Kind::Ended) << c.what;
    EXPECT_EQ(got[0].cause, c.cause) << c.what;
    EXPECT_EQ(got[0].code, c.code) << c.what;
    EXPECT_EQ(got[0].detail, c.detail) << c.what;
    EXPECT_FALSE(got[0].will_retry) << c.what;
    EXPECT_FALSE(got[0].gave_up) << c.what << ": restarts were not asked for";
    EXPECT_GE(got[0].seconds, held) << c.what << ": counted from the start";
    EXPECT_LE(got[0].seconds, at_most) << c.what << ": counted from the start";
    tap.stop();
    EXPECT_EQ(tap.notices().size(), 1u) << c.what << ": stop() adds nothing";
  }
}

TEST(RestartBudget, AFewRestartsWithinAMinute) {
  using namespace std::chrono;
  RestartBudget budget;
  const steady_clock::time_point t0{};
  for (int i = 0; i < RestartBudget::kMaxRestarts; ++i) EXPECT_TRUE(budget.take(t0 + seconds(i))) << i;
  EXPECT_FALSE(budget.take(t0 + seconds(10))) << "spent within the minute";
  EXPECT_FALSE(budget.take(t0 + seconds(59)));
  EXPECT_TRUE(budget.take(t0 + seconds(60))) << "the first restart is a minute old";
  EXPECT_FALSE(budget.take(t0 + seconds(60)));
}

// However a helper ends without stop(), a new one records the default output; the time without
// one is silence on the meeting's clock, so the track ends with the clock, and the owner hears
// the end in the user's words and the return.
TEST_F(TapSession, AHelperThatEndsHoweverItEndsIsStartedAgainAndTheGapIsSilence) {
  using Cause = SystemAudioNotice::Cause;
  struct Case {
    const char* what;
    std::string end;
    Cause cause;
    int code;
  } cases[] = {
      {"lost its output", "echo 'error: the recorded output x went away: y' >&2; exit 8", Cause::Exited, 8},
      {"killed", "kill -KILL $$", Cause::Signaled, 9},
      {"an unknown status", "exit 0", Cause::Exited, 0},
      {"gone silent without ending", "exec sleep 60", Cause::Silent,
       static_cast<int>(SystemAudioTapSession::kSilentLimit.count())},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir.path() / "ran");
    const std::string first = "printf '\\001\\000'; echo 'ready: a' >&2; sleep 0.2\n" + c.end;
    const std::string second = "printf '\\002\\000\\003\\000'; echo 'ready: b' >&2\n" + kWaitForTerm;
    // The first run leaves a mark; the next runs find it and record.
    const auto path = helper("if [ -e \"$(dirname \"$0\")/ran\" ]; then\n" + second +
                             "\nfi\ntouch \"$(dirname \"$0\")/ran\"\n" + first);
    auto clock = std::make_shared<MeetingClock>([] { return std::chrono::steady_clock::now(); });
    ASSERT_TRUE(tap.start(path, std::nullopt, clock)) << c.what;
    ASSERT_TRUE(wait_for([&] { return tap.notices().size() == 2; }, 30s)) << c.what << ": no return after the end";
    ASSERT_TRUE(wait_for([&] {
      std::vector<float> got;
      tap.copy_received(0, got);
      return std::count(got.begin(), got.end(), 3 / 32768.0f) == 1;
    })) << c.what;
    const std::size_t seen_by = clock->due();  // the new run's sound had come by this sample
    const auto notices = tap.notices();
    EXPECT_EQ(notices[0].kind, SystemAudioNotice::Kind::Ended) << c.what;
    EXPECT_EQ(notices[0].cause, c.cause) << c.what;
    EXPECT_EQ(notices[0].code, c.code) << c.what;
    EXPECT_TRUE(notices[0].will_retry) << c.what;
    EXPECT_EQ(notices[1].kind, SystemAudioNotice::Kind::Resumed) << c.what;
    EXPECT_GE(notices[1].seconds - notices[0].seconds, 0.9) << c.what << ": after the restart delay";
    clock->end();
    const std::size_t due = clock->due();
    const auto samples = tap.stop().samples;
    ASSERT_EQ(samples.size(), due) << c.what << ": the track ends with the meeting's clock";
    std::vector<std::pair<std::size_t, float>> sound;
    for (std::size_t i = 0; i < samples.size(); ++i)
      if (samples[i] != 0.0f) sound.emplace_back(i, samples[i]);
    ASSERT_EQ(sound.size(), 3u) << c.what << ": both runs' sound, and silence around it";
    EXPECT_EQ(sound[0].second, 1 / 32768.0f);
    EXPECT_EQ(sound[1].second, 2 / 32768.0f);
    EXPECT_EQ(sound[2].first, sound[1].first + 1);
    // The new run's sound sits where the clock was when it came: after the end, before the test saw it.
    EXPECT_GT(static_cast<double>(sound[1].first) / MeetingClock::kRate, notices[0].seconds) << c.what;
    EXPECT_LE(sound[1].first, seen_by) << c.what;
  }
  EXPECT_EQ(args(), "--tap-system\n");
}

// A default that never comes back is given up after a few tries, and the owner hears it.
TEST_F(TapSession, RestartsStopAfterAFewTriesWithinAMinute) {
  const auto path = helper("echo 'error: the sound server went away: Connection refused' >&2; exit 9");
  ASSERT_TRUE(tap.start(path));
  const int ends = RestartBudget::kMaxRestarts + 1;
  ASSERT_TRUE(wait_for([&] { return static_cast<int>(tap.notices().size()) == ends; }));
  const auto notices = tap.notices();
  for (int i = 0; i < ends; ++i) {
    EXPECT_EQ(notices[i].kind, SystemAudioNotice::Kind::Ended);
    EXPECT_EQ(notices[i].will_retry, i + 1 < ends) << i;
    EXPECT_EQ(notices[i].gave_up, i + 1 == ends) << i;
  }
  tap.stop();
  EXPECT_EQ(static_cast<int>(tap.notices().size()), ends) << "no restart after the last try";
}

TEST_F(TapSession, AHelperIgnoringSigtermIsKilledAfterTheGracePeriod) {
  const auto path = helper("trap '' TERM\nprintf '\\001\\000'\nwhile :; do sleep 0.02; done");
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] { return tap.received_samples() == 1; }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(tap.stop().samples.size(), 1u);
  // A hang limit: a helper that is only asked to end would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - begin,
            std::chrono::seconds(SystemAudioTapSession::kTermGraceSeconds + 30));
}

}  // namespace
}  // namespace corvane::app
