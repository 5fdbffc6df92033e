#include "corvane/insights/prosody.h"

#include <cmath>
#include <limits>
#include <numbers>

#include <gtest/gtest.h>

#include "corvane/insights/report.h"
#include "corvane/testing/support.h"

namespace corvane::insights {
namespace {

std::vector<float> sine(double hz, std::size_t count, float amplitude = 0.3f) {
  std::vector<float> out(count);
  for (std::size_t j = 0; j < count; ++j)
    out[j] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(j) / 16000.0));
  return out;
}

InsightTurn timed_turn(std::string text, float start, float end, std::string speaker = "me", uint64_t index = 0) {
  return InsightTurn{speaker, speaker, std::move(text), index, start, end};
}

TEST(Prosody, SinesAtWholeLagsGiveTheirExactPitch) {
  // 16000 / lag Hz repeats every `lag` samples: the correlation peaks at exactly that lag, and its
  // multiples (which tie with it) must lose to it.
  for (std::size_t lag : {38u, 40u, 64u, 80u, 100u, 125u, 160u, 200u, 213u}) {
    SCOPED_TRACE(lag);
    TurnProsody p =
        measure_turn_prosody(timed_turn("", 0, 1), sine(16000.0 / static_cast<double>(lag), 16000), std::nullopt);
    EXPECT_FLOAT_EQ(p.f0_hz, round_decimals(16000.0f / static_cast<float>(lag), 2));
    EXPECT_EQ(p.jitter, 0.0f);
    EXPECT_EQ(p.pause_ratio, 0.0f);
    EXPECT_NEAR(p.rms_db, -13.47f, 0.03f);  // 0.3 / sqrt(2) RMS, give or take a part period
  }
  // Two crossings per period: 400 Hz gives 800 a second, 16 per 20 ms frame of 320 samples.
  EXPECT_FLOAT_EQ(measure_turn_prosody(timed_turn("", 0, 1), sine(400, 16000), std::nullopt).zero_crossing_rate, 0.05f);
}

TEST(Prosody, DegenerateAudio) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float end_s;
    float rate, pause, db, f0, zcr;
  } cases[] = {
      // 4 units over 1 s: 319 samples are text only, 320 are one frame of a steady 500 Hz tone.
      {"319 samples: text only", sine(500, 319), 1, 4, 0, -30, 0, 0},
      {"no samples: text only", {}, 1, 4, 0, -30, 0, 0},
      {"320 samples: one frame", sine(500, 320), 1, 4, 0, -13.47f, 0, 0.06f},
      // Every frame below the 0.006 floor: speaking time falls to its 0.15 s floor.
      {"20 s of zeros", std::vector<float>(320'000, 0.0f), 1, 26.67f, 1, -140, 0, 0},
      {"alternating +-0.5",
       [] {
         std::vector<float> v(3200);
         for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? -0.5f : 0.5f;
         return v;
       }(),
       1, 4, 0, -6.02f, 421.05f, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnProsody p = measure_turn_prosody(timed_turn("你好 world 3", 2, 2 + c.end_s), c.samples, std::nullopt);
    EXPECT_FLOAT_EQ(p.speech_rate_cps, c.rate);
    EXPECT_FLOAT_EQ(p.pause_ratio, c.pause);
    EXPECT_FLOAT_EQ(p.rms_db, c.db);
    EXPECT_FLOAT_EQ(p.f0_hz, c.f0);
    EXPECT_FLOAT_EQ(p.zero_crossing_rate, c.zcr);
    EXPECT_EQ(p.jitter, 0.0f);
  }
}

TEST(Prosody, QuietWindowsAreNeverVoiced) {
  // A loud 200 Hz second, then a 400 Hz second far below the pause threshold (0.14 of the loud
  // frames' RMS). Were the quiet windows examined, their 400 Hz would pull the mean up.
  std::vector<float> loud = sine(200, 16000, 0.5f);
  std::vector<float> quiet = sine(400, 16000, 0.04f);
  loud.insert(loud.end(), quiet.begin(), quiet.end());
  TurnProsody p = measure_turn_prosody(timed_turn("", 0, 2), loud, std::nullopt);
  EXPECT_FLOAT_EQ(p.f0_hz, 200.0f);
  EXPECT_FLOAT_EQ(p.pause_ratio, 0.5f);
  EXPECT_EQ(p.jitter, 0.0f);

  // Pitch that jumps between 150 and 300 Hz every 0.1 s trembles; a steady pitch does not.
  std::vector<float> jumpy;
  for (int seg = 0; seg < 20; ++seg) {
    std::vector<float> s = sine(seg % 2 ? 300 : 150, 1600);
    jumpy.insert(jumpy.end(), s.begin(), s.end());
  }
  TurnProsody j = measure_turn_prosody(timed_turn("", 0, 2), jumpy, std::nullopt);
  EXPECT_GT(j.jitter, 0.04f) << j.jitter;
  EXPECT_GT(j.f0_hz, 75.0f);  // windows across a jump find longer lags
  EXPECT_LT(j.f0_hz, 300.0f);
}

TEST(Prosody, SpeechUnitsAndPhraseHits) {
  struct Case {
    const char* text;
    uint64_t units, fillers, hedges;
  } cases[] = {
      {"我们用 GPT4 做了3次", 8, 0, 0},
      {"Well, you know, 呃那个嗯", 7, 6, 0},  // 嗯 呃 那个 呃那个 well, "you know"
      {"呃那个", 3, 3, 0},                    // phrases count independently of each other
      {"嗯嗯嗯 umum", 4, 5, 0},               // non-overlapping repeats
      {"PROBABLY, Hard To Say", 4, 0, 2},     // matched on the lower-cased text
      {"回头再看，回头看看吧，原则上可能吧", 15, 0, 4},
      {"a-b_c 中文，ｆｕｌｌ", 5, 0, 0},  // fullwidth letters are not ASCII runs
      {"", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(count_speech_units(c.text), c.units);
    EXPECT_EQ(count_phrase_hits(c.text, FILLER_PHRASES), c.fillers);
    EXPECT_EQ(count_phrase_hits(c.text, HEDGE_PHRASES), c.hedges);
  }
}

TEST(Prosody, MedianInTheTotalOrderOfFloats) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    float want;
  } cases[] = {
      {{}, 0},
      {{3, 1, 2}, 2},
      {{4, 1, 3, 2}, 2.5f},
      {{nan, 2, 1}, 2},   // +NaN sorts after everything
      {{-nan, 5, 1}, 1},  // -NaN before everything
      {{-inf, 7, 8, 9}, 7.5f},
      {{0.0f, -0.0f, 1}, 0.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(median_f32(c.values), c.want);
  EXPECT_TRUE(std::signbit(median_f32(std::vector<float>{0.0f, -0.0f, -1})));  // -0 sorts before +0
}

TEST(Prosody, FixedDecimalsRoundTheExactValueTiesToEven) {
  struct Case {
    float value;
    int decimals;
    const char* want;
  } cases[] = {
      {0.25f, 1, "0.2"}, {0.75f, 1, "0.8"},   {12.25f, 1, "12.2"},       {2.5f, 0, "2"},
      {3.5f, 0, "4"},    {-25.5f, 0, "-26"},  {0.35f, 1, "0.3"},  // 0.35f is 0.3499999940...
      {2.3f, 1, "2.3"},  {-0.04f, 1, "-0.0"}, {1e9f, 1, "1000000000.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_fixed(c.value, c.decimals), c.want) << c.value;
  EXPECT_EQ(round_decimals(0.125f, 2), 0.13f);  // halves away from zero
  EXPECT_EQ(round_decimals(-0.125f, 2), -0.13f);
  EXPECT_EQ(round_decimals(0.996875f, 2), 1.0f);
}

// Prosody records of one speaker's turns, with only what a case sets.
TurnProsody prosody(uint64_t index, std::optional<uint32_t> latency, float rate = 4, float pause = 0.1f, float db = -30,
                    float f0 = 150, float jitter = 0.05f) {
  TurnProsody p;
  p.speaker_id = "me";
  p.turn_index = index;
  p.latency_ms = latency;
  p.speech_rate_cps = rate;
  p.pause_ratio = pause;
  p.rms_db = db;
  p.f0_hz = f0;
  p.jitter = jitter;
  return p;
}

TEST(Baselines, EvidenceAgainstTheSpeakersOwnHabits) {
  struct Case {
    const char* name;
    TurnProsody third;  // the first two turns set the habit
    std::vector<std::string> evidence;
  } cases[] = {
      {"latency 2300 against 1500", prosody(2, 2300), {"回应潜伏期偏长 2.3s（个人常态 1.5s）"}},
      {"a tie in the seconds", prosody(2, 2250), {"回应潜伏期偏长 2.2s（个人常态 1.5s）"}},
      {"ratio 1.33 is not enough", prosody(2, 2000), {}},
      {"slower", prosody(2, 1500, 2.8f), {"语速明显放缓 (-30%)"}},
      {"faster", prosody(2, 1500, 5.4f), {"语速明显加快 (+35%)"}},
      {"pauses", prosody(2, 1500, 4, 0.42f), {"句内停顿偏高 (42%)"}},
      {"quieter", prosody(2, 1500, 4, 0.1f, -35), {"声音能量低落 (-5.0 dB)"}},
      {"louder", prosody(2, 1500, 4, 0.1f, -25.5f), {"声音能量升高 (+4.5 dB)"}},
      {"tremor", prosody(2, 1500, 4, 0.1f, -30, 150, 0.1f), {"声线微颤 / 紧张波动"}},
      {"fillers and hedges",
       [] {
         TurnProsody p = prosody(2, 1500);
         p.filler_count = 2;
         p.hedge_count = 1;
         return p;
       }(),
       {"犹豫填充词 2 处", "模糊限定措辞 1 处"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<InsightTurn> turns = {timed_turn("", 0, 1, "me", 0), timed_turn("", 2, 3, "me", 1),
                                      timed_turn("", 4, 5, "me", 2)};
    std::vector<TurnProsody> p = {prosody(0, 1500), prosody(1, 1500), c.third};
    SpeakerBaselines sb = build_speaker_baselines(turns, p);
    ASSERT_EQ(sb.deviations.size(), 3u);
    EXPECT_EQ(sb.deviations[2].evidence, c.evidence);
    EXPECT_EQ(sb.deviations[2].turn_index, 2u);
  }

  // 1900 against 1200 (ratio 1.58): neither rule's pair of limits is met.
  std::vector<InsightTurn> turns = {timed_turn("", 0, 1, "me", 0), timed_turn("", 2, 3, "me", 1),
                                    timed_turn("", 4, 5, "me", 2)};
  std::vector<TurnProsody> p = {prosody(0, 1200), prosody(1, 1200), prosody(2, 1900)};
  SpeakerBaselines sb = build_speaker_baselines(turns, p);
  EXPECT_TRUE(sb.deviations[2].evidence.empty());
  EXPECT_FLOAT_EQ(sb.deviations[2].latency_ratio, 1.58f);
}

TEST(Baselines, MediansDefaultsAndOrder) {
  std::vector<InsightTurn> turns = {timed_turn("", 0, 1, "spk_2", 0), timed_turn("", 1, 2, "spk_2", 1),
                                    timed_turn("", 3, 4, "me", 2), timed_turn("", 5, 6, "me", 3)};
  turns[0].speaker_name = "说话人 B";
  turns[1].speaker_name = "later name";
  // spk_2 follows only itself (no latency) and has no usable rate, pitch or jitter.
  std::vector<TurnProsody> p = {
      prosody(0, std::nullopt, 0.2f, 0.3f, -20, 50, 0), prosody(1, std::nullopt, 0, 0.5f, -40, 0, 0),
      prosody(2, 100, 3, 0, -31.07f, 182.4f, 0.01f), prosody(3, 300, 5, 0, -31.07f, 182.4f, 0.01f)};
  for (auto& x : p) x.speaker_id = turns[x.turn_index].speaker_id;
  SpeakerBaselines sb = build_speaker_baselines(turns, p);
  ASSERT_EQ(sb.baselines.size(), 2u);
  const SpeakerBaseline& me = sb.baselines[0];
  const SpeakerBaseline& spk = sb.baselines[1];
  EXPECT_EQ(me.speaker_id, "me");
  EXPECT_EQ(spk.speaker_id, "spk_2");
  EXPECT_EQ(spk.speaker_name, "说话人 B");  // the first turn's name
  EXPECT_EQ(spk.turn_count, 2u);
  EXPECT_EQ(spk.median_latency_ms, 600.0f);
  EXPECT_EQ(spk.median_speech_rate_cps, 4.0f);
  EXPECT_EQ(spk.median_pause_ratio, 0.4f);
  EXPECT_EQ(spk.median_rms_db, -30.0f);
  EXPECT_EQ(spk.median_f0_hz, 0.0f);
  EXPECT_EQ(spk.median_jitter, 0.05f);
  EXPECT_EQ(me.median_latency_ms, 250.0f);  // (100 + 300) / 2 raised to the floor
  EXPECT_EQ(me.median_speech_rate_cps, 4.0f);
  EXPECT_EQ(me.median_f0_hz, 182.4f);
  EXPECT_EQ(me.median_jitter, 0.02f);  // raised to the floor

  // Deviations stay in turn order whatever the baseline order.
  ASSERT_EQ(sb.deviations.size(), 4u);
  for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(sb.deviations[k].turn_index, k);
  EXPECT_FLOAT_EQ(sb.deviations[0].speech_rate_delta_pct, -95.0f);  // 0.2 is measured, just not habitual
  EXPECT_EQ(sb.deviations[1].speech_rate_delta_pct, 0.0f);          // 0 is not above 0.1
  EXPECT_EQ(sb.deviations[0].latency_ratio, 1.0f);
  EXPECT_EQ(sb.deviations[1].jitter_ratio, 1.0f);  // no jitter to compare
  EXPECT_FLOAT_EQ(sb.deviations[3].latency_ratio, 1.2f);
  EXPECT_FLOAT_EQ(sb.deviations[2].latency_ratio, 0.4f);
  EXPECT_FLOAT_EQ(sb.deviations[2].speech_rate_delta_pct, -25.0f);
  EXPECT_EQ(sb.deviations[2].evidence, std::vector<std::string>{"语速明显放缓 (-25%)"});
}

TEST(Baselines, OneTurnSpeakerMatchesItself) {
  std::vector<InsightTurn> turns = {timed_turn("", 0, 1, "remote_1", 0), timed_turn("", 2, 3, "me", 1)};
  std::vector<TurnProsody> p = {prosody(0, std::nullopt, 3.5f), prosody(1, 250, 1.5f, 0.2f, -28, 120, 0.04f)};
  SpeakerBaselines sb = build_speaker_baselines(turns, p);
  for (const TurnDeviation& d : sb.deviations) {
    EXPECT_EQ(d.pause_delta, 0.0f);
    EXPECT_EQ(d.rms_db_delta, 0.0f);
    EXPECT_EQ(d.speech_rate_delta_pct, 0.0f);
    EXPECT_EQ(d.f0_delta_pct, 0.0f);
    EXPECT_EQ(d.latency_ratio, 1.0f);
    EXPECT_EQ(d.jitter_ratio, 1.0f);
    EXPECT_TRUE(d.evidence.empty());
  }
}

TEST(Baselines, EspeakAtTwoPitchesGivesTwoBaselines) {
  testing::TempDir dir;
  const std::string text = "We should ship the release on Friday, and then review the numbers together.";
  std::vector<float> low = testing::make_speech(dir, text, "en", 10);
  std::vector<float> high = testing::make_speech(dir, text, "en", 90);
  ASSERT_FALSE(low.empty());
  ASSERT_FALSE(high.empty());
  const float low_s = static_cast<float>(low.size()) / 16000.0f;
  const float high_s = static_cast<float>(high.size()) / 16000.0f;

  std::vector<InsightTurn> turns;
  std::vector<std::span<const float>> audio;
  float t = 0;
  for (uint64_t k = 0; k < 4; ++k) {
    const bool is_low = k % 2 == 0;
    const float len = is_low ? low_s : high_s;
    turns.push_back(timed_turn(text, t, t + len, is_low ? "spk_1" : "spk_2", k));
    audio.emplace_back(is_low ? low : high);
    t += len + 0.5f;
  }
  TurnAnalysis a = analyze_dialogue_turns(turns, audio);
  ASSERT_EQ(a.baselines.size(), 2u);
  const SpeakerBaseline& b1 = a.baselines[0];
  const SpeakerBaseline& b2 = a.baselines[1];
  EXPECT_EQ(b1.speaker_id, "spk_1");
  EXPECT_GT(b1.median_f0_hz, 75.0f);
  EXPECT_GT(b2.median_f0_hz, b1.median_f0_hz * 1.3f) << b1.median_f0_hz << " " << b2.median_f0_hz;
  EXPECT_LT(b2.median_f0_hz, 421.1f);
  for (const auto* b : {&b1, &b2}) {
    EXPECT_EQ(b->turn_count, 2u);
    EXPECT_EQ(b->median_latency_ms, 500.0f);  // every turn follows the other speaker 0.5 s later
    EXPECT_GT(b->median_rms_db, -40.0f);
    EXPECT_GT(b->median_pause_ratio, 0.0f);  // espeak leaves gaps between words
    EXPECT_LT(b->median_pause_ratio, 0.6f);
    EXPECT_GT(b->median_speech_rate_cps, 2.0f);
  }
  // The same speech twice: each turn is its speaker's habit.
  for (const TurnDeviation& d : a.deviations) {
    EXPECT_EQ(d.f0_delta_pct, 0.0f);
    EXPECT_EQ(d.rms_db_delta, 0.0f);
  }
  EXPECT_EQ(a.prosody[0].latency_ms, std::nullopt);
  EXPECT_EQ(a.prosody[1].latency_ms, 500u);
}

}  // namespace
}  // namespace corvane::insights
