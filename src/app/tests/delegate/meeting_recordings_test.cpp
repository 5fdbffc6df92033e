// A meeting's audio survives a failing core: its tracks wait on disk as WAV files until the
// meeting is saved, and a failure says where they are.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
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

}  // namespace
}  // namespace corvane::app
