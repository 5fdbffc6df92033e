/*
 * Tests the Silero voice-activity wrapper two ways. Against the real speech toolkit with generated
 * speech, it checks where segments fall and how reset and flush behave. Against the scripted
 * toolkit, the call log pins the exact sequence of calls the wrapper makes. Load failures are
 * checked message by message. The ScriptedVad fixture writes a model whose script first points the
 * log at calls.log, so every later call can be compared line by line.
 */
#include <gtest/gtest.h>

#include "corvane/asr/vad.h"
#include "corvane/testing/models.h"
#include "corvane/testing/support.h"

namespace corvane::asr {
namespace {

using testing::TempDir;

// Sample rate of the generated speech and of every sample position the wrapper reports.
constexpr size_t kRate = 16000;

TEST(RealVad, FindsSpeechWhereItIsAndNothingInSilence) {
  TempDir dir;
  const auto speech = testing::make_speech(dir, "the quick brown fox jumps over the lazy dog");
  // More than half a second of samples shows that espeak-ng and sox produced the fixture.
  ASSERT_GT(speech.size(), kRate / 2) << "espeak-ng and sox make the fixture";
  // Two seconds of silence on each side, so the speech should start near 2.0 s.
  const auto audio = testing::pad(speech, 2 * kRate, 2 * kRate);

  auto vad = load_silero_vad(testing::sherpa_library(), testing::silero_model());
  ASSERT_TRUE(vad) << vad.error().message;
  auto segments = vad_accept(*vad, audio.data(), audio.size());
  // Speech still buffered at the end of the input comes out only from vad_flush, so both lists are
  // joined before measuring.
  for (auto& s : vad_flush(*vad)) segments.push_back(std::move(s));
  ASSERT_FALSE(segments.empty());
  // Times are in seconds. The start is the first segment's start sample and the end is the last
  // segment's start plus its length, each divided by 16000. The start must fall between 1.9 and
  // 2.5 s, and the end between 1.0 s before and 0.4 s after the end of the speech.
  const double start = double(segments.front().start) / kRate;
  const double end = double(segments.back().start + segments.back().samples.size()) / kRate;
  EXPECT_GT(start, 1.9);
  EXPECT_LT(start, 2.5);
  EXPECT_LT(end, 2.0 + double(speech.size()) / kRate + 0.4);
  EXPECT_GT(end, 2.0 + double(speech.size()) / kRate - 1.0);

  // After the flush the detector was reset: pure silence gives nothing.
  const std::vector<float> silence(5 * kRate, 0.0f);
  EXPECT_TRUE(vad_accept(*vad, silence.data(), silence.size()).empty());
  EXPECT_TRUE(vad_flush(*vad).empty());
}

TEST(RealVad, ResetDiscardsBufferedSpeech) {
  TempDir dir;
  const auto speech = testing::pad(testing::make_speech(dir, "hello there"), kRate, 0);
  auto vad = load_silero_vad(testing::sherpa_library(), testing::silero_model());
  ASSERT_TRUE(vad) << vad.error().message;
  (void)vad_accept(*vad, speech.data(), speech.size());
  vad_reset(*vad);
  EXPECT_TRUE(vad_flush(*vad).empty());
}

TEST(VadLoad, ReportsEachFailureWithItsText) {
  TempDir dir;
  testing::write_file(dir / "empty.onnx", "");
  testing::write_file(dir / "garbage.onnx", std::string(4096, '\xff'));
  const std::string model = testing::read_file(testing::silero_model());
  testing::write_file(dir / "truncated.onnx", model.substr(0, model.size() / 2));
  struct Case {
    const char* name;
    std::string library, model, error;
  };
  // Each bad input must come back as an error with exactly this text. The folder and missing-file
  // cases are caught by the path check, which runs before any symbol is bound.
  const Case cases[] = {
      {"model path is a folder", testing::sherpa_library(), dir.str(), "invalid VAD model path: " + dir.str()},
      {"model path names nothing", testing::sherpa_library(), dir / "none.onnx",
       "invalid VAD model path: " + (dir / "none.onnx")},
      // ONNX Runtime would abort the process on these instead of failing the create call.
      {"empty model", testing::sherpa_library(), dir / "empty.onnx", "failed to create Silero VAD instance"},
      {"garbage model", testing::sherpa_library(), dir / "garbage.onnx", "failed to create Silero VAD instance"},
      {"truncated model", testing::sherpa_library(), dir / "truncated.onnx", "failed to create Silero VAD instance"},
      {"library path with a NUL byte", std::string("lib\0x.so", 8), testing::silero_model(),
       "failed to load sherpa-onnx C API library: library path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    auto vad = load_silero_vad(c.library, c.model);
    ASSERT_FALSE(vad) << c.name;
    EXPECT_EQ(vad.error().message, c.error) << c.name;
  }
  // Only the prefix and the file name are checked here; the rest of this message is not fixed.
  auto missing = load_silero_vad(dir / "libnone.so", testing::silero_model());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("failed to load sherpa-onnx C API library: "));
  EXPECT_NE(missing.error().message.find("libnone.so"), std::string::npos) << missing.error().message;
}

// The scripted toolkit shows the exact call sequence.
struct ScriptedVad : ::testing::Test {
  TempDir dir;
  std::string log = dir / "calls.log";
  Result<SileroVad> load(const std::string& script, const std::string& library = SCRIPTED_SHERPA) {
    // The log key comes first in the script, so even the create call is logged.
    testing::write_file(dir / "vad.onnx", testing::scripted_vad_model("log=" + log + "\n" + script));
    return load_silero_vad(library, dir / "vad.onnx");
  }
  std::vector<std::string> calls() { return testing::read_lines(log); }
};

TEST_F(ScriptedVad, ModelIsCheckedBeforeAnySymbol) {
  // The library without Flush would fail binding; the bad path must be reported first.
  auto vad = load_silero_vad(SCRIPTED_SHERPA_NO_FLUSH, dir / "absent.onnx");
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error().message, "invalid VAD model path: " + (dir / "absent.onnx"));
}

TEST_F(ScriptedVad, MissingFlushIsNamed) {
  auto vad = load("", SCRIPTED_SHERPA_NO_FLUSH);
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error().message, "missing required symbol `SherpaOnnxVoiceActivityDetectorFlush` in sherpa-onnx C API");
  // The empty log shows that binding failed before create was called.
  EXPECT_TRUE(calls().empty()) << "nothing was created";
}

TEST_F(ScriptedVad, OtherMajorVersionIsRefused) {
  auto vad = load("", SCRIPTED_SHERPA_V1);
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error().message,
            "failed to load sherpa-onnx C API library: unsupported sherpa-onnx version 1.13.4 (need 2.x)");
}

TEST_F(ScriptedVad, NullFromCreateIsReported) {
  auto vad = load("create=null\n");
  ASSERT_FALSE(vad);
  EXPECT_EQ(vad.error().message, "failed to create Silero VAD instance");
  // The wrapper asks for a 30-second buffer.
  EXPECT_EQ(calls(), (std::vector<std::string>{"create buffer=30"}));
}

TEST_F(ScriptedVad, FeedsWindowsOfAtMost512ThenDrains) {
  // Three segments are queued on the first accepted chunk: one with a negative start, one empty,
  // and one of three samples.
  auto vad = load("queue=-7:100\nqueue=40:0\nqueue=900:3\n");
  ASSERT_TRUE(vad) << vad.error().message;
  const std::vector<float> audio(1300, 0.0f);
  const auto segments = vad_accept(*vad, audio.data(), audio.size());
  ASSERT_EQ(segments.size(), 2u) << "the empty segment is dropped";
  EXPECT_EQ(segments[0].start, 0u) << "a negative start is clamped";
  EXPECT_EQ(segments[0].samples.size(), 100u);
  EXPECT_EQ(segments[1].start, 900u);
  EXPECT_EQ(segments[1].samples, (std::vector<float>{0.5f, 0.5f, 0.5f}));
  // The 1300 samples arrive as windows of 512 + 512 + 276. The queue is drained with three pops
  // only after all windows are fed; Empty and Front are not logged.
  EXPECT_EQ(calls(), (std::vector<std::string>{"create buffer=30", "accept 512", "accept 512", "accept 276", "pop",
                                               "pop", "pop"}));
  EXPECT_TRUE(vad_accept(*vad, nullptr, 0).empty()) << "an empty buffer only drains";
}

TEST_F(ScriptedVad, FlushDrainsThenResetsAndResetClears) {
  auto vad = load("flush_queue=16:4\n");
  ASSERT_TRUE(vad) << vad.error().message;
  const auto segments = vad_flush(*vad);
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].start, 16u);
  vad_reset(*vad);
  // vad_flush issues flush, pops the one queued segment and resets; vad_reset then issues clear
  // before reset.
  EXPECT_EQ(calls(), (std::vector<std::string>{"create buffer=30", "flush", "pop", "reset", "clear", "reset"}));
}

TEST_F(ScriptedVad, ReleaseDestroysOnceAndMovesKeepOneOwner) {
  auto vad = load("");
  ASSERT_TRUE(vad) << vad.error().message;
  SileroVad moved = std::move(*vad);
  vad->release();  // the moved-from detector holds nothing
  EXPECT_TRUE(moved.loaded());
  moved.release();
  moved.release();
  EXPECT_FALSE(moved.loaded());
  // Releasing the moved-from detector logs nothing, and the second release on moved does not
  // destroy it again, so the log holds one destroy.
  EXPECT_EQ(calls(), (std::vector<std::string>{"create buffer=30", "destroy"}));
}

}  // namespace
}  // namespace corvane::asr
