/*
 * Runs the full diarization engine through a sherpa-onnx library with small test models and checks
 * its results, its early exits and its error texts, then tests merge_adjacent_segments and
 * embedding_window directly. Audio is built from sine tones at 16 kHz, where a low and a high tone
 * act as two voices. The run helper fixes every argument except the audio, the model paths and the
 * library path, so each test changes only what it checks.
 */
#include "corvane/diarization/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "corvane/testing/support.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using corvane::testing::TempDir;
using corvane::testing::write_file;

constexpr float kRate = 16000;

std::string model(const char* name) { return std::string(DIARIZATION_TEST_MODELS) + "/" + name; }
const std::string kSeg = model("spk_seg.onnx"), kEmb = model("spk_emb.onnx"), kEmb2 = model("spk_emb_2.onnx");

// A steady tone stands for a voice: the test models tell a dark sound from a bright one.
void add_tone(std::vector<float>& out, float hz, float seconds, float amp = 0.3f) {
  const std::size_t n = std::size_t(seconds * kRate);
  for (std::size_t i = 0; i < n; ++i) out.push_back(amp * std::sin(2 * float(M_PI) * hz * float(i) / kRate));
}
void add_silence(std::vector<float>& out, float seconds) {
  out.resize(out.size() + std::size_t(seconds * kRate), 0.0f);
}

// Dark voice, bright voice, dark, bright: 3 s each with 1 s pauses.
std::vector<float> two_voices() {
  // Four 3 s turns and three 1 s pauses make 15 s, the duration the first test expects; turns 0
  // and 2 are at 300 Hz, turns 1 and 3 at 2500 Hz.
  std::vector<float> pcm;
  for (int turn = 0; turn < 4; ++turn) {
    if (turn > 0) add_silence(pcm, 1);
    add_tone(pcm, turn % 2 ? 2500.0f : 300.0f, 3);
  }
  return pcm;
}

// The library defaults to the test build's sherpa-onnx; passing another path lets a test check
// whether the library is ever loaded.
Result<DiarizationResult, DiarizationError> run(std::span<const float> pcm, const std::string& seg = kSeg,
                                                const std::string& emb = kEmb,
                                                std::optional<std::string> second = std::nullopt,
                                                const std::string& library = corvane::testing::sherpa_library()) {
  return run_diarization(library, seg, emb, second, pcm, 2, std::nullopt, std::nullopt);
}

TEST(Diarization, TwoVoicesBecomeTwoSpeakersWithCentroids) {
  const auto pcm = two_voices();
  auto r = run(pcm);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->speaker_count, 2u);
  ASSERT_EQ(r->segments.size(), 4u);
  const float starts[] = {0, 4, 8, 12};
  for (std::size_t i = 0; i < 4; ++i) {
    // Turns alternate between speakers 0 and 1, and each segment's edges land within 0.4 s of the
    // turn starting at 0, 4, 8 or 12 s.
    EXPECT_EQ(r->segments[i].speaker_index, i % 2) << i;
    EXPECT_NEAR(r->segments[i].start_s, starts[i], 0.4) << i;
    EXPECT_NEAR(r->segments[i].end_s, starts[i] + 3, 0.4) << i;
    // Start times come back already rounded to whole milliseconds.
    EXPECT_EQ(r->segments[i].start_s, round_milli(r->segments[i].start_s));
  }
  ASSERT_EQ(r->centroids.size(), 2u);
  for (const auto& c : r->centroids) {
    // Embeddings from the primary test model have 8 values.
    EXPECT_EQ(c.primary_embedding.size(), 8u);
    EXPECT_FALSE(c.secondary_embedding.has_value());
  }
  float dot = 0;
  for (std::size_t i = 0; i < 8; ++i)
    dot += r->centroids[0].primary_embedding[i] * r->centroids[1].primary_embedding[i];
  // A dot product under 0.5 shows that the two speakers' centroids point well apart.
  EXPECT_LT(dot, 0.5f);
  EXPECT_FLOAT_EQ(r->duration_s, 15.0f);
  EXPECT_GT(r->elapsed_s, 0.0f);
  EXPECT_FALSE(r->ensemble_used);
}

TEST(Diarization, OneVoiceTwiceIsOneSpeaker) {
  std::vector<float> pcm;
  add_tone(pcm, 300, 3);
  add_silence(pcm, 1);
  // The same 300 Hz tone at a lower amplitude must not become a new speaker.
  add_tone(pcm, 300, 3, 0.2f);
  auto r = run(pcm);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->speaker_count, 1u);
  ASSERT_FALSE(r->segments.empty());
  for (const auto& s : r->segments) EXPECT_EQ(s.speaker_index, 0u);
  EXPECT_EQ(r->centroids.size(), 1u);
}

TEST(Diarization, SecondModelAddsEnsembleCentroidsWhenItIsUsable) {
  const auto pcm = two_voices();
  auto both = run(pcm, kSeg, kEmb, kEmb2);
  ASSERT_TRUE(both.ok()) << both.error().message;
  EXPECT_TRUE(both->ensemble_used);
  EXPECT_EQ(both->speaker_count, 2u);
  for (const auto& c : both->centroids) {
    ASSERT_TRUE(c.secondary_embedding.has_value());
    // Embeddings from the second test model have 7 values.
    EXPECT_EQ(c.secondary_embedding->size(), 7u);
  }

  TempDir dir;
  write_file(dir.path() / "corrupt.onnx", "\x08\x07\x3a\xff\xff\x7f garbage");
  // An absent file, a corrupt one, a model of another kind and a directory given as the second
  // model all fall back to the primary model alone, still find two speakers and raise no error.
  for (const std::string& second :
       {dir / "absent.onnx", dir / "corrupt.onnx", corvane::testing::silero_model(), dir.str()}) {
    auto one = run(pcm, kSeg, kEmb, second);
    ASSERT_TRUE(one.ok()) << second << ": " << one.error().message;
    EXPECT_FALSE(one->ensemble_used) << second;
    EXPECT_EQ(one->speaker_count, 2u) << second;
  }
}

TEST(Diarization, TooShortOrTooQuietNeverOpensTheLibrary) {
  // 3999 samples is one short of 4000, and 0.00009 is a very low peak; both give an empty result
  // before the nonexistent library is opened, while 4000 loud samples go on and fail to load it.
  std::vector<float> short_loud(3999, 0.5f), quiet(32000, 0.00009f), enough(4000, 0.5f);
  const std::string no_library = "/nonexistent/libsherpa-onnx-c-api.so";
  for (const auto* pcm : {&short_loud, &quiet}) {
    auto r = run(*pcm, kSeg, kEmb, std::nullopt, no_library);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(r->segments.empty());
    EXPECT_EQ(r->speaker_count, 0u);
    EXPECT_EQ(r->elapsed_s, 0.0f);
  }
  // Even an early empty result reports the length of the audio.
  EXPECT_FLOAT_EQ(run(short_loud, kSeg, kEmb, std::nullopt, no_library)->duration_s, 0.25f);
  EXPECT_FLOAT_EQ(run(quiet, kSeg, kEmb, std::nullopt, no_library)->duration_s, 2.0f);
  auto opened = run(enough, kSeg, kEmb, std::nullopt, no_library);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, DiarizationErrorKind::LibraryLoad);
}

TEST(Diarization, SilenceInTheToolkitGivesAMeasuredEmptyResult) {
  std::vector<float> pcm(3 * 16000, 0.0f);
  pcm[100] = 0.001f;  // above the peak floor, far below the models' activity floor
  auto r = run(pcm);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_TRUE(r->segments.empty());
  EXPECT_TRUE(r->centroids.empty());
  EXPECT_FLOAT_EQ(r->duration_s, 3.0f);
}

// Each failure is the fixed text, never an abort of the process.
TEST(Diarization, FailuresAnswerWithTheirTexts) {
  TempDir dir;
  const std::string absent = dir / "absent.onnx", empty = dir / "empty.onnx", truncated = dir / "truncated.onnx";
  write_file(empty, "");
  std::string seg_bytes = corvane::testing::read_file(kSeg);
  write_file(truncated, seg_bytes.substr(0, seg_bytes.size() / 2));
  const auto pcm = two_voices();

  // Both models absent names the segmentation path, so that model is checked first; a directory
  // counts as missing, unusable or swapped models fail when the diarizer is created, and the
  // scripted libraries give a missing symbol and a wrong major version.
  struct Case {
    const char* name;
    std::string library, seg, emb;
    std::string message;
  } cases[] = {
      {"both models missing", corvane::testing::sherpa_library(), absent, absent + "2",
       "missing diarization model file: " + absent},
      {"embedding model missing", corvane::testing::sherpa_library(), kSeg, absent,
       "missing diarization model file: " + absent},
      {"model is a folder", corvane::testing::sherpa_library(), dir.str(), kEmb,
       "missing diarization model file: " + dir.str()},
      {"empty segmentation model", corvane::testing::sherpa_library(), empty, kEmb,
       "failed to initialize ONNX speaker diarizer"},
      {"truncated segmentation model", corvane::testing::sherpa_library(), truncated, kEmb,
       "failed to initialize ONNX speaker diarizer"},
      {"models swapped", corvane::testing::sherpa_library(), kEmb, kSeg, "failed to initialize ONNX speaker diarizer"},
      {"model without metadata", corvane::testing::sherpa_library(), corvane::testing::silero_model(), kEmb,
       "failed to initialize ONNX speaker diarizer"},
      {"toolkit without diarization", SCRIPTED_SHERPA, kSeg, kEmb,
       "missing symbol `SherpaOnnxCreateOfflineSpeakerDiarization` in sherpa-onnx C API"},
      {"toolkit of another major version", SCRIPTED_SHERPA_V1, kSeg, kEmb,
       "failed to load sherpa-onnx C API library: unsupported sherpa-onnx version 1.13.4 (need 2.x)"},
  };
  // Each message must read the same from the error itself, from its formatter and from its
  // conversion to a plain error.
  for (const Case& c : cases) {
    auto r = run(pcm, c.seg, c.emb, std::nullopt, c.library);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(format_diarization_error(r.error()), c.message) << c.name;
    EXPECT_EQ(r.error().to_error().message, c.message) << c.name;
  }

  // When the library file cannot be opened, only the message prefix is fixed, and the message
  // names the path.
  auto unopenable = run(pcm, kSeg, kEmb, std::nullopt, dir / "libnothing.so");
  ASSERT_FALSE(unopenable.ok());
  EXPECT_EQ(unopenable.error().kind, DiarizationErrorKind::LibraryLoad);
  EXPECT_TRUE(unopenable.error().message.starts_with("failed to load sherpa-onnx C API library: "));
  EXPECT_NE(unopenable.error().message.find("libnothing.so"), std::string::npos);
}

TEST(Diarization, ErrorTexts) {
  // Each kind has a fixed message, and an extra argument is kept as the detail.
  EXPECT_EQ(make_diarization_error(DiarizationErrorKind::ProcessReturnedNull).message,
            "diarization process returned null");
  EXPECT_EQ(make_diarization_error(DiarizationErrorKind::MissingSymbol, "X").detail, "X");
}

// Segments are sorted by start, and one merges into the last kept segment when both have the same
// speaker and the gap is 0 to 0.6 s; a different speaker in between blocks the merge, the kept end
// never shrinks, and a NaN end leaves it as it was.
TEST(MergeAdjacentSegments, Table) {
  const float nan = NAN;
  struct Case {
    const char* name;
    std::vector<RawSegment> in;
    std::vector<std::pair<float, float>> out;
  } cases[] = {
      {"gap of 0.6 s merges", {{1.0f, 2.0f, 3}, {2.6f, 3.0f, 3}}, {{1.0f, 3.0f}}},
      {"gap of 0.61 s does not", {{1.0f, 2.0f, 3}, {2.61f, 3.0f, 3}}, {{1.0f, 2.0f}, {2.61f, 3.0f}}},
      {"overlap does not", {{1.0f, 2.0f, 3}, {1.5f, 3.0f, 3}}, {{1.0f, 2.0f}, {1.5f, 3.0f}}},
      {"other speaker does not", {{1.0f, 2.0f, 3}, {2.1f, 3.0f, 4}}, {{1.0f, 2.0f}, {2.1f, 3.0f}}},
      {"sorted by start first", {{2.1f, 3.0f, 1}, {1.0f, 2.0f, 1}}, {{1.0f, 3.0f}}},
      {"kept end never shrinks", {{1.0f, 5.0f, 1}, {5.0f, 4.0f, 1}}, {{1.0f, 5.0f}}},
      {"NaN end is ignored", {{1.0f, 2.0f, 1}, {2.0f, nan, 1}}, {{1.0f, 2.0f}}},
      {"only the last kept is compared", {{0, 1, 1}, {1.1f, 2, 2}, {2.1f, 3, 1}}, {{0, 1}, {1.1f, 2}, {2.1f, 3}}},
  };
  for (const Case& c : cases) {
    auto merged = merge_adjacent_segments(c.in);
    ASSERT_EQ(merged.size(), c.out.size()) << c.name;
    for (std::size_t i = 0; i < merged.size(); ++i) {
      EXPECT_EQ(merged[i].start, c.out[i].first) << c.name;
      EXPECT_EQ(merged[i].end, c.out[i].second) << c.name;
    }
  }
}

TEST(EmbeddingWindow, CopiesTheSegmentAndPadsShortOnes) {
  std::vector<float> pcm(16000 * 4);
  // Each value is its index plus one, so 16001 is sample 16000, the one at 1.0 s.
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = float(i + 1);
  auto tenth = embedding_window({1.0f, 1.1f, 0}, pcm);
  // A 0.1 s segment copies 1600 samples and is padded with zeros to 4800, which is 0.3 s at 16
  // kHz.
  ASSERT_EQ(tenth.size(), 4800u);
  EXPECT_EQ(tenth[0], 16001.0f);
  EXPECT_EQ(tenth[1599], 17600.0f);
  EXPECT_EQ(tenth[1600], 0.0f);
  EXPECT_EQ(tenth[4799], 0.0f);

  // An end before the start gives the full 4800-sample window of zeros.
  EXPECT_EQ(embedding_window({2.0f, 1.0f, 0}, pcm), std::vector<float>(4800, 0.0f));
  // Times outside the track are clipped to it, so the window is all 64000 samples, starting from
  // the first.
  auto clipped = embedding_window({-1.0f, 9.0f, 0}, pcm);
  EXPECT_EQ(clipped.size(), pcm.size());
  EXPECT_EQ(clipped.front(), 1.0f);
  // NaN times also give the window of zeros.
  EXPECT_EQ(embedding_window({NAN, NAN, 0}, pcm), std::vector<float>(4800, 0.0f));
}

}  // namespace
}  // namespace corvane::diarization
