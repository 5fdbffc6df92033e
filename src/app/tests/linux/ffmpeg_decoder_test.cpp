/*
 * Tests the FFmpeg-backed import decoder against speech made once per suite. The fixture writes
 * that speech as raw 32-bit floats, and make() turns it, or a lavfi source, into each test file by
 * running the ffmpeg command line. decode() then runs a fresh decoder through
 * AudioFileDecoder::decode_to_16k_mono. The tests compare the result with the speech by length,
 * correlation and RMS level, check the error kind for broken or odd inputs, and check progress
 * reports and the import extension list.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include "corvane/app/audio_file_decoder.h"
#include "corvane/app/linux/ffmpeg_media_decoder.h"
#include "corvane/app/meeting/meeting_recordings.h"
#include "corvane/testing/support.h"
#include "garbled_media.h"

namespace corvane::app {
namespace {
namespace fs = std::filesystem;
using testing::shell_quote;

// Test media made once by the ffmpeg command line from espeak-ng speech.
class FfmpegDecoder : public ::testing::Test {
 protected:
  // Heap-allocated in SetUpTestSuite and deleted in TearDownTestSuite, so every file made by one
  // test stays on disk for the later tests of the suite.
  static inline testing::TempDir* dir = nullptr;
  // The reference samples; make() feeds them to ffmpeg as 16 kHz mono, the same shape decode()
  // must return.
  static inline std::vector<float> speech;

  static void SetUpTestSuite() {
    dir = new testing::TempDir("corvane-decode");
    speech = testing::make_speech(*dir, "The quick brown fox jumps over the lazy dog, twice in a row.");
    ASSERT_FALSE(speech.empty());
    // The floats are copied byte for byte into a string, so speech.f32 is the raw f32le input that
    // make() names.
    std::string bytes(speech.size() * sizeof(float), '\0');
    std::memcpy(bytes.data(), speech.data(), bytes.size());
    testing::write_file(path("speech.f32"), bytes);
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string path(const std::string& name) { return *dir / name; }
  // Runs ffmpeg with the speech as input 0 (unless `from_speech` is false) and answers the output path.
  static std::string make(const std::string& name, const std::string& options, bool from_speech = true) {
    const std::string out = path(name);
    // Files are made once per name: a later call with the same name returns the existing file and
    // ignores its options, so callers must pass the same options for a shared name such as
    // speech.m4a.
    if (fs::exists(out)) return out;
    // With from_speech false, `options` must bring its own input, for example a lavfi source.
    const std::string input = from_speech ? "-f f32le -ar 16000 -ac 1 -i " + shell_quote(path("speech.f32")) + " " : "";
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + input + options + " " + shell_quote(out);
    // EXPECT rather than ASSERT, since ASSERT cannot return a value; a failed command still
    // returns the path, and the decode of it then fails.
    EXPECT_EQ(testing::run_command(cmd), 0) << cmd;
    return out;
  }
  static Result<std::vector<float>, AudioDecodeError> decode(const std::string& file,
                                                             const platform::DecodeProgress& progress = {}) {
    // A new decoder per call, so no state carries from one case to the next.
    auto decoder = linux_desktop::make_ffmpeg_media_decoder();
    return AudioFileDecoder::decode_to_16k_mono(*decoder, file, progress);
  }
};

TEST_F(FfmpegDecoder, EveryImportFormatDecodesToTheSpeechAt16kHzMono) {
  struct Case {
    const char* file;
    std::string options;
    std::size_t length_slack;  // samples the codec may add or trim (encoder priming, frame padding)
    double correlation;
    double level_slack;  // lossy codecs drop some of the speech's energy
  } cases[] = {
      {"speech.wav", "-c:a pcm_s16le", 0, 0.999, 0.01},
      {"speech-44k-stereo.wav", "-af 'pan=stereo|c0=c0|c1=c0' -ar 44100 -c:a pcm_s16le", 16, 0.995, 0.01},
      {"speech.flac", "", 0, 0.999, 0.01},
      {"speech.aiff", "", 0, 0.999, 0.01},
      {"speech.m4a", "-c:a aac -b:a 96k", 1200, 0.95, 0.1},
      {"speech.mp3", "-c:a libmp3lame -b:a 64k", 1800, 0.95, 0.1},
      {"speech.mp4", "-f lavfi -i testsrc=size=160x120:rate=10 -map 1:v -map 0:a -shortest -c:v libx264 -c:a aac", 1200,
       0.95, 0.1},
      {"speech.mkv", "-f lavfi -i sine=frequency=1000:duration=5 -map 0:a -map 1:a -c:a flac", 0, 0.999, 0.01},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // speech.mkv is left out of the import list, yet it must still decode. Its speech is mapped
    // first and a 1 kHz sine second, so the correlation check shows that the first audio stream
    // was taken.
    EXPECT_TRUE(c.file == std::string("speech.mkv") || AudioFileDecoder::is_supported(c.file));
    auto decoded = decode(make(c.file, c.options));
    ASSERT_TRUE(decoded) << decoded.error().message;
    const auto& samples = *decoded;
    // The +2 covers resampling edges. For speech.wav, with slack 0, the decoded length may differ
    // from the speech by at most 2 samples.
    EXPECT_LE(std::abs(static_cast<long>(samples.size()) - static_cast<long>(speech.size())),
              static_cast<long>(c.length_slack) + 2);
    EXPECT_GE(testing::best_correlation(samples, speech, 1200), c.correlation) << "the first audio stream, unchanged";
    // For the 44.1 kHz stereo case both channels carry c0, so averaging keeps the ratio at 1.0
    // while summing would make it about 2.
    EXPECT_NEAR(testing::rms(samples) / testing::rms(speech), 1.0, c.level_slack) << "mixdown keeps the level";
  }
}

// What a failed meeting leaves on disk is something the import can transcribe later.
TEST_F(FfmpegDecoder, AKeptMeetingRecordingImportsAsItsSamples) {
  const fs::path folder = path("kept");
  // No file is expected to be missing. Each sample must come back within 0.5/32768, half of one
  // 16-bit step.
  KeptRecording kept = KeptRecording::keep(folder, std::chrono::system_clock::now(), speech, std::nullopt);
  ASSERT_EQ(kept.files().size(), 1u) << kept.failure();
  auto decoded = decode(kept.files()[0]);
  ASSERT_TRUE(decoded.ok()) << decoded.error().message;
  ASSERT_EQ(decoded->size(), speech.size());
  for (std::size_t i = 0; i < speech.size(); ++i) {
    ASSERT_NEAR((*decoded)[i], speech[i], 0.5 / 32768) << i;
  }
}

TEST_F(FfmpegDecoder, StereoIsAveragedNotSummed) {
  // Left only at 0.5: an average gives 0.25; FFmpeg's default downmix would give 0.35.
  auto decoded =
      decode(make("left-only.wav", "-f lavfi -i 'aevalsrc=0.5*sin(2*PI*440*t)|0:s=44100:d=1' -c:a pcm_f32le", false));
  ASSERT_TRUE(decoded);
  // d=1 at 44100 Hz is one second, which at 16 kHz is 16000 samples, give or take 20.
  EXPECT_NEAR(static_cast<double>(decoded->size()), 16000.0, 20.0);
  float peak = 0;
  for (float s : *decoded) peak = std::max(peak, std::abs(s));
  // Only the left channel carries the 0.5 tone and the right is 0, so averaging gives (0.5 + 0) /
  // 2 = 0.25.
  EXPECT_NEAR(peak, 0.25f, 0.01f);
}

TEST_F(FfmpegDecoder, BadInputGetsItsErrorNeverACrashOrAHang) {
  const std::string m4a = make("speech.m4a", "-c:a aac -b:a 96k");
  const std::string faststart = make("faststart.m4a", "-c:a aac -b:a 96k -movflags +faststart");
  // Keeps the first half of the file's bytes.
  auto cut = [&](const std::string& from, const std::string& name) {
    std::string bytes = testing::read_file(from);
    testing::write_file(path(name), bytes.substr(0, bytes.size() / 2));
    return path(name);
  };
  testing::write_file(path("notes.mp3"), "These are meeting notes, not audio.\n");
  testing::write_file(path("empty.wav"), "");
  fs::create_directories(path("folder.wav"));
  ::mkfifo(path("pipe.wav").c_str(), 0600);
  // The relative target "loop.wav" resolves to the link itself.
  fs::create_symlink("loop.wav", path("loop.wav"));  // every look at it fails with ELOOP
  const auto unreadable = AudioDecodeError::unreadable_asset();
  // A plain m4a keeps its index at the end, so cutting it in half leaves it unreadable. The
  // faststart copy has its index first, so its first half still decodes.
  struct Case {
    const char* name;
    std::string file;
    std::optional<AudioDecodeError> error;  // nothing: decodes, possibly partly
  } cases[] = {
      {"video without audio",
       make("silent.mp4", "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v libx264", false),
       AudioDecodeError::no_audio_track()},
      {"m4a cut in half, index at the end", cut(m4a, "cut.m4a"), unreadable},
      {"text renamed .mp3", path("notes.mp3"), unreadable},
      {"empty file", path("empty.wav"), unreadable},
      {"a folder", path("folder.wav"), unreadable},
      {"a pipe nobody writes", path("pipe.wav"), unreadable},
      {"missing file", path("missing.wav"), unreadable},
      {"a link to itself", path("loop.wav"), unreadable},
      {"m4a cut in half, index first", cut(faststart, "cut-faststart.m4a"), std::nullopt},
      {"mp3 cut short", cut(make("speech.mp3", "-c:a libmp3lame -b:a 64k"), "cut.mp3"), std::nullopt},
      {"wav cut short", cut(make("speech.wav", "-c:a pcm_s16le"), "cut.wav"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.file);
    if (c.error) {
      ASSERT_FALSE(decoded) << c.name;
      EXPECT_EQ(decoded.error(), *c.error) << c.name << ": " << decoded.error().message;
    } else {
      ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
      // A file cut in half should give about half the speech; anything between a quarter and three
      // quarters passes.
      EXPECT_GT(decoded->size(), speech.size() / 4) << c.name << ": the part before the cut is kept";
      EXPECT_LT(decoded->size(), speech.size() * 3 / 4) << c.name;
    }
  }
}

// An import whose audio never decodes is a failed read, so nothing empty is saved; damaged
// frames inside real audio are skipped and the rest is kept.
TEST_F(FfmpegDecoder, AudioThatNeverDecodesIsAFailedReadWhileDamagedFramesAreSkipped) {
  const std::string m4a = make("speech.m4a", "-c:a aac -b:a 96k");
  const std::string mp3 = make("speech.mp3", "-c:a libmp3lame -b:a 64k");
  const std::string flac = make("speech.flac", "");
  // `every` picks the packet indexes to garble: 1 garbles all of them, and 4 garbles packets 0, 4,
  // 8 and so on.
  const auto garbled = [&](const std::string& from, const std::string& name, int every) {
    EXPECT_TRUE(testing_desktop::remux_garbled(from, path(name), [every](int n) { return n % every == 0; })) << name;
    return path(name);
  };
  // The header up to and with the data chunk's own, and not one sample.
  const std::string wav = testing::read_file(make("speech.wav", "-c:a pcm_s16le"));
  // The offset of the "data" tag plus its 4 bytes and the 4-byte size field is where the first
  // sample would start.
  testing::write_file(path("header-only.wav"), wav.substr(0, wav.find("data") + 8));
  using Kind = AudioDecodeErrorKind;
  struct Case {
    const char* name;
    std::string file;
    std::optional<Kind> error;  // nothing: kept
  } cases[] = {
      {"m4a, every packet noise", garbled(m4a, "noise.m4a", 1), Kind::ReaderFailed},
      {"flac, every packet noise", garbled(flac, "noise.flac", 1), Kind::ReaderFailed},
      {"wav cut right after its header", path("header-only.wav"), Kind::ReaderFailed},
      // Without one whole frame the file is not even taken for mp3.
      {"mp3, every packet noise", garbled(mp3, "noise.mp3", 1), Kind::UnreadableAsset},
      {"m4a, one packet in four noise", garbled(m4a, "damaged.m4a", 4), std::nullopt},
      {"mp3, one packet in four noise", garbled(mp3, "damaged.mp3", 4), std::nullopt},
      {"flac, one packet in four noise", garbled(flac, "damaged.flac", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    auto decoded = decode(c.file);
    if (c.error) {
      // The size is printed only when the decode succeeded against expectation.
      ASSERT_FALSE(decoded) << c.name << ": " << decoded->size() << " samples";
      EXPECT_EQ(decoded.error().kind, *c.error) << c.name << ": " << decoded.error().message;
      // A reader failure must explain itself in a non-empty message.
      if (*c.error == Kind::ReaderFailed) {
        EXPECT_FALSE(decoded.error().message.empty()) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(decoded) << c.name << ": " << decoded.error().message;
    // mp3 loses the frames around each damaged one while it finds its way back.
    EXPECT_GT(decoded->size(), speech.size() / 3) << c.name << ": the undamaged frames are kept";
    // A third of the reference RMS tells real audio apart from output that is silent or nearly so.
    EXPECT_GT(testing::rms(*decoded), testing::rms(speech) / 3) << c.name << ": and they are sound, not silence";
  }
}

TEST_F(FfmpegDecoder, LongFilesReportProgressUpToTheEnd) {
  // 120 seconds at 16 kHz is 1,920,000 samples, and 4000 samples of slack are allowed for AAC
  // padding.
  const std::string file = make("long.m4a", "-f lavfi -i sine=frequency=300:duration=120 -c:a aac -b:a 64k", false);
  std::vector<double> seen;
  auto decoded = decode(file, [&](double f) { seen.push_back(f); });
  ASSERT_TRUE(decoded);
  EXPECT_NEAR(static_cast<double>(decoded->size()), 120 * 16000.0, 4000.0);
  // Between 20 and 200 reports, in non-decreasing order, the first above 0 and the last exactly
  // 1.0.
  ASSERT_GE(seen.size(), 20u);
  EXPECT_LE(seen.size(), 200u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_GT(seen.front(), 0.0);
  EXPECT_EQ(seen.back(), 1.0);
}

TEST(AudioFileDecoderExtensions, TheImportListInOrderAndCaseInsensitive) {
  // The order of the list is checked as well as its members.
  EXPECT_EQ(std::vector<std::string_view>(AudioFileDecoder::supported_extensions.begin(),
                                          AudioFileDecoder::supported_extensions.end()),
            (std::vector<std::string_view>{"wav", "m4a", "mp3", "mp4", "mov", "aac", "flac", "caf", "aiff", "aif"}));
  for (const char* yes : {"a.WAV", "/x/y.Mp3", "talk.aif", "v.mov"})
    EXPECT_TRUE(AudioFileDecoder::is_supported(yes)) << yes;
  // A match needs a dot followed by a listed extension, in any letter case. "wav" has no dot, "a."
  // has an empty extension, ".mp3x" is not in the list, and mkv is not offered for import.
  for (const char* no : {"a.txt", "wav", "a.", "a.mkv", ".mp3x"})
    EXPECT_FALSE(AudioFileDecoder::is_supported(no)) << no;
}

}  // namespace
}  // namespace corvane::app
