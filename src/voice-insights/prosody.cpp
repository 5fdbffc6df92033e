/*
 * Measures each turn from its text and its 16 kHz samples and judges it against its own speaker's
 * medians. measure_turn_prosody counts filler and hedge phrases and speech units. With at least
 * one 20 ms frame of audio, it also derives loudness, pause share, zero-crossing rate and an
 * autocorrelation pitch track with its jitter. build_speaker_baselines groups turns by speaker id
 * and takes filtered medians of those measures, with floors and fallbacks. It then turns each
 * turn's prosody into a TurnDeviation whose evidence texts read the unrounded differences. Stored
 * floats pass through round_decimals with two decimals.
 */
#include "corvane/insights/prosody.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <compare>
#include <map>

#include <fmt/format.h>

#include "corvane/common/unicode.h"
#include "corvane/common/utf8.h"

namespace corvane::insights {

// Matched after lower-casing, so the ASCII entries are lower case. Phrases are counted
// independently: "呃那个" scores 3, once each for "呃", "那个" and "呃那个".
const std::array<std::string_view, 14> FILLER_PHRASES = {"嗯",       "呃",     "啊这",   "那个",    "就是说",
                                                         "怎么说呢", "其实吧", "这个嘛", "然后呢",  "呃那个",
                                                         "uh",       "um",     "well,",  "you know"};

const std::array<std::string_view, 23> HEDGE_PHRASES = {
    "原则上",       "大概率",   "可能吧", "回头再看",     "回头看",   "据我了解",  "那边的意思", "不一定",
    "不好说",       "差不多吧", "再议",   "走流程",       "尽量吧",   "看情况",    "不太清楚",   "印象里",
    "应该没问题吧", "这个得问", "先这样", "in principle", "probably", "we'll see", "hard to say"};

namespace {

constexpr std::size_t kFrame = 320;   // 20 ms
constexpr std::size_t kWindow = 480;  // 30 ms
constexpr std::size_t kMinLag = 38;   // 421 Hz
constexpr std::size_t kMaxLag = 213;  // 75 Hz
constexpr std::size_t kLanes = 8;

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The three sums of one lag run in eight interleaved 32-bit lanes so the loop vectorises without
// reordering any one lane. Each lane treats x[j + lag] exactly as it treats x[j], so a signal that
// repeats bit for bit at the lag gives three equal sums and a correlation of exactly 1: the
// multiples of a period then tie with it, and the smaller lag wins as it should.
float correlation_at(const float* w, std::size_t lag, bool& valid) {
  // Only the overlapping part of the window is compared. Example: lag 38 gives 442 products, that
  // is 55 full eight-lane blocks (440) and a tail of 2.
  const std::size_t n = kWindow - lag;
  const float* x = w;
  const float* y = w + lag;
  float c[kLanes] = {}, a[kLanes] = {}, b[kLanes] = {};
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) {
      const float u = x[j + l], v = y[j + l];
      c[l] += u * v;
      a[l] += u * u;
      b[l] += v * v;
    }
  }
  // The tail continues from lane 0 upward, so each lane still adds its products in sample order.
  for (std::size_t l = 0; j < n; ++j, ++l) {
    const float u = x[j], v = y[j];
    c[l] += u * v;
    a[l] += u * u;
    b[l] += v * v;
  }
  // The lanes are combined in a fixed order from 0 to 7.
  float cs = 0, as = 0, bs = 0;
  for (std::size_t l = 0; l < kLanes; ++l) {
    cs += c[l];
    as += a[l];
    bs += b[l];
  }
  const float denom = std::sqrt(as * bs);
  // Near-silent segments give a tiny denominator and are marked invalid, so they never compete for
  // the best lag.
  valid = denom > 1e-8f;
  return valid ? cs / denom : 0.0f;
}

// f0 of one examined window, or nothing when no lag correlates at 0.45 or better.
std::optional<float> window_f0(const float* w) {
  // Starting at 0 means a lag needs a positive correlation to be chosen; best_lag 0 means none
  // qualified.
  float best = 0;
  std::size_t best_lag = 0;
  for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
    bool valid = false;
    const float c = correlation_at(w, lag, valid);
    if (valid && c > best) {  // strictly higher: the smaller lag keeps a tie
      best = c;
      best_lag = lag;
    }
  }
  if (best_lag == 0 || best < 0.45f) return std::nullopt;
  // The lag in samples at 16 kHz gives the pitch. Example: a best lag of 100 gives 160 Hz.
  return 16000.0f / static_cast<float>(best_lag);
}

float round2(float v) { return round_decimals(v, 2); }

struct Group {
  std::string name;
  std::vector<std::size_t> turns;
};

}  // namespace

float round_decimals(float value, int decimals) {
  static constexpr float kScale[] = {1.0f, 10.0f, 100.0f, 1000.0f, 10000.0f};
  // decimals is clamped to 0..4, so 7 acts as 4 and negatives as 0. NaN passes through unchanged.
  const float scale = kScale[std::clamp(decimals, 0, 4)];
  return std::round(value * scale) / scale;
}

std::string format_fixed(float value, int decimals) {
  // to_chars rounds the exact binary value like printf in the C locale, whatever the process locale.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<double>(value), std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) return fmt::format("{}", value);  // beyond 64 characters: finite but huge
  return std::string(buf, r.ptr);
}

uint64_t count_phrase_hits(std::string_view text, std::span<const std::string_view> phrases) {
  // The text is lower-cased once, so phrases must already be lower case to match.
  const std::string lowered = unicode_lower(text);
  uint64_t hits = 0;
  for (std::string_view phrase : phrases) {
    if (phrase.empty()) continue;
    // The search resumes after each hit's end, so hits never overlap. Example: "umum" has 2 hits
    // for "um", and "嗯嗯嗯" has 3 for "嗯".
    for (std::size_t pos = lowered.find(phrase); pos != std::string::npos;
         pos = lowered.find(phrase, pos + phrase.size()))
      ++hits;
  }
  return hits;
}

uint64_t count_speech_units(std::string_view text) {
  uint64_t units = 0;
  bool in_run = false;
  // Invalid UTF-8 is repaired into a copy first; valid text is read in place.
  const std::string repaired = utf8::is_valid(text) ? std::string() : utf8::repair(text);
  const std::string_view s = repaired.empty() ? text : std::string_view(repaired);
  for (std::size_t pos = 0; pos < s.size();) {
    const char32_t c = utf8::next(s, pos);
    // Each run of ASCII letters and digits counts once. Punctuation and spaces end a run and count
    // nothing. Example: "ok 3个" gives 3 units: "ok", "3" and "个".
    if (is_ascii_alnum(c)) {
      if (!in_run) ++units;
      in_run = true;
      continue;
    }
    in_run = false;
    if (is_basic_cjk_ideograph(c)) ++units;
  }
  return units;
}

TurnProsody measure_turn_prosody(const InsightTurn& turn, std::span<const float> samples,
                                 std::optional<uint32_t> latency_ms) {
  TurnProsody p;
  p.speaker_id = turn.speaker_id;
  p.latency_ms = latency_ms;
  p.turn_index = turn.index;
  p.filler_count = count_phrase_hits(turn.text, FILLER_PHRASES);
  p.hedge_count = count_phrase_hits(turn.text, HEDGE_PHRASES);
  const float units = static_cast<float>(count_speech_units(turn.text));
  // The 0.1 s floor keeps zero or negative spans from dividing by zero. Example: 5 units over 0 s
  // give 50 cps.
  const float duration = std::max(turn.end_s - turn.start_s, 0.1f);

  // Without one whole frame there is no audio measure: the rate uses the full duration, loudness
  // is a fixed -30 dB, and pause, pitch, jitter and zero-crossing rate stay 0.
  if (samples.size() < kFrame) {
    p.speech_rate_cps = round2(units / duration);
    p.rms_db = -30.0f;
    return p;
  }

  // Samples past the last whole frame take no part in the frame statistics.
  const std::size_t frames = samples.size() / kFrame;
  std::vector<float> frame_rms(frames);
  double sum_squares = 0;
  float max_rms = 0;
  float zcr_sum = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    const float* x = samples.data() + f * kFrame;
    float sq = 0;
    uint32_t changes = 0;
    for (std::size_t i = 0; i < kFrame; ++i) {
      sq += x[i] * x[i];
      sum_squares += static_cast<double>(x[i]) * static_cast<double>(x[i]);
      // Zero counts as positive, so only a change across the sign boundary counts as a crossing.
      if (i > 0 && ((x[i - 1] >= 0.0f) != (x[i] >= 0.0f))) ++changes;
    }
    frame_rms[f] = std::sqrt(sq / static_cast<float>(kFrame));
    max_rms = std::max(max_rms, frame_rms[f]);
    zcr_sum += static_cast<float>(changes) / static_cast<float>(kFrame);
  }

  const double mean_square = sum_squares / static_cast<double>(samples.size());
  // The 1e-7 amplitude floor makes silence come out as -140 dB instead of negative infinity.
  const float rms_db = static_cast<float>(20.0 * std::log10(std::max(std::sqrt(mean_square), 1e-7)));
  // Quiet is relative to the loudest frame, but never below 0.006. Example: a loudest frame RMS of
  // 0.2 gives a threshold of 0.028.
  const float threshold = std::max(0.14f * max_rms, 0.006f);
  std::size_t quiet = 0;
  for (float r : frame_rms)
    if (r < threshold) ++quiet;
  const float pause_ratio = static_cast<float>(quiet) / static_cast<float>(frames);
  const float zcr = zcr_sum / static_cast<float>(frames);

  std::vector<float> f0s;
  // Windows of 480 samples hop one frame (320), overlapping by 160, and only whole windows are
  // used. Example: 1000 samples give windows at 0 and 320.
  for (std::size_t start = 0; start + kWindow <= samples.size(); start += kFrame) {
    const float* w = samples.data() + start;
    float energy = 0;
    for (std::size_t i = 0; i < kWindow; ++i) energy += w[i] * w[i];
    const float rms = std::sqrt(energy / static_cast<float>(kWindow));
    // Quiet windows are skipped so breath and room noise do not add pitch values.
    if (rms < threshold || energy < 1e-5f) continue;
    if (auto f0 = window_f0(w)) f0s.push_back(*f0);
  }
  float mean_f0 = 0;
  float jitter = 0;
  if (!f0s.empty()) {
    float sum = 0;
    for (float f : f0s) sum += f;
    mean_f0 = sum / static_cast<float>(f0s.size());
    // Jitter needs at least three voiced windows. Example: f0s of 200, 210 and 205 change by 15
    // over 2 steps, 7.5 / 205 ≈ 0.0366, which is stored as 0.04.
    if (f0s.size() >= 3 && mean_f0 > 1.0f) {
      float change = 0;
      for (std::size_t k = 1; k < f0s.size(); ++k) change += std::fabs(f0s[k] - f0s[k - 1]);
      jitter = change / static_cast<float>(f0s.size() - 1) / mean_f0;
    }
  }

  // Pauses remove 85% of their share of the duration, with a floor of 0.15 s. Example: 4 s with a
  // pause ratio of 0.5 leaves 2.3 s, so 23 units give 10 cps.
  const float speaking = std::max(duration * (1.0f - 0.85f * pause_ratio), 0.15f);
  p.speech_rate_cps = round2(units / speaking);
  p.pause_ratio = round2(pause_ratio);
  p.rms_db = round2(rms_db);
  p.f0_hz = round2(mean_f0);
  p.jitter = round2(jitter);
  p.zero_crossing_rate = round2(zcr);
  return p;
}

float median_f32(std::span<const float> values) {
  if (values.empty()) return 0;
  std::vector<float> v(values.begin(), values.end());
  // strong_order puts negative NaN first and positive NaN last, and -0 before +0.
  std::ranges::stable_sort(v, [](float a, float b) { return std::is_lt(std::strong_order(a, b)); });
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  // An even count averages the two middle values. Example: {3, 1, 2, 10} gives 2.5.
  return (v[n / 2 - 1] + v[n / 2]) * 0.5f;
}

namespace {

// Median of the values that pass `keep`, raised to `floor`; `fallback` when none passes.
template <class Get, class Keep>
float median_where(const std::vector<std::size_t>& turns, Get get, Keep keep, float floor, float fallback) {
  std::vector<float> v;
  for (std::size_t k : turns) {
    // get returning nothing skips the turn, which is how turns without a latency stay out of the
    // latency median.
    const std::optional<float> x = get(k);
    if (x && keep(*x)) v.push_back(*x);
  }
  if (v.empty()) return fallback;
  return std::max(median_f32(v), floor);
}

void add_evidence(const TurnProsody& p, const SpeakerBaseline& b, const TurnDeviation& d,
                  std::vector<std::string>& out) {
  // This latency rule is looser than the one detect_rule_signals uses. Example: 1500 ms against an
  // 800 ms median gives a ratio of 1.875, which yields evidence here but no hesitation there.
  if (p.latency_ms) {
    const uint32_t lat = *p.latency_ms;
    if ((lat >= 1400 && d.latency_ratio >= 1.8f) || (lat >= 2200 && d.latency_ratio >= 1.4f))
      out.push_back(fmt::format("回应潜伏期偏长 {}s（个人常态 {}s）",
                                format_fixed(static_cast<float>(lat) / 1000.0f, 1),
                                format_fixed(b.median_latency_ms / 1000.0f, 1)));
  }
  // Positive values get an explicit "+" in the text, while negative ones carry their own sign.
  if (d.speech_rate_delta_pct <= -25.0f)
    out.push_back(fmt::format("语速明显放缓 ({}%)", format_fixed(d.speech_rate_delta_pct, 0)));
  else if (d.speech_rate_delta_pct >= 30.0f)
    out.push_back(fmt::format("语速明显加快 (+{}%)", format_fixed(d.speech_rate_delta_pct, 0)));
  // Triggers on either an absolute pause share of 0.42 or a rise of 0.18 over the baseline; the
  // text shows this turn's share as a percentage.
  if (p.pause_ratio >= 0.42f || d.pause_delta >= 0.18f)
    out.push_back(fmt::format("句内停顿偏高 ({}%)", format_fixed(p.pause_ratio * 100.0f, 0)));
  if (d.rms_db_delta <= -4.5f)
    out.push_back(fmt::format("声音能量低落 ({} dB)", format_fixed(d.rms_db_delta, 1)));
  else if (d.rms_db_delta >= 4.5f)
    out.push_back(fmt::format("声音能量升高 (+{} dB)", format_fixed(d.rms_db_delta, 1)));
  if (d.jitter_ratio >= 1.65f && p.jitter >= 0.08f) out.emplace_back("声线微颤 / 紧张波动");
  if (p.filler_count >= 2) out.push_back(fmt::format("犹豫填充词 {} 处", p.filler_count));
  if (p.hedge_count >= 1) out.push_back(fmt::format("模糊限定措辞 {} 处", p.hedge_count));
}

TurnDeviation deviation_of(const TurnProsody& p, const SpeakerBaseline& b) {
  TurnDeviation d;
  d.turn_index = p.turn_index;
  // Without a latency the ratio stays 1. The 250 ms floor on the median stops fast responders from
  // inflating the ratio. Example: 900 ms against a median of 300 ms gives 3.0.
  if (p.latency_ms) d.latency_ratio = static_cast<float>(*p.latency_ms) / std::max(b.median_latency_ms, 250.0f);
  // Without a meaningful rate on both sides, the delta stays 0.
  if (b.median_speech_rate_cps > 0.5f && p.speech_rate_cps > 0.1f)
    d.speech_rate_delta_pct = (p.speech_rate_cps - b.median_speech_rate_cps) / b.median_speech_rate_cps * 100.0f;
  d.pause_delta = p.pause_ratio - b.median_pause_ratio;
  d.rms_db_delta = p.rms_db - b.median_rms_db;
  // Only voiced turns compared against a voiced baseline get a pitch delta; otherwise it stays 0.
  if (b.median_f0_hz > 50.0f && p.f0_hz > 50.0f) d.f0_delta_pct = (p.f0_hz - b.median_f0_hz) / b.median_f0_hz * 100.0f;
  if (b.median_jitter > 0.01f && p.jitter > 0.0f) d.jitter_ratio = p.jitter / b.median_jitter;
  // Evidence reads the unrounded ratios; the stored record is rounded afterwards.
  add_evidence(p, b, d, d.evidence);
  d.latency_ratio = round2(d.latency_ratio);
  d.speech_rate_delta_pct = round2(d.speech_rate_delta_pct);
  d.pause_delta = round2(d.pause_delta);
  d.rms_db_delta = round2(d.rms_db_delta);
  d.f0_delta_pct = round2(d.f0_delta_pct);
  d.jitter_ratio = round2(d.jitter_ratio);
  return d;
}

}  // namespace

SpeakerBaselines build_speaker_baselines(std::span<const InsightTurn> turns, std::span<const TurnProsody> prosody) {
  const std::size_t n = std::min(turns.size(), prosody.size());
  // std::map yields the baselines in byte order of the id, and the first turn seen supplies the
  // name.
  std::map<std::string, Group> groups;  // byte order of the ids
  for (std::size_t k = 0; k < n; ++k) {
    auto [it, fresh] = groups.try_emplace(turns[k].speaker_id);
    if (fresh) it->second.name = turns[k].speaker_name;
    it->second.turns.push_back(k);
  }

  SpeakerBaselines out;
  // Sized up front so each group can write its turns' deviations at their own indices.
  out.deviations.resize(n);
  for (const auto& [id, g] : groups) {
    SpeakerBaseline b;
    b.speaker_id = id;
    b.speaker_name = g.name;
    b.turn_count = g.turns.size();
    auto any = [](float) { return true; };
    // Only turns with a latency count, with a floor of 250 ms; a speaker who never answered anyone
    // gets 600 ms.
    b.median_latency_ms = median_where(
        g.turns,
        [&](std::size_t k) -> std::optional<float> {
          if (!prosody[k].latency_ms) return std::nullopt;
          return static_cast<float>(*prosody[k].latency_ms);
        },
        any, 250.0f, 600.0f);
    // Rates of 0.2 cps or less are left out, with a floor of 1.0; a speaker with none left gets
    // 4.0.
    b.median_speech_rate_cps = median_where(
        g.turns, [&](std::size_t k) { return std::optional(prosody[k].speech_rate_cps); },
        [](float x) { return x > 0.2f; }, 1.0f, 4.0f);
    b.median_pause_ratio = median_where(
        g.turns, [&](std::size_t k) { return std::optional(prosody[k].pause_ratio); }, any, -INFINITY, 0.0f);
    b.median_rms_db = median_where(
        g.turns, [&](std::size_t k) { return std::optional(prosody[k].rms_db); }, any, -INFINITY, 0.0f);
    // Only turns above 50 Hz count. A speaker with none gets 0, which deviation_of treats as
    // having no pitch baseline.
    b.median_f0_hz = median_where(
        g.turns, [&](std::size_t k) { return std::optional(prosody[k].f0_hz); }, [](float x) { return x > 50.0f; },
        -INFINITY, 0.0f);
    // Only positive jitter counts, with a floor of 0.02; a speaker with none gets 0.05.
    b.median_jitter = median_where(
        g.turns, [&](std::size_t k) { return std::optional(prosody[k].jitter); }, [](float x) { return x > 0.0f; },
        0.02f, 0.05f);
    // Rounding happens before the deviations are computed, so turns are compared against the
    // baseline exactly as stored.
    b.median_latency_ms = round2(b.median_latency_ms);
    b.median_speech_rate_cps = round2(b.median_speech_rate_cps);
    b.median_pause_ratio = round2(b.median_pause_ratio);
    b.median_rms_db = round2(b.median_rms_db);
    b.median_f0_hz = round2(b.median_f0_hz);
    b.median_jitter = round2(b.median_jitter);
    for (std::size_t k : g.turns) out.deviations[k] = deviation_of(prosody[k], b);
    out.baselines.push_back(std::move(b));
  }
  return out;
}

}  // namespace corvane::insights
