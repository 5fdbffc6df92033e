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
  bool wait_for(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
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
  EXPECT_EQ(tap.stop(), (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768.0f}));
  EXPECT_TRUE(exists("terminated")) << "stop() asks the helper to end with SIGTERM and waits for it";
  EXPECT_EQ(args(), "--tap-system\n");
  EXPECT_TRUE(tap.notices().empty()) << "an end that stop() asked for is no news";
}

TEST_F(TapSession, AHelperThatDiesEarlyLeavesWhatItSent) {
  const auto path = helper("printf '\\001\\000\\002\\000\\003'; exit 3");
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] { return tap.received_samples() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tap.stop(), (std::vector<float>{1 / 32768.0f, 2 / 32768.0f})) << "the trailing odd byte is dropped";
  EXPECT_TRUE(tap.stop().empty());
}

TEST_F(TapSession, SilentHelpersAndChattyStandardErrorGiveNoSamplesAndNoHang) {
  // 1 MiB on standard error would block a helper whose stderr pipe nobody drains.
  const auto path =
      helper(std::string("head -c 1048576 /dev/zero >&2; touch \"$(dirname \"$0\")/spoke\"\n") + kWaitForTerm);
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] { return exists("spoke"); }));
  EXPECT_TRUE(tap.stop().empty());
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
  EXPECT_EQ(tap.stop(), (std::vector<float>{2 / 32768.0f, 3 / 32768.0f}));
}

TEST_F(TapSession, LaunchFailuresAreReportedAndLeaveNoProcess) {
  auto missing = tap.start(dir / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  auto not_executable = tap.start(helper(kWaitForTerm, 0644));
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().message, "Permission denied");
  EXPECT_TRUE(tap.stop().empty());
}

// The owner hears at once, without a stop(), that the system audio ended, when and why.
TEST_F(TapSession, AHelperThatEndsOnItsOwnIsReportedAtOnceWithWhenAndWhy) {
  const std::string ready = "echo 'ready: rate=44100 channels=2 target_pid=0' >&2; sleep 0.3\n";
  struct Case {
    const char* what;
    std::string body;
    std::optional<std::int32_t> pid;
    std::string reason;
    int code;
  } cases[] = {
      {"server gone",
       ready + "echo 'error: the sound server went away: Connection terminated' >&2\n"
               "echo 'stopped: callbacks=3' >&2; exit 9",
       std::nullopt, "the sound server went away: Connection terminated", 9},
      {"the last error line counts",
       ready + "echo 'error: first' >&2; echo 'warn: x' >&2; printf 'error: last' >&2; exit 8", 4242, "last", 8},
      {"no line", ready + "exit 3", std::nullopt, "exit status 3", 3},
      {"a signal", ready + "kill -KILL $$", std::nullopt, "killed by signal 9", -1},
  };
  for (const auto& c : cases) {
    std::mutex m;
    std::vector<SystemAudioNotice> heard;
    tap.set_on_notice([&](const SystemAudioNotice& n) {
      std::lock_guard g(m);
      heard.push_back(n);
    });
    tap.set_restart_on_lost_output(false);
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(tap.start(helper(c.body), c.pid)) << c.what;
    // The session notes its start somewhere inside start(), while the helper may already run.
    const double start_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(wait_for([&] {
      std::lock_guard g(m);
      return !heard.empty();
    })) << c.what;
    const double at_most = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::vector<SystemAudioNotice> got;
    {
      std::lock_guard g(m);
      got = heard;
    }
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].kind, SystemAudioNotice::Kind::Ended) << c.what;
    EXPECT_EQ(got[0].reason, c.reason) << c.what;
    EXPECT_EQ(got[0].exit_code, c.code) << c.what;
    EXPECT_FALSE(got[0].will_retry) << c.what;
    EXPECT_GE(got[0].seconds, 0.3 - start_took) << c.what << ": the helper ran 0.3 s";
    EXPECT_LE(got[0].seconds, at_most) << c.what << ": counted from the start";
    tap.stop();
    EXPECT_EQ(tap.notices().size(), 1u) << c.what << ": stop() adds nothing";
  }
}

// A helper that lost its output is started again on the default; the gap is silence, so the
// track stays in time, and the owner hears both the end and the return.
TEST_F(TapSession, AHelperThatLostItsOutputIsStartedAgainAndTheGapIsSilence) {
  const std::string first =
      "printf '\\001\\000'; echo 'ready: a' >&2; sleep 0.2\n"
      "echo 'error: the recorded output x went away and no other output can be recorded: y' >&2; exit 8";
  const std::string second = "printf '\\002\\000\\003\\000'; echo 'ready: b' >&2\n" + kWaitForTerm;
  // The first run leaves a mark; the next runs find it and record.
  const auto path = helper("if [ -e \"$(dirname \"$0\")/ran\" ]; then\n" + second +
                           "\nfi\ntouch \"$(dirname \"$0\")/ran\"\n" + first);
  std::mutex m;
  std::vector<SystemAudioNotice> heard;
  tap.set_on_notice([&](const SystemAudioNotice& n) {
    std::lock_guard g(m);
    heard.push_back(n);
  });
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] {
    std::lock_guard g(m);
    return heard.size() == 2;
  })) << "no return after the end";
  ASSERT_TRUE(wait_for([&] { return tap.received_samples() >= 16000; }));
  const auto notices = tap.notices();
  EXPECT_EQ(notices[0].kind, SystemAudioNotice::Kind::Ended);
  EXPECT_EQ(notices[0].reason, "the recorded output x went away and no other output can be recorded: y");
  EXPECT_TRUE(notices[0].will_retry);
  EXPECT_EQ(notices[1].kind, SystemAudioNotice::Kind::Resumed);
  EXPECT_GE(notices[1].seconds - notices[0].seconds, 0.9);
  ASSERT_TRUE(wait_for([&] { return tap.received_samples() >= 16002; }));
  const auto samples = tap.stop();
  ASSERT_GE(samples.size(), 16003u);
  EXPECT_EQ(samples.front(), 1 / 32768.0f);
  // Zeros from the first run's end to the restart, about a second and a quarter, then the new run.
  EXPECT_NEAR(static_cast<double>(samples.size() - 3) / 16000.0, notices[1].seconds, 0.3);
  EXPECT_EQ(std::vector<float>(samples.end() - 2, samples.end()), (std::vector<float>{2 / 32768.0f, 3 / 32768.0f}));
  EXPECT_EQ(std::count(samples.begin() + 1, samples.end() - 2, 0.0f), static_cast<long>(samples.size() - 3));
  EXPECT_EQ(args(), "--tap-system\n");
}

// A default that never comes back is given up after a few tries, and the owner hears the last.
TEST_F(TapSession, RestartsStopAfterAFewTriesInARow) {
  const auto path = helper("echo 'error: the sound server went away: Connection refused' >&2; exit 9");
  ASSERT_TRUE(tap.start(path));
  const int ends = SystemAudioTapSession::kMaxRestarts + 1;
  ASSERT_TRUE(wait_for([&] { return static_cast<int>(tap.notices().size()) == ends; }));
  std::this_thread::sleep_for(SystemAudioTapSession::kRestartDelay + 200ms);
  const auto notices = tap.notices();
  ASSERT_EQ(static_cast<int>(notices.size()), ends) << "no restart after the last try";
  for (int i = 0; i < ends; ++i) {
    EXPECT_EQ(notices[i].kind, SystemAudioNotice::Kind::Ended);
    EXPECT_EQ(notices[i].will_retry, i + 1 < ends) << i;
  }
  tap.stop();
}

TEST_F(TapSession, AHelperIgnoringSigtermIsKilledAfterTheGracePeriod) {
  const auto path = helper("trap '' TERM\nprintf '\\001\\000'\nwhile :; do sleep 0.02; done");
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] { return tap.received_samples() == 1; }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(tap.stop().size(), 1u);
  // A hang limit: a helper that is only asked to end would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - begin,
            std::chrono::seconds(SystemAudioTapSession::kTermGraceSeconds + 30));
}

}  // namespace
}  // namespace corvane::app
