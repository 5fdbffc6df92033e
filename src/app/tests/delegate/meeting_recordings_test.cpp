// A meeting's audio survives a failing core: its tracks wait on disk as WAV files until the
// meeting is saved, and a failure says where they are.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <seccomp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "../lock_fs_mount.h"
#include "../small_disk.h"
#include "app_harness.h"
#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/common/reason.h"

namespace corvane::app {
namespace {

using namespace testing_app;
using testing_disk::SmallDisk;
using namespace std::chrono_literals;
namespace t = corvane::testing;

constexpr char kKeptLine[] = "\n会议录音已保留，可稍后导入转写：";

// The samples of a 16 kHz mono 16-bit WAV file, after checking its header says so.
std::vector<float> wav_samples(const fs::path& file) {
  const std::string bytes = t::read_file(file);
  auto u32 = [&](std::size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    uint16_t v = 0;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0 ||
      bytes.compare(36, 4, "data") != 0) {
    ADD_FAILURE() << file << " is not a WAV file";
    return {};
  }
  EXPECT_EQ(u32(4), bytes.size() - 8);
  EXPECT_EQ(u16(20), 1);  // PCM
  EXPECT_EQ(u16(22), 1);  // mono
  EXPECT_EQ(u32(24), 16000u);
  EXPECT_EQ(u16(34), 16);
  EXPECT_EQ(u32(40), bytes.size() - 44);
  std::vector<float> out((bytes.size() - 44) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(u16(44 + 2 * i)) / 32768.0f;
  return out;
}

// Everything in `folder`, or only its tracks.
std::vector<fs::path> all_in(const fs::path& folder, bool tracks_only = false) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (!tracks_only || e.path().extension() == ".wav") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}
std::vector<fs::path> files_in(const fs::path& folder) { return all_in(folder, true); }

// The meeting a track file belongs to, as the page names it: "2026-03-05_14-30-00[-n]".
std::string meeting_of(const fs::path& track) {
  const std::string stem = track.stem().string();
  return stem.substr(0, stem.rfind('_'));
}

// A tap helper that plays back a quarter second of 0.5 once let (AppHarness::let_helper_play),
// then waits to be stopped, saying meanwhile that it is quiet as the real one does. It hands the
// quarter second over in two writes, as a helper catching up does, so the track is read while the
// delivery still comes in.
fs::path write_helper(const t::TempDir& bin) {
  const fs::path helper = bin.path() / "corvane-audio-tap";
  t::write_file(helper,
                "#!/bin/sh\ni=0\n"
                "while [ ! -e \"$0.go\" ]; do\n"
                "  [ $((i % 50)) = 0 ] && echo 'quiet: no_sound' >&2; i=$((i + 1)); sleep 0.01\n"
                "done\n"
                "head -c 4096 /dev/zero | tr '\\000' '\\100'\nsleep 0.05\n"
                "head -c 3904 /dev/zero | tr '\\000' '\\100'\n"
                "while :; do echo 'quiet: no_sound' >&2; sleep 0.5; done\n");
  ::chmod(helper.c_str(), 0755);
  return helper;
}

// One meeting on its clock: the helper (when there is one) plays its quarter second, then the
// microphone hears `mic`.
NativeResult record_meeting(AppHarness& h, const std::string& mode, const std::vector<float>& mic, bool with_helper) {
  EXPECT_FALSE(h.start_meeting(mode)) << mode;
  if (with_helper && is_online_meeting_mode(mode)) h.let_helper_play(4000);
  h.speak(mic);
  std::optional<NativeResult> done;
  h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
  h.settle();
  EXPECT_TRUE(done) << mode;
  return done ? std::move(*done) : NativeResult{NativeFailure{"no completion"}};
}

// Transcribes the listed meeting `name` and waits for it; its archive, or an empty object after a
// failure.
json transcribe_saved(AppHarness& h, const std::string& name) {
  std::optional<NativeResult> done;
  h.app->nativeTranscribeRecording(name, [&](NativeResult r) { done = std::move(r); });
  h.settle();
  if (!done || !std::holds_alternative<json>(*done)) {
    ADD_FAILURE() << name << ": " << (done ? std::get<NativeFailure>(*done).description : "no completion");
    return json::object();
  }
  return std::get<json>(*done);
}

// Runs the main loop until `done` holds an answer (other jobs may still run); a hang limit only.
template <class T>
void wait_for_answer(AppHarness& h, const std::optional<T>& done) {
  for (const auto limit = std::chrono::steady_clock::now() + 30s; !done && std::chrono::steady_clock::now() < limit;) {
    h.dispatch.run_pending();
    if (!done) std::this_thread::sleep_for(1ms);
  }
}

// Deletes the listed meeting `name` as the page does and waits for its answer alone: the files
// are held and removed on the background pool.
Status delete_recording(AppHarness& h, const std::string& name) {
  std::optional<Status> done;
  h.app->nativeDeleteRecording(name, [&](Status s) { done = std::move(s); });
  wait_for_answer(h, done);
  return done ? std::move(*done) : Status(make_error("no answer"));
}

// Asks for the transcription of `name` and waits for a refusal, which comes without the core.
std::string refused_transcription(AppHarness& h, const std::string& name) {
  std::optional<NativeResult> done;
  h.app->nativeTranscribeRecording(name, [&](NativeResult r) { done = std::move(r); });
  wait_for_answer(h, done);
  if (!done || !std::holds_alternative<NativeFailure>(*done)) {
    ADD_FAILURE() << name << ": " << (done ? "transcribed" : "no answer");
    return {};
  }
  return std::get<NativeFailure>(*done).description;
}

// Without a recogniser model the core cannot transcribe: the real failure a missing or broken
// model gives.
void remove_recogniser_models(const AppHarness& h) {
  for (const char* slot : {"asr_1.bin", "asr_2.bin", "asr_3.bin"}) fs::remove(h.models / slot);
}

TEST(MeetingRecordings, AFailedMeetingKeepsItsTracksAndSaysWhereASavedOneLeavesNone) {
  t::TempDir bin;
  const fs::path helper = write_helper(bin);
  struct Case {
    const char* what;
    const char* mode;
    bool fails;
    std::vector<std::string> tracks;  // kept files, by the end of their names
  } cases[] = {
      {"online meeting without a recogniser", "online_group", true, {"_microphone.wav", "_system-audio.wav"}},
      {"microphone meeting without a recogniser", "offline_single", true, {"_microphone.wav"}},
      {"saved meeting", "online_group", false, {}},
  };
  for (const auto& c : cases) {
    AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, helper);
    h.launch();
    if (c.fails) remove_recogniser_models(h);
    const NativeResult result = record_meeting(h, c.mode, speech(), true);
    const fs::path folder = h.root / "meeting-recordings";
    const std::vector<fs::path> kept = files_in(folder);
    ASSERT_EQ(kept.size(), c.tracks.size()) << c.what;
    // Beside the tracks, the meeting's note (its mode and start) stays as long as they do.
    EXPECT_EQ(all_in(folder).size(), kept.empty() ? 0 : kept.size() + 1) << c.what;
    if (!c.fails) {
      ASSERT_TRUE(std::holds_alternative<json>(result)) << c.what << std::get<NativeFailure>(result).description;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<NativeFailure>(result)) << c.what;
    const std::string& text = std::get<NativeFailure>(result).description;
    // The core's reason in words first (its answer is in the log), then every kept file's path
    // on a line of its own.
    const std::string reason = text.substr(0, text.find('\n'));
    EXPECT_TRUE(corvane::has_chinese(reason)) << text;
    EXPECT_EQ(reason.find_first_of("{}\""), std::string::npos) << text;
    std::string expected_tail = kKeptLine;
    for (const fs::path& f : kept) expected_tail += "\n" + f.string();
    EXPECT_TRUE(text.ends_with(expected_tail)) << text;
    EXPECT_EQ(t::file_mode(folder), 0700u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_TRUE(kept[i].filename().string().ends_with(c.tracks[i])) << kept[i];
      EXPECT_EQ(t::file_mode(kept[i]), 0600u) << kept[i];
    }
    // The tracks as recorded, each sound at its time: the helper's quarter second of 0.5, then
    // the microphone's speech.
    const std::size_t before = kept.size() > 1 ? 4000 : 0;
    const std::vector<float> mic = wav_samples(kept[0]);
    {
      std::lock_guard lock(meeting_script().mu);
      EXPECT_EQ(meeting_script().calls.back().mic, mic) << "the core hears the track as its file holds it";
    }
    ASSERT_EQ(mic.size(), before + speech().size()) << c.what;
    EXPECT_EQ(std::count(mic.begin(), mic.begin() + static_cast<std::ptrdiff_t>(before), 0.0f), before);
    for (std::size_t i = 0; i < speech().size(); ++i) {
      ASSERT_NEAR(mic[before + i], speech()[i], 0.5 / 32768) << i;
    }
    if (kept.size() > 1) {
      std::vector<float> system(mic.size(), 0.0f);
      std::fill_n(system.begin(), 4000, 16448 / 32768.0f);
      EXPECT_EQ(wav_samples(kept[1]), system);
    }
  }
}

// Two failed meetings started within one second keep apart.
TEST(MeetingRecordings, MeetingsOfTheSameSecondGetTheirOwnFiles) {
  const std::vector<float> a(1600, 0.25f), b(1600, -0.25f);
  t::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  KeptRecording first = KeptRecording::keep(dir.path(), now, a, std::nullopt);
  KeptRecording second = KeptRecording::keep(dir.path(), now, b, std::nullopt);
  ASSERT_EQ(first.files().size(), 1u);
  ASSERT_EQ(second.files().size(), 1u);
  EXPECT_NE(first.files()[0], second.files()[0]);
  EXPECT_EQ(wav_samples(first.files()[0])[0], 0.25f);
  EXPECT_EQ(wav_samples(second.files()[0])[0], -0.25f);
  first.discard();
  EXPECT_EQ(files_in(dir.path()), second.files());
}

// The tracks of `folder` whose header already counts `samples` samples, waiting up to 5 s for
// the writer (it syncs every second).
std::vector<fs::path> wait_for_tracks(const fs::path& folder, const std::vector<std::size_t>& samples) {
  std::vector<fs::path> files;
  for (int i = 0; i < 500; ++i) {
    files = files_in(folder);
    bool ready = files.size() == samples.size();
    for (std::size_t k = 0; ready && k < files.size(); ++k) {
      const std::string bytes = t::read_file(files[k]);
      uint32_t counted = 0;
      if (bytes.size() >= 44) std::memcpy(&counted, bytes.data() + 40, 4);
      ready = counted == samples[k] * 2;
    }
    if (ready) return files;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "the tracks never reached their lengths on disk in " << folder;
  return files;
}

// A disk that fills mid-meeting keeps what reached it: the meeting's first second and all that
// fitted after it, whole and counted by its header, is kept and said when the core fails too (its archive cannot be
// saved on the full disk either), offered at the next look, and goes once a later transcription saves it; a disk with
// room for the dialogue saves the meeting, whole from memory, and keeps nothing.
TEST(MeetingRecordings, ADiskThatFillsMidMeetingKeepsWhatReachedIt) {
  const std::vector<float> first(16000, 0.25f), rest(32000, -0.25f);
  for (const bool core_fails : {true, false}) {
    SCOPED_TRACE(core_fails ? "the data root is on the full disk" : "only the tracks are on the full disk");
    t::TempDir mount_dir;
    SmallDisk disk(mount_dir.path() / "disk", "size=512k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    HarnessOverrides where;
    if (core_fails) where.root = disk.at / "root";
    AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, std::nullopt,
                 meeting_recording_api(), where);
    h.launch();
    const fs::path folder = h.root / "meeting-recordings";
    std::optional<SmallDisk> tracks_disk;
    if (!core_fails) {
      tracks_disk.emplace(folder, "size=512k");
      ASSERT_TRUE(tracks_disk->mounted);
    }
    // Room for the meeting's note and its first second, not a block more.
    (core_fails ? disk : *tracks_disk).fill_leaving(4096 + 32768);
    const auto started = std::chrono::system_clock::now();
    ASSERT_FALSE(h.start_meeting("offline_single"));
    h.speak(first);
    const std::vector<fs::path> files = wait_for_tracks(folder, {first.size()});
    ASSERT_EQ(files.size(), 1u);
    h.speak(rest);
    std::optional<NativeResult> done;
    h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
    h.settle();
    ASSERT_TRUE(done);
    {
      std::lock_guard lock(meeting_script().mu);
      EXPECT_EQ(meeting_script().calls.back().mic_n, first.size() + rest.size()) << "the core hears the whole meeting";
    }
    if (!core_fails) {
      ASSERT_TRUE(std::holds_alternative<json>(*done)) << std::get<NativeFailure>(*done).description;
      EXPECT_EQ(all_in(folder), std::vector<fs::path>{folder / "filler"});
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<NativeFailure>(*done));
    const std::string& text = std::get<NativeFailure>(*done).description;
    EXPECT_EQ(text.rfind("会议记录无法保存：", 0), 0u) << text;
    EXPECT_NE(text.find(kKeptLine + std::string("\n") + files[0].string()), std::string::npos) << text;
    EXPECT_NE(text.find("\n会议录音只保存了前 0:01：磁盘空间不足"), std::string::npos) << text;
    EXPECT_EQ(text.find("No space"), std::string::npos) << text;
    EXPECT_EQ(text.find("{"), std::string::npos) << text;
    const std::vector<float> kept = wav_samples(files[0]);
    ASSERT_GE(kept.size(), first.size());
    ASSERT_LT(kept.size(), first.size() + rest.size());
    std::vector<float> fitted = first;
    fitted.insert(fitted.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(kept.size() - first.size()));
    EXPECT_EQ(kept, fitted) << "the valid prefix, all that fitted, its header counting it";

    const std::vector<UnfinishedRecording> listed = h.app->nativeUnfinishedRecordings();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, meeting_of(files[0]));
    EXPECT_DOUBLE_EQ(listed[0].seconds, static_cast<double>(kept.size()) / 16000);
    // With room again it is saved as the meeting it was, and its files go.
    fs::remove(disk.at / "filler");
    json archive = transcribe_saved(h, listed[0].name);
    EXPECT_EQ(archive["source_kind"], "offline_single");
    EXPECT_EQ(archive["title"], meeting_title(started));
    EXPECT_TRUE(all_in(folder).empty());
  }
}

// A meeting recording on the harness, each second spoken at its own level (one 16-bit PCM holds
// exactly, so the file's order shows), with what the recording card and the menu's quit say.
struct SpokenMeeting {
  AppHarness& h;
  std::vector<float> spoken;

  void say(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      const std::vector<float> second(16000, static_cast<float>(spoken.size() / 16000 % 255 + 1) / 256.0f);
      h.speak(second);
      spoken.insert(spoken.end(), second.begin(), second.end());
    }
  }
  // How often the recording card says `line`.
  std::size_t count(const std::string& line) {
    h.dispatch.run_pending();
    const std::string notice = h.app->nativeMeetingState().notice;
    std::size_t n = 0;
    for (std::size_t at = 0; (at = notice.find(line, at)) != std::string::npos; at += line.size()) ++n;
    return n;
  }
  // A hang limit only: the writer's own pace decides.
  bool wait_for(const std::string& line) {
    for (int i = 0; i < 3000 && count(line) == 0; ++i) std::this_thread::sleep_for(10ms);
    return count(line) == 1;
  }
  // What the menu's quit asks now; the question is then closed unanswered.
  platform::AlertSpec quit_asks() {
    h.alert.answer.reset();
    EXPECT_TRUE(h.status.activate(h.status.menu.back().title));
    if (!h.alert.is_open()) return {};
    platform::AlertSpec asked = h.alert.shown.back();
    h.alert.respond(-1);
    return asked;
  }
  // Waits until the quit says that it loses the recording (or, `loses` false, that it keeps it):
  // until the writer has seen the disk refuse (or take) the tracks. A hang limit only.
  platform::AlertSpec wait_for_quit(bool loses) {
    platform::AlertSpec asked;
    for (int i = 0; i < 3000; ++i, std::this_thread::sleep_for(10ms)) {
      asked = quit_asks();
      if ((asked.informative != kQuitKeepsRecording) == loses) return asked;
    }
    ADD_FAILURE() << "the quit still says: " << asked.informative;
    return asked;
  }
};

// A launched harness whose meetings folder is a 1 MiB tmpfs of its own (root only), and the
// meeting spoken into it.
class MeetingOnASmallDisk : public ::testing::Test {
 protected:
  explicit MeetingOnASmallDisk(const CoreApi& api = meeting_recording_api())
      : h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, std::nullopt, api) {
    h.launch();
  }
  void SetUp() override {
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  AppHarness h;
  const fs::path folder = h.root / "meeting-recordings";
  SmallDisk disk{folder, "size=1m"};
  SpokenMeeting m{h, {}};
};

// A 1 MiB meetings folder with room for some three seconds, its filler removed during the
// meeting: the page says once that the disk refuses the track, the capture keeps what the file
// could not take, and once there is room the file catches up in order (a kill then leaves every
// second the writer has seen), the page says it is written again, and the stop saves the meeting
// whole.
TEST_F(MeetingOnASmallDisk, ATracksFileFollowsTheRecordingAgainOnceTheDiskHasRoom) {
  disk.fill_leaving(4096 + 3 * 32768);
  ASSERT_FALSE(h.start_meeting("offline_single"));
  m.say(2);
  ASSERT_EQ(wait_for_tracks(folder, {m.spoken.size()}).size(), 1u);
  m.say(6);
  ASSERT_TRUE(m.wait_for(kMeetingDiskRefused)) << h.app->nativeMeetingState().notice;
  fs::remove(disk.at / "filler");
  m.say(2);
  ASSERT_TRUE(m.wait_for(kMeetingDiskWritten)) << h.app->nativeMeetingState().notice;
  const std::vector<fs::path> files = wait_for_tracks(folder, {m.spoken.size()});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(wav_samples(files[0]), m.spoken) << "every second, in order, once the disk had room";
  EXPECT_EQ(m.count(kMeetingDiskRefused), 1u) << "said once while the disk refused";

  std::optional<NativeResult> done;
  h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
  h.settle();
  ASSERT_TRUE(done);
  ASSERT_TRUE(std::holds_alternative<json>(*done)) << std::get<NativeFailure>(*done).description;
  std::lock_guard lock(meeting_script().mu);
  EXPECT_EQ(meeting_script().calls.back().mic_n, m.spoken.size()) << "the core hears the whole meeting";
}

// A meeting begun on a meetings folder filled to its last block: no file can be made, the page
// says once that the recording waits in memory, and the quit says how many seconds it would lose
// instead of saying the recording is kept. Room back, the meeting's note and its track are made
// and hold every second in order, and the page says once that it is written. The disk then fills
// and frees again: nothing more is said, and the quit keeps the recording once more. Full a
// third time, the quit offers to wait for the disk: waited for, it quits once the disk took every
// second, which the file then holds.
TEST_F(MeetingOnASmallDisk, AMeetingBegunOnAFullDiskIsWrittenOnceThereIsRoomAndSaysSoOnce) {
  disk.fill_leaving(0);
  ASSERT_FALSE(h.start_meeting("offline_single"));
  m.say(3);
  ASSERT_TRUE(m.wait_for(kMeetingDiskRefused)) << h.app->nativeMeetingState().notice;
  EXPECT_EQ(all_in(folder), std::vector<fs::path>{folder / "filler"}) << "no file while the disk has no block";
  const platform::AlertSpec asked = m.wait_for_quit(true);
  EXPECT_EQ(asked.message, kQuitWhileRecordingTitle);
  EXPECT_EQ(asked.informative, quit_loses_text(3.0)) << "the three seconds spoken, none on disk";
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{kQuitWaitForDisk, kQuitAnyway}));

  disk.empty();
  m.say(4);
  ASSERT_TRUE(m.wait_for(kMeetingDiskWritten)) << h.app->nativeMeetingState().notice;
  std::vector<fs::path> files = wait_for_tracks(folder, {m.spoken.size()});
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(wav_samples(files[0]), m.spoken) << "every second, in order, once the disk had room";
  EXPECT_TRUE(fs::exists(folder / (meeting_of(files[0]) + "_meeting.json"))) << "its note is made too";

  // Full and freed again: the writer sees both (the quit follows it), the page says nothing more.
  disk.fill_leaving(0);
  m.say(2);
  (void)m.wait_for_quit(true);
  disk.empty();
  m.say(1);
  (void)m.wait_for_quit(false);
  EXPECT_EQ(m.count(kMeetingDiskRefused), 1u) << h.app->nativeMeetingState().notice;
  EXPECT_EQ(m.count(kMeetingDiskWritten), 1u) << h.app->nativeMeetingState().notice;

  // Full once more: the quit waits for the disk, and follows once it took everything.
  disk.fill_leaving(0);
  m.say(2);
  (void)m.wait_for_quit(true);
  h.alert.answer.reset();
  ASSERT_TRUE(h.status.activate(h.status.menu.back().title));
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(h.alert.respond(0));
  EXPECT_EQ(h.shell.quits, 0) << "waits for the disk";
  EXPECT_TRUE(h.app->isRecordingMeeting());
  disk.empty();
  for (int i = 0; i < 3000 && h.shell.quits == 0; ++i) {
    std::this_thread::sleep_for(10ms);
    h.dispatch.run_pending();
  }
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_EQ(h.shell.quits, 1);
  EXPECT_FALSE(h.app->isRecordingMeeting());
  files = files_in(folder);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(wav_samples(files[0]), m.spoken) << "the quit kept every second";
}

// A quit while the disk refuses, answered "quit anyway", keeps all the disk took and notes beside
// it what it lost; the next start says so on the HUD once. A meeting the disk took only the note
// of is said lost whole, and its note goes then; on a disk that took not even the note nothing
// is left to tell, and nothing is said or offered.
TEST(MeetingRecordings, AQuitWhileTheDiskRefusesSaysAtTheNextStartWhatItLost) {
  struct Case {
    const char* what;
    std::size_t room;  // bytes left free when the meeting starts
    bool prefix;       // its first second fits
    bool noted;        // its note fits
  } cases[] = {
      {"room for the note and the first second", 4096 + 32768, true, true},
      {"room for the note alone", 4096, false, true},
      {"no room at all", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    t::TempDir root;
    const fs::path folder = root.path() / "meeting-recordings";
    SmallDisk disk(folder, "size=1m");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    HarnessOverrides where;
    where.root = root.path();
    const json config{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}};
    std::vector<float> spoken;
    {
      AppHarness h(config, std::nullopt, meeting_recording_api(), where);
      h.launch();
      disk.fill_leaving(c.room);
      ASSERT_FALSE(h.start_meeting("offline_single"));
      SpokenMeeting m{h, {}};
      m.say(5);
      ASSERT_TRUE(m.wait_for(kMeetingDiskRefused)) << h.app->nativeMeetingState().notice;
      (void)m.wait_for_quit(true);
      h.alert.answer.reset();
      ASSERT_TRUE(h.status.activate(h.status.menu.back().title));
      ::testing::internal::CaptureStderr();
      ASSERT_TRUE(h.alert.respond(1));
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_EQ(h.shell.quits, 1);
      EXPECT_NE(said.find("which are lost"), std::string::npos) << said;
      spoken = m.spoken;
    }
    const std::vector<fs::path> files = files_in(folder);
    std::vector<float> kept;
    if (c.prefix) {
      ASSERT_EQ(files.size(), 1u);
      kept = wav_samples(files[0]);
      ASSERT_GE(kept.size(), 16000u) << "all that fitted";
      ASSERT_LT(kept.size(), spoken.size());
      EXPECT_TRUE(std::equal(kept.begin(), kept.end(), spoken.begin())) << "the prefix, in order";
    } else {
      EXPECT_TRUE(files.empty()) << "no track";
    }
    const double lost = std::round(static_cast<double>(spoken.size() - kept.size()) / 1600) / 10;

    for (const bool first : {true, false}) {
      SCOPED_TRACE(first ? "the next start" : "the one after");
      AppHarness h(config, std::nullopt, meeting_recording_api(), where);
      h.launch();
      h.settle();
      if (first && c.noted) {
        EXPECT_TRUE(h.hud_view.shown);
        EXPECT_EQ(h.hud_view.last.status, lost_at_quit_text(lost, !c.prefix));
      } else {
        EXPECT_FALSE(h.hud_view.shown) << h.hud_view.last.status;
      }
      const std::vector<UnfinishedRecording> listed = h.app->nativeUnfinishedRecordings();
      ASSERT_EQ(listed.size(), c.prefix ? 1u : 0u);
      if (c.prefix) {
        EXPECT_DOUBLE_EQ(listed[0].seconds, static_cast<double>(kept.size()) / 16000);
      }
    }
    if (!c.prefix) {
      EXPECT_EQ(all_in(folder), std::vector<fs::path>{folder / "filler"})
          << "a meeting lost whole leaves nothing once told";
    }
  }
}

// The core held at its meeting call until the test lets it go.
struct CoreGate {
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false, open = false;
  void let_go() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    changed.notify_all();
  }
};
CoreGate& core_gate() {
  static CoreGate gate;
  return gate;
}
const CoreApi& gated_meeting_api() {
  static const CoreApi api = [] {
    CoreApi a = meeting_recording_api();
    a.process_meeting_pcm = [](void* h, const float* mic, std::size_t mic_n, const float* sys, std::size_t sys_n,
                               const char* kind, const char* title) -> char* {
      CoreGate& g = core_gate();
      {
        std::unique_lock lock(g.mu);
        g.entered = true;
        g.changed.notify_all();
        g.changed.wait(lock, [&] { return g.open; });
      }
      return meeting_recording_api().process_meeting_pcm(h, mic, mic_n, sys, sys_n, kind, title);
    };
    return a;
  }();
  return api;
}

// A meeting stopped while the disk refuses goes to the core from memory; while the core works,
// the quit says how much the kept files lack instead of saying the recording is kept.
class MeetingOnASmallDiskWithAHeldCore : public MeetingOnASmallDisk {
 protected:
  MeetingOnASmallDiskWithAHeldCore() : MeetingOnASmallDisk(gated_meeting_api()) {}
};

TEST_F(MeetingOnASmallDiskWithAHeldCore, AQuitDuringTheTranscriptionOfAMeetingTheDiskRefusedSaysWhatItLoses) {
  disk.fill_leaving(0);
  {
    std::lock_guard lock(core_gate().mu);
    core_gate().entered = core_gate().open = false;
  }
  // However the test ends, the core's call returns before the harness waits for it.
  struct LetGo {
    ~LetGo() { core_gate().let_go(); }
  } let_go;
  ASSERT_FALSE(h.start_meeting("offline_single"));
  m.say(4);
  ASSERT_TRUE(m.wait_for(kMeetingDiskRefused)) << h.app->nativeMeetingState().notice;
  std::optional<NativeResult> done;
  h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
  {
    std::unique_lock lock(core_gate().mu);
    core_gate().changed.wait(lock, [] { return core_gate().entered; });
  }
  h.dispatch.run_pending();
  const platform::AlertSpec asked = m.quit_asks();
  EXPECT_EQ(asked.message, kQuitWhileTranscribingTitle);
  EXPECT_EQ(asked.informative, quit_loses_text(4.0)) << "nothing of it on disk";
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{kQuitConfirm, "取消"}));
  EXPECT_EQ(h.shell.quits, 0);
  core_gate().let_go();
  h.settle();
  ASSERT_TRUE(done);
  EXPECT_FALSE(h.alert.is_open());
}

// The disk full, then given room for half of what it held back: that half is on disk at once,
// in order, counted by the header, and leaves the capture; the rest follows once there is room.
// The writer says once that the disk refuses and once that it takes the track again.
TEST(MeetingTracksOnASmallDisk, RoomForPartOfTheBacklogTakesThatPart) {
  t::TempDir dir;
  SmallDisk disk(dir.path() / "disk", "size=2m");
  if (!disk.mounted) GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  const fs::path folder = disk.at / "meeting-recordings";
  constexpr std::size_t kSecond = 16000;
  std::vector<float> recorded(42 * kSecond);
  for (std::size_t i = 0; i < recorded.size(); ++i) recorded[i] = static_cast<float>(i % 32000 + 1) / 32768.0f;
  std::atomic<std::size_t> delivered{2 * kSecond}, released{0};
  std::atomic<int> refused{0}, written{0};
  auto tracks = MeetingTracks::start(
      folder, std::chrono::system_clock::now(), "offline_single",
      {{"microphone",
        [&](std::size_t from, std::size_t limit, std::vector<float>& out, std::vector<TrackRevision>&) {
          const std::size_t end = std::min(delivered.load(), from + limit);
          if (from < end) out.insert(out.end(), recorded.begin() + from, recorded.begin() + end);
        },
        [&](std::size_t upto) { released = upto; }}},
      10ms, [&](bool refuses) { ++(refuses ? refused : written); });
  const auto wait_until = [](const std::function<bool()>& done) {
    // A hang limit only.
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_EQ(wait_for_tracks(folder, {delivered}).size(), 1u);
  disk.fill_leaving(0);
  delivered = recorded.size();  // 40 s the disk refuses
  ASSERT_TRUE(wait_until([&] { return refused == 1; }));
  // The file's last page took what it had room for.
  constexpr std::size_t kPage = 2048;
  const std::size_t full = released;
  EXPECT_GE(full, 2 * kSecond);
  EXPECT_LT(full, 2 * kSecond + kPage);
  EXPECT_EQ(wav_samples(files_in(folder).at(0)).size(), full) << "only what is on disk leaves the capture";

  // Room for 20 s, freed at once.
  const fs::path filler = disk.at / "filler";
  fs::resize_file(filler, fs::file_size(filler) - 20 * 2 * kSecond);
  ASSERT_TRUE(wait_until([&] { return released >= full + 20 * kSecond - kPage; })) << released;
  std::vector<float> file = wav_samples(files_in(folder).at(0));
  EXPECT_GE(file.size(), full + 20 * kSecond - kPage) << "all that fits, a page's worth at most short";
  EXPECT_LE(file.size(), full + 20 * kSecond + kPage);
  EXPECT_TRUE(std::equal(file.begin(), file.end(), recorded.begin())) << "in order";
  EXPECT_EQ(released, file.size());
  EXPECT_EQ(written, 0) << "the disk still refuses the rest";

  disk.empty();
  ASSERT_TRUE(wait_until([&] { return written == 1; }));
  file = wav_samples(files_in(folder).at(0));
  EXPECT_EQ(file, recorded);
  EXPECT_EQ(released, recorded.size());
  EXPECT_EQ(refused, 1);
  tracks->stop_writer();
  const MeetingTracks::Tail none[] = {{recorded.size(), {}}};
  tracks->finish(none).discard();
}

// While a meeting records, each track is on disk as a valid WAV file holding what was recorded
// (the microphone's speech, the helper's quarter second), not yet offered as unfinished; a
// saved meeting removes them.
TEST(MeetingRecordings, AMeetingIsOnDiskWhileItRecords) {
  t::TempDir bin;
  const fs::path helper = write_helper(bin);
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, helper);
  h.launch();
  ASSERT_FALSE(h.start_meeting("online_1v1"));
  h.let_helper_play(4000);
  h.speak(speech());
  // The helper's silence is written once no late sound can fill it any more: after the
  // microphone has heard that much more.
  const std::size_t late = static_cast<std::size_t>(TrackAligner::kLate.count()) * 16;
  h.speak(std::vector<float>(late, 0.0f));
  const fs::path folder = h.root / "meeting-recordings";
  const std::size_t length = 4000 + speech().size();  // both tracks, on the meeting's clock
  const std::vector<fs::path> files = wait_for_tracks(folder, {length + late, length});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(h.app->isRecordingMeeting());
  EXPECT_TRUE(files[0].filename().string().ends_with("_microphone.wav")) << files[0];
  EXPECT_EQ(t::file_mode(files[0]), 0600u);
  const std::vector<float> mic = wav_samples(files[0]);
  ASSERT_EQ(mic.size(), length + late);
  for (std::size_t i = 0; i < speech().size(); ++i) ASSERT_NEAR(mic[4000 + i], speech()[i], 0.5 / 32768) << i;
  std::vector<float> system(length, 0.0f);
  std::fill_n(system.begin(), 4000, 16448 / 32768.0f);
  EXPECT_EQ(wav_samples(files[1]), system);
  EXPECT_TRUE(h.app->nativeUnfinishedRecordings().empty()) << "the recording meeting's own tracks are not offered";
  const Status deleted = delete_recording(h, meeting_of(files[0]));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, kRecordingInUse);
  EXPECT_TRUE(fs::exists(files[0]));

  std::optional<NativeResult> done;
  h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
  h.settle();
  ASSERT_TRUE(done && std::holds_alternative<json>(*done));
  EXPECT_TRUE(all_in(folder).empty());
}

// A stopped meeting's tracks are not unfinished while the core transcribes them: the page lists
// them (to transcribe or delete) only once the transcription has failed.
TEST(MeetingRecordings, TracksBeingTranscribedAreOfferedOnlyOnceTheTranscriptionFailed) {
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  remove_recogniser_models(h);
  ASSERT_FALSE(h.start_meeting("offline_single"));
  h.speak(speech());
  const std::vector<fs::path> files = wait_for_tracks(h.root / "meeting-recordings", {speech().size()});
  ASSERT_EQ(files.size(), 1u);
  std::optional<NativeResult> done;
  h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
  // The answer reaches the main thread only when the test drains it: the transcription still runs.
  EXPECT_TRUE(h.app->nativeUnfinishedRecordings().empty()) << "a meeting being transcribed is not unfinished";
  EXPECT_FALSE(delete_recording(h, meeting_of(files[0])));
  h.settle();
  ASSERT_TRUE(done && std::holds_alternative<NativeFailure>(*done));
  const std::vector<UnfinishedRecording> listed = h.app->nativeUnfinishedRecordings();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, meeting_of(files[0]));
  EXPECT_EQ(listed[0].tracks, std::vector<std::string>{"microphone"});
}

// The menu's quit during a meeting asks first and says the recording is kept; cancelled, the
// meeting goes on; confirmed, it ends as any quit does, its tracks on disk.
TEST(MeetingRecordings, TheMenusQuitDuringAMeetingAsksFirst) {
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  h.alert.answer.reset();
  ASSERT_FALSE(h.start_meeting("offline_single"));
  h.speak(speech());
  ASSERT_TRUE(h.status.activate(h.status.menu.back().title));
  ASSERT_TRUE(h.alert.is_open());
  EXPECT_EQ(h.alert.shown.back().message, kQuitWhileRecordingTitle);
  EXPECT_EQ(h.alert.shown.back().informative, kQuitKeepsRecording);
  EXPECT_EQ(h.alert.shown.back().buttons, (std::vector<std::string>{"退出", "取消"}));
  ASSERT_TRUE(h.alert.respond(1));
  EXPECT_EQ(h.shell.quits, 0);
  EXPECT_TRUE(h.app->isRecordingMeeting());

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(h.status.activate(h.status.menu.back().title));
  ASSERT_TRUE(h.alert.respond(0));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.shell.quits, 1);
  EXPECT_FALSE(h.app->isRecordingMeeting());
  EXPECT_EQ(files_in(h.root / "meeting-recordings").size(), 1u);

  // Without a meeting the quit asks nothing.
  AppHarness idle(json{{"onboarding_completed", true}});
  idle.launch();
  ASSERT_TRUE(idle.status.activate(idle.status.menu.back().title));
  EXPECT_EQ(idle.shell.quits, 1);
  EXPECT_TRUE(idle.alert.shown.empty());
}

// No tap helper outlives the quit, not even one that ignores SIGTERM and its closed pipes (its
// reader, which would kill it after its grace, dies with the process): neither the recording
// meeting's, nor one that "停止并转写" left in its grace. When the menu's quit has returned each
// is reaped, no zombie.
TEST(MeetingRecordings, AQuitLeavesNoHelperRunningThatIgnoresSigterm) {
  t::TempDir bin;
  const fs::path helper = bin.path() / "corvane-audio-tap";
  t::write_file(helper,
                "#!/bin/sh\ntrap '' TERM PIPE\necho $$ >> \"$0.pids\"\n"
                "while :; do echo 'quiet: no_sound' >&2; sleep 0.5; done\n");
  ::chmod(helper.c_str(), 0755);
  const auto helpers = [&](std::size_t at_least) {
    std::vector<pid_t> pids;
    // A hang limit only: the helper writes its id as it starts.
    for (int i = 0; i < 3000 && pids.size() < at_least; ++i) {
      pids.clear();
      std::istringstream in(t::read_file(helper.string() + ".pids"));
      for (std::string line; std::getline(in, line) && !line.empty();) pids.push_back(std::stoi(line));
      if (pids.size() < at_least) std::this_thread::sleep_for(10ms);
    }
    return pids;
  };
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, helper);
  h.launch();
  ASSERT_FALSE(h.start_meeting("online_group"));
  ASSERT_EQ(helpers(1).size(), 1u);
  h.speak(speech());
  std::optional<NativeResult> done;
  h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
  h.settle();
  ASSERT_TRUE(done);
  ASSERT_FALSE(h.start_meeting("online_group"));
  const std::vector<pid_t> pids = helpers(2);
  ASSERT_GE(pids.size(), 2u);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(h.status.activate(h.status.menu.back().title));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.shell.quits, 1);
  for (const pid_t pid : helpers(2))
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "helper " << pid << " outlived the quit";
}

// A quit while a meeting records (the menu, a termination signal or the display gone all come
// here) stops it and closes its tracks whole, says where they are, and the next look offers the
// meeting as one row: "转写" runs both tracks through the meeting road with the meeting's mode,
// titled by its start (its files then go); "删除" removes another.
TEST(MeetingRecordings, AQuitDuringAMeetingKeepsItsTracksForTheNextStart) {
  t::TempDir bin;
  const fs::path helper = write_helper(bin);
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, helper);
  h.launch();
  const auto started = std::chrono::system_clock::now();
  ASSERT_FALSE(h.start_meeting("online_group"));
  h.let_helper_play(4000);
  h.speak(speech());
  const std::size_t length = 4000 + speech().size();  // both tracks, on the meeting's clock
  ::testing::internal::CaptureStderr();
  h.app->quitApp();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.shell.quits, 1);
  EXPECT_FALSE(h.app->isRecordingMeeting());

  const fs::path folder = h.root / "meeting-recordings";
  const std::vector<fs::path> files = files_in(folder);
  ASSERT_EQ(files.size(), 2u);
  // Written whole at the quit, whatever the writer had synced before.
  EXPECT_EQ(wav_samples(files[0]).size(), length);
  EXPECT_EQ(wav_samples(files[1]).size(), length);
  for (const fs::path& f : files) EXPECT_NE(said.find(f.string() + "\n"), std::string::npos) << said;

  const std::vector<UnfinishedRecording> listed = h.app->nativeUnfinishedRecordings();
  ASSERT_EQ(listed.size(), 1u) << "one row for the meeting";
  const std::time_t secs = std::chrono::system_clock::to_time_t(started);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d ", &tm);
  EXPECT_EQ(listed[0].name, meeting_of(files[0]));
  EXPECT_TRUE(listed[0].started.starts_with(day)) << listed[0].started;
  EXPECT_EQ(listed[0].started.size(), 19u) << listed[0].started;
  EXPECT_EQ(listed[0].tracks, (std::vector<std::string>{"microphone", "system-audio"}));
  EXPECT_DOUBLE_EQ(listed[0].seconds, static_cast<double>(length) / 16000);
  EXPECT_FALSE(listed[0].transcribing);

  json archive = transcribe_saved(h, listed[0].name);
  EXPECT_EQ(archive["source_kind"], "online_group");
  EXPECT_EQ(archive["title"], meeting_title(started));
  {
    std::lock_guard lock(meeting_script().mu);
    const MeetingCall& call = meeting_script().calls.back();
    EXPECT_EQ(call.mic_n, length) << "the microphone as the local track";
    EXPECT_EQ(call.system_n, length) << "the system's sound as the remote track";
    EXPECT_EQ(call.title, meeting_title(started));
  }
  EXPECT_TRUE(all_in(folder).empty()) << "a transcribed meeting is saved as a dialogue";

  // Another kept meeting, deleted.
  std::optional<KeptRecording> other =
      KeptRecording::keep(folder, started - 1h, speech(), std::span<const float>(speech()).first(8000));
  const std::string other_name = meeting_of(other->files().at(0));
  const Status refused_while_held = delete_recording(h, other_name);
  ASSERT_FALSE(refused_while_held);
  EXPECT_EQ(refused_while_held.error().message, kRecordingInUse) << "kept meetings are held until let go";
  other.reset();
  EXPECT_TRUE(delete_recording(h, other_name));
  EXPECT_TRUE(all_in(folder).empty());
  EXPECT_TRUE(h.app->nativeUnfinishedRecordings().empty());

  // Names that are not a listed meeting's are refused, whatever is there.
  t::write_file(folder / "notes.txt", "x");
  for (const std::string& name :
       std::vector<std::string>{other_name, "notes.txt", "../root/config.json", "", files[0].filename().string()}) {
    const Status deleted = delete_recording(h, name);
    ASSERT_FALSE(deleted) << name;
    EXPECT_EQ(deleted.error().message, kRecordingNotFound);
    EXPECT_EQ(refused_transcription(h, name), kRecordingNotFound) << name;
  }
  EXPECT_TRUE(fs::exists(h.root / "config.json"));
}

// A kept meeting whose track was deleted by hand leaves its note behind. Deleting it removes the
// note and is a delete done, not "not found"; transcribing it finds nothing to transcribe (and the
// note goes all the same).
TEST(MeetingRecordings, AKeptMeetingWhoseTrackWasDeletedByHandIsDeletedButNotTranscribed) {
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  const fs::path folder = h.root / "meeting-recordings";
  for (const bool deleting : {true, false}) {
    SCOPED_TRACE(deleting ? "delete" : "transcribe");
    std::optional<KeptRecording> kept =
        KeptRecording::keep(folder, std::chrono::system_clock::now() - (deleting ? 2h : 1h), speech(), std::nullopt);
    const fs::path track = kept->files().at(0);
    const std::string name = meeting_of(track);
    kept.reset();
    ASSERT_TRUE(fs::remove(track));
    ASSERT_TRUE(fs::exists(folder / (name + "_meeting.json")));
    if (deleting) {
      const Status deleted = delete_recording(h, name);
      EXPECT_TRUE(deleted) << deleted.error().message;
    } else {
      EXPECT_EQ(refused_transcription(h, name), kRecordingNotFound);
    }
    EXPECT_TRUE(all_in(folder).empty());
    EXPECT_TRUE(h.app->nativeUnfinishedRecordings().empty());
  }
}

// A track of a process that died is listed by the audio it really holds: the header counts
// what was synced, data written after the last sync is not counted, and a file cut inside its
// data (a power cut after the header reached the disk) counts what is there. A track that holds
// nothing (a kill before its first second) is not offered: it is removed, and said.
TEST(MeetingRecordings, ATrackLeftByADeadProcessIsListedByWhatItHolds) {
  struct Case {
    const char* what;
    std::size_t synced, unsynced;
    std::size_t cut_bytes;  // removed from the end of the file
    double seconds;         // 0: removed at listing
  } cases[] = {
      {"synced to its end", 16000, 0, 0, 1.0},
      {"written after its last sync", 8000, 8000, 0, 0.5},
      {"cut inside its data", 16000, 0, 8000, 0.75},
      {"nothing but its header", 0, 0, 0, 0.0},
      {"nothing at all", 0, 0, 44, 0.0},
  };
  for (const auto& c : cases) {
    t::TempDir dir;
    auto file = TrackFile::create(dir.path(), "2026-03-05_14-30-00_microphone.wav");
    ASSERT_TRUE(file) << c.what;
    ASSERT_TRUE((*file)->append(std::vector<float>(c.synced, 0.25f)));
    ASSERT_TRUE((*file)->sync());
    ASSERT_TRUE((*file)->append(std::vector<float>(c.unsynced, 0.25f)));
    const fs::path path = (*file)->path();
    EXPECT_TRUE(list_unfinished_recordings(dir.path()).empty()) << "a track held by its writer is not offered";
    file->reset();  // the process ends without another sync
    fs::resize_file(path, fs::file_size(path) - c.cut_bytes);
    ::testing::internal::CaptureStderr();
    const auto listed = list_unfinished_recordings(dir.path());
    const std::string said = ::testing::internal::GetCapturedStderr();
    if (c.seconds == 0) {
      EXPECT_TRUE(listed.empty()) << c.what;
      EXPECT_FALSE(fs::exists(path)) << c.what;
      EXPECT_NE(said.find(path.string()), std::string::npos) << said;
      continue;
    }
    ASSERT_EQ(listed.size(), 1u) << c.what;
    EXPECT_EQ(listed[0].name, "2026-03-05_14-30-00");
    EXPECT_EQ(listed[0].started, "2026-03-05 14:30:00");
    EXPECT_DOUBLE_EQ(listed[0].seconds, c.seconds) << c.what;
  }
}

// A kept meeting is transcribed once: a second request and a delete while it runs are refused
// with a clear answer, and the list marks it as being transcribed on every look. A lone track
// kept before meetings noted their mode is still transcribed as an imported file under its name.
TEST(MeetingRecordings, AKeptMeetingIsTranscribedOnce) {
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  const fs::path folder = h.root / "meeting-recordings";
  const auto started = std::chrono::system_clock::now() - 2h;
  std::string name;
  {
    const KeptRecording kept = KeptRecording::keep(folder, started, speech(), std::nullopt);
    ASSERT_EQ(kept.files().size(), 1u) << kept.failure();
    name = meeting_of(kept.files()[0]);
  }
  std::size_t calls_before = 0;
  {
    std::lock_guard lock(meeting_script().mu);
    calls_before = meeting_script().calls.size();
  }
  std::vector<NativeResult> answers;
  const auto collect = [&](NativeResult r) { answers.push_back(std::move(r)); };
  h.app->nativeTranscribeRecording(name, collect);
  h.app->nativeTranscribeRecording(name, collect);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<NativeFailure>(answers[0]));
  EXPECT_EQ(std::get<NativeFailure>(answers[0]).description, kRecordingTranscribing);
  const Status deleted = delete_recording(h, name);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().message, kRecordingTranscribing);
  // The page looks from the background pool.
  for (const bool off_main : {false, true}) {
    const auto listed = off_main
                            ? std::async(std::launch::async, [&] { return h.app->nativeUnfinishedRecordings(); }).get()
                            : h.app->nativeUnfinishedRecordings();
    ASSERT_EQ(listed.size(), 1u) << off_main;
    EXPECT_EQ(listed[0].name, name);
    EXPECT_TRUE(listed[0].transcribing);
  }
  EXPECT_EQ(h.app->nativeMeetingState().transcribing, 1);
  h.settle();
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<json>(answers[1])) << std::get<NativeFailure>(answers[1]).description;
  EXPECT_EQ(std::get<json>(answers[1])["source_kind"], "offline_single");
  EXPECT_EQ(std::get<json>(answers[1])["title"], meeting_title(started));
  EXPECT_EQ(std::get<json>(answers[1])["turns"].size(), 1u);
  {
    std::lock_guard lock(meeting_script().mu);
    EXPECT_EQ(meeting_script().calls.size(), calls_before + 1) << "one dialogue for one meeting";
  }
  EXPECT_TRUE(all_in(folder).empty());
  EXPECT_TRUE(h.app->nativeUnfinishedRecordings().empty());
  EXPECT_EQ(h.app->nativeMeetingState().transcribing, 0);

  // A lone track with no note: an imported file, named by its file.
  fs::path lone;
  {
    auto file = TrackFile::create(folder, "2026-03-05_14-30-00_microphone.wav");
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->append(speech()));
    ASSERT_TRUE((*file)->sync());
    lone = (*file)->path();
  }
  json imported = transcribe_saved(h, "2026-03-05_14-30-00");
  EXPECT_EQ(imported["source_kind"], "imported_file");
  EXPECT_EQ(imported["title"], lone.stem().string());
  EXPECT_FALSE(fs::exists(lone));
}

// Sets or clears the immutable flag of `file` (an ext4 or tmpfs attribute that even root cannot
// unlink past); false where the filesystem has none.
bool set_immutable(const fs::path& file, bool on) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  bool ok = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// A kept meeting saved as a dialogue whose track could not go yet (a quit, or here a file that
// cannot be removed): its note records the dialogue, and the next look removes what is left
// instead of offering it for a second dialogue.
TEST(MeetingRecordings, ASavedMeetingIsNeverOfferedAgain) {
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  const fs::path folder = h.root / "meeting-recordings";
  const fs::path track =
      KeptRecording::keep(folder, std::chrono::system_clock::now() - 1h, speech(), std::nullopt).files().at(0);
  const std::string name = meeting_of(track);
  if (!set_immutable(track, true)) GTEST_SKIP() << "no immutable files here: " << std::strerror(errno);
  const json archive = transcribe_saved(h, name);
  ASSERT_TRUE(set_immutable(track, false));
  ASSERT_TRUE(archive.contains("archive_id"));
  const fs::path note = folder / (name + "_meeting.json");
  ASSERT_TRUE(fs::exists(track) && fs::exists(note)) << "the note stays while a track does";
  EXPECT_EQ(json::parse(t::read_file(note)).value("saved_archive_id", ""), archive["archive_id"]);

  EXPECT_TRUE(h.app->nativeUnfinishedRecordings().empty());
  EXPECT_TRUE(all_in(folder).empty()) << "removed, not offered";
  EXPECT_EQ(refused_transcription(h, name), kRecordingNotFound);
}

// ---- The main thread and the disk -----------------------------------------------------------

// A small ext4 file system of its own, which the test can freeze: every write to it, and every
// flush, then waits until it is thawed. A watchdog thaws it 30 s after each freeze whatever
// happens, and it is thawed and unmounted when the object goes.
class FreezableDisk {
 public:
  explicit FreezableDisk(const fs::path& dir) : at_(dir / "mnt") {
    const fs::path image = dir / "disk.img";
    fs::create_directories(at_);
    if (::getuid() != 0 || t::run_command("truncate -s 8M " + image.string() + " && mkfs.ext4 -q " + image.string() +
                                          " >/dev/null 2>&1 && mount -o loop " + image.string() + " " + at_.string() +
                                          " 2>/dev/null") != 0)
      return;
    mounted_ = true;
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      while (!done_) {
        if (!frozen_) {
          changed_.wait(lock, [&] { return done_ || frozen_; });
        } else if (!changed_.wait_until(lock, frozen_at_ + 30s, [&] { return done_ || !frozen_; })) {
          thaw_locked();
        }
      }
    });
  }
  ~FreezableDisk() {
    if (!mounted_) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    changed_.notify_all();
    watchdog_.join();
    thaw();
    ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const fs::path& at() const { return at_; }
  bool freeze() {
    std::lock_guard lock(mu_);
    if (!ioctl_on(FIFREEZE)) return false;
    frozen_ = true;
    frozen_at_ = std::chrono::steady_clock::now();
    changed_.notify_all();
    return true;
  }
  void thaw() {
    std::lock_guard lock(mu_);
    thaw_locked();
  }
  // Whether it is still frozen: a caller that waited on it returns only once the watchdog thawed it.
  bool frozen() {
    std::lock_guard lock(mu_);
    return frozen_;
  }

 private:
  void thaw_locked() {
    (void)ioctl_on(FITHAW);
    frozen_ = false;
    changed_.notify_all();
  }
  bool ioctl_on(unsigned long request) {
    const int fd = ::open(at_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool ok = fd >= 0 && ::ioctl(fd, request, 0) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }
  fs::path at_;
  bool mounted_ = false;
  std::mutex mu_;
  std::condition_variable changed_;
  bool done_ = false, frozen_ = false;
  std::chrono::steady_clock::time_point frozen_at_;
  std::thread watchdog_;
};

// Whether `f` returns while `disk` is still frozen, that is without waiting for it.
template <class F>
bool returns_while_frozen(FreezableDisk& disk, F&& f) {
  f();
  return disk.frozen();
}

// The disk stops answering (frozen): a meeting still starts, its files are still listed and its
// writer still stops at once; what waits is the writer thread, and the tracks are whole once the
// disk answers again.
TEST(MeetingTracksOnASlowDisk, TheCallersThreadNeverWaitsOnTheDisk) {
  t::TempDir dir;
  FreezableDisk disk(dir.path());
  if (!disk.mounted()) GTEST_SKIP() << "needs root, mkfs.ext4 and a loop device";
  const fs::path folder = disk.at() / "meeting-recordings";
  // Each look finds another 0.1 s.
  std::atomic<std::size_t> heard{0};
  const auto source = [&](std::size_t from, std::size_t, std::vector<float>& out, std::vector<TrackRevision>&) {
    const std::size_t now = heard += 1600;
    out.assign(now - from, 0.25f);
  };

  // Opening the files at the start.
  ASSERT_TRUE(disk.freeze());
  std::unique_ptr<MeetingTracks> opening;
  EXPECT_TRUE(returns_while_frozen(disk, [&] {
    opening = MeetingTracks::start(folder, std::chrono::system_clock::now(), "offline_single", {{"microphone", source}},
                                   10ms);
  }));
  EXPECT_TRUE(returns_while_frozen(disk, [&] { EXPECT_TRUE(opening->files().empty()); }));
  EXPECT_TRUE(returns_while_frozen(disk, [&] { opening->stop_writer(); }));
  disk.thaw();
  // What the capture hands over at the stop, whatever the writer took before.
  const std::vector<float> all(std::max<std::size_t>(heard.load(), 16000), 0.25f);
  const MeetingTracks::Tail recorded[] = {{0, all}};
  KeptRecording kept = opening->finish(recorded);
  ASSERT_EQ(kept.files().size(), 1u) << kept.failure();
  EXPECT_EQ(wav_samples(kept.files()[0]).size(), all.size());
  kept.discard();

  // Writing while it records.
  auto writing =
      MeetingTracks::start(folder, std::chrono::system_clock::now(), "offline_single", {{"microphone", source}}, 10ms);
  for (int i = 0; i < 3000 && (writing->files().empty() || fs::file_size(writing->files()[0]) <= 44); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(writing->files().empty());
  ASSERT_TRUE(disk.freeze());
  std::this_thread::sleep_for(200ms);  // the writer is held in its next write or flush by now
  EXPECT_TRUE(returns_while_frozen(disk, [&] {
    for (int i = 0; i < 50; ++i) EXPECT_EQ(writing->files().size(), 1u);
  }));
  EXPECT_TRUE(returns_while_frozen(disk, [&] { writing->stop_writer(); }));
  disk.thaw();
  std::vector<float> whole(heard.load(), 0.25f);
  const MeetingTracks::Tail whole_recorded[] = {{0, whole}};
  kept = writing->finish(whole_recorded);
  ASSERT_EQ(kept.files().size(), 1u) << kept.failure();
  EXPECT_EQ(wav_samples(kept.files()[0]).size(), whole.size());
  kept.discard();
}

// ---- Other processes on the same data root --------------------------------------------------
// The child's side runs in a process of its own: this test program started again with one test
// selected and its orders in the environment. Skipped when run as an ordinary test.

constexpr char kChildFolder[] = "CORVANE_TEST_MEETING_FOLDER";
constexpr char kChildHold[] = "CORVANE_TEST_MEETING_HOLD";
constexpr char kChildRoot[] = "CORVANE_TEST_MEETING_ROOT";
constexpr char kChildReady[] = "CORVANE_TEST_MEETING_READY";

void kill_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A child process, killed (as a crash would end it) by kill() or when the object goes.
struct Child {
  pid_t pid = -1;
  ~Child() { kill(); }
  void kill() { kill_child(std::exchange(pid, -1)); }
};

// Starts this test program running `test` alone with `env` added.
// The child's temporary folders go into `scratch`, a folder of the parent's: the child is killed
// and never removes its own.
pid_t start_child(const std::string& test, const fs::path& scratch, const std::vector<std::string>& env) {
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test};
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const fs::path tmp = scratch / "child-tmp";
  fs::create_directories(tmp);
  std::vector<std::string> all(env);
  all.push_back("TMPDIR=" + tmp.string());  // before the parent's own: the first one counts
  for (char** e = environ; *e; ++e) all.emplace_back(*e);
  for (std::string& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  EXPECT_EQ(::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool wait_for_file(const fs::path& file, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (fs::exists(file)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The child's word that it is ready, written whole under another name and renamed into place: the
// parent, which waits for the file to appear, never reads it half written.
void say_ready(const std::string& text) {
  const std::string ready = std::getenv(kChildReady);
  t::write_file(ready + ".part", text);
  fs::rename(ready + ".part", ready);
}

// The child: records a meeting into the folder (a second of 0.25) and, when told, holds a kept
// meeting as a transcription does, until it is killed.
TEST(MeetingRecordingsChild, RecordsAndTranscribesUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  if (!folder) GTEST_SKIP() << "the other process of a two-process test";
  HeldMeeting transcribing;
  if (const char* hold = std::getenv(kChildHold)) {
    ASSERT_EQ(hold_unfinished_recording(folder, hold, transcribing), HoldOutcome::held);
  }
  std::vector<MeetingTracks::Track> tracks;
  tracks.push_back(
      {"microphone", [](std::size_t from, std::size_t, std::vector<float>& out, std::vector<TrackRevision>&) {
         if (from < 16000) out.assign(16000 - from, 0.25f);
       }});
  auto live = MeetingTracks::start(folder, std::chrono::system_clock::now(), "offline_single", std::move(tracks));
  for (int i = 0; i < 3000 && (live->files().empty() || fs::file_size(live->files()[0]) < 44 + 32000); ++i)
    std::this_thread::sleep_for(10ms);
  say_ready(live->files().empty() ? "" : live->files()[0].string());
  std::this_thread::sleep_for(60s);
}

// Two sessions on one data root: what the other one records or transcribes is neither listed,
// transcribed nor deleted here, and once it is gone (killed: it held nothing on disk that could
// keep a lock) its files are offered as any left by a crash. So on a local disk, on a mount that
// answers locks as NFS does, and on one that refuses them, where the other session's tracks are
// written all the same, its owner note keeps them from this one, and what it left is offered
// marked as unsure.
TEST(MeetingRecordings, AnotherSessionsLiveAndTranscribingTracksAreLeftAlone) {
  std::string unmounted;
  for (const std::string where : {"local", "nfs", "refuse"}) {
    SCOPED_TRACE(where);
    t::TempDir dir;
    std::optional<testing_locks::LockFsMount> mount;
    HarnessOverrides place;
    if (where != "local") {
      mount.emplace(dir.path(), where.c_str());
      if (!mount->mounted()) {
        unmounted = mount->why();
        continue;
      }
      place.root = mount->at() / "root";
    }
    const bool unsure = where == "refuse";
    AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, std::nullopt,
                 meeting_recording_api(), place);
    h.launch();
    const fs::path folder = h.root / "meeting-recordings";
    const auto now = std::chrono::system_clock::now();
    std::string held_name, free_name;
    {
      const KeptRecording a = KeptRecording::keep(folder, now - 2h, speech(), std::nullopt);
      const KeptRecording b = KeptRecording::keep(folder, now - 1h, speech(), std::nullopt);
      held_name = meeting_of(a.files().at(0));
      free_name = meeting_of(b.files().at(0));
    }
    const fs::path ready = dir.path() / "child-ready";
    Child child{
        start_child("MeetingRecordingsChild.RecordsAndTranscribesUntilKilled", dir.path(),
                    {std::string(kChildFolder) + "=" + folder.string(), std::string(kChildHold) + "=" + held_name,
                     std::string(kChildReady) + "=" + ready.string()})};
    ASSERT_TRUE(wait_for_file(ready, 30s));
    // Ready once its track holds a second, written while it records.
    const fs::path live = t::read_file(ready);
    ASSERT_FALSE(live.empty());
    const std::string live_name = meeting_of(live);

    const auto listed = h.app->nativeUnfinishedRecordings();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, free_name);
    EXPECT_EQ(listed[0].unsure, unsure);
    for (const std::string& name : {held_name, live_name}) {
      const Status deleted = delete_recording(h, name);
      ASSERT_FALSE(deleted) << name;
      EXPECT_EQ(deleted.error().message, kRecordingInUse);
      EXPECT_EQ(refused_transcription(h, name), kRecordingInUse) << name;
    }
    EXPECT_TRUE(fs::exists(live));
    EXPECT_EQ(files_in(folder).size(), 3u);

    child.kill();
    std::vector<std::string> names;
    for (const UnfinishedRecording& r : h.app->nativeUnfinishedRecordings()) {
      names.push_back(r.name);
      EXPECT_EQ(r.unsure, unsure) << r.name;
    }
    EXPECT_EQ(names, (std::vector<std::string>{held_name, free_name, live_name}));
    EXPECT_TRUE(delete_recording(h, live_name));
    EXPECT_FALSE(fs::exists(live));
  }
  if (!unmounted.empty()) GTEST_SKIP() << "tried on the local disk only: " << unmounted;
}

// The child: a whole application whose core never answers the meeting; it says when the core was
// asked, and is killed then.
TEST(MeetingRecordingsChild, StopsAMeetingAndIsKilledWhileTheCoreWorks) {
  const char* root = std::getenv(kChildRoot);
  if (!root) GTEST_SKIP() << "the other process of a kill test";
  static const CoreApi stuck = [] {
    CoreApi a = CoreApi::real();
    a.process_meeting_pcm = [](void*, const float*, std::size_t, const float*, std::size_t, const char*,
                               const char*) -> char* {
      say_ready("stopped");
      for (;;) ::pause();
    };
    return a;
  }();
  t::TempDir bin;
  const fs::path helper = write_helper(bin);
  HarnessOverrides where;
  where.root = root;
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, helper, stuck,
               where);
  h.launch();
  ASSERT_FALSE(h.start_meeting("online_1v1"));
  h.speak(speech());
  const auto received = [&] {
    std::vector<float> got;
    h.app->sysTap().copy_received(0, got);
    return got.size();
  };
  for (int i = 0; i < 3000 && received() < 4000; ++i) std::this_thread::sleep_for(10ms);
  h.app->nativeStopMeeting([](NativeResult) {});
  std::this_thread::sleep_for(60s);
}

// Killed right after "停止并转写", while the core works: the next start offers the meeting whole,
// and transcribes it as the meeting it was.
TEST(MeetingRecordings, AKillRightAfterStopLeavesTheMeetingForTheNextStart) {
  t::TempDir shared;
  const fs::path root = shared.path() / "root";
  const fs::path ready = shared.path() / "child-ready";
  const auto started = std::chrono::system_clock::now();
  Child child{
      start_child("MeetingRecordingsChild.StopsAMeetingAndIsKilledWhileTheCoreWorks", shared.path(),
                  {std::string(kChildRoot) + "=" + root.string(), std::string(kChildReady) + "=" + ready.string()})};
  ASSERT_TRUE(wait_for_file(ready, 60s));
  child.kill();

  HarnessOverrides where;
  where.root = root;
  AppHarness h(json{}, std::nullopt, meeting_recording_api(), where);
  h.launch();
  const auto listed = h.app->nativeUnfinishedRecordings();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].tracks, (std::vector<std::string>{"microphone", "system-audio"}));
  EXPECT_DOUBLE_EQ(listed[0].seconds, static_cast<double>(speech().size()) / 16000) << "closed whole at the stop";
  json archive = transcribe_saved(h, listed[0].name);
  EXPECT_EQ(archive["source_kind"], "online_1v1");
  const std::string title = archive.value("title", "");
  EXPECT_TRUE(title == meeting_title(started) || title == meeting_title(started + 1min)) << title;
  EXPECT_TRUE(all_in(root / "meeting-recordings").empty());
}

// ---- Folders without second names nor rename flags ------------------------------------------

// On a FUSE mount without link() nor rename flags (as cloud and SMB storage answer), with locks
// and without: a meeting's tracks are written under their own names, so a stop keeps what was
// recorded there, whole, and a meeting killed while it records is there for the next listing with
// its samples; while it records, another session's listing leaves its tracks alone.
TEST(MeetingRecordings, OnAFolderWithoutSecondNamesTheTracksAreTheFilesWritten) {
  for (const char* kind : {"local,nolink", "refuse,nolink"}) {
    SCOPED_TRACE(kind);
    t::TempDir dir;
    testing_locks::LockFsMount mount(dir.path(), kind);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    const bool unsure = std::string_view(kind).starts_with("refuse");
    const fs::path folder = mount.at() / "meeting-recordings";

    // A stop: what the writer wrote while it recorded, then the rest from memory.
    std::vector<float> recorded(48000);
    for (std::size_t i = 0; i < recorded.size(); ++i) recorded[i] = static_cast<float>(i % 200) / 400.0f;
    auto tracks = MeetingTracks::start(
        folder, std::chrono::system_clock::now(), "offline_single",
        {{"microphone",
          [&](std::size_t from, std::size_t, std::vector<float>& out, std::vector<TrackRevision>&) {
            if (from < 16000) out.assign(recorded.begin() + from, recorded.begin() + 16000);
          }}},
        10ms);
    const std::vector<fs::path> written = wait_for_tracks(folder, {16000});
    ASSERT_EQ(written.size(), 1u);
    const MeetingTracks::Tail all[] = {{0, recorded}};
    KeptRecording kept = tracks->finish(all);
    ASSERT_EQ(kept.tracks().size(), 1u) << kept.failure();
    EXPECT_TRUE(kept.tracks()[0].whole);
    EXPECT_DOUBLE_EQ(kept.tracks()[0].seconds, 3.0);
    const std::vector<float> on_disk = wav_samples(kept.files()[0]);
    ASSERT_EQ(on_disk.size(), recorded.size()) << "the named file holds what was recorded";
    for (std::size_t i = 0; i < recorded.size(); ++i) ASSERT_NEAR(on_disk[i], recorded[i], 0.5 / 32768) << i;
    const std::string name = meeting_of(kept.files()[0]);
    std::vector<fs::path> expected = {folder / (name + "_meeting.json"), kept.files()[0]};
    if (unsure) expected.push_back(folder / (name + "_owner.json"));
    EXPECT_EQ(all_in(folder), expected) << "no temporary is left";
    kept.discard();
    EXPECT_TRUE(all_in(folder).empty());

    // A kill while it records.
    const fs::path ready = dir.path() / "child-ready";
    Child child{start_child(
        "MeetingRecordingsChild.RecordsAndTranscribesUntilKilled", dir.path(),
        {std::string(kChildFolder) + "=" + folder.string(), std::string(kChildReady) + "=" + ready.string()})};
    ASSERT_TRUE(wait_for_file(ready, 30s));
    const fs::path live = t::read_file(ready);
    ASSERT_FALSE(live.empty());
    EXPECT_TRUE(list_unfinished_recordings(folder).empty()) << "a live meeting is not offered";
    EXPECT_EQ(wav_samples(live), std::vector<float>(16000, 0.25f)) << "its second, left in place";
    child.kill();
    const auto listed = list_unfinished_recordings(folder);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, meeting_of(live));
    EXPECT_DOUBLE_EQ(listed[0].seconds, 1.0);
    EXPECT_EQ(listed[0].unsure, unsure);
    HeldMeeting held;
    ASSERT_EQ(hold_unfinished_recording(folder, listed[0].name, held), HoldOutcome::held);
    auto samples = held.read_track(0);
    ASSERT_TRUE(samples);
    EXPECT_EQ(*samples, std::vector<float>(16000, 0.25f));
    held.remove();
    EXPECT_TRUE(all_in(folder).empty());
  }
}

// What the writer has written and flushed leaves the capture's memory (it is released), and the
// stop's tail, from where the release left it, completes the file.
TEST(MeetingRecordings, TheWriterReleasesWhatItHasOnDisk) {
  t::TempDir dir;
  std::vector<float> recorded(40000);
  for (std::size_t i = 0; i < recorded.size(); ++i) recorded[i] = static_cast<float>(i % 100) / 200.0f;
  std::atomic<std::size_t> delivered{16000}, released{0};
  auto tracks =
      MeetingTracks::start(dir.path(), std::chrono::system_clock::now(), "offline_single",
                           {{"microphone",
                             [&](std::size_t from, std::size_t, std::vector<float>& out, std::vector<TrackRevision>&) {
                               EXPECT_GE(from, released.load()) << "nothing released is asked for again";
                               out.insert(out.end(), recorded.begin() + static_cast<std::ptrdiff_t>(from),
                                          recorded.begin() + static_cast<std::ptrdiff_t>(delivered.load()));
                             },
                             [&](std::size_t upto) {
                               EXPECT_GE(upto, released.load());
                               released = upto;
                             }}},
                           10ms);
  for (const std::size_t upto : {16000, 32000}) {
    delivered = upto;
    const std::vector<fs::path> files = wait_for_tracks(dir.path(), {upto});
    ASSERT_EQ(files.size(), 1u);
    for (int i = 0; i < 3000 && released.load() < upto; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(released.load(), upto) << "released once synced";
  }
  tracks->stop_writer();
  const MeetingTracks::Tail tail[] = {{32000, std::span<const float>(recorded).subspan(32000)}};
  KeptRecording kept = tracks->finish(tail);
  ASSERT_EQ(kept.files().size(), 1u) << kept.failure();
  EXPECT_TRUE(kept.tracks()[0].whole);
  const std::vector<float> on_disk = wav_samples(kept.files()[0]);
  ASSERT_EQ(on_disk.size(), recorded.size());
  for (std::size_t i = 0; i < recorded.size(); ++i) ASSERT_NEAR(on_disk[i], recorded[i], 0.5 / 32768) << i;
  auto read = kept.read("microphone");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, on_disk);
  EXPECT_FALSE(kept.read("system-audio"));
}

// A track whose name comes to show another file (removed and made again behind the writer's
// back) is not said to be kept: its failure says so, and the other file stays.
TEST(MeetingRecordings, ATrackWhoseNameNoLongerShowsItsFileIsNotKept) {
  t::TempDir dir;
  const std::vector<float> second(16000, 0.25f);
  auto tracks = MeetingTracks::start(
      dir.path(), std::chrono::system_clock::now(), "offline_single",
      {{"microphone", [](std::size_t, std::size_t, std::vector<float>&, std::vector<TrackRevision>&) {}}}, 10ms);
  std::vector<fs::path> files;
  for (int i = 0; i < 3000 && files.empty(); ++i) {
    files = tracks->files();
    if (files.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(files.size(), 1u);
  fs::remove(files[0]);
  t::write_file(files[0], "someone else's");
  const MeetingTracks::Tail all[] = {{0, second}};
  KeptRecording kept = tracks->finish(all);
  EXPECT_TRUE(kept.tracks().empty());
  EXPECT_NE(kept.failure().find("No such file"), std::string::npos) << kept.failure();
  EXPECT_EQ(t::read_file(files[0]), "someone else's");
}

// ---- Two hosts on a mount that refuses locks ------------------------------------------------

constexpr char kChildHost[] = "CORVANE_TEST_MEETING_HOST";
// Owner notes renewed every 100 ms and taken for dead 1.5 s after their last renewal: a session
// that let a note lapse is seen within the test's time.
constexpr OwnerNoteTiming kQuickNotes{1500ms, 100ms};

// The child, on another host (a host name of its own): holds a kept meeting as its transcription
// does, and a stopped meeting's tracks as they are held while the core works, until it is killed.
TEST(MeetingRecordingsChild, HoldsMeetingsOnAnotherHostUntilKilled) {
  const char* folder = std::getenv(kChildFolder);
  const char* host = std::getenv(kChildHost);
  if (!folder || !host) GTEST_SKIP() << "the other process of a two-host test";
  ASSERT_EQ(::unshare(CLONE_NEWUTS), 0) << std::strerror(errno);
  ASSERT_EQ(::sethostname(host, std::strlen(host)), 0) << std::strerror(errno);
  use_owner_note_timing(kQuickNotes);
  HeldMeeting transcribing;
  ASSERT_EQ(hold_unfinished_recording(folder, std::getenv(kChildHold), transcribing), HoldOutcome::held);
  ASSERT_TRUE(transcribing.files.owner.claimed());
  const std::vector<float> second(16000, 0.25f);
  std::vector<MeetingTracks::Track> wanted;
  wanted.push_back({"microphone", [](std::size_t, std::size_t, std::vector<float>&, std::vector<TrackRevision>&) {}});
  const MeetingTracks::Tail recorded[] = {{0, second}};
  const KeptRecording stopped =
      MeetingTracks::start(folder, std::chrono::system_clock::now(), "offline_single", std::move(wanted))
          ->finish(recorded);
  say_ready(stopped.files().empty() ? "" : stopped.files()[0].string());
  std::this_thread::sleep_for(60s);
}

// Two sessions under two host names on a mount that refuses locks: the meetings the other one
// transcribes or holds for its core stay its own for as long as it lives (here many times the
// time after which a note not renewed is taken for dead), whatever it does meanwhile; once it is
// gone they are offered, marked.
TEST(MeetingRecordings, AMeetingInUseOnAnotherHostIsNeverOfferedHere) {
  t::TempDir dir;
  testing_locks::LockFsMount mount(dir.path(), "refuse");
  if (!mount.mounted()) GTEST_SKIP() << mount.why();
  const OwnerNoteTiming before = use_owner_note_timing(kQuickNotes);
  const fs::path folder = mount.at() / "meeting-recordings";
  std::string transcribed;
  {
    const KeptRecording a = KeptRecording::keep(folder, std::chrono::system_clock::now() - 1h, speech(), std::nullopt);
    ASSERT_EQ(a.files().size(), 1u) << a.failure();
    transcribed = meeting_of(a.files()[0]);
  }
  const fs::path ready = dir.path() / "child-ready";
  Child child{
      start_child("MeetingRecordingsChild.HoldsMeetingsOnAnotherHostUntilKilled", dir.path(),
                  {std::string(kChildFolder) + "=" + folder.string(), std::string(kChildHold) + "=" + transcribed,
                   std::string(kChildHost) + "=corvane-other-host", std::string(kChildReady) + "=" + ready.string()})};
  ASSERT_TRUE(wait_for_file(ready, 30s));
  const fs::path stopped_track = t::read_file(ready);
  ASSERT_FALSE(stopped_track.empty());
  const std::string stopped = meeting_of(stopped_track);
  const fs::path notes[] = {folder / (transcribed + "_owner.json"), folder / (stopped + "_owner.json")};
  for (const fs::path& note : notes)
    ASSERT_EQ(json::parse(t::read_file(note)).value("host", ""), "corvane-other-host") << note;

  // Looked at over and over until each note has been renewed for three times the span after which
  // an unrenewed one counts as dead.
  const auto renewed_at = [](const fs::path& note) { return fs::last_write_time(note); };
  const auto first = renewed_at(notes[0]), first_stopped = renewed_at(notes[1]);
  const auto span = 3 * kQuickNotes.fresh;
  int looks = 0;
  for (const auto limit = std::chrono::steady_clock::now() + 60s;
       renewed_at(notes[0]) - first < span || renewed_at(notes[1]) - first_stopped < span; ++looks) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the other host's notes were not renewed";
    EXPECT_TRUE(list_unfinished_recordings(folder).empty()) << "look " << looks;
    HeldMeeting taken;
    EXPECT_EQ(hold_unfinished_recording(folder, transcribed, taken), HoldOutcome::in_use) << "look " << looks;
    EXPECT_EQ(hold_unfinished_recording(folder, stopped, taken), HoldOutcome::in_use) << "look " << looks;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(fs::exists(stopped_track));

  // Gone: once its notes lapse both meetings are offered, marked as ones nobody can vouch for.
  child.kill();
  std::vector<UnfinishedRecording> listed;
  for (const auto limit = std::chrono::steady_clock::now() + 30s;
       listed.size() < 2 && std::chrono::steady_clock::now() < limit;) {
    listed = list_unfinished_recordings(folder);
    if (listed.size() < 2) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, transcribed);
  EXPECT_EQ(listed[1].name, stopped);
  for (const UnfinishedRecording& r : listed) EXPECT_TRUE(r.unsure) << r.name;
  use_owner_note_timing(before);
}

// ---- Descriptors a filesystem no longer describes, lengths it caches ----------------------

// How often stale_when_unnamed refused.
std::atomic<int> stale_answers{0};

// As a high-level FUSE filesystem mounted with hard_remove answers: a descriptor opened by a name
// since removed (a track's temporary, once linked to its name) is no longer described, though it
// reads and writes.
int stale_when_unnamed(int fd, struct stat* st) {
  char target[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), target, sizeof target);
  if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).ends_with(" (deleted)")) {
    ++stale_answers;
    errno = ESTALE;
    return -1;
  }
  return system_fstat(fd, st);
}
// As a mount that keeps a file's attributes for long answers: the length its name had when made.
int old_length(int fd, struct stat* st) {
  if (system_fstat(fd, st) != 0) return -1;
  st->st_size = std::min<off_t>(st->st_size, 44);
  return 0;
}
int never_described(int, struct stat*) {
  errno = ESTALE;
  return -1;
}
const LockCalls kStaleWhenUnnamed{::flock, testing_locks::no_unnamed, ::link, system_rename_noreplace,
                                  stale_when_unnamed};
const LockCalls kOldLengths{::flock, testing_locks::no_unnamed, ::link, system_rename_noreplace, old_length};
const LockCalls kNeverDescribed{::flock, testing_locks::no_unnamed, ::link, system_rename_noreplace, never_described};

std::vector<float> ramp(std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i % 300) / 600.0f;
  return out;
}

void expect_samples(const std::vector<float>& got, const std::vector<float>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(got[i], want[i], 0.5 / 32768) << i;
}

// Where the writer's descriptor is no longer described once its temporary name is gone, the stop
// reads back all the writer synced (not an empty file, which said the track lost what it
// released), and the application saves the meeting.
TEST(MeetingRecordings, AStopSavesTheMeetingWhereTheWritersDescriptorIsNoLongerDescribed) {
  testing_locks::UsingCalls stale(kStaleWhenUnnamed);
  stale_answers = 0;
  t::TempDir dir;
  const std::vector<float> recorded = ramp(40000);
  auto tracks =
      MeetingTracks::start(dir.path(), std::chrono::system_clock::now(), "offline_single",
                           {{"microphone",
                             [&](std::size_t from, std::size_t, std::vector<float>& out, std::vector<TrackRevision>&) {
                               if (from < 16000) out.assign(recorded.begin() + from, recorded.begin() + 16000);
                             }}},
                           10ms);
  ASSERT_EQ(wait_for_tracks(dir.path(), {16000}).size(), 1u);
  const MeetingTracks::Tail all[] = {{0, recorded}};
  KeptRecording kept = tracks->finish(all);
  EXPECT_GT(stale_answers.load(), 0) << "the writer's descriptor was asked about and not described";
  ASSERT_EQ(kept.tracks().size(), 1u) << kept.failure();
  EXPECT_TRUE(kept.tracks()[0].whole);
  auto read = kept.read("microphone");
  ASSERT_TRUE(read && *read) << (read ? read->error().message : "no file");
  expect_samples(**read, recorded);
  kept.discard();

  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  const NativeResult result = record_meeting(h, "offline_single", speech(), false);
  ASSERT_TRUE(std::holds_alternative<json>(result)) << std::get<NativeFailure>(result).description;
  EXPECT_TRUE(all_in(h.root / "meeting-recordings").empty()) << "saved: nothing is kept";
}

// A track that cannot be looked at is an error, never an empty file: its read fails, and the
// listing leaves it alone. Only a header that counts nothing makes the listing remove a track, so
// an old length (a long attribute cache) never removes one that holds audio.
TEST(MeetingRecordings, ALengthThatCannotBeKnownNeverEmptiesATrack) {
  t::TempDir dir;
  const std::vector<float> second = ramp(16000);
  const fs::path whole =
      KeptRecording::keep(dir.path(), std::chrono::system_clock::now() - 1h, second, std::nullopt).files().at(0);
  fs::path empty;
  {
    auto file = TrackFile::create(dir.path(), "2026-03-05_14-30-00_microphone.wav");
    ASSERT_TRUE(file);
    empty = (*file)->path();
  }
  const int fd = ::open(whole.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    testing_locks::UsingCalls unknown(kNeverDescribed);
    const auto all = read_track_file(fd);
    ASSERT_FALSE(all);
    EXPECT_NE(all.error().message.find("os error 116"), std::string::npos) << all.error().message;
    EXPECT_FALSE(track_file_size(fd));
    auto counted = read_track_file(fd, second.size());
    ASSERT_TRUE(counted) << counted.error().message;
    expect_samples(*counted, second);
    const auto beyond = read_track_file(fd, second.size() + 1);
    EXPECT_FALSE(beyond) << "a file holding fewer samples than asked for is an error";
  }
  ::close(fd);

  struct Case {
    const char* what;
    const LockCalls* calls;
    std::vector<std::string> listed;
    bool empty_stays;
  } cases[] = {
      {"no length at all", &kNeverDescribed, {}, true},
      {"an old length", &kOldLengths, {meeting_of(whole)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_locks::UsingCalls calls(*c.calls);
    ::testing::internal::CaptureStderr();
    std::vector<std::string> listed;
    for (const UnfinishedRecording& r : list_unfinished_recordings(dir.path())) listed.push_back(r.name);
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(listed, c.listed);
    EXPECT_TRUE(fs::exists(whole)) << "a track whose header counts audio stays";
    EXPECT_EQ(fs::exists(empty), c.empty_stays);
  }
}

// On a real high-level FUSE mount with hard_remove, locks kept locally or as NFS does, with
// attributes asked anew and cached for 20 s as sshfs does: a meeting stopped normally is saved,
// and the listing right after tracks were kept removes none of them and reads them whole.
TEST(MeetingRecordings, OnAFuseMountWithHardRemoveAStopSavesTheMeeting) {
  t::TempDir bin;
  const fs::path helper = write_helper(bin);
  for (const char* kind : {"local", "nfs", "local,cache=20", "nfs,cache=20"}) {
    SCOPED_TRACE(kind);
    t::TempDir dir;
    testing_locks::LockFsMount mount(dir.path(), kind);
    if (!mount.mounted()) GTEST_SKIP() << mount.why();
    HarnessOverrides place;
    place.root = mount.at() / "root";
    AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, helper,
                 meeting_recording_api(), place);
    h.launch();
    const fs::path folder = h.root / "meeting-recordings";
    const NativeResult result = record_meeting(h, "online_1v1", speech(), true);
    ASSERT_TRUE(std::holds_alternative<json>(result)) << std::get<NativeFailure>(result).description;
    EXPECT_EQ(std::get<json>(result)["source_kind"], "online_1v1");
    {
      std::lock_guard lock(meeting_script().mu);
      EXPECT_EQ(meeting_script().calls.back().mic.size(), 4000 + speech().size()) << "the core hears it whole";
    }
    EXPECT_TRUE(all_in(folder).empty()) << "saved: nothing is kept";

    const auto now = std::chrono::system_clock::now();
    const std::vector<float> short_one = ramp(24000), long_one = ramp(48000);
    for (const auto& [ago, samples] : {std::pair{2h, &short_one}, std::pair{1h, &long_one}}) {
      const fs::path track = KeptRecording::keep(folder, now - ago, *samples, std::nullopt).files().at(0);
      // Opened by its name, which the cache may still know at the length it was made with.
      const int fd = ::open(track.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const auto size = track_file_size(fd);
      ::close(fd);
      ASSERT_TRUE(size) << size.error().message;
      EXPECT_EQ(size->samples, samples->size()) << track;
    }
    const auto listed = list_unfinished_recordings(folder);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_DOUBLE_EQ(listed[0].seconds, 1.5);
    EXPECT_DOUBLE_EQ(listed[1].seconds, 3.0);
    for (std::size_t i = 0; i < listed.size(); ++i) {
      HeldMeeting held;
      ASSERT_EQ(hold_unfinished_recording(folder, listed[i].name, held), HoldOutcome::held);
      auto samples = held.read_track(0);
      ASSERT_TRUE(samples) << samples.error().message;
      expect_samples(*samples, i == 0 ? short_one : long_one);
    }
  }
}

// ---- Kernels and sandboxes without statx -----------------------------------------------------

constexpr char kChildStatxRefusal[] = "CORVANE_TEST_STATX_REFUSAL";

// The child: under a seccomp filter that refuses statx with the errno named (as a sandbox whose
// filter predates statx does, or an old kernel's C library refusing the flag), meetings kept as a
// quit keeps them are listed, one transcribed and the other deleted.
TEST(MeetingRecordingsChild, ListsTranscribesAndDeletesWhereStatxIsRefused) {
  const char* refusal = std::getenv(kChildStatxRefusal);
  if (!refusal) GTEST_SKIP() << "the other process of a sandbox test";
  const int err = std::atoi(refusal);
  scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
  ASSERT_NE(filter, nullptr);
  ASSERT_EQ(seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1), 0);
  ASSERT_EQ(seccomp_rule_add(filter, SCMP_ACT_ERRNO(static_cast<uint32_t>(err)), SCMP_SYS(statx), 0), 0);
  ASSERT_EQ(seccomp_load(filter), 0);
  seccomp_release(filter);
  // The call itself: the C library stands in for a statx the kernel lacks (ENOSYS) where it can.
  struct statx probe {};
  ASSERT_NE(::syscall(SYS_statx, AT_FDCWD, ".", 0, STATX_BASIC_STATS, &probe), 0);
  ASSERT_EQ(errno, err) << "the filter refuses statx";

  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
  h.launch();
  const fs::path folder = h.root / "meeting-recordings";
  const auto now = std::chrono::system_clock::now();
  std::string transcribed, deleted;
  {
    const KeptRecording a = KeptRecording::keep(folder, now - 2h, speech(), std::nullopt);
    const KeptRecording b = KeptRecording::keep(folder, now - 1h, ramp(24000), std::nullopt);
    ASSERT_EQ(a.files().size(), 1u) << a.failure();
    ASSERT_EQ(b.files().size(), 1u) << b.failure();
    transcribed = meeting_of(a.files()[0]);
    deleted = meeting_of(b.files()[0]);
  }
  const auto listed = h.app->nativeUnfinishedRecordings();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].name, transcribed);
  EXPECT_DOUBLE_EQ(listed[0].seconds, static_cast<double>(speech().size()) / 16000);
  EXPECT_EQ(listed[1].name, deleted);
  EXPECT_DOUBLE_EQ(listed[1].seconds, 1.5);
  EXPECT_EQ(transcribe_saved(h, transcribed)["turns"].size(), 1u);
  EXPECT_TRUE(delete_recording(h, deleted));
  EXPECT_TRUE(h.app->nativeUnfinishedRecordings().empty());
  EXPECT_TRUE(all_in(folder).empty()) << "each meeting's files are gone";
}

// Where statx or its flag is refused (EINVAL: before Linux 4.11; EPERM, ENOSYS: a sandbox's
// filter), a kept meeting is still listed, transcribed and deleted: a child process runs under a
// real seccomp filter for each answer.
TEST(MeetingRecordings, KeptMeetingsAreOfferedWhereStatxIsRefused) {
  for (const int err : {EINVAL, EPERM, ENOSYS}) {
    SCOPED_TRACE(std::strerror(err));
    t::TempDir scratch;
    Child child{start_child("MeetingRecordingsChild.ListsTranscribesAndDeletesWhereStatxIsRefused", scratch.path(),
                            {std::string(kChildStatxRefusal) + "=" + std::to_string(err)})};
    int status = -1;
    // A hang limit only: the child ends on its own.
    for (const auto limit = std::chrono::steady_clock::now() + 120s;
         ::waitpid(child.pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < limit;)
      std::this_thread::sleep_for(10ms);
    if (WIFEXITED(status)) child.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed (status " << status << ")";
  }
}

}  // namespace
}  // namespace corvane::app
