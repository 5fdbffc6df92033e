// Loading the detector, the recogniser and the worker from a models folder, through the engine.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "core_test_support.h"
#include "corvane/core/pipelines.h"
#include "corvane/core/rpc.h"
#include "corvane/testing/models.h"
#include "corvane/testing/support.h"

namespace corvane::core {
namespace {

using corvane::testing::TempDir;

// SetUp writes a models folder with scripted content, and engine() defaults to the scripted
// recogniser and worker.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override {
    models = dir.str() + "/models";
    corvane::testing::write_models_folder(models, "segment=你好\n", "silero_vad.onnx");
  }
  void write(const std::string& name, const std::string& content) {
    corvane::testing::write_file(models / name, content);
  }
  std::unique_ptr<Engine> engine(std::optional<std::string> asr_lib = CORVANE_SCRIPTED_CRISPASR,
                                 std::optional<std::string> worker = CORVANE_SCRIPTED_WORKER) {
    // The temporary directory is the data root, next to the models folder and the three library or
    // binary paths.
    return create_engine(dir.str(), models.string(), asr_lib, worker, corvane::testing::sherpa_library());
  }
  // Tries to load the runtime and gives "" when the load succeeded, otherwise the error's message.
  std::string load_error(Engine& e) {
    auto st = ensure_runtime_loaded(e);
    return st ? "" : st.error().message;
  }
  TempDir dir;
  fs::path models;
};

// Loading reports the first missing part in this order: the ASR library, the VAD runtime, the
// worker binary, then the LLM weights.
TEST_F(Runtime, ErrorsStopAtTheFirstMissingPartAndKeepWhatLoaded) {
  {
    auto e = create_engine(dir.str(), models.string(), std::nullopt, CORVANE_SCRIPTED_WORKER, std::nullopt);
    EXPECT_EQ(load_error(*e), "ASR library missing at libcrispasr.so");
  }
  {
    // The sherpa library is looked for in a folder that does not hold it.
    auto e = create_engine(dir.str(), models.string(), CORVANE_SCRIPTED_CRISPASR, CORVANE_SCRIPTED_WORKER, dir.str());
    EXPECT_EQ(load_error(*e), "VAD runtime missing at " + dir.str() + "/libsherpa-onnx-c-api.so");
  }
  {
    auto e = engine(CORVANE_SCRIPTED_CRISPASR, dir.str() + "/no-worker");
    EXPECT_EQ(load_error(*e), "LLM worker binary missing at " + dir.str() + "/no-worker");
    // The parts loaded before the failure stay loaded, so the ASR and VAD show as loaded while the
    // LLM does not.
    RuntimeStatus s = runtime_status(*e);
    EXPECT_TRUE(s.asr_loaded);
    EXPECT_TRUE(s.vad_loaded);
    EXPECT_FALSE(s.llm_ready);
  }
  {
    auto e = engine();
    // The max tier is chosen but there is no llm_max.bin, so the load names that missing file.
    ASSERT_TRUE(update_settings(*e, json::Value{{"llm_tier", "max"}}).ok());
    EXPECT_EQ(load_error(*e), "LLM weight file missing: " + (models / "llm_max.bin").string());
  }
  // Without one recogniser weight, the ensemble fails to load, reported under its own prefix.
  fs::remove(models / "asr_2.bin");
  auto e = engine();
  EXPECT_TRUE(load_error(*e).starts_with("failed to load ASR ensemble: ")) << load_error(*e);
}

TEST_F(Runtime, TierFallsBackToThePresentWeightsAndASecondCallDoesNothing) {
  write("llm_lite.bin", "w");
  auto e = engine();
  // Only llm_lite.bin exists, so choosing ultra loads the Lite tier instead.
  ASSERT_TRUE(update_settings(*e, json::Value{{"llm_tier", "ultra"}}).ok());
  ASSERT_EQ(load_error(*e), "");
  const llm::WorkerClient* first = nullptr;
  const asr::AsrEnsemble* ensemble = nullptr;
  {
    // runtime_state is read only while runtime_mutex is held.
    MutexLock lock(e->runtime_mutex);
    EXPECT_EQ(e->runtime_state.loaded_tier, LlmTier::Lite);
    first = e->runtime_state.worker_client.get();
    ensemble = e->runtime_state.ensemble.get();
  }
  // A second load on an already loaded runtime keeps the same worker and ensemble objects.
  ASSERT_EQ(load_error(*e), "");
  {
    MutexLock lock(e->runtime_mutex);
    EXPECT_EQ(e->runtime_state.worker_client.get(), first);
    EXPECT_EQ(e->runtime_state.ensemble.get(), ensemble);
  }

  // A tier change drops the worker only; the next load starts a new one.
  ASSERT_TRUE(update_settings(*e, json::Value{{"llm_tier", "lite"}}).ok());
  {
    MutexLock lock(e->runtime_mutex);
    EXPECT_EQ(e->runtime_state.worker_client, nullptr);
    EXPECT_NE(e->runtime_state.ensemble, nullptr);
  }
  // Changing offline_tier drops the ensemble even when the variant stays the same, but the
  // detector is kept.
  ASSERT_TRUE(update_settings(*e, json::Value{{"offline_tier", "s2"}}).ok());  // same variant, still dropped
  MutexLock lock(e->runtime_mutex);
  EXPECT_EQ(e->runtime_state.ensemble, nullptr);
  EXPECT_NE(e->runtime_state.detector, nullptr);
}

TEST_F(Runtime, WarmupAnswersTheLoadedStatusAndTranslationTrimsTheAnswer) {
  write("llm_pro.bin", "w");
  auto e = engine();
  // models.warmup loads everything and answers the loaded status; llm_pro.bin is present so the
  // LLM is ready.
  auto v = json::parse(dispatch_rpc(*e, R"({"method":"models.warmup"})"));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ((*v)["ok"], true) << v->dump();
  EXPECT_EQ((*v)["data"]["asr_loaded"], true);
  EXPECT_EQ((*v)["data"]["vad_loaded"], true);
  EXPECT_EQ((*v)["data"]["llm_ready"], true);

  // The scripted worker echoes the request body: the answer is that body, trimmed.
  SelectionTranslateResult r = translate_selection(*e, "  text  ", " ja ");
  EXPECT_TRUE(r.ok);
  // The target code is passed on untrimmed, and the source text reaches the worker unchanged
  // inside its request.
  EXPECT_EQ(r.target_code, " ja ");
  EXPECT_EQ(r.translated,
            R"({"op":"selection_translate","source_text":"  text  ","target_code":" ja ","max_tokens":512})");

  // When the worker binary is missing, translation fails with no time counted and the load error
  // as its message.
  auto missing = engine(CORVANE_SCRIPTED_CRISPASR, dir.str() + "/none");
  SelectionTranslateResult f = translate_selection(*missing, "x", "en");
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.elapsed_ms, 0u);
  EXPECT_EQ(f.error, "LLM worker binary missing at " + dir.str() + "/none");
}

// The whisper-backed recogniser library on random-weight models: three real sessions, one utterance.
TEST_F(Runtime, RealRecogniserLayerTranscribesThroughThreeSlots) {
  // Each slot gets its own tiny whisper model, built from seeds 1 to 3.
  for (int i = 1; i <= 3; ++i)
    corvane::testing::write_tiny_whisper_model((models / ("asr_" + std::to_string(i) + ".bin")).string(), i);
  write("llm_pro.bin", "w");
  auto e = engine(CORVANE_CRISPASR_LIBRARY);
  one_compute_thread(*e);
  ASSERT_EQ(load_error(*e), "");
  // The synthetic speech is padded with 8000 samples on each side.
  std::vector<float> pcm = corvane::testing::pad(corvane::testing::make_speech(dir, "hello there", "en"), 8000, 8000);
  ASSERT_FALSE(pcm.empty());
  // The ensemble is used only while runtime_mutex is held.
  MutexLock lock(e->runtime_mutex);
  auto t = asr::transcribe_utterance(*e->runtime_state.ensemble, pcm.data(), pcm.size());
  ASSERT_TRUE(t.ok()) << t.error().message;
  EXPECT_FALSE(t->no_speech);
  ASSERT_EQ(t->slots.size(), 3u);
  for (const auto& s : t->slots) {
    // All three slots saw the same input, so each has the same hash and the full sample count.
    EXPECT_EQ(s.hash, t->slots[0].hash);
    EXPECT_EQ(s.samples, pcm.size());
    // Random weights give gibberish or a loop; a session that failed to run would say so.
    if (s.error) {
      EXPECT_EQ(*s.error, asr::kDegenerateRepetition) << s.slot;
    }
  }
}

}  // namespace
}  // namespace corvane::core
