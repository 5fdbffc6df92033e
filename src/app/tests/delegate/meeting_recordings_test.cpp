// A meeting's audio survives a failing core: its tracks wait on disk as WAV files until the
// meeting is saved, and a failure says where they are.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <thread>

#include "app_harness.h"
#include "corvane/app/meeting_recordings.h"

namespace corvane::app {
namespace {

using namespace testing_app;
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

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// A tap helper that plays back a quarter second of 0.5, then waits to be stopped.
fs::path write_helper(const t::TempDir& bin) {
  const fs::path helper = bin.path() / "corvane-audio-tap";
  t::write_file(helper, "#!/bin/sh\nhead -c 8000 /dev/zero | tr '\\000' '\\100'\nexec sleep 30\n");
  ::chmod(helper.c_str(), 0755);
  return helper;
}

// One meeting: the microphone hears `mic`, the helper (when there is one) its quarter second.
NativeResult record_meeting(AppHarness& h, const std::string& mode, const std::vector<float>& mic, bool with_helper) {
  EXPECT_FALSE(h.start_meeting(mode)) << mode;
  h.speak(mic);
  for (int i = 0; with_helper && i < 500 && h.app->sysTap().received_samples() < 4000; ++i)
    std::this_thread::sleep_for(10ms);
  std::optional<NativeResult> done;
  h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
  h.settle();
  EXPECT_TRUE(done) << mode;
  return done ? std::move(*done) : NativeResult{NativeFailure{"no completion"}};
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
    if (!c.fails) {
      ASSERT_TRUE(std::holds_alternative<json>(result)) << c.what << std::get<NativeFailure>(result).description;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<NativeFailure>(result)) << c.what;
    const std::string& text = std::get<NativeFailure>(result).description;
    // The core's whole answer first, then every kept file's path on a line of its own.
    const json answer = json::parse(text.substr(0, text.find('\n')), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << text;
    EXPECT_EQ(answer["ok"], false) << text;
    std::string expected_tail = kKeptLine;
    for (const fs::path& f : kept) expected_tail += "\n" + f.string();
    EXPECT_TRUE(text.ends_with(expected_tail)) << text;
    EXPECT_EQ(t::file_mode(folder), 0700u);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_TRUE(kept[i].filename().string().ends_with(c.tracks[i])) << kept[i];
      EXPECT_EQ(t::file_mode(kept[i]), 0600u) << kept[i];
    }
    // The tracks as recorded: the microphone's speech, the helper's quarter second of 0.5.
    const std::vector<float> mic = wav_samples(kept[0]);
    ASSERT_EQ(mic.size(), speech().size()) << c.what;
    for (std::size_t i = 0; i < mic.size(); ++i) {
      ASSERT_NEAR(mic[i], speech()[i], 0.5 / 32768) << i;
    }
    if (kept.size() > 1) {
      EXPECT_EQ(wav_samples(kept[1]), std::vector<float>(4000, 16448 / 32768.0f));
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

// A full disk costs the kept copy, never the meeting: a saved meeting is saved, a failed one
// says its recording could not be kept, and no half-written file stays.
TEST(MeetingRecordings, AFullDiskStillRunsTheMeeting) {
  // 64 KiB hold two seconds of 16 kHz audio; the speech is longer.
  ASSERT_GT(speech().size() * 2, 64u * 1024);
  for (const bool fails : {false, true}) {
    AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}});
    h.launch();
    const fs::path folder = h.root / "meeting-recordings";
    fs::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    struct Unmount {
      fs::path at;
      ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{folder};
    if (fails) remove_recogniser_models(h);

    const NativeResult result = record_meeting(h, "offline_single", speech(), false);
    EXPECT_TRUE(files_in(folder).empty()) << fails;
    if (!fails) {
      ASSERT_TRUE(std::holds_alternative<json>(result)) << std::get<NativeFailure>(result).description;
      EXPECT_EQ(std::get<json>(result)["turns"].size(), 1u);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<NativeFailure>(result));
    const std::string& text = std::get<NativeFailure>(result).description;
    EXPECT_EQ(text.find(kKeptLine), std::string::npos) << text;
    EXPECT_NE(text.find("\n会议录音未能保留：No space left on device"), std::string::npos) << text;
  }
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

// While a meeting records, each track is on disk as a valid WAV file holding what was recorded
// (the microphone's speech, the helper's quarter second), not yet offered as unfinished; a
// saved meeting removes them.
TEST(MeetingRecordings, AMeetingIsOnDiskWhileItRecords) {
  t::TempDir bin;
  const fs::path helper = write_helper(bin);
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, helper);
  h.launch();
  ASSERT_FALSE(h.start_meeting("online_1v1"));
  h.speak(speech());
  const fs::path folder = h.root / "meeting-recordings";
  const std::vector<fs::path> files = wait_for_tracks(folder, {speech().size(), 4000});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(h.app->isRecordingMeeting());
  EXPECT_TRUE(files[0].filename().string().ends_with("_microphone.wav")) << files[0];
  EXPECT_EQ(t::file_mode(files[0]), 0600u);
  const std::vector<float> mic = wav_samples(files[0]);
  ASSERT_EQ(mic.size(), speech().size());
  for (std::size_t i = 0; i < mic.size(); ++i) ASSERT_NEAR(mic[i], speech()[i], 0.5 / 32768) << i;
  EXPECT_EQ(wav_samples(files[1]), std::vector<float>(4000, 16448 / 32768.0f));
  EXPECT_TRUE(h.app->nativeUnfinishedRecordings().empty()) << "the recording meeting's own tracks are not offered";
  EXPECT_FALSE(h.app->nativeDeleteRecording(files[0].filename().string()));
  EXPECT_TRUE(fs::exists(files[0]));

  std::optional<NativeResult> done;
  h.app->nativeStopMeeting([&](NativeResult r) { done = std::move(r); });
  h.settle();
  ASSERT_TRUE(done && std::holds_alternative<json>(*done));
  EXPECT_TRUE(files_in(folder).empty());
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
  EXPECT_FALSE(h.app->nativeDeleteRecording(files[0].filename().string()));
  h.settle();
  ASSERT_TRUE(done && std::holds_alternative<NativeFailure>(*done));
  const std::vector<UnfinishedRecording> listed = h.app->nativeUnfinishedRecordings();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, files[0].filename().string());
}

// A quit while a meeting records (the menu, a termination signal or the display gone all come
// here) stops it and closes its tracks whole, says where they are, and the next start offers
// them: one transcribed as an imported file (its file then goes), one deleted.
TEST(MeetingRecordings, AQuitDuringAMeetingKeepsItsTracksForTheNextStart) {
  t::TempDir bin;
  const fs::path helper = write_helper(bin);
  AppHarness h(json{{"onboarding_completed", true}, {"dialogue_recording_consent_accepted", true}}, helper);
  h.launch();
  const auto started = std::chrono::system_clock::now();
  ASSERT_FALSE(h.start_meeting("online_group"));
  h.speak(speech());
  for (int i = 0; i < 500 && h.app->sysTap().received_samples() < 4000; ++i) std::this_thread::sleep_for(10ms);
  ::testing::internal::CaptureStderr();
  h.app->quitApp();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.shell.quits, 1);
  EXPECT_FALSE(h.app->isRecordingMeeting());

  const fs::path folder = h.root / "meeting-recordings";
  const std::vector<fs::path> files = files_in(folder);
  ASSERT_EQ(files.size(), 2u);
  // Written whole at the quit, whatever the writer had synced before.
  EXPECT_EQ(wav_samples(files[0]).size(), speech().size());
  EXPECT_EQ(wav_samples(files[1]).size(), 4000u);
  for (const fs::path& f : files) EXPECT_NE(said.find(f.string() + "\n"), std::string::npos) << said;

  const std::vector<UnfinishedRecording> listed = h.app->nativeUnfinishedRecordings();
  ASSERT_EQ(listed.size(), 2u);
  const std::time_t secs = std::chrono::system_clock::to_time_t(started);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d ", &tm);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(listed[i].name, files[i].filename().string());
    EXPECT_TRUE(listed[i].started.starts_with(day)) << listed[i].started;
    EXPECT_EQ(listed[i].started.size(), 19u) << listed[i].started;
  }
  EXPECT_EQ(listed[0].track, "microphone");
  EXPECT_EQ(listed[1].track, "system-audio");
  EXPECT_DOUBLE_EQ(listed[0].seconds, static_cast<double>(speech().size()) / 16000);
  EXPECT_DOUBLE_EQ(listed[1].seconds, 0.25);

  // The import road: the file is decoded (here scripted with its own samples) and transcribed.
  h.decoder.script(files[0], wav_samples(files[0]));
  std::optional<NativeResult> transcribed;
  h.app->nativeTranscribeRecording(listed[0].name, [&](NativeResult r) { transcribed = std::move(r); });
  h.settle();
  ASSERT_TRUE(transcribed && std::holds_alternative<json>(*transcribed))
      << (transcribed ? std::get<NativeFailure>(*transcribed).description : "no completion");
  EXPECT_EQ(std::get<json>(*transcribed)["source_kind"], "imported_file");
  EXPECT_EQ(std::get<json>(*transcribed)["title"], files[0].stem().string());
  EXPECT_FALSE(fs::exists(files[0])) << "a transcribed track is saved as a dialogue";

  EXPECT_TRUE(h.app->nativeDeleteRecording(listed[1].name));
  EXPECT_TRUE(files_in(folder).empty());
  EXPECT_TRUE(h.app->nativeUnfinishedRecordings().empty());

  // Names that are not a listed track's are refused, whatever is there.
  t::write_file(folder / "notes.txt", "x");
  for (const std::string& name : std::vector<std::string>{listed[1].name, "notes.txt", "../root/config.json", ""}) {
    const Status deleted = h.app->nativeDeleteRecording(name);
    ASSERT_FALSE(deleted) << name;
    EXPECT_EQ(deleted.error().message, kRecordingNotFound);
    std::optional<NativeResult> refused;
    h.app->nativeTranscribeRecording(name, [&](NativeResult r) { refused = std::move(r); });
    ASSERT_TRUE(refused && std::holds_alternative<NativeFailure>(*refused)) << name;
  }
  EXPECT_TRUE(fs::exists(h.root / "config.json"));
}

// A track of a process that died is listed by the audio it really holds: the header counts
// what was synced, data written after the last sync is not counted, and a file cut inside its
// data (a power cut after the header reached the disk) counts what is there.
TEST(MeetingRecordings, ATrackLeftByADeadProcessIsListedByWhatItHolds) {
  struct Case {
    const char* what;
    std::size_t synced, unsynced;
    std::size_t cut_bytes;  // removed from the end of the file
    double seconds;
  } cases[] = {
      {"synced to its end", 16000, 0, 0, 1.0},
      {"written after its last sync", 8000, 8000, 0, 0.5},
      {"cut inside its data", 16000, 0, 8000, 0.75},
      {"nothing but its header", 0, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    t::TempDir dir;
    auto file = TrackFile::create(dir.path(), "2026-03-05_14-30-00", "microphone");
    ASSERT_TRUE(file) << c.what;
    ASSERT_TRUE((*file)->append(std::vector<float>(c.synced, 0.25f)));
    ASSERT_TRUE((*file)->sync());
    ASSERT_TRUE((*file)->append(std::vector<float>(c.unsynced, 0.25f)));
    const fs::path path = (*file)->path();
    file->reset();  // the process ends without another sync
    fs::resize_file(path, fs::file_size(path) - c.cut_bytes);
    const auto listed = list_unfinished_recordings(dir.path());
    ASSERT_EQ(listed.size(), 1u) << c.what;
    EXPECT_EQ(listed[0].name, "2026-03-05_14-30-00_microphone.wav");
    EXPECT_EQ(listed[0].started, "2026-03-05 14:30:00");
    EXPECT_DOUBLE_EQ(listed[0].seconds, c.seconds) << c.what;
  }
}

}  // namespace
}  // namespace corvane::app
