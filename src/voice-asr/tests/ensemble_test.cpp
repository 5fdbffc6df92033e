/*
 * Checks how the ASR ensemble loads, warms up, gates and runs its three recogniser slots. It uses
 * scripted recogniser and detector libraries that take a log path and instructions from the model
 * files and append a line per call to asr.log or vad.log. The ScriptedEnsemble fixture writes
 * those files into a fresh models folder, loads through load_asr_ensemble, and clears the logs
 * between steps, so each test compares exact call sequences. Cases cover load order and warm-up,
 * optional functions, lite files, thread sharing under limited CPU affinity, load error texts,
 * input bounds, the speech gate, text cleanup, repetition, concurrency, and one run on the real
 * detector.
 */
#include <gtest/gtest.h>

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "corvane/asr/ensemble.h"
#include "corvane/common/system.h"
#include "corvane/testing/models.h"
#include "corvane/testing/support.h"

namespace corvane::asr {
namespace {

using testing::TempDir;
using Lines = std::vector<std::string>;

// What each slot's session is opened with on the processors this test may run on.
std::string threads_here() {
  // Processors are split three ways, at least one and at most kRecogniserThreads each. For
  // example, 6 available processors give "threads=2".
  return "threads=" + std::to_string(std::clamp(available_cpus() / 3, 1, kRecogniserThreads));
}

// Runs `fn` on this thread limited to the first `n` processors it may run on; false when it may
// run on fewer.
bool on_processors(int n, const std::function<void()>& fn) {
  cpu_set_t all;
  // Fails without touching affinity when the current mask allows fewer than n processors.
  if (sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < n) return false;
  cpu_set_t some;
  CPU_ZERO(&some);
  // Takes the lowest-numbered n processors from the allowed set, skipping any the mask excludes.
  for (int cpu = 0, taken = 0; taken < n; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof some, &some) != 0) return false;
  fn();
  // The original mask is restored whether fn's assertions passed or not.
  sched_setaffinity(0, sizeof all, &all);
  return true;
}

// A models folder with a scripted detector and one script per recogniser slot.
struct ScriptedEnsemble : ::testing::Test {
  TempDir dir;
  std::string models = dir / "models";
  std::string asr_log = dir / "asr.log";
  std::string vad_log = dir / "vad.log";

  void SetUp() override { std::filesystem::create_directory(models); }
  void vad_script(const std::string& script) {
    // The detector file starts with its log path, followed by the case's script.
    testing::write_file(models + "/vad.onnx", testing::scripted_vad_model("log=" + vad_log + "\n" + script));
  }
  void slot_script(const std::string& file, const std::string& script) {
    // Each slot's weight file is plain text: a log line followed by the script lines.
    testing::write_file(models + "/" + file, "log=" + asr_log + "\n" + script);
  }
  void all_slots(const std::string& script) {
    for (const char* f : {"asr_1.bin", "asr_2.bin", "asr_3.bin"}) slot_script(f, script);
  }
  // Loads through the scripted sherpa library with kRecogniserThreads as the thread ceiling. Only
  // the recogniser library varies per test.
  Result<std::unique_ptr<AsrEnsemble>> load(const std::string& library = CORVANE_SCRIPTED_CRISPASR, bool lite = false) {
    return load_asr_ensemble(library, SCRIPTED_SHERPA, models, lite, kRecogniserThreads);
  }
  Lines asr_calls() { return testing::read_lines(asr_log); }
  Lines vad_calls() { return testing::read_lines(vad_log); }
  void forget_calls() {
    // Deleting the logs means later reads show only calls made after this point, such as leaving
    // out the load's warm-up.
    std::filesystem::remove(asr_log);
    std::filesystem::remove(vad_log);
  }
};

TEST_F(ScriptedEnsemble, LoadsWarmsUpAndClosesInSlotOrder) {
  vad_script("");
  all_slots("segment=ok\n");
  {
    auto ensemble = load();
    ASSERT_TRUE(ensemble) << ensemble.error().message;
    EXPECT_EQ((*ensemble)->primary_slot(), "asr_3");
    EXPECT_FALSE((*ensemble)->lite());
  }
  // Each slot is opened, set to temperature 0 and rated in slot order. Then each gets a
  // 4000-sample warm-up transcription, with asr_2 using the language call for "zh". Slots are
  // closed in the same order.
  EXPECT_EQ(asr_calls(), (Lines{
                             "open asr_1.bin " + threads_here(),
                             "temperature asr_1.bin 0 0",
                             "rate asr_1.bin 48 12",
                             "open asr_2.bin " + threads_here(),
                             "temperature asr_2.bin 0 0",
                             "rate asr_2.bin 48 12",
                             "open asr_3.bin " + threads_here(),
                             "temperature asr_3.bin 0 0",
                             "rate asr_3.bin 48 12",
                             "transcribe asr_1.bin n=4000",
                             "transcribe_lang asr_2.bin n=4000 lang=zh",
                             "transcribe asr_3.bin n=4000",
                             "close asr_1.bin",
                             "close asr_2.bin",
                             "close asr_3.bin",
                         }));
  // The detector is created once with a 30 s buffer and destroyed when the ensemble goes.
  EXPECT_EQ(vad_calls(), (Lines{"create buffer=30", "destroy"}));
  const char* env = std::getenv(CRISPASR_VERBOSE_ENV);
  ASSERT_NE(env, nullptr);
  // Loading sets the verbosity variable to "0".
  EXPECT_STREQ(env, "0");
}

TEST_F(ScriptedEnsemble, OptionalFunctionsMayBeAbsent) {
  vad_script("");
  all_slots("");
  auto ensemble = load(SCRIPTED_CRISPASR_MINIMAL);
  ASSERT_TRUE(ensemble) << ensemble.error().message;
  const Lines calls = asr_calls();
  // Exactly one plain call for asr_2, the warm-up, shows the missing language function was
  // replaced rather than skipped.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "transcribe asr_2.bin n=4000"), 1)
      << "the language slot falls back to the plain call";
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string& l) { return l.starts_with("temperature") || l.starts_with("rate"); }));
}

TEST_F(ScriptedEnsemble, LiteVariantTakesTheGgufTwin) {
  vad_script("");
  // asr_1 has no lite file and still loads from its plain file. asr_2's lite twin is a .gguf,
  // asr_3's is a .bin.
  slot_script("asr_1.bin", "");
  slot_script("asr_2_lite.gguf", "");
  slot_script("asr_3_lite.bin", "");
  auto ensemble = load(CORVANE_SCRIPTED_CRISPASR, /*lite=*/true);
  ASSERT_TRUE(ensemble) << ensemble.error().message;
  EXPECT_TRUE((*ensemble)->lite());
  const Lines calls = asr_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open asr_2_lite.gguf " + threads_here()), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "open asr_3_lite.bin " + threads_here()), 1);
}

// The three slots transcribe at once: together they take no more threads than the processors
// the process may run on, one each at least, and never more than the engine asked for.
TEST_F(ScriptedEnsemble, SlotsShareTheProcessorsTheyMayRunOn) {
  vad_script("");
  all_slots("");
  const struct {
    int processors;
    int threads;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {6, 2}, {9, 3}, {15, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.processors);
    forget_calls();
    // ASSERT inside the lambda only returns from the lambda, so on_processors still restores
    // affinity.
    const bool ran = on_processors(c.processors, [&] { ASSERT_TRUE(load()); });
    if (!ran) continue;  // this machine lets the test run on fewer
    const Lines calls = asr_calls();
    // Only asr_1's open line is checked; all three slots are opened with the same count.
    const std::string opened = "open asr_1.bin threads=" + std::to_string(c.threads);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), opened), 1) << testing::read_file(asr_log);
  }
}

TEST_F(ScriptedEnsemble, DetectorModelMayBeNamedSileroVad) {
  testing::write_file(models + "/silero_vad.onnx", testing::scripted_vad_model("log=" + vad_log + "\n"));
  all_slots("");
  auto ensemble = load();
  ASSERT_TRUE(ensemble) << ensemble.error().message;
  // The alternative name is found and the detector is created exactly as with vad.onnx.
  EXPECT_EQ(vad_calls().front(), "create buffer=30");
}

TEST_F(ScriptedEnsemble, LoadFailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(ScriptedEnsemble&)> arrange;
    std::string library;
    std::string error;  // a prefix when it ends with ": "
  };
  const std::string m = models;
  const Case cases[] = {
      {"no detector model", [](ScriptedEnsemble& t) { t.all_slots(""); }, CORVANE_SCRIPTED_CRISPASR,
       "missing weight file: " + m + "/vad.onnx"},
      {"detector not created",
       [](ScriptedEnsemble& t) {
         t.vad_script("create=null\n");
         t.all_slots("");
       },
       CORVANE_SCRIPTED_CRISPASR, "VAD error: failed to create Silero VAD instance"},
      {"no recogniser library",
       [](ScriptedEnsemble& t) {
         t.vad_script("");
         t.all_slots("");
       },
       m + "/libcrispasr.so", "failed to load libcrispasr: "},
      {"required function missing",
       [](ScriptedEnsemble& t) {
         t.vad_script("");
         t.all_slots("");
       },
       SCRIPTED_CRISPASR_NO_FREE, "missing symbol `crispasr_session_result_free` in libcrispasr"},
      {"weight file and twin missing",
       [](ScriptedEnsemble& t) {
         t.vad_script("");
         t.slot_script("asr_2.bin", "");
         t.slot_script("asr_3.bin", "");
       },
       CORVANE_SCRIPTED_CRISPASR, "missing weight file: " + m + "/asr_1.bin"},
      {"session not opened",
       [](ScriptedEnsemble& t) {
         t.vad_script("");
         t.all_slots("");
         t.slot_script("asr_2.bin", "open=fail\n");
       },
       CORVANE_SCRIPTED_CRISPASR, "failed to open ASR session for slot `asr_2`"},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty folder and empty logs. The logs read after the loop therefore
    // hold only the last case's calls.
    for (const auto& e : std::filesystem::directory_iterator(models)) std::filesystem::remove(e.path());
    forget_calls();
    c.arrange(*this);
    auto ensemble = load(c.library);
    ASSERT_FALSE(ensemble) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(ensemble.error().message.starts_with(c.error)) << c.name << ": " << ensemble.error().message;
    } else {
      EXPECT_EQ(ensemble.error().message, c.error) << c.name;
    }
  }
  // The failed session load released what it had opened, and the detector with it.
  EXPECT_EQ(asr_calls().back(), "close asr_1.bin");
  EXPECT_EQ(vad_calls().back(), "destroy");
}

TEST_F(ScriptedEnsemble, AudioOutOfRangeIsRefused) {
  vad_script("");
  all_slots("");
  auto ensemble = load();
  ASSERT_TRUE(ensemble) << ensemble.error().message;
  // The buffer holds one sample more than the limit, so every call below points at valid memory.
  std::vector<float> audio(kMaxUtteranceSamples + 1, 0.0f);
  // Zero samples and one over the limit get the same message.
  for (size_t n : {size_t(0), kMaxUtteranceSamples + 1}) {
    auto r = transcribe_utterance(**ensemble, audio.data(), n);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message, "audio must be non-empty 16kHz mono PCM (max 28s per natural utterance)");
  }
  auto longest = transcribe_utterance(**ensemble, audio.data(), kMaxUtteranceSamples);
  ASSERT_TRUE(longest);
  // Exactly at the limit the utterance is accepted and passed on whole.
  EXPECT_EQ(longest->slots[0].samples, kMaxUtteranceSamples);
}

TEST_F(ScriptedEnsemble, SpeechGateFeedsWholeWindowsAndStopsAtFirstSpeech) {
  struct Case {
    const char* name;
    std::string vad;
    size_t samples;
    bool no_speech;
    Lines detector_calls;
  };
  // Windows are 512 samples. 511 samples call the detector not even once. 1000 samples feed one
  // window and drop the 488-sample tail before the flush. 1100 samples feed two windows, and the
  // flush then yields the scripted segment. With detect_after=2, 4000 samples stop after the
  // second window, with no flush.
  const Case cases[] = {
      {"511 samples never reach the detector", "detect_after=1\n", 511, true, {}},
      {"1000 samples feed one window, then flush",
       "",
       1000,
       true,
       {"reset", "accept 512", "detected", "flush", "clear", "reset"}},
      {"a segment completed by the flush is speech",
       "flush_queue=0:10\n",
       1100,
       false,
       {"reset", "accept 512", "detected", "accept 512", "detected", "flush", "clear", "reset"}},
      {"feeding stops at the first detection",
       "detect_after=2\n",
       4000,
       false,
       {"reset", "accept 512", "detected", "accept 512", "detected", "clear", "reset"}},
  };
  for (const auto& c : cases) {
    vad_script(c.vad);
    all_slots("segment=hi\n");
    auto ensemble = load();
    ASSERT_TRUE(ensemble) << ensemble.error().message;
    // Logs from loading and warm-up are dropped, so only the gate's calls are compared.
    forget_calls();
    const std::vector<float> audio(c.samples, 0.1f);
    auto r = transcribe_utterance(**ensemble, audio.data(), audio.size());
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->no_speech, c.no_speech) << c.name;
    EXPECT_EQ(vad_calls(), c.detector_calls) << c.name;
    ASSERT_EQ(r->slots.size(), 3u);
    for (const auto& slot : r->slots) {
      EXPECT_EQ(slot.text, c.no_speech ? "" : "hi") << c.name;
      EXPECT_FALSE(slot.error) << c.name;
    }
    const Lines calls = asr_calls();
    if (c.no_speech) {
      // With no speech, no slot is transcribed after warm-up, and each slot returns empty text
      // without an error.
      EXPECT_TRUE(calls.empty()) << c.name << ": no recogniser call without speech";
    } else {
      // Speech found in the fed windows still sends every sample on, such as all 1100 rather than
      // the 1024 fed.
      EXPECT_EQ(std::count(calls.begin(), calls.end(), "transcribe asr_1.bin n=" + std::to_string(c.samples)), 1)
          << c.name << ": the whole utterance is transcribed";
    }
  }
}

TEST_F(ScriptedEnsemble, SlotTextsAreJoinedCleanedAndJudged) {
  vad_script("detect_after=1\n");
  // asr_1 has four segments. The null one and the one given as invalid UTF-8 bytes in hex are
  // dropped, and the rest are joined with no separator.
  slot_script("asr_1.bin", "segment=你好\nsegment_null\nsegment_hex=c328\nsegment=世界\n");
  slot_script("asr_2.bin", "result=null\n");
  // The bracketed and angle-bracketed tags are removed and surrounding spaces trimmed, leaving
  // "hello".
  slot_script("asr_3.bin", "segment= [Music] hello\nsegment= <SIL>\n");
  auto ensemble = load();
  ASSERT_TRUE(ensemble) << ensemble.error().message;
  const float audio[] = {1.0f, -0.5f, 0.25f};
  std::vector<float> utterance(1024, 0.0f);
  std::copy(std::begin(audio), std::end(audio), utterance.begin());
  auto r = transcribe_utterance(**ensemble, utterance.data(), utterance.size());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->slots.size(), 3u);
  EXPECT_EQ(r->slots[0].slot, "asr_1");
  EXPECT_EQ(r->slots[0].text, "你好世界") << "NULL and invalid UTF-8 segments are skipped";
  EXPECT_EQ(r->slots[1].slot, "asr_2");
  EXPECT_EQ(r->slots[1].text, "");
  // A null result leaves empty text with an error on that slot alone; the others still return.
  EXPECT_EQ(r->slots[1].error, "crispasr transcribe returned null");
  EXPECT_EQ(r->slots[2].text, "hello");
  // Every slot reports the same fingerprint of the whole utterance, its full sample count and a
  // time within the total.
  const std::string hash = audio_fingerprint(utterance.data(), utterance.size());
  for (const auto& slot : r->slots) {
    EXPECT_EQ(slot.hash, hash);
    EXPECT_EQ(slot.samples, 1024u);
    EXPECT_LE(slot.elapsed_s, r->total_elapsed_s);
  }
  EXPECT_FALSE(r->no_speech);
}

TEST_F(ScriptedEnsemble, RepetitionIsASlotError) {
  vad_script("detect_after=1\n");
  // Twenty repeats of one character are judged degenerate, so the text is dropped and the slot
  // carries the error instead.
  all_slots("segment=" + std::string("哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈哈") + "\n");
  auto ensemble = load();
  ASSERT_TRUE(ensemble) << ensemble.error().message;
  const std::vector<float> audio(600, 0.2f);
  auto r = transcribe_utterance(**ensemble, audio.data(), audio.size());
  ASSERT_TRUE(r);
  for (const auto& slot : r->slots) {
    EXPECT_EQ(slot.text, "");
    EXPECT_EQ(slot.error, "degenerate_repetition");
  }
}

TEST_F(ScriptedEnsemble, SlotsRunAtTheSameTime) {
  // Each call after the warm-up waits until three calls are in flight; run one after another
  // they would each see only themselves.
  vad_script("detect_after=1\n");
  // Each call waits for three concurrent callers and holds for 20 ms.
  all_slots("segment=x\nrendezvous=3\ndelay_ms=20\n");
  auto ensemble = load();
  ASSERT_TRUE(ensemble) << ensemble.error().message;
  forget_calls();
  const std::vector<float> audio(2048, 0.2f);
  auto r = transcribe_utterance(**ensemble, audio.data(), audio.size());
  ASSERT_TRUE(r);
  Lines peers;
  for (const auto& line : asr_calls()) {
    if (line.starts_with("peers")) peers.push_back(line);
  }
  // Slots finish in any order, so the lines are sorted before comparing.
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (Lines{"peers asr_1.bin 3", "peers asr_2.bin 3", "peers asr_3.bin 3"}));
}

// The real toolkit and the Silero model decide; the recogniser is scripted.
TEST(RealDetectorEnsemble, TranscribesSpeechAndSkipsSilence) {
  TempDir dir;
  const std::string models = dir / "models";
  // The scripted recogniser always answers "你好"; only the real detector decides whether a slot is
  // called.
  testing::write_models_folder(models, "segment=你好\n", "silero_vad.onnx");
  // This load asks for a ceiling of four threads per slot.
  auto ensemble = load_asr_ensemble(CORVANE_SCRIPTED_CRISPASR, testing::sherpa_library(), models, false, 4);
  ASSERT_TRUE(ensemble) << ensemble.error().message;

  const auto speech = testing::pad(testing::make_speech(dir, "good morning everyone"), 8000, 8000);
  ASSERT_GT(speech.size(), 16000u);
  auto spoken = transcribe_utterance(**ensemble, speech.data(), speech.size());
  ASSERT_TRUE(spoken);
  EXPECT_FALSE(spoken->no_speech);
  for (const auto& slot : spoken->slots) EXPECT_EQ(slot.text, "你好");

  // Two seconds of zeros at 16 kHz must give no speech and empty texts without calling the
  // recognisers.
  const std::vector<float> silence(32000, 0.0f);
  auto quiet = transcribe_utterance(**ensemble, silence.data(), silence.size());
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->no_speech);
  for (const auto& slot : quiet->slots) EXPECT_EQ(slot.text, "");

  // The gate reset the detector: speech right after silence is found again.
  auto again = transcribe_utterance(**ensemble, speech.data(), speech.size());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->no_speech);
}

}  // namespace
}  // namespace corvane::asr
