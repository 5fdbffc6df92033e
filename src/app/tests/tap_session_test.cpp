#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "corvane/app/meeting/system_audio_tap_session.h"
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
// The trap writes its mark from the shell itself: a child (touch, dirname) would outlive a shell
// killed meanwhile, as the session's destructor kills a helper still ending, and write into the
// test's folder while it is being removed.
const std::string kTermTrap = "trap ': >\"${0%/*}/terminated\"; exit 0' TERM";
const std::string kWaitForTerm = kTermTrap + "\nwhile :; do sleep 0.02; done";
// Waits for SIGTERM saying why it is quiet, as the real helper does while no sound flows.
const std::string kQuietUntilTerm = kTermTrap + "\nwhile :; do echo 'quiet: no_sound' >&2; sleep 0.5; done";

// Whether process `pid` still runs: it exists and is no zombie (a child not yet reaped).
bool runs(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t state = stat.rfind(") ");
  return state != std::string::npos && stat.size() > state + 2 && stat[state + 2] != 'Z';
}
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

class TapSession : public ::testing::Test {
 protected:
  TapSession() {
    tap.set_on_notice([this](const SystemAudioNotice& n) {
      std::lock_guard g(heard_mu_);
      heard_.push_back(n);
    });
  }

  testing::TempDir dir{"corvane-tap"};
  std::mutex heard_mu_;
  std::vector<SystemAudioNotice> heard_;
  SystemAudioTapSession tap;  // goes first: its reader delivers into heard_

  // The notices the session delivered so far, in order.
  std::vector<SystemAudioNotice> heard() {
    std::lock_guard g(heard_mu_);
    return heard_;
  }
  // The notices heard so far as a failure shows them: kind, seconds since start(), detail.
  std::string heard_text() {
    std::string text;
    for (const SystemAudioNotice& n : heard())
      text += (n.kind == SystemAudioNotice::Kind::Ended ? "\n  ended at " : "\n  resumed at ") +
              std::to_string(n.seconds) + " s: " + n.detail;
    return text;
  }
  void forget_heard() {
    std::lock_guard g(heard_mu_);
    heard_.clear();
  }
  std::vector<float> received() {
    std::vector<float> got;
    tap.copy_received(0, got);
    return got;
  }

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
  // The process id a helper wrote into `name` with `echo $$`.
  pid_t pid_in(const char* name) {
    if (!wait_for([&] { return testing::read_file(dir / name).ends_with("\n"); })) return -1;
    return std::stoi(testing::read_file(dir / name));
  }
};

TEST_F(TapSession, OddByteSplitsAcrossWritesStillPairUp) {
  // 0x0000 0x8000 | split inside the third sample | 0x7FFF, written with pauses between.
  const auto path =
      helper(std::string("printf '\\000\\000\\000'; sleep 0.15; printf '\\200\\377'; sleep 0.15; printf '\\177'\n") +
             kWaitForTerm);
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] { return received().size() == 3; }));
  EXPECT_EQ(tap.stop().samples, (std::vector<float>{0.0f, -1.0f, 32767.0f / 32768.0f}));
  EXPECT_TRUE(wait_for([&] { return exists("terminated"); })) << "the helper is asked to end with SIGTERM";
  EXPECT_EQ(args(), "--tap-system\n");
  EXPECT_TRUE(heard().empty()) << "an end that stop() asked for is no news";
}

TEST_F(TapSession, AHelperThatDiesEarlyLeavesWhatItSent) {
  const auto path = helper("printf '\\001\\000\\002\\000\\003'; exit 3");
  tap.set_restart(false);
  ASSERT_TRUE(tap.start(path));
  ASSERT_TRUE(wait_for([&] { return received().size() == 2; }));
  ASSERT_TRUE(wait_for([&] { return heard().size() == 1; })) << "its end is news";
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
  EXPECT_TRUE(wait_for([&] { return exists("terminated"); }));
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
  ASSERT_TRUE(wait_for([&] { return received().size() == 1; }));
  ASSERT_TRUE(tap.start(helper(std::string("printf '\\002\\000\\003\\000'\n") + kWaitForTerm, 0755, "second")));
  EXPECT_TRUE(wait_for([&] { return exists("terminated"); }));
  ASSERT_TRUE(wait_for([&] { return received().size() == 2; }));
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
    tap.set_restart(false);
    forget_heard();
    std::filesystem::remove(dir.path() / "gate");
    std::filesystem::remove(dir.path() / "args");
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(tap.start(helper(c.body), c.pid)) << c.what;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_for([&] { return exists("args"); })) << c.what;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(heard().empty()) << c.what << ": nothing is said while the helper runs";
    const double held = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    testing::write_file(dir / "gate", "");
    ASSERT_TRUE(wait_for([&] { return !heard().empty(); })) << c.what;
    const double at_most = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
    const auto got = heard();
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
    EXPECT_EQ(heard().size(), 1u) << c.what << ": stop() adds nothing";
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
// the end in the user's words, and the return once sound flows again: a new helper that is ready
// but quiet (its output suspended) records nothing yet.
TEST_F(TapSession, AHelperThatEndsHoweverItEndsIsStartedAgainAndTheGapIsSilence) {
  using Cause = SystemAudioNotice::Cause;
  const int hang = static_cast<int>(SystemAudioTapSession::kHangLimit.count());
  struct Case {
    const char* what;
    std::string end;
    Cause cause;
    int code;
  } cases[] = {
      {"lost its output", "echo 'error: the recorded output x went away: y' >&2; exit 8", Cause::Exited, 8},
      {"killed", "kill -KILL $$", Cause::Signaled, 9},
      {"an unknown status", "exit 0", Cause::Exited, 0},
      {"hung: silent without a word", "exec sleep 60", Cause::Hung, hang},
      {"hung: stopped (SIGSTOP)", "kill -STOP $$", Cause::Hung, hang},
  };
  for (const auto& c : cases) {
    forget_heard();
    for (const char* mark : {"ran", "quiet", "sound"}) std::filesystem::remove(dir.path() / mark);
    const std::string first = "printf '\\001\\000'; echo 'ready: a' >&2; sleep 0.2\n" + c.end;
    // The next run is ready, and says it is quiet (one mark a line) until the test lets it play.
    const std::string second =
        "echo 'ready: b' >&2\n"
        "while [ ! -e \"$(dirname \"$0\")/sound\" ]; do\n"
        "  echo 'quiet: suspended' >&2; echo >> \"$(dirname \"$0\")/quiet\"; sleep 0.1\n"
        "done\n"
        "printf '\\002\\000\\003\\000'\n" +
        kQuietUntilTerm;
    // The first run leaves a mark; the next runs find it and record.
    const auto path = helper("if [ -e \"$(dirname \"$0\")/ran\" ]; then\n" + second +
                             "\nfi\ntouch \"$(dirname \"$0\")/ran\"\n" + first);
    auto clock = std::make_shared<MeetingClock>([] { return std::chrono::steady_clock::now(); });
    ASSERT_TRUE(tap.start(path, std::nullopt, clock)) << c.what;
    ASSERT_TRUE(wait_for([&] { return testing::read_file(dir / "quiet").size() >= 3; }, 30s))
        << c.what << ": no new helper after the end";
    ASSERT_EQ(heard().size(), 1u) << c.what << ": no return while the new helper records nothing" << heard_text();
    testing::write_file(dir / "sound", "");
    ASSERT_TRUE(wait_for([&] { return heard().size() == 2; })) << c.what << ": no return once sound flows";
    ASSERT_TRUE(wait_for([&] {
      const auto got = received();
      return std::count(got.begin(), got.end(), 3 / 32768.0f) == 1;
    })) << c.what;
    const std::size_t seen_by = clock->due();  // the new run's sound had come by this sample
    const auto notices = heard();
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
    // The new run's sound sits where the clock was when it came: after its return was held back,
    // before the test saw it.
    EXPECT_GT(static_cast<double>(sound[1].first) / MeetingClock::kRate, notices[0].seconds) << c.what;
    EXPECT_LE(sound[1].first, seen_by) << c.what;
  }
  EXPECT_EQ(args(), "--tap-system\n");
}

// A helper that sends no sound but says why (an output suspended for longer than the hang limit)
// is kept: nothing is said to the owner, the quiet time is silence on the clock, and the sound
// that follows lands at its time.
TEST_F(TapSession, AQuietHelperThatSaysWhyIsKeptAndItsQuietIsSilence) {
  const auto path = helper(
      "echo $$ >> \"$(dirname \"$0\")/runs\"\n"
      "printf '\\001\\000'; echo 'ready: a' >&2\n"
      "while [ ! -e \"$(dirname \"$0\")/sound\" ]; do echo 'quiet: suspended' >&2; sleep 0.5; done\n"
      "printf '\\002\\000'\n" +
      kQuietUntilTerm);
  auto clock = std::make_shared<MeetingClock>([] { return std::chrono::steady_clock::now(); });
  ASSERT_TRUE(tap.start(path, std::nullopt, clock));
  ASSERT_TRUE(wait_for([&] { return received().size() > 0; }));
  // Held quiet until the clock has gone on well past the hang limit.
  const std::size_t quiet_samples = (SystemAudioTapSession::kHangLimit + 2s).count() * MeetingClock::kRate;
  const std::size_t first_by = clock->due();
  ASSERT_TRUE(wait_for([&] { return clock->due() >= first_by + quiet_samples; }, 30s));
  testing::write_file(dir / "sound", "");
  ASSERT_TRUE(wait_for([&] {
    const auto got = received();
    return std::count(got.begin(), got.end(), 2 / 32768.0f) == 1;
  }));
  EXPECT_TRUE(heard().empty()) << "a helper that said why it was quiet is neither ended nor restarted";
  const std::string runs = testing::read_file(dir / "runs");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << "one helper ran";
  clock->end();
  const auto samples = tap.stop().samples;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (samples[i] != 0.0f) at.push_back(i);
  ASSERT_EQ(at.size(), 2u);
  EXPECT_GE(at[1] - at[0], quiet_samples) << "the quiet time is silence of its length";
  EXPECT_EQ(samples.size(), clock->due());
}

// A helper silent past the hang limit while it waits for a processor, as on a busy machine, is
// held up, not hung: it is kept, and its sound that follows lands; one that stays so for
// kHeldUpLimit is hung. The helper here spins without a word until the test opens its gate, as a
// deadline task allowed a hundredth of a processor: one that has used its share waits for the
// processor (state R) as on a busy machine, without taking a processor from the other tests for
// its 17 seconds. Where that is refused (a process kept to some of the processors), it spins at
// the idle priority, on what the other tests leave.
TEST_F(TapSession, AHelperHeldUpByTheMachineIsKeptUntilTheHeldUpLimit) {
  const auto path = helper(
      "echo $$ >> \"${0%/*}/runs\"\n"
      "printf '\\001\\000'; echo 'ready: a' >&2\n"
      "chrt -R -d -T 1000000 -D 100000000 -P 100000000 -p 0 $$ 2>/dev/null || chrt -R -i -p 0 $$\n"
      "while [ ! -e \"${0%/*}/gate\" ]; do :; done\n"
      "printf '\\002\\000'\n" +
      kQuietUntilTerm);
  for (const bool opened : {true, false}) {
    const char* what = opened ? "held up past the hang limit" : "held up for good";
    forget_heard();
    for (const char* mark : {"runs", "gate"}) std::filesystem::remove(dir.path() / mark);
    tap.set_restart(false);
    auto clock = std::make_shared<MeetingClock>([] { return std::chrono::steady_clock::now(); });
    ASSERT_TRUE(tap.start(path, std::nullopt, clock)) << what;
    ASSERT_TRUE(wait_for([&] { return received().size() > 0; })) << what;
    if (opened) {
      const std::size_t first_by = clock->due();
      const std::size_t held = (SystemAudioTapSession::kHangLimit + 1s).count() * MeetingClock::kRate;
      ASSERT_TRUE(wait_for([&] { return clock->due() >= first_by + held; }, 30s));
      testing::write_file(dir / "gate", "");
      EXPECT_TRUE(wait_for([&] {
        const auto got = received();
        return std::count(got.begin(), got.end(), 2 / 32768.0f) == 1;
      })) << what
          << ": its sound after the hold-up";
      EXPECT_TRUE(heard().empty()) << what << heard_text();
    } else {
      ASSERT_TRUE(wait_for([&] { return !heard().empty(); }, 60s)) << what;
      const auto notices = heard();
      EXPECT_EQ(notices[0].cause, SystemAudioNotice::Cause::Hung) << what;
      EXPECT_GE(notices[0].seconds, std::chrono::duration<double>(SystemAudioTapSession::kHeldUpLimit).count())
          << what << heard_text();
    }
    const std::string runs = testing::read_file(dir / "runs");
    EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << what << ": one helper ran";
    tap.stop();
  }
}

// A default that never comes back is given up after a few tries, and the owner hears it.
TEST_F(TapSession, RestartsStopAfterAFewTriesWithinAMinute) {
  const auto path = helper("echo 'error: the sound server went away: Connection refused' >&2; exit 9");
  ASSERT_TRUE(tap.start(path));
  const int ends = RestartBudget::kMaxRestarts + 1;
  ASSERT_TRUE(wait_for([&] { return static_cast<int>(heard().size()) == ends; }));
  const auto notices = heard();
  for (int i = 0; i < ends; ++i) {
    EXPECT_EQ(notices[i].kind, SystemAudioNotice::Kind::Ended);
    EXPECT_EQ(notices[i].will_retry, i + 1 < ends) << i;
    EXPECT_EQ(notices[i].gave_up, i + 1 == ends) << i;
  }
  tap.stop();
  EXPECT_EQ(static_cast<int>(heard().size()), ends) << "no restart after the last try";
}

// stop() answers at once, whatever the helper does with SIGTERM: a helper that ignores it still
// runs when stop() has returned (it can only end by the kill after the grace period), a start()
// right after records, and the helper is reaped later, never left a zombie. A session that goes
// kills such a helper at once and reaps it before its destructor returns.
TEST_F(TapSession, StopDoesNotWaitForAHelperThatIgnoresSigterm) {
  const std::string stubborn =
      "trap '' TERM\necho $$ > \"$(dirname \"$0\")/pid\"\nprintf '\\001\\000'\nwhile :; do sleep 0.02; done";
  ASSERT_TRUE(tap.start(helper(stubborn)));
  ASSERT_TRUE(wait_for([&] { return received().size() == 1; }));
  const pid_t first = pid_in("pid");
  ASSERT_GT(first, 0);
  EXPECT_EQ(tap.stop().samples, std::vector<float>{1 / 32768.0f});
  EXPECT_TRUE(runs(first)) << "stop() waited for the helper to end";

  ASSERT_TRUE(tap.start(helper(std::string("printf '\\002\\000'\n") + kWaitForTerm, 0755, "second")));
  ASSERT_TRUE(wait_for([&] { return received().size() == 1; }));
  EXPECT_EQ(tap.stop().samples, std::vector<float>{2 / 32768.0f});
  // A hang limit: it is killed after the grace period and reaped.
  EXPECT_TRUE(
      wait_for([&] { return gone(first); }, std::chrono::seconds(SystemAudioTapSession::kTermGraceSeconds + 30)))
      << "the helper that ignored SIGTERM was never reaped";

  std::filesystem::remove(dir.path() / "pid");
  pid_t second = -1;
  {
    SystemAudioTapSession session;
    ASSERT_TRUE(session.start(helper(stubborn)));
    second = pid_in("pid");
    ASSERT_GT(second, 0);
    session.stop();
    EXPECT_TRUE(runs(second));
  }
  EXPECT_TRUE(gone(second)) << "the session went and left its helper behind";
}

}  // namespace
}  // namespace corvane::app
