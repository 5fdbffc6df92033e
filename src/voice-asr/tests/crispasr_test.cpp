/*
 * Exercises the whisper-backed recogniser library through its C session functions, opened the way
 * the ensemble opens it. The fixture binds the five core session functions in SetUp. The tests
 * check which symbols are exported and which stay hidden. They check that malformed, truncated,
 * absent or null inputs give null or zero without crashing, and that a generated tiny model opens
 * and decodes. The last two tests load a full three-slot ensemble with the Silero detector, once
 * with working weights and once with corrupt ones.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/asr/crispasr_abi.h"
#include "corvane/asr/ensemble.h"
#include "corvane/testing/models.h"
#include "corvane/testing/support.h"

namespace corvane::asr {
namespace {

using testing::TempDir;

// The whisper-backed recogniser library, opened the way the ensemble opens it.
struct WhisperLayer : ::testing::Test {
  LibraryHolder library;
  crispasr_session_open_fn open = nullptr;
  crispasr_session_transcribe_fn transcribe = nullptr;
  crispasr_session_result_n_segments_fn n_segments = nullptr;
  crispasr_session_result_segment_text_fn segment_text = nullptr;
  crispasr_session_close_fn close = nullptr;

  void SetUp() override {
    auto lib = open_dynamic_library(CORVANE_CRISPASR_LIBRARY);
    ASSERT_TRUE(lib) << lib.error().message;
    library = *lib;
    open = reinterpret_cast<crispasr_session_open_fn>(*lookup_symbol(library, "crispasr_session_open"));
    transcribe =
        reinterpret_cast<crispasr_session_transcribe_fn>(*lookup_symbol(library, "crispasr_session_transcribe"));
    n_segments = reinterpret_cast<crispasr_session_result_n_segments_fn>(
        *lookup_symbol(library, "crispasr_session_result_n_segments"));
    segment_text = reinterpret_cast<crispasr_session_result_segment_text_fn>(
        *lookup_symbol(library, "crispasr_session_result_segment_text"));
    close = reinterpret_cast<crispasr_session_close_fn>(*lookup_symbol(library, "crispasr_session_close"));
  }
};

TEST_F(WhisperLayer, ExportsOnlyTheSessionFunctions) {
  // These optional entry points must be exported next to the five the fixture binds.
  for (const char* name : {"crispasr_session_set_temperature", "crispasr_session_set_max_new_tokens_per_second",
                           "crispasr_session_transcribe_lang", "crispasr_session_result_free"}) {
    EXPECT_TRUE(lookup_symbol(library, name)) << name;
  }
  // Its ggml stays inside: a second ggml in the process (the language model's) cannot clash.
  for (const char* name : {"ggml_init", "whisper_init_from_file_with_params", "ggml_backend_cpu_init"}) {
    EXPECT_FALSE(lookup_symbol(library, name)) << name;
  }
}

TEST_F(WhisperLayer, UnusableWeightFilesDoNotOpen) {
  TempDir dir;
  std::string header = "lmgg";  // the magic, little-endian
  auto put = [&](int32_t v) { header.append(reinterpret_cast<const char*>(&v), 4); };
  // Eleven 32-bit values in host byte order follow the magic. The result is a header with nothing
  // after it.
  for (int32_t v : {51864, 1500, 384, 6, 4, 448, 384, 6, 4, 80, 1}) put(v);
  struct Case {
    const char* name;
    std::string content;
  };
  // Each content is written to the same file in turn, and opening it must give null.
  const Case cases[] = {
      {"empty", ""},
      {"not a model", std::string(100000, 'z')},
      {"header only", header},
      {"absurd vocabulary", "lmgg" + std::string(44, '\x7f')},
      {"mel filters past the end", header + std::string("\x50\x00\x00\x00\x01\x00\x00\x00", 8)},
  };
  for (const auto& c : cases) {
    testing::write_file(dir / "asr.bin", c.content);
    crispasr_session* s = open((dir / "asr.bin").c_str(), 1);
    EXPECT_EQ(s, nullptr) << c.name;
    // close is called on the null result too, so it must accept null.
    close(s);
  }
  // A file that does not exist and a null path both give null.
  EXPECT_EQ(open((dir / "absent.bin").c_str(), 1), nullptr);
  EXPECT_EQ(open(nullptr, 1), nullptr);
  const float sample = 0.0f;
  // Null sessions and results give null or zero counts rather than crashing.
  EXPECT_EQ(transcribe(nullptr, &sample, 1), nullptr);
  EXPECT_EQ(n_segments(nullptr), 0);
  EXPECT_EQ(segment_text(nullptr, 0), nullptr);
}

TEST_F(WhisperLayer, TinyModelOpensAndDecodes) {
  TempDir dir;
  testing::write_tiny_whisper_model(dir / "asr.bin");
  // This open asks for two threads; the refusal cases use one.
  crispasr_session* s = open((dir / "asr.bin").c_str(), 2);
  ASSERT_NE(s, nullptr);
  auto set_rate = reinterpret_cast<crispasr_session_set_max_new_tokens_per_second_fn>(
      *lookup_symbol(library, "crispasr_session_set_max_new_tokens_per_second"));
  auto transcribe_lang = reinterpret_cast<crispasr_session_transcribe_lang_fn>(
      *lookup_symbol(library, "crispasr_session_transcribe_lang"));
  auto result_free =
      reinterpret_cast<crispasr_session_result_free_fn>(*lookup_symbol(library, "crispasr_session_result_free"));
  // Zero is the success return.
  EXPECT_EQ(set_rate(s, 8, 2.0f), 0);
  const std::vector<float> audio(16000, 0.01f);
  crispasr_result* r = transcribe_lang(s, audio.data(), static_cast<int32_t>(audio.size()), "zh");
  ASSERT_NE(r, nullptr);
  for (int32_t i = 0; i < n_segments(r); ++i) EXPECT_NE(segment_text(r, i), nullptr);
  // An index one past the last segment gives null instead of reading out of range.
  EXPECT_EQ(segment_text(r, n_segments(r)), nullptr);
  result_free(r);
  // An unknown language code gives a null result rather than a fallback transcription.
  EXPECT_EQ(transcribe_lang(s, audio.data(), 16000, "no-such-language"), nullptr);

  // Single-precision convolution kernels would abort the process inside the engine.
  testing::write_tiny_whisper_model(dir / "f32conv.bin", 7, /*half_kernels=*/false);
  EXPECT_EQ(open((dir / "f32conv.bin").c_str(), 1), nullptr);

  // Cut anywhere inside, the same file is refused before the engine reads it.
  const std::string whole = testing::read_file(dir / "asr.bin");
  // Cuts at 40 bytes, at a third of the file and one byte short of the end.
  for (size_t cut : {size_t(40), whole.size() / 3, whole.size() - 1}) {
    testing::write_file(dir / "cut.bin", whole.substr(0, cut));
    EXPECT_EQ(open((dir / "cut.bin").c_str(), 1), nullptr) << cut;
  }
  // The session stays open across the refused opens, which shows a failed open does not disturb a
  // live one.
  close(s);
}

TEST(WhisperEnsemble, ThreeSlotsOnTheRealLayers) {
  TempDir dir;
  const std::string models = dir / "models";
  std::filesystem::create_directory(models);
  std::filesystem::copy_file(testing::silero_model(), models + "/vad.onnx");
  testing::write_tiny_whisper_model(models + "/asr_1.bin", 1);
  // The other two slots are symlinks to the same weights, so all three slots load one file.
  std::filesystem::create_symlink(models + "/asr_1.bin", models + "/asr_2.bin");
  std::filesystem::create_symlink(models + "/asr_1.bin", models + "/asr_3.bin");
  // The sherpa library is the real toolkit, so the copied Silero model decides the speech gate
  // here.
  auto ensemble = load_asr_ensemble(CORVANE_CRISPASR_LIBRARY, testing::sherpa_library(), models, false, 1);
  ASSERT_TRUE(ensemble) << ensemble.error().message;
  const auto speech = testing::pad(testing::make_speech(dir, "open the window please"), 8000, 8000);
  auto r = transcribe_utterance(**ensemble, speech.data(), speech.size());
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->no_speech);
  ASSERT_EQ(r->slots.size(), 3u);
  for (const auto& slot : r->slots) {
    // Random weights say nothing sensible; what matters is that every slot came back.
    EXPECT_TRUE(!slot.error || *slot.error == "degenerate_repetition") << slot.slot << ": " << *slot.error;
    // Each slot reports the full padded sample count, not only the detected speech.
    EXPECT_EQ(slot.samples, speech.size());
  }
}

TEST(WhisperEnsemble, CorruptWeightsFailTheSlotNotTheProcess) {
  TempDir dir;
  const std::string models = dir / "models";
  // The weight files begin with the magic but hold no usable header.
  testing::write_models_folder(models, "lmgg garbage");
  auto ensemble = load_asr_ensemble(CORVANE_CRISPASR_LIBRARY, testing::sherpa_library(), models, false, 1);
  ASSERT_FALSE(ensemble);
  // The first slot's failure ends the whole load with an error naming the slot, rather than
  // aborting the process.
  EXPECT_EQ(ensemble.error().message, "failed to open ASR session for slot `asr_1`");
}

}  // namespace
}  // namespace corvane::asr
